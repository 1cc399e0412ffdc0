#pragma once

// What the BMC tells about itself in its status reply.

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace bmc {

struct BmcFacts {
    int controllerType = 9;
    int generation = 6;
    int firmwareMajor = 7;
    int firmwareMinor = 10;
    int securityState = 3;
    // 0: no date in the status reply.
    int year = 2023;
    int month = 5;
    int day = 15;
};

// Shared between the packet handlers and the control socket.
class FactsStore
{
public:
    BmcFacts get() const;
    // Applies the members present in json; false with a reason (nothing changed).
    bool update(const Json::Value &json, std::string &error);
    void reset();
    Json::Value toJson() const;

private:
    mutable std::mutex m_mutex;
    BmcFacts m_facts;
};

} // namespace bmc
