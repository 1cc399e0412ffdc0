#pragma once

#include "engines/framework/commandexecutor.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>

class CKIVMetaDataInterface;

// The set command: applies option records (index and value) to working
// copies of the agent and settings documents, each option behind its own
// state gate, then writes the settings document before the agent
// document, moves or removes the staging directory, registers or removes
// the background service when the mode asks for it, and takes the
// configuration backup after a successful run. The configuration imports
// build it with the import flag set.
//
// It never consults isCommandAllowed: every option is gated on its own.
class CSetCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/setcommandexecutor";

    // The application path is kept for the callers that pass it.
    CSetCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                        const HIntentList &parameters, CCommandExecutorSharedPtr registration,
                        CCommandExecutorSharedPtr removal, CCommandExecutorSharedPtr backup,
                        const QString &applicationPath, bool import);
    ~CSetCommandExecutor() override;

    // 0; 15 or 16 when the last deciding step was a refused option or
    // value; else the failed document write's or service executor's result.
    int execute() override;
    void setParameterList(const HIntentList &parameters) override;

    // The per-option state gate; refusals are shown here.
    bool isOptionAllowed(qint32 optionIndex, const QString &value);
    // Whether the stored mode may change to the new one in the stored
    // request state.
    bool isModeChangeAllowed(const QString &newMode);

    bool isImport() const { return m_import; }
    bool isSelfUpdate() const { return m_selfUpdate; }
    // Set by an "ISSELFUPDATE" "true" option, as execute does.
    void setSelfUpdate(bool selfUpdate) { m_selfUpdate = selfUpdate; }
    QString applicationPath() const { return m_applicationPath; }

private:
    struct Run;

    void applyOption(Run &run, qint32 index, const QString &value);
    bool setMode(Run &run, const QString &newMode);
    bool setStagingDirectory(Run &run, const QString &current, const QString &newDirectory);
    bool setBoolean(Run &run, const QString &key, const QString &value, const char *name);
    bool setWords(Run &run, qint32 index, const QString &value);
    bool setRebootOptions(Run &run, const QString &action, const QString &message, qint64 delay);
    bool setBaseline(Run &run, const QString &value, bool internalForm);
    bool setQueuedUpdates(Run &run, const QString &value);
    void applyModeBackupRule(Run &run, QString &mode);
    void removePreviousDirectory(const QString &path);
    bool isRedfish() const;
    QString settingsString(const char *key) const;
    QString agentString(const char *key) const;
    void showError(const QString &text);

    HIntentList m_parameters;
    CCommandExecutorSharedPtr mp_registration;
    CCommandExecutorSharedPtr mp_removal;
    CCommandExecutorSharedPtr mp_backup;
    QString m_applicationPath;
    bool m_import;
    bool m_selfUpdate;
};

typedef QSharedPointer<CSetCommandExecutor> CSetCommandExecutorSharedPtr;
