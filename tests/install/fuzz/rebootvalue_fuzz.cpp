// The reboot fact of a component description and the control-character
// cleaning of the component log over arbitrary bytes: no crash, no
// unbounded nesting, and nothing the cleaning should remove survives it.
#include "engines/install/installdetail.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QString value = QStringLiteral("untouched");
    KivInstallDetail::readRebootRequiredValue(buffer, value);
    if (value.isEmpty())
        std::abort();

    const QString clean = KivInstallDetail::removeControlCharacters(
        QString::fromUtf8(bytes.constData(), bytes.size()));
    for (const QChar c : clean) {
        const ushort u = c.unicode();
        if ((u < 32 && u != 8 && u != 9 && u != 10 && u != 11 && u != 13) || u == 127)
            std::abort();
    }
    return 0;
}
