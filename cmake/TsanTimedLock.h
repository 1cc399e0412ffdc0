// Forced into every C++ source of the ThreadSanitizer build. The timed
// locks of libstdc++ 12 call pthread_mutex_clocklock, which clang 14's
// ThreadSanitizer does not intercept: it would miss those locks and report
// their unlocks and everything they guard. Without this macro they take
// pthread_mutex_timedlock, which it sees.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
