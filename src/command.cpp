/*
 * Validates the values of SET options by number and maps option names to those numbers.
 * validateSetOptionValue is the main path: it lets some numbers through without a check, tests the
 * rest against a range, a word list or a pattern, and passes the message for a refused value to
 * printAndLogMessage. Options 4 and 6 go on to the two comma-list checks. The value is taken by
 * reference, so a caller must use it as it stands after the call, when it may hold a normalised
 * word. No object state is involved; the logger and its path come from CGlobal.
 */
#include "command.h"

#include "global.h"
#include "logger.h"

#include <QStringList>

namespace {

const char *const kSource = "src/command";

// Compares the whole value, ignoring case but not blanks: "all" matches ALL while " all" does not.
// An empty value matches none of the words used here.
bool isOneOf(const QString &value, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

const QString kTrueFalseMessage =
    QStringLiteral("Invalid options: Supported values are true or false");

QString rangeMessage(int low, int high)
{
    return QStringLiteral("Invalid options: Value given is out of range (%1-%2)")
        .arg(low)
        .arg(high);
}

} // namespace

// validateSetOptionValue and isInternalSetOption choose by these numbers, so renumbering a key
// needs the same change there. The keys are upper case and a QHash lookup is case-sensitive, so a
// typed key must be converted before it is looked up.
void CCommand::buildSetOptionTable(OptionTable &settable, OptionTable &internal)
{
    settable.clear();
    const struct {
        const char *key;
        qint32 index;
    } settableKeys[] = {{"POLLINGINTERVALINMINUTES", 1},
                        {"MODE", 2},
                        {"OXAUSERNAME", 25},
                        {"OXAPASSWORD", 26},
                        {"OXACERTIFICATE", 28},
                        {"STAGINGDIRECTORY", 3},
                        {"FORCE", 4},
                        {"IGNOREWARNINGS", 5},
                        {"OPTIONALCOMPONENTS", 6},
                        {"ACTION", 7},
                        {"REBOOTMESSAGE", 8},
                        {"REBOOTDELAY", 9},
                        {"BASELINEURI", 10},
                        {"SAVELOGS", 11},
                        {"STAGERETRYCOUNT", 12},
                        {"TPMBYPASSFLAG", 13},
                        {"ENABLEOXAQUEUEDUPDATES", 24},
                        {"INSTALLSTAGEOCCURREDMODE", 21},
                        {"REBOOTALLOWED", 23}},
      internalKeys[] = {{"OPERATIONREQUESTOR", 14},
                        {"ISSELFUPDATE", 15},
                        {"SELFUPDATESTATUS", 16},
                        {"KIVCOMPNAME", 17},
                        {"DIRECTDEPLOY", 27},
                        {"VRRUXPID", 18},
                        {"REQUESTSTATUS", 19},
                        {"BASELINEVERSION", 20},
                        {"VERIFY", 22},
                        {"UPDATESUBOPERATIONALLOWED", 29}};
    for (const auto &entry : settableKeys)
        settable.insert(QString::fromLatin1(entry.key), entry.index);
    for (const auto &entry : internalKeys)
        internal.insert(QString::fromLatin1(entry.key), entry.index);
}

// quiet silences only the console; the message still goes to the log when a logger is set.
// __LINE__ is taken here, so the entry carries this function's line and not that of the check that
// refused the value.
void CCommand::printAndLogMessage(const QString &message, bool quiet)
{
    if (!quiet)
        CGlobal::print(message, true);
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO, kSource, __LINE__,
                                       message, 0);
}

// Empty parts are kept so that they fail the word test: "" and "FIRMWARE," are both refused. The
// value is rewritten only after the whole list has passed, so a refused list stays as given.
// "firmware,all" becomes "ALL", while "firmware,software" keeps its spelling.
bool CCommand::validateInstallationOptions(QString &value)
{
    const QStringList parts = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    bool all = false;
    for (const QString &part : parts) {
        if (!isOneOf(part, {"DOWNGRADE", "REWRITE", "FIRMWARE", "SOFTWARE", "ALL", "None"}))
            return false;
        all = all || part.compare(QLatin1String("ALL"), Qt::CaseInsensitive) == 0;
    }
    if (all)
        value = QStringLiteral("ALL");
    return true;
}

// None counts as a word like the others, so "None,SNMP" passes. As above, an empty part refuses
// the whole list.
bool CCommand::validateOptionalComponents(const QString &value)
{
    const QStringList parts = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        if (!isOneOf(part, {"SNMP", "AXQ", "WBEM", "None"}))
            return false;
    }
    return true;
}

