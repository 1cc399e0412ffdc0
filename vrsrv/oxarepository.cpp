/*
 * Fetches one repository file from the BMC chunk by chunk into a temporary file beside the
 * destination, and renames it into place once it is complete. The loop in GetFileFromRepo asks for
 * the chunk at offset received, appends it and stops at the first one that is not full. Failures
 * in the loop set result and break, so the code after it closes the file and renames or unlinks it
 * in one place. Where the BMC may still hold the transfer open, resetTransfer is sent before
 * leaving.
 */
#include "vrsrv/oxarepository.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/oxachannelscope.h"
#include "vrsrv/qlifgetoem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Empty chunks in a row, before anything arrived, after which a download
// gives up instead of asking forever.
constexpr int kMaxEmptyChunks = 3;

// Tells the BMC to drop the transfer it keeps for us.
void resetTransfer(BLIF::Channel *holder)
{
    // A command object of its own keeps the status in the caller's command untouched. The empty
    // name at offset 0 is the reset request; if it fails, that is logged and the download's result
    // stays as it was.
    QLIF::CMD::GetOEM reset(holder);
    if (!reset.RepositoryChunk("", 0))
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "Oxa::GetFileFromRepo: Reseting the file transfer request failed\n");
}

// A new file beside the destination (created exclusively, so no link is
// followed), with the mode a download always had.
FILE *openBeside(const char *localPath, std::string &partPath)
{
    partPath = std::string(localPath) + ".partXXXXXX";
    // mkostemp replaces the six X in partPath itself, so the caller gets the real name for the
    // later rename or unlink. The file shares the destination's directory because rename cannot
    // cross file systems.
    const int fd = mkostemp(&partPath[0], O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // mkostemp creates the file with mode 0600, and fchmod sets 0644 whatever the umask is. Until
    // fdopen succeeds the descriptor belongs to this function, hence the close below.
    FILE *file = fchmod(fd, 0644) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        close(fd);
        unlink(partPath.c_str());
    }
    return file;
}

} // namespace

namespace Oxa {

int32_t GetFileFromRepo(BLIF::Channel *holder, const char *fileName, const char *localPath)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "Oxa::GetFileFromRepo() start\n");
    if (!localPath || !*localPath) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Invalid parameter: local path\n");
        return 1;
    }
    // Declared before command so that it is destroyed after it: a channel opened here outlives the
    // command using it.
    vrsrv::OwnChannelScope scope(holder);
    BLIF::Channel *channel = scope.holder();
    QLIF::CMD::GetOEM command(channel);
    FILE *file = nullptr;
    std::string partPath;
    // 64 bits wide so that adding length cannot wrap before the sum is compared with UINT32_MAX.
    uint64_t received = 0;
    int emptyInARow = 0;
    int32_t result = 0;
    for (;;) {
        if (!command.RepositoryChunk(fileName ? fileName : "", uint32_t(received))) {
            ReportFailure("Oxa::GetFileFromRepo", command);
            // A cut reply came from a BMC that keeps the transfer open too.
            if ((command.TransactionStatus == 0 && command.CommandStatus != 0) ||
                command.TransactionStatus == EPROTO)
                resetTransfer(channel);
            result = 1;
            break;
        }
        // Opened only after a first successful reply, so a refused request leaves no file behind.
        if (!file) {
            file = openBeside(localPath, partPath);
            if (!file) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Can't open %s\n", localPath);
                resetTransfer(channel);
                result = 1;
                break;
            }
        }
        const uint32_t length = command.ChunkLength();
        // Must come before ChunkData is used, as the length is the BMC's word. The second test
        // keeps the next offset within the 32 bits of the request.
        if (length > QLIF::CMD::GetOEM::kMaxChunk || received + length > uint64_t(UINT32_MAX)) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Invalid chunk length %u at %llu\n",
                        length, static_cast<unsigned long long>(received));
            resetTransfer(channel);
            result = 1;
            break;
        }
        if (length != 0 && fwrite(command.ChunkData(), 1, length, file) != length) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Can't write %s\n", localPath);
            resetTransfer(channel);
            result = 1;
            break;
        }
        received += length;
        // An empty chunk means end of file only once bytes have arrived. Before that offset 0 is
        // asked again, and the third empty reply fails the download.
        if (length == 0 && received == 0) {
            if (++emptyInARow >= kMaxEmptyChunks) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: No data from the BMC\n");
                resetTransfer(channel);
                result = 1;
                break;
            }
            continue;
        }
        // A file of 5000 bytes ends with its third chunk (2048, 2048, 904). One of 4096 bytes has
        // two full chunks, so a third, empty one ends it.
        if (length != QLIF::CMD::GetOEM::kMaxChunk)
            break;
    }
    if (file) {
        // The data is forced to disk before the rename, so the destination's name does not get
        // ahead of its content. Failed downloads pass here too, and the tests on result keep them
        // from logging a second error.
        if ((fflush(file) != 0 || fsync(fileno(file)) != 0) && result == 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Can't write %s\n", localPath);
            result = 1;
        }
        if (fclose(file) != 0 && result == 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Can't write %s\n", localPath);
            result = 1;
        }
        // Only a complete file takes the destination's name; a link there
        // is replaced, never followed.
        if (result == 0 && rename(partPath.c_str(), localPath) != 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::GetFileFromRepo: Can't rename to %s (errno %d)\n",
                        localPath, errno);
            result = 1;
        }
        if (result != 0)
            unlink(partPath.c_str());
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "Oxa::GetFileFromRepo() end\n");
    return result;
}

} // namespace Oxa
