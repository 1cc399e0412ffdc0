#pragma once

// The host's side of the virtual media: what a real BMC does after an
// insert, fetching the image and presenting it to the host as a USB CD-ROM
// drive or floppy, which the host's auto-mounter may also mount. Inside
// sim/sandbox --vmedia: a drive "srN" joins "/proc/sys/dev/cdrom/info"
// with its identity under "/sys/block/srN/device" and "/dev/srN" holding
// a read-only copy of the image; an automount goes to "/run/media/root/<volume
// id>" and a floppy to "/media/usbN", both through the sandbox's mount
// wrapper. An eject undoes what its insert presented. `vmedia-present`
// chooses the road ("device", "automount", "both", "none"), the drive's
// identity and an extra foreign drive; `vmedia-image` which file a URL
// fetches; `vmedia-state` reports what is presented and what happened.

#include <json/json.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bmc {

class ControlServer;

class MediaPresenter
{
public:
    // The device resources call these after an insert or eject took effect.
    void inserted(const std::string &deviceId, const std::vector<std::string> &mediaTypes,
                  const std::string &url);
    void ejected(const std::string &deviceId);

    // `vmedia-image`, `vmedia-present` and `vmedia-state`.
    void registerCommands(ControlServer &server);

    Json::Value state();

private:
    struct Presentation {
        std::string road = "device";
        std::string vendor = "VRN";
        std::string model = "Virtual DVD-ROM";
        // Another drive (no medium) that appears with each insert, listed
        // before the BMC's: a USB drive plugged in meanwhile.
        std::string extraVendor;
        std::string extraModel;
    };
    struct Presented {
        std::string type;
        std::string image;
        std::vector<std::string> drives;
        std::vector<std::string> mounts;
    };

    // The drive's name, empty when none could be added.
    std::string addDrive(const std::string &vendor, const std::string &model,
                         const std::string &image);
    void removeDrive(const std::string &name);
    void presentMount(const std::string &dir, Presented &what);
    void withdraw(const Presented &what);

    std::mutex m_mutex;
    std::map<std::string, std::string> m_images;
    std::map<std::string, Presentation> m_presentations;
    std::map<std::string, Presented> m_presented;
    Json::Value m_history = Json::Value(Json::arrayValue);
};

} // namespace bmc
