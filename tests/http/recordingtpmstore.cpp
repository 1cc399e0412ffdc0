/*
 * Plays the TPM token store in memory. Each store from make() works on the map, call log and
 * failure settings of the RecordingTpmStore that made it, so a token saved through one store can
 * be retrieved through another. Saves and retrievals are logged before their outcome is decided,
 * so failed ones appear too. One mutex guards the map and the log.
 */
#include "recordingtpmstore.h"

#include "vrsrv/returncodes.h"
#include "vrsrv/tpmresponseform.h"

namespace httptest {

namespace {
// Both overloads copy by length, so zero bytes inside a value survive.
std::string text(const Oxa::VNIC::Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
std::string text(const vrsrv::String &s)
{
    return std::string(s.data(), s.length());
}
} // namespace

class RecordingTpmStore::Store : public Oxa::VNIC::TPMUtility
{
public:
    // The owner is held by reference, so it must outlive every store it hands out.
    explicit Store(RecordingTpmStore &owner) : m_owner(owner) {}

    void SaveAppToken(Oxa::VNIC::SaveAppTokenRespForm &form) override
    {
        std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        m_owner.m_calls.push_back(
            {"Save", text(form.hostAppId), text(form.token), text(form.salt)});
        // With saveFailures 2 and a nonzero saveStatus, two saves fail and the third works. From
        // -1 the count does not move, so every save fails. With saveStatus 0 the count is left
        // alone.
        form.status = m_owner.saveFailures == 0 ? 0 : m_owner.saveStatus;
        if (form.status != 0 && m_owner.saveFailures > 0)
            --m_owner.saveFailures;
        // A save replaces an earlier entry for the same id; a failed one leaves that entry as it
        // was.
        if (form.status == 0)
            m_owner.m_entries[text(form.hostAppId)] = {text(form.token), text(form.salt)};
    }
    void RetrieveAppToken(Oxa::VNIC::RetrieveAppTokenRespForm &form) override
    {
        std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        m_owner.m_calls.push_back({"Retrieve", text(form.hostAppId), "", text(form.salt)});
        form.status = m_owner.retrieveStatus;
        if (form.status != 0)
            return;
        if (m_owner.m_entries.empty())
            return; // no record at all: found stays false
        const auto it = m_owner.m_entries.find(text(form.hostAppId));
        if (it == m_owner.m_entries.end()) {
            // Other records exist but not this one, which is an error, while an empty store above
            // reports status 0.
            form.status = VRSRV_RC_AppIdNotFoundInBlob;
            return;
        }
        // A wrong salt decrypts to other bytes, as the real store's would.
        std::string token = it->second.token;
        // Each '0' becomes '1' and any other character '0', so "0f1e" turns into "1000". The
        // length stays, and a token that is not empty always changes.
        if (it->second.salt != text(form.salt))
            for (char &c : token)
                c = c == '0' ? '1' : '0';
        form.found = true;
        form.token.assign(token.begin(), token.end());
    }
    void RemoveAppToken(Oxa::VNIC::RemoveAppTokenRespForm &form) override
    {
        form.status = VRSRV_RC_NotSupported;
    }
    // Like removal, this is refused without being logged, so calls() holds saves and retrievals
    // only.
    void GetAppIdsInBlob(Oxa::VNIC::TPMResponseForm &form, std::vector<vrsrv::String> &) override
    {
        form.status = VRSRV_RC_NotSupported;
    }

private:
    RecordingTpmStore &m_owner;
};

void RecordingTpmStore::put(const std::string &hostAppId, const std::string &token,
                            const std::string &salt)
{
    // Fills the map directly, so records a test prepares do not show up in calls().
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[hostAppId] = {token, salt};
}

std::string RecordingTpmStore::token(const std::string &hostAppId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(hostAppId);
    return it == m_entries.end() ? std::string() : it->second.token;
}

void RecordingTpmStore::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_calls.clear();
    retrieveStatus = 0;
    saveStatus = 0;
    saveFailures = -1;
}

std::vector<RecordingTpmStore::Call> RecordingTpmStore::calls() const
{
    // Returns a copy made under the lock, which later calls cannot change.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::unique_ptr<Oxa::VNIC::TPMUtility> RecordingTpmStore::make()
{
    return std::unique_ptr<Oxa::VNIC::TPMUtility>(new Store(*this));
}

} // namespace httptest
