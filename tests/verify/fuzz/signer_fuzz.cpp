// The signer of rpm's own signature report, and the known-key table, over
// arbitrary output: a signer is eight lower-case hex digits, named only by
// a signature line that rpm reported OK.
#include "engines/verify/securityutilitylinux.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString output = QString::fromLocal8Bit(bytes);
    const QString id = CSecurityUtilityLinux::verifiedSignerId(output);
    if (!id.isEmpty()) {
        if (id.size() != 8 || id != id.toLower() ||
            !output.contains(QStringLiteral("key ID ") + id + QStringLiteral(": OK")) ||
            !output.startsWith(QStringLiteral("-:\n")))
            std::abort();
    }
    // A batch report: each argument's verdict is one a single run could give.
    const QStringList arguments{QStringLiteral("pkg-0.rpm"), QStringLiteral("pkg-1.rpm")};
    const QHash<QString, QString> split =
        CSecurityUtilityLinux::splitChecksigReport(output, arguments);
    for (const QString &argument : arguments) {
        const QString one = CSecurityUtilityLinux::verifiedSignerId(split.value(argument));
        if (!one.isEmpty() &&
            (!output.contains(argument + QStringLiteral(":\n")) ||
             !output.contains(QStringLiteral("key ID ") + one + QStringLiteral(": OK"))))
            std::abort();
    }
    const auto keys = CSecurityUtilityLinux::parseKnownKeys(bytes);
    if (!keys.empty() && keys.size() != 3)
        std::abort();
    return 0;
}
