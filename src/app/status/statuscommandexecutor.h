#pragma once

#include "engines/framework/commandexecutor.h"

#include <QString>

// "STATUS" off the BMC's queued-update path: the report alone, or with
// "serversettings" the offline request of the management appliance (a
// production BMC) or of an install set on a USB medium (any other state).
// It only reads state.
class CStatusCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/statuscommandexecutor";
    static constexpr const char *INSTALL_SET_FILE = "installset.json";

    CStatusCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                           bool offlineEnvironment, bool useServerSettings);
    ~CStatusCommandExecutor() override;

    // 0, or 1 when the appliance's request has nothing pending.
    int execute() override;
    bool isCommandAllowed() override;

    void printInstallSetStatus();
    // 0 when something is pending or the appliance data has no install
    // state, 1 when nothing is pending.
    int printApplianceStatus();

    // The label dotted to 40, ": ", the value blank-padded to 40.
    static QString alignedLine(const QString &label, const QString &value);

private:
    void printAligned(const QString &label, const QString &value);

    CKIVMetaDataInterface *m_metaData;
    bool m_isOfflineEnvironment;
    bool m_useServerSettings;
};
