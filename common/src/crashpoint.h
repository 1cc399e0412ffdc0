#ifndef CRASHPOINT_H
#define CRASHPOINT_H

// The crash seam of the test build: the process dies at once, as SIGKILL
// would (no destructor, no flush, no clean-up), at the N-th crossing of a
// named point. Live only with the CMake option KIV_CRASH_POINTS, which a
// build without tests cannot set; without it every point is an empty call
// and no variable can reach it.
//
// Points: a kind and a detail.
//   doc-before-rename / doc-after-rename   a local document write (file name)
//   bmc-before-send / bmc-after-answer     a BMC write (method and path)
//   exec                                   the start of an outside program (its name)
//   state                                  a state the request or a queue item
//                                          enters on the BMC (the state's name)
// Read once at the first crossing, then removed from the environment so
// that no child inherits them:
//   KIV_CRASH_LIST=FILE       each crossing appends "kind<TAB>detail" to FILE
//   KIV_CRASH_AT=KIND[:DETAIL]@N   die at the N-th crossing of that kind
//                                  (and detail, when given)
// Before it dies the process appends "killed<TAB>kind<TAB>detail" to the list.

#include <QString>

namespace CrashPoint {
// True when a list or a point was asked for (never in a build without the seam).
bool active();
void cross(const char *kind, const QString &detail);
} // namespace CrashPoint

#endif // CRASHPOINT_H
