/*
 * Keeps the BMC's facts and its clock under one mutex, so a reader gets both from the same moment.
 * The clock owns the date: reading fills year, month, day and the time text from it, and an update
 * moves the clock itself. A separate flag tells whether the status reply shows the date at all.
 */
#include "bmcfacts.h"

namespace bmc {

// Needs m_mutex held. The date stored in m_facts is not used: both branches overwrite it.
BmcFacts FactsStore::getLocked() const
{
    BmcFacts f = m_facts;
    if (m_dateInStatus)
        m_clock.date(f.year, f.month, f.day);
    else
        f.year = f.month = f.day = 0;
    f.dateTime = m_clock.text();
    f.clockFrozen = m_clock.frozen();
    return f;
}

BmcFacts FactsStore::get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return getLocked();
}

bool FactsStore::update(const Json::Value &json, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // All changes go to copies, stored only after the last check, so a false return leaves the
    // store as it was.
    BmcClock clock = m_clock;
    if (json.isMember("datetime") &&
        (!json["datetime"].isString() || !clock.set(json["datetime"].asString()))) {
        error = "bad \"datetime\"";
        return false;
    }
    if (json.isMember("clock")) {
        const Json::Value &mode = json["clock"];
        if (!mode.isString() || (mode.asString() != "frozen" && mode.asString() != "running")) {
            error = "bad \"clock\": frozen or running";
            return false;
        }
        clock.setFrozen(mode.asString() == "frozen");
    }
    BmcFacts f = m_facts;
    // Members not given keep the clock's date: with the clock at 2023-05-15, {"day":20} asks
    // setDate for 2023-05-20.
    clock.date(f.year, f.month, f.day);
    // A hidden date stays hidden unless "datetime" or a non-zero "year" is given.
    if (!m_dateInStatus && !json.isMember("datetime"))
        f.year = 0;
    struct Field {
        const char *name;
        int *value;
        int low, high;
    } fields[] = {
        {"controller_type", &f.controllerType, 0, 255},
        {"generation", &f.generation, 0, 255},
        {"firmware_major", &f.firmwareMajor, 0, 255},
        {"firmware_minor", &f.firmwareMinor, 0, 255},
        {"security_state", &f.securityState, 0, 255},
        {"year", &f.year, 0, 2053},
        {"month", &f.month, 0, 12},
        {"day", &f.day, 0, 31},
    };
    for (const Field &field : fields) {
        if (!json.isMember(field.name))
            continue;
        const Json::Value &v = json[field.name];
        if (!v.isIntegral() || v.asInt64() < field.low || v.asInt64() > field.high) {
            error = std::string("bad \"") + field.name + "\"";
            return false;
        }
        *field.value = v.asInt();
    }
    const bool dated = json.isMember("year") || json.isMember("month") || json.isMember("day");
    // Year 0 only hides the date; the clock keeps its own.
    if (f.year != 0 && dated && !clock.setDate(f.year, f.month, f.day)) {
        error = "bad \"year\", \"month\" or \"day\"";
        return false;
    }
    m_facts = f;
    m_clock = clock;
    m_dateInStatus = f.year != 0;
    return true;
}

void FactsStore::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_facts = BmcFacts();
    m_clock = BmcClock();
    m_dateInStatus = true;
}

Json::Value FactsStore::toJson() const
{
    const BmcFacts f = get();
    Json::Value v;
    v["controller_type"] = f.controllerType;
    v["generation"] = f.generation;
    v["firmware_major"] = f.firmwareMajor;
    v["firmware_minor"] = f.firmwareMinor;
    v["security_state"] = f.securityState;
    v["year"] = f.year;
    v["month"] = f.month;
    v["day"] = f.day;
    v["datetime"] = f.dateTime;
    v["clock"] = f.clockFrozen ? "frozen" : "running";
    return v;
}

} // namespace bmc
