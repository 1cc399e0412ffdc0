#pragma once

// The BMC's own manager resources on both URI forms ("/redfish/v1/..." and
// "/rest/v1/..."): the Managers collection with manager 1 and its virtual
// media devices (insert and eject by PATCH of "Image", a limit on images
// inserted at once), the DateTime resource that reads the BMC's clock, and
// the security service with its certificate-login settings, made up from
// the facts unless a test seeded them. Also the `managers` control
// command: the managing parties the service root names.

#include "resourcetree.h"

#include <json/json.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bmc {

class ControlServer;
class FactsStore;
class RedfishService;

struct VirtualMediaDevice {
    std::string id;
    std::vector<std::string> mediaTypes;
};

class ManagerResources
{
public:
    // Both must outlive this object; attach() wires it into the tree.
    ManagerResources(ResourceTree &tree, const FactsStore &facts);

    void attach();
    // `vmedia` and `managers` (the latter sets the service's root).
    void registerCommands(ControlServer &server, RedfishService &service);

    // Replaces every virtual media device on both URI forms; maxConnections
    // 0 lets every device hold an image at once.
    void setVirtualMedia(const std::vector<VirtualMediaDevice> &devices, int maxConnections);
    // Told of every insert (a URL) and eject (no URL) that took effect,
    // with the device's id and media types.
    using MediaListener = std::function<void(
        const std::string &id, const std::vector<std::string> &mediaTypes, const std::string *url)>;
    void setMediaListener(MediaListener listener) { m_mediaListener = std::move(listener); }
    // One request, when it is one of these resources (true: answered).
    bool handle(const HttpRequest &request, HttpAnswer &answer);

    // The text the security service reports for a channel security state.
    static std::string securityStateText(int state);
    // The refusal of an insert while every connection is in use.
    static const char kBusyMessage[];

private:
    bool patchDevice(const HttpRequest &request, const std::string &id, HttpAnswer &answer);
    int insertedCount(const std::string &exceptId) const;
    HttpAnswer generated(const std::string &path, const Json::Value &body) const;

    ResourceTree &m_tree;
    const FactsStore &m_facts;
    std::mutex m_mutex;
    std::vector<std::string> m_deviceIds;
    int m_maxConnections = 0;
    MediaListener m_mediaListener;
};

} // namespace bmc
