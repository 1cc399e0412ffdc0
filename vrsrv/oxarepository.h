#pragma once

// Download of one file of the BMC's component repository.

#include <cstdint>

namespace BLIF {
class Channel;
}

namespace Oxa {

// Writes the repository file (null: the empty name) to localPath in
// chunks of 2048 bytes; 0 on success, 1 on failure. A null holder makes
// the call open a channel of its own.
[[nodiscard]] int32_t GetFileFromRepo(BLIF::Channel *holder, const char *fileName,
                                      const char *localPath);

} // namespace Oxa
