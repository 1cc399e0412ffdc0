#pragma once

#include "hintent.h"

#include <QLatin1String>
#include <QString>

// Lenient reads for reports and documents from outside: a missing record,
// a missing member or a member of another kind all read as empty.
namespace hintentread {

inline HSharedPtr child(const HSharedPtr &record, const QString &name)
{
    bool ok = false;
    return record ? record->getHIntent(name, ok) : HSharedPtr();
}

inline HSharedPtr child(const HSharedPtr &record, const char *name)
{
    return child(record, QString(QLatin1String(name)));
}

inline QString text(const HSharedPtr &record, const QString &name, bool *present = nullptr)
{
    bool ok = false;
    const QString value = record ? record->getString(name, ok) : QString();
    if (present)
        *present = ok;
    return value;
}

inline QString text(const HSharedPtr &record, const char *name)
{
    return text(record, QString(QLatin1String(name)));
}

inline bool flag(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record && record->getBool(QLatin1String(name), ok) && ok;
}

} // namespace hintentread
