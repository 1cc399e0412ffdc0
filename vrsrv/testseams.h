#pragma once

// Test-only calls into the library's process-wide state: what it learned
// from the BMC, its counters and its debug log, put back between tests.
// Only tests include this header; the agent never calls these.

#include <cstdint>

namespace vrsrv {

// Forgets the generation learned, the security switch and the login
// credentials of channel security.
void ResetChannelSecurityState();
// Forgets the BMC generation kept by the status queries.
void ResetGenerationCache();
// Sets the process-wide management-command sequence counter (tests of the
// wrap-around).
void SetSequenceCounter(uint32_t value);
// The health log's last sequence number used; the next request carries
// one more.
void SetLogvaultSequence(uint16_t last);
// Closes the debug log and returns it to the unconfigured state.
void DebugLogReset();
// Moves the debug log's built-in default path (null restores it).
void DebugLogSetDefaultPath(const char *path);

} // namespace vrsrv
