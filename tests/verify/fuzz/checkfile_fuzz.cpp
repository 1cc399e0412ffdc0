// The check-file reader behind verifyPackageFile over arbitrary lists:
// every name it keeps is bare, and every digest is 128 lower-case hex digits.
#include "engines/verify/securityutilitylinux.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    const QHash<QString, QString> digests = CSecurityUtilityLinux::parseCheckFile(text);
    for (auto it = digests.constBegin(); it != digests.constEnd(); ++it) {
        if (it.key().isEmpty() || it.key().contains(QLatin1Char('/')) || it.value().size() != 128)
            std::abort();
        for (const QChar c : it.value()) {
            if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                  (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
                std::abort();
        }
    }
    return 0;
}
