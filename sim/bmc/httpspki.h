#pragma once

// The emulator's own test CA and the certificates it issues, made in
// memory at start (EC P-384, so start-up stays quick). Everything is PEM.

#include <string>
#include <vector>

namespace bmc {

struct PemPair {
    std::string certificate;
    std::string key;
};

class HttpsPki
{
public:
    // A new CA with the given common name; false with a reason.
    bool createCa(const std::string &commonName, std::string &error);

    // A server certificate signed by the CA for these IP addresses and DNS
    // names (subjectAltName).
    bool issueServer(const std::string &commonName, const std::vector<std::string> &ips,
                     const std::vector<std::string> &dnsNames, PemPair &out, std::string &error);
    // A client certificate signed by the CA.
    bool issueClient(const std::string &commonName, PemPair &out, std::string &error);
    // A self-signed server certificate that no CA vouches for.
    static bool selfSigned(const std::string &commonName, const std::vector<std::string> &ips,
                           PemPair &out, std::string &error);

    const PemPair &ca() const { return m_ca; }
    // Issues from a CA made earlier.
    void setCa(const PemPair &ca) { m_ca = ca; }

    // Writes text to path with the mode (replacing); false with a reason.
    static bool writeFile(const std::string &path, const std::string &text, unsigned mode,
                          std::string &error);
    // The PEM key again, encrypted with the pass phrase (AES-256-CBC).
    static bool encryptKey(const std::string &keyPem, const std::string &passphrase,
                           std::string &out, std::string &error);

private:
    PemPair m_ca;
};

} // namespace bmc
