#pragma once

#include "app/set/setcommandexecutor.h"
#include "configfile.h"
#include "engines/framework/commandexecutor.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>

#include <functional>

class CKIVMetaDataInterface;

// Applies a configuration file (CConfigFile) through the set executor the
// factory built for it with the import flag set. Serves "-importconfig"
// and the agent's own imports of its backups; during a self-update, or
// when asked to import everything, it also restores the system inventory
// the export left in the staging directory.
class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/importconfigcommandexecutor";
    static constexpr const char *INVENTORY_FILE = "ExportedSystemInventoryData.json";
    // An inventory file larger than this is not read.
    static constexpr qint64 MAX_INVENTORY_BYTES = 16 * 1024 * 1024;
    // Deeper nesting in the inventory file is refused as no JSON.
    static constexpr int MAX_INVENTORY_DEPTH = 256;

    CImportConfigCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                                 const HIntentList &parameters,
                                 CSetCommandExecutorSharedPtr setExecutor, bool importEverything,
                                 bool offline);
    ~CImportConfigCommandExecutor() override;

    // The set executor's result when the file was read; 1 when the gate
    // refused, the file is missing or the reader rejected it. The
    // inventory import never changes the result.
    int execute() override;
    bool isCommandAllowed() override;

    // The reader with this executor's log source and second quiet flag.
    bool readConfigFile(const QString &path, HIntentList &out) const;
    bool lookupOption(const QString &key, qint32 &index) const;
    bool checkOptionValue(qint32 index, const QString &value) const;

    // The tail both imports share: reads the configuration file at path
    // with read when present, applies its options through the set
    // executor and shows the outcome through shower. The set executor's
    // result; 1 when the file is missing, unreadable or there is no set
    // executor.
    static int applyConfigFile(CCommandExecutor *shower, const QString &path, bool present,
                               const std::function<bool(const QString &, HIntentList &)> &read,
                               const CSetCommandExecutorSharedPtr &setExecutor);

    // 0 when the staging directory's inventory file was read into record.
    int importSystemInventory(const HSharedPtr &record);

    bool isImportEverything() const { return m_importEverything; }
    bool isOffline() const { return m_offline; }
    CSetCommandExecutorSharedPtr setExecutor() const { return mp_setExecutor; }

private:
    HIntentList m_parameters;
    CSetCommandExecutorSharedPtr mp_setExecutor;
    bool m_importEverything;
    bool m_offline;
    CConfigFile m_configFile;
};

typedef QSharedPointer<CImportConfigCommandExecutor> CImportConfigCommandExecutorSharedPtr;