// The value plays no part in the answer: option 16 gives back flag, option 21 gives false whatever
// flag is.
bool CCommand::isInternalSetOption(qint32 optionIndex, const QString &value, bool flag)
{
    Q_UNUSED(value)
    return ((optionIndex >= 14 && optionIndex <= 20) || optionIndex == 22) ? flag : false;
}

bool CCommand::validateSetOptionValue(qint32 optionIndex, QString &value, bool quiet)
{
    // As an unsigned number a negative index becomes very large, so the next test accepts -1 as
    // well as 25 to 29 without looking at the value.
    const quint32 index = quint32(optionIndex);
    if (index > 24)
        return true;
    if (index == 0 || (index >= 14 && index <= 20) || index == 22)
        return true;

    QString message;
    switch (index) {
    case 1:
    case 9:
    case 12: {
        // Option 1 takes 2-1440, option 9 takes 60-3600 and option 12 takes 0-10, both ends
        // included.
        const int low = index == 1 ? 2 : index == 9 ? 60 : 0;
        const int high = index == 1 ? 1440 : index == 9 ? 3600 : 10;
        bool ok = false;
        // Not a number reads as 0.
        qint64 number = value.toLongLong(&ok, 10);
        // This 0 lies below the ranges of options 1 and 9, so "abc" is refused there, but inside
        // that of option 12, where it passes with its text unchanged.
        if (!ok)
            number = 0;
        if (number >= low && number <= high)
            return true;
        message = rangeMessage(low, high);
        break;
    }
    case 2:
        if (isOneOf(value, {"ONDEMAND", "AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT"}))
            return true;
        message = QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, "
                                 "AutoDeploy or AutoDeployReboot");
        break;
    case 3:
        if (!value.isEmpty())
            return true;
        message = QStringLiteral("Invalid options: Staging directory path cannot be empty");
        break;
    case 4:
        if (validateInstallationOptions(value))
            return true;
        message = QStringLiteral("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6")
                      .arg(QStringLiteral("DOWNGRADE"), QStringLiteral("REWRITE"),
                           QStringLiteral("FIRMWARE"), QStringLiteral("SOFTWARE"),
                           QStringLiteral("ALL"), QStringLiteral("None"));
        break;
    case 5:
    case 11:
    case 13:
    case 24:
        if (isOneOf(value, {"TRUE", "FALSE"}))
            return true;
        message = kTrueFalseMessage;
        break;
    case 6:
        if (validateOptionalComponents(value))
            return true;
        message = QStringLiteral("Invalid options: Supported values are %1, %2, %3, or %4")
                      .arg(QStringLiteral("SNMP"), QStringLiteral("AXQ"), QStringLiteral("WBEM"),
                           QStringLiteral("None"));
        break;
    case 7:
        if (isOneOf(value, {"yes", "no", "IFNEEDED", "ALWAYS", "NEVER"}))
            return true;
        message = QStringLiteral(
            "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded");
        break;
    case 8:
        // size() counts UTF-16 units, so a character stored as a surrogate pair uses two of the
        // 256. An empty message passes.
        if (value.size() <= 256)
            return true;
        message = QStringLiteral(
                      "Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                      .arg(256);
        break;
    case 10:
        if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
            return true;
        // The suffix must end the whole value, so an address with a query after .iso is refused.
        if ((value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
             value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
            value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive))
            return true;
        message = QStringLiteral(
            "Invalid options: Baselineuri value must start with http/https and end with .iso");
        break;
    case 21:
        // Rejected without a message.
        return value.isEmpty() ||
               isOneOf(value, {"DeployedInAutoMode", "DeployedInOnDemandMode", "StagedInAutoMode",
                               "StagedInOnDemandMode", "StagedInOnDemandOxaQueuedMode",
                               "StagedInAutoOxaQueuedMode", "DeployedInOnDemandOxaQueuedMode",
                               "DeployedInAutoOxaQueuedMode", "None"});
    case 23:
        if (isOneOf(value, {"TRUE", "FALSE"}))
            return true;
        // yes and no are turned into the True and False spelling, while a typed TRUE or FALSE
        // above keeps its case.
        if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0) {
            value = QStringLiteral("True");
            return true;
        }
        if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0) {
            value = QStringLiteral("False");
            return true;
        }
        message = kTrueFalseMessage;
        break;
    default:
        return true;
    }
    printAndLogMessage(message, quiet);
    return false;
}
