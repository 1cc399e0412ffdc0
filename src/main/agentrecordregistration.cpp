// Registers the agent's record classes before main. Compiled into the
// executable itself: a static library member that nothing refers to
// would be left out by the linker, and its initialiser with it.
#include "agentrecordclasses.h"

namespace {
const bool g_recordClassesRegistered = (registerAgentRecordClasses(), true);
} // namespace
