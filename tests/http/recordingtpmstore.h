#pragma once

#include "vrsrv/tpmutility.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httptest {

// The TPM app-token store's interface played by a map: records every call
// with its inputs, and fails a call when told to.
class RecordingTpmStore
{
public:
    struct Call {
        std::string operation; // "Retrieve" or "Save"
        std::string hostAppId;
        std::string token;
        std::string salt;
    };

    void put(const std::string &hostAppId, const std::string &token, const std::string &salt);
    // The token held for the id, "" when none.
    std::string token(const std::string &hostAppId) const;
    std::vector<Call> calls() const;
    // Empty again, with no failures set.
    void reset();

    // Statuses the next operations report (0: work normally).
    int32_t retrieveStatus = 0;
    int32_t saveStatus = 0;
    // How many saves saveStatus fails (-1: every one).
    int saveFailures = -1;

    // A new store object over this state, as the factory hands them out.
    std::unique_ptr<Oxa::VNIC::TPMUtility> make();

private:
    class Store;
    struct Entry {
        std::string token;
        std::string salt;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::vector<Call> m_calls;
};

} // namespace httptest
