// The key filling of queue items and repository components over records
// parsed from arbitrary JSON: no crash, keys only of the table's types.
#include "hintent.h"
#include "rest/oxaupdatetask.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text =
        QString::fromUtf8(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    const HSharedPtr source = CHIntent::fromJsonText(text);
    if (!source)
        return 0;
    CHIntent item, component;
    COXAUpdateTask::fillItem(*source, item);
    COXAUpdateTask::fillComponent(*source, component);
    // Always set, and never below 0.
    bool ok = false;
    if (item.getLongLong(QStringLiteral("executiontimeoutminutes"), ok) < 0 || !ok)
        __builtin_trap();
    if (item.hasMember(QStringLiteral("state")) &&
        item.memberKind(QStringLiteral("state")) != CHIntent::LongLongMember)
        __builtin_trap();
    return 0;
}
