#pragma once

#include "engines/framework/commandexecutor.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>

class CKIVMetaDataInterface;

// Writes the agent's configuration file (CConfigFile) for the export
// command and for the two backups. The internal block, the state a
// self-update carries over, comes first with the internal flag; without
// it only while a self-update runs and the backup flag is clear. With the
// internal block the system inventory is exported into the staging
// directory beside it.
class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/exportconfigcommandexecutor";
    static constexpr const char *INVENTORY_FILE = "ExportedSystemInventoryData.json";
    static constexpr const char *DEFAULT_NAME = "TidewellToolsConfiguration";

    // The file is the first record's value when that record is named
    // "FILENAME" (case counts) and the value is not empty.
    CExportConfigCommandExecutor(bool quietMode, bool secondQuiet, bool backup,
                                 CKIVMetaDataInterface *state, const HIntentList &parameters,
                                 bool internal);
    ~CExportConfigCommandExecutor() override;

    // 0 when the file was written whole, 1 when it could not be.
    int execute() override;
    // The export is allowed in every request state.
    bool isCommandAllowed() override;

    // "<application directory>/TidewellToolsConfiguration_dd-MM-yyyy_hh-mm-ss.dat"
    // at the current local time.
    static QString defaultFilePath();
    // The file this executor writes.
    QString filePath() const;
    // 0 when "ExportedSystemInventoryData.json" was written, else 1.
    int exportSystemInventory();

    bool isBackup() const { return m_backup; }
    bool isInternal() const { return m_internal; }

private:
    bool m_backup;
    bool m_internal;
    HIntentList m_parameters;
};

typedef QSharedPointer<CExportConfigCommandExecutor> CExportConfigCommandExecutorSharedPtr;
