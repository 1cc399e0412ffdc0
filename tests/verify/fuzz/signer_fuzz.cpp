// The signer-line and key-id parsing of the signer check, and the known-key
// table, over arbitrary rpm output: a key id is at most eight characters
// and comes only from the header's signature lines.
#include "securityutilitylinux.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString output = QString::fromLocal8Bit(bytes);
    const QString lines = CSecurityUtilityLinux::signatureLines(output);
    const QString id = CSecurityUtilityLinux::signerShortId(lines);
    if (id.size() > 8)
        std::abort();
    if (!id.isEmpty() && !lines.contains(QStringLiteral("key ID"), Qt::CaseInsensitive))
        std::abort();
    const auto keys = CSecurityUtilityLinux::parseKnownKeys(bytes);
    if (!keys.empty() && keys.size() != 3)
        std::abort();
    return 0;
}
