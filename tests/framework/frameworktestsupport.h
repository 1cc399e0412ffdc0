#pragma once

// A small executor over the base, for the base's own operations.
#include "engines/framework/commandexecutor.h"

#include <QStringList>

namespace frameworktest {

class ProbeExecutor : public CCommandExecutor
{
public:
    ProbeExecutor(bool quiet, bool secondQuiet, CKIVMetaDataInterface *state)
        : CCommandExecutor(quiet, secondQuiet, state)
    {
    }
    int execute() override { return 0; }

    using CCommandExecutor::setAdditionalMessageIds;
    using CCommandExecutor::setGranularStatus;
    using CCommandExecutor::setStateAndMessage;
};

// The level tag of the first log line holding the text, or "" when none.
inline QString levelOf(const QString &log, const QString &text)
{
    for (const QString &line : log.split('\n')) {
        if (!line.contains(text))
            continue;
        for (const char *tag : {"[INFO]", "[WARN]", "[ERROR]", "[DEBUG]"})
            if (line.contains(QLatin1String(tag)))
                return QLatin1String(tag);
        return QStringLiteral("?");
    }
    return QString();
}

} // namespace frameworktest
