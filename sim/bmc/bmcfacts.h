#pragma once

// What the BMC tells about itself in its status reply.

#include "bmcclock.h"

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
    // The clock's date; year 0: no date in the status reply.
    int year = 2023;
    int month = 5;
    int day = 15;
    // The clock now (ISO 8601) and whether it stands still.
    std::string dateTime;
    bool clockFrozen = false;
};

// Shared between the packet handlers and the control socket.
class FactsStore
{
public:
    BmcFacts get() const;
    // Applies the members present in json; false with a reason (nothing
    // changed). "datetime" (ISO 8601) sets the clock, "clock" "frozen" or
    // "running" stops or starts it; "year", "month" and "day" move its date
    // ("year" 0: no date in the status reply).
    bool update(const Json::Value &json, std::string &error);
    void reset();
    Json::Value toJson() const;

private:
    BmcFacts getLocked() const;

    mutable std::mutex m_mutex;
    BmcFacts m_facts;
    BmcClock m_clock;
    bool m_dateInStatus = true;
};

} // namespace bmc
