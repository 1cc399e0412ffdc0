#pragma once

#include <QString>

#include <cstdint>

// Detection of the BMC type without a REST session, and the application
// account of the virtual NIC whose token the TPM store keeps. Callers
// build one on the stack around an operation or two.
class COxaSeven
{
public:
    static constexpr const char *LOG_SOURCE = "src/oxaseven";

    enum Result {
        SUCCESS = 0,
        FAILURE = 1,
        ACCOUNT_EXISTS = 132,
        ACCOUNT_ABSENT = 133,
        VNIC_UNREACHABLE = 134,
        // The removal failed on the BMC's side: the BMC still holds the
        // account, and the TPM keeps its token if it had one.
        ACCOUNT_KEPT_BY_BMC = 135,
    };

    // Points the library's debug log at the current "libvrsrv.debug" file.
    COxaSeven();
    ~COxaSeven();
    COxaSeven(const COxaSeven &) = delete;
    COxaSeven &operator=(const COxaSeven &) = delete;

    // 0 (type written), 1 (type 0) or 134 (type untouched).
    int detectOxaType(uint32_t &oxaType);
    // 0, 1 or 132. A null user or password creates nothing; an empty one
    // is passed on. switchToVnic selects "vnic:" on a client of its own.
    int createAppAccount(const QString &user, const QString &password, bool switchToVnic);
    // 0, 1, 133 or 135. Without a stored token, a user and password
    // remove an account of this host's application that only the BMC
    // holds; without them 133 sends nothing to the account service.
    int removeAppAccount(const QString &user = QString(), const QString &password = QString());
    // After a failed create or removal: the BMC holds an account of this
    // host's application that the TPM does not.
    bool accountOnlyOnBmc() const { return m_accountOnlyOnBmc; }
    // After a failed removal: the BMC's account went, its token did not.
    bool tokenOnlyInTpm() const { return m_tokenOnlyInTpm; }
    // 0 or 1.
    int reactivateAppAccount(const QString &user, const QString &password);

private:
    bool m_accountOnlyOnBmc = false;
    bool m_tokenOnlyInTpm = false;
};
