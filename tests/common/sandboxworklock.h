#pragma once

#include "global.h"

#include <QDir>

// The work lock in the sandbox's own tree, where the installed agent holds
// it. A build tree under /tmp is bound into every sandbox, so a lock beside
// the test's program there is every other sandbox's lock too.
inline void useSandboxWorkLock()
{
    CGlobal::m_lockDir = QDir(QStringLiteral("/opt/kiv/bin"));
}
