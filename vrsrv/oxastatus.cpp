/*
 * Asks the BMC for its status with one GetStatus command per call and hands out parts of the reply
 * as numbers or text. GetFirmwareVersion also fills g_generation, a process-wide cache that
 * GetGeneration looks at first; the security state and the version text neither read nor fill it.
 * A failed command is logged and gives false, 0 or an empty text.
 */
#include "vrsrv/oxastatus.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/oxachannelscope.h"
#include "vrsrv/qlifgetstatus.h"
#include "vrsrv/testseams.h"

#include <atomic>

namespace {
// 0 stands for "not known yet".
std::atomic<uint32_t> g_generation{0};
}

namespace vrsrv {
void ResetGenerationCache()
{
    g_generation.store(0);
}
} // namespace vrsrv

namespace Oxa {

bool GetFirmwareVersion(BLIF::Channel *holder, uint32_t *major, uint32_t *minor,
                        uint32_t *generation, uint32_t *dateWord)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "Oxa::GetFirmwareVersion() start\n");
    vrsrv::OwnChannelScope scope(holder);
    QLIF::CMD::GetStatus command(scope.holder());
    const bool ok = command.Execute(scope.holder(), 0);
    if (ok) {
        if (major)
            *major = command.FirmwareMajor();
        if (minor)
            *minor = command.FirmwareMinor();
        if (generation)
            *generation = command.Generation();
        if (dateWord)
            *dateWord = command.DateWord();
        uint32_t none = 0;
        // Stores only while the cache still holds 0, so the first generation read stays, even when
        // threads race or a later call uses another channel.
        g_generation.compare_exchange_strong(none, command.Generation());
    } else {
        ReportFailure("Oxa::GetFirmwareVersion", command);
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "Oxa::GetFirmwareVersion() end\n");
    return ok;
}

uint32_t GetGeneration(BLIF::Channel *holder)
{
    // Once a generation is kept, holder is not looked at and no command is sent. A failure is not
    // kept, so the next call asks again.
    const uint32_t kept = g_generation.load();
    if (kept != 0)
        return kept;
    uint32_t generation = 0;
    if (!GetFirmwareVersion(holder, nullptr, nullptr, &generation, nullptr))
        return 0;
    return generation;
}

uint32_t GetSecurityState(BLIF::Channel *holder)
{
    vrsrv::OwnChannelScope scope(holder);
    QLIF::CMD::GetStatus command(scope.holder());
    if (!command.Execute(scope.holder(), 0)) {
        ReportFailure("Oxa::GetSecurityState", command);
        return 0;
    }
    // Generation 4 gives 3 whatever the reply's state field holds; generation 5 gives the field
    // itself.
    return command.Generation() <= 4 ? 3 : command.SecurityState();
}

vrsrv::String GetFirmwareVersionString(BLIF::Channel *holder)
{
    vrsrv::String text;
    vrsrv::OwnChannelScope scope(holder);
    QLIF::CMD::GetStatus command(scope.holder());
    if (!command.Execute(scope.holder(), 0)) {
        ReportFailure("Oxa::GetFirmwareVersionString", command);
        return text;
    }
    // The minor number is padded to two digits: generation 5 with major 2 and minor 7 gives "Oxa 5
    // version 2.07".
    text.format("Oxa %d version %d.%02d", int(command.Generation()), int(command.FirmwareMajor()),
                int(command.FirmwareMinor()));
    // A zero date word leaves the suffix out. UnpackDate fills day before month, while the text
    // shows the month first.
    if (command.DateWord() != 0) {
        int day, month, year;
        QLIF::CMD::GetStatus::UnpackDate(command.DateWord(), &day, &month, &year);
        text.appendFormat(" (%02d/%02d/%04d)", month, day, year);
    }
    return text;
}

} // namespace Oxa
