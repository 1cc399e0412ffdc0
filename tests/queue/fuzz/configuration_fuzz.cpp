// The configuration decoding of a component and the log tail over
// arbitrary bytes: the first input byte picks whether the rest is taken as
// the configuration text as it arrives, as the Base64 of the rest, or as
// a component log.
#include "engines/queue/oxaqueuedupdateexecutor.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    switch (data[0] % 3) {
    case 0:
    case 1: {
        const QString text =
            data[0] % 3 == 0 ? QString::fromUtf8(rest) : QString::fromLatin1(rest.toBase64());
        QString problem;
        const HSharedPtr record = COXAQueuedUpdateExecutor::decodeConfiguration(text, problem);
        if (bool(record) == !problem.isEmpty())
            std::abort();
        break;
    }
    default: {
        const QString tail = COXAQueuedUpdateExecutor::tailOfLog(QString::fromUtf8(rest));
        if (tail.size() > COXAQueuedUpdateExecutor::LOG_TAIL_BYTES || tail.contains(QChar(0)))
            std::abort();
        for (const QChar c : tail) {
            if (c.unicode() > 0xff)
                std::abort();
        }
        break;
    }
    }
    return 0;
}
