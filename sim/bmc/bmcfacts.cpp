#include "bmcfacts.h"

namespace bmc {

BmcFacts FactsStore::get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_facts;
}

bool FactsStore::update(const Json::Value &json, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    BmcFacts f = m_facts;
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
    if (f.year != 0 && f.year < 1990) {
        error = "bad \"year\"";
        return false;
    }
    m_facts = f;
    return true;
}

void FactsStore::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_facts = BmcFacts();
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
    return v;
}

} // namespace bmc
