#pragma once

#include <QHash>
#include <QString>

// A parsed command. For now: the SET option table and the value checks
// that the command line, the configuration import and the namespace
// validators share; they need no command object.
class CCommand
{
public:
    typedef QHash<QString, qint32> OptionTable;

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
};
