#pragma once

#include "engines/framework/commandexecutor.h"

class CRestAdapter;

// "ADDCERTIFICATE": stores a client certificate with its private key (and
// the key's password) for certificate login, once a login with them has
// worked. The key path and password are asked for on the terminal.
class CAddCertificateCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/addcertificatecommandexecutor";

    CAddCertificateCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                                   CRestAdapter *adapter, const HIntentList &parameters);
    ~CAddCertificateCommandExecutor() override;

    // 0 tested and saved; 1 a missing file, a failed login or a failed
    // save; 15 refused.
    int execute() override;
    // Type 5 from firmware 2.10, and type 6 and later.
    bool isCommandAllowed() override;

private:
    // Overwrites the key password held in memory.
    void forgetPassword();

    CRestAdapter *mp_restAdapter;
    HIntentList m_parameters;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
};
