#pragma once

// The host's side of the virtual media: what a real BMC does after an
// insert, fetching the image and presenting it to the host as a USB CD-ROM
// drive or floppy, which the host's auto-mounter may also mount. Inside
// sim/sandbox --vmedia: a drive "srN" joins "/proc/sys/dev/cdrom/info"
// with its identity under "/sys/block/srN/device" and "/dev/srN" bound
// read-only to the image; an automount goes to "/run/media/root/<volume
// id>" and a floppy to "/media/usbN", both through the sandbox's mount
// wrapper. An eject undoes what its insert presented.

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
    };
    struct Presented {
        std::string type;
        std::string image;
        std::string drive;
        std::vector<std::string> mounts;
    };

    void presentDrive(const Presentation &how, Presented &what);
    void presentMount(const std::string &dir, Presented &what);
    void withdraw(const Presented &what);

    std::mutex m_mutex;
    std::map<std::string, std::string> m_images;
    std::map<std::string, Presentation> m_presentations;
    std::map<std::string, Presented> m_presented;
    Json::Value m_history = Json::Value(Json::arrayValue);
};

} // namespace bmc
