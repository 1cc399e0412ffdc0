#pragma once

#include "hintent.h"

#include <QHash>
#include <QString>
#include <QStringList>

class CKIVMetaDataInterface;

// One command before it runs: its index, its upper-case word and the
// parameter text after the word. validateParameters() checks the text by
// the rules of the command and, when it passes, builds the "command"
// record (word, index, one child per accepted parameter) that the rest
// of the framework reads.
//
// The static SET option table and value checks are shared with the
// configuration import and the namespace validators; they need no
// command object.
class CCommand
{
public:
    typedef QHash<QString, qint32> OptionTable;

    // The state interface is kept and handed on, never used here.
    CCommand(qint32 commandIndex, const QString &commandName, const QString &parameterText,
             CKIVMetaDataInterface *metaDataInterface);
    ~CCommand();
    CCommand(const CCommand &) = delete;
    CCommand &operator=(const CCommand &) = delete;

    // Starts afresh: both records are replaced, so a record taken earlier
    // is never changed by a later check.
    void initialise(qint32 commandIndex, const QString &commandName, const QString &parameterText);
    // True when the command's check passed; the command record is then
    // complete. Any index without a check gives false.
    bool validateParameters();

    // The command record: holds "command_name" exactly when the last check
    // passed. Shared; it outlives this object.
    HSharedPtr getCommandRecord() const { return mp_commandRecord; }
    qint32 getCommandIndex() const { return m_commandIndex; }
    QString getCommandName() const { return m_commandName; }
    QString getParameterText() const { return m_parameterText; }
    CKIVMetaDataInterface *getMetaDataInterface() const { return mp_metaDataInterface; }

    void buildCommandRecord();
    void addParameter(const QString &name, const QString &value);
    bool validateNoParameters();
    bool validateNamedParameters(const QStringList &allowedNames);
    // The path exists (file or directory).
    static bool fileExists(const QString &path);
    // The path without its last component exists as a directory.
    static bool directoryOfPathExists(const QString &path);

    // Settable keys (emptied first) and internal keys (overwritten).
    static void buildSetOptionTable(OptionTable &settable, OptionTable &internal);
    // True when value is acceptable for the option; FORCE and
    // REBOOTALLOWED may be rewritten. A rejection prints (unless quiet)
    // and logs its message.
    static bool validateSetOptionValue(qint32 optionIndex, QString &value, bool quiet);
    // The flag for the options the program writes itself (14 to 20, 22).
    static bool isInternalSetOption(qint32 optionIndex, const QString &value, bool flag);
    // FORCE: a comma list of install options; one holding ALL becomes ALL.
    static bool validateInstallationOptions(QString &value);
    // OPTIONALCOMPONENTS: a comma list of component names.
    static bool validateOptionalComponents(const QString &value);
    static void printAndLogMessage(const QString &message, bool quiet);

private:
    bool validateParametersHelpCommand();
    bool validateParametersStatusCommand();
    bool validateParametersStageCommand();
    bool validateParametersDeployCommand();
    bool validateParametersDeployRebootCommand();
    bool validateParametersSetCommand();
    bool validateParametersImportConfigCommand();
    bool validateParametersExportConfigCommand();
    bool validateParametersRegisterCommand();
    bool validateParametersDeregisterCommand();
    bool validateParametersClearStagingCommand();
    bool validateParametersActivateCommand();
    bool validateParametersStopCommand();
    bool validateParametersStartCommand();
    bool validateParametersVersionCommand();
    bool validateParametersInstallFinishCommand();
    bool validateParametersVerifyCommand();
    bool validateParametersIsSelfUpdateCommand();
    bool validateParametersConfigureCommand();
    bool validateParametersImportKeysCommand();
    bool validateParametersImportConfigFromZPKCommand();
    bool validateParametersOxaQueuedUpdateCommand();
    bool validateParametersClearOxaCredsCommand();
    bool validateParametersAddCertificateCommand();
    bool validateParametersClearCertificateCommand();
    bool validateParametersDeleteAppAccountCommand();
    bool validateParametersCreateAppAccountCommand();

    // None, or names from the list.
    bool validateNoneOrNamed(const QStringList &allowedNames);
    bool validateExistingFile();
    bool validateReturnCode(const char *checkName);

    qint32 m_commandIndex = 0;
    qint32 m_parameterIndex = -1;
    CKIVMetaDataInterface *mp_metaDataInterface = nullptr;
    QString m_commandName;
    QString m_parameterText;
    OptionTable m_settableOptions;
    OptionTable m_internalOptions;
    HSharedPtr mp_parameters;
    HSharedPtr mp_commandRecord;
};
