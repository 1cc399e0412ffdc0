#pragma once

#include <QString>

// An exclusive flock on fd, waited for at most boundMs on the agent's
// clock (the test scale divides it) and never for ever: a stopped holder
// must not stall this process. False, with the reason logged naming the
// path, when it is not held.
[[nodiscard]] bool lockFileWithin(int fd, const QString &path, qint64 boundMs);
