/*
 * Turns a command number and its raw parameter text into a command record, or refuses the text.
 * initialise resets the state, validateParameters picks the check for the number, and that check
 * splits the text, adds accepted items to mp_parameters through addParameter and calls
 * buildCommandRecord once it is satisfied. The checks append and never empty the list, so each
 * validation needs a fresh initialise before it. A refusal can leave parameters already added, so
 * the record is meaningful only after a true result. The static functions check SET values and
 * need no command object.
 */
#include "command.h"

#include "commandlineparser.h"
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

const char *const kSource = "src/command";

// Matches whole words without regard to case and without trimming, so a stray blank or an empty
// part in a comma list counts as an unknown word.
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

// The caller passes its own __LINE__, so the entry points to the place that logs and not to this
// helper. Without a logger the message is dropped.
void logInfo(int line, const QString &message)
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO, kSource, line,
                                       message, 0);
}

// Keeping empty parts matters to the callers: an empty text gives one empty token, not none, and
// two blanks in a row give an empty token between them. Loops over the result therefore run at
// least once, and at(0) on a further split is valid too.
QStringList blankTokens(const QString &text)
{
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

// Adds the three credential names to a command's own words, so the commands that use it accept the
// same login parameters. An empty list gives just those three.
QStringList withCredentialNames(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list << QString::fromLatin1(name);
    list << QStringLiteral("OXAUSERNAME") << QStringLiteral("OXAPASSWORD")
         << QStringLiteral("OXACERTIFICATE");
    return list;
}

} // namespace

// initialise fills both tables for command 6, and the SET check looks keys up in the settable one
// alone. A key moved to the internal list, such as VERIFY, can then no longer be set from the
// command line. The numbers must agree with the cases in validateSetOptionValue.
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

// The two outputs are independent: quiet stops the print but not the log entry, and a null logger
// stops the log entry but not the print.
void CCommand::printAndLogMessage(const QString &message, bool quiet)
{
    if (!quiet)
        CGlobal::print(message, true);
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO, kSource, __LINE__,
                                       message, 0);
}

// Each part must be a known word before the list is accepted, and only then is a list holding ALL
// reduced to that word. "all,rewrite" becomes "ALL"; "all,other" is refused and left unchanged.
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

// The value is only read, so an accepted list keeps its case and order. "snmp,wbem" passes;
// "snmp,,wbem" fails on the empty part.
bool CCommand::validateOptionalComponents(const QString &value)
{
    const QStringList parts = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        if (!isOneOf(part, {"SNMP", "AXQ", "WBEM", "None"}))
            return false;
    }
    return true;
}

bool CCommand::isInternalSetOption(qint32 optionIndex, const QString &value, bool flag)
{
    Q_UNUSED(value)
    return ((optionIndex >= 14 && optionIndex <= 20) || optionIndex == 22) ? flag : false;
}

// Cases that accept return true at once, while those that refuse set message and break to the
// shared report at the end. A new case must follow the same pattern, or a good value would be
// reported as bad.
bool CCommand::validateSetOptionValue(qint32 optionIndex, QString &value, bool quiet)
{
    // The conversion turns a negative number into one far above 24, so it leaves by the same exit
    // as options 25 to 29: accepted unchecked.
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
        // The limits are inclusive and depend on the option: 2-1440 for 1, 60-3600 for 9, 0-10 for
        // 12. For option 9, 60 passes and 59 gives "(60-3600)" in the message.
        const int low = index == 1 ? 2 : index == 9 ? 60 : 0;
        const int high = index == 1 ? 1440 : index == 9 ? 3600 : 10;
        bool ok = false;
        // Not a number reads as 0.
        qint64 number = value.toLongLong(&ok, 10);
        // A text that does not convert, including one too large for 64 bits, is judged as 0: too
        // low for options 1 and 9, within range for option 12.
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
        // The call may rewrite value to ALL, and the caller then stores that word and not the
        // typed list.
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
        // The limit is in UTF-16 units, not bytes, and 256 itself is allowed.
        if (value.size() <= 256)
            return true;
        message = QStringLiteral(
                      "Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                      .arg(256);
        break;
    case 10:
        if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
            return true;
        // The scheme and the ending are compared without regard to case; what lies between them is
        // not examined.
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
        // This must come before the conversions below: true and false are accepted as typed, while
        // yes, 1 and no are replaced by True or False. "0" matches none of them and is refused.
        if (isOneOf(value, {"TRUE", "FALSE"}))
            return true;
        // The setter's words, "1" among them, as a configuration file has them.
        if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0 ||
            value == QLatin1String("1")) {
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
    // Accepted values have returned by now, and so has option 21 with either result, so what
    // arrives here is a refusal with its message set.
    printAndLogMessage(message, quiet);
    return false;
}

// ---- the command record ----

CCommand::CCommand(qint32 commandIndex, const QString &commandName, const QString &parameterText,
                   CKIVMetaDataInterface *metaDataInterface)
    : mp_metaDataInterface(metaDataInterface)
{
    // The interface pointer is set by the constructor alone, so calling initialise again for
    // another command keeps it.
    initialise(commandIndex, commandName, parameterText);
}

CCommand::~CCommand() = default;

// Makes the object ready for one validation. Both HSharedPtr members are replaced, so parameters
// collected for an earlier command cannot mix with the new ones.
void CCommand::initialise(qint32 commandIndex, const QString &commandName,
                          const QString &parameterText)
{
    m_commandIndex = commandIndex;
    m_commandName = commandName;
    m_parameterText = parameterText;
    // -1 stands for no option number. Only the SET check changes it, so the parameters of other
    // commands are recorded with -1.
    m_parameterIndex = -1;
    mp_parameters = HSharedPtr::create();
    mp_commandRecord = HSharedPtr::create();
    m_settableOptions.clear();
    m_internalOptions.clear();
    // Command 6 is SET, the one check that reads these tables; for other commands they stay empty.
    if (commandIndex == 6)
        buildSetOptionTable(m_settableOptions, m_internalOptions);
}

// Needs initialise to have run, since the choice and the text both come from the members. The
// numbers are fixed by this switch, and 6 must also agree with the test in initialise that fills
// the option tables.
bool CCommand::validateParameters()
{
    switch (m_commandIndex) {
    case 1:
        return validateParametersHelpCommand();
    case 2:
        return validateParametersStatusCommand();
    case 3:
        return validateParametersStageCommand();
    case 4:
        return validateParametersDeployCommand();
    case 5:
        return validateParametersDeployRebootCommand();
    case 6:
        return validateParametersSetCommand();
    case 7:
        return validateParametersImportConfigCommand();
    case 8:
        return validateParametersExportConfigCommand();
    case 9:
        return validateParametersRegisterCommand();
    case 10:
        return validateParametersDeregisterCommand();
    case 11:
        return validateParametersClearStagingCommand();
    case 12:
        return validateParametersActivateCommand();
    case 13:
        return validateParametersStopCommand();
    case 14:
        return validateParametersStartCommand();
    case 15:
        return validateParametersVersionCommand();
    case 16:
        return validateParametersInstallFinishCommand();
    case 17:
        return validateParametersVerifyCommand();
    case 19:
        return validateParametersIsSelfUpdateCommand();
    case 20:
        return validateParametersConfigureCommand();
    case 22:
        return validateParametersImportKeysCommand();
    case 23:
        return validateParametersImportConfigFromZPKCommand();
    case 25:
        return validateParametersOxaQueuedUpdateCommand();
    case 26:
        return validateParametersClearOxaCredsCommand();
    case 27:
        return validateParametersAddCertificateCommand();
    case 28:
        return validateParametersClearCertificateCommand();
    case 29:
        return validateParametersDeleteAppAccountCommand();
    case 30:
        return validateParametersCreateAppAccountCommand();
    default:
        // 0 is no command; 18, 21 and 24 have no check of their own.
        return false;
    }
}

// Called by the checks when they accept, so a refused text does not fill in the name, number and
// parameters. It attaches whatever addParameter has collected so far, which is why the checks add
// first and build last.
void CCommand::buildCommandRecord()
{
    mp_commandRecord->setString(QStringLiteral("command_name"), m_commandName);
    mp_commandRecord->setInt(QStringLiteral("command_index"), m_commandIndex);
    if (mp_parameters)
        mp_commandRecord->setHIntent(QStringLiteral("parameters"), mp_parameters, false);
    mp_commandRecord->setClassName(QStringLiteral("command"));
}

// Appends one entry holding name, value and the current m_parameterIndex, so the SET check must
// set that member before calling. A repeated name is not merged: each occurrence becomes an entry
// of its own, in the order of the text.
void CCommand::addParameter(const QString &name, const QString &value)
{
    const QString list = QStringLiteral("parameter");
    // The list is set up by the first parameter; later calls find a size above 0 and must not
    // replace it, or the earlier entries would be lost.
    if (mp_parameters->listSize(list) <= 0)
        mp_parameters->setHIntentList(list, HIntentList(), false);
    CHIntent parameter;
    parameter.setString(QStringLiteral("parameter_name"), name);
    parameter.setString(QStringLiteral("parameter_value"), value);
    parameter.setInt(QStringLiteral("parameter_index"), m_parameterIndex);
    mp_parameters->appendHIntent(list, &parameter, false);
}

// The text is not trimmed first, so a single blank already counts as a parameter and is refused.
// On success the record is complete and the caller has nothing left to build.
bool CCommand::validateNoParameters()
{
    if (!m_parameterText.isEmpty())
        return false;
    buildCommandRecord();
    return true;
}

// The empty text has to be dealt with first: in validateNamedParameters it would become one empty
// token, whose name is not in the list, and be refused.
bool CCommand::validateNoneOrNamed(const QStringList &allowedNames)
{
    if (validateNoParameters())
        return true;
    return validateNamedParameters(allowedNames);
}

// Reads the text in one of two forms. In the plain form "simulate" is a name by itself and
// "OXAUSERNAME=bob" a name with a value. In the credential form "-u bob -p pw" gives -U with "bob"
// and -P with "pw". Names are stored in upper case and compared with the list without regard to
// case.
bool CCommand::validateNamedParameters(const QStringList &allowedNames)
{
    const QStringList tokens = blankTokens(m_parameterText);
    // "-u" and "-p" take the next token as their value, whatever it holds.
    const bool credentialMode = m_parameterText.contains(QLatin1String("-u")) &&
                                m_parameterText.contains(QLatin1String("-p"));
    // One unknown name makes the result false for good, but the loop goes on and may still add
    // later parameters; they do not reach a record, as that is built only for a true result.
    bool result = true;
    for (int i = 0; i < tokens.size(); ++i) {
        const QString &token = tokens.at(i);
        QStringList parts;
        if (credentialMode) {
            // In the credential form a token with neither switch is skipped and not refused, since
            // it is normally the value already taken by the switch before it.
            if (!token.contains(QLatin1String("-u"), Qt::CaseInsensitive) &&
                !token.contains(QLatin1String("-p"), Qt::CaseInsensitive))
                continue;
            parts << token;
        } else {
            parts = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
        }
        const QString name = parts.at(0).toUpper();
        QString value;
        // With "=" the value is the part after it. Without "=" the following token is taken, or an
        // empty value at the end of the text. The index is not moved on, so in the plain form that
        // token is also checked as a name in its own turn.
        if (parts.size() >= 2)
            value = parts.at(1);
        else if (i + 1 < tokens.size())
            value = tokens.at(i + 1);
        if (allowedNames.contains(name, Qt::CaseInsensitive))
            addParameter(name, value);
        else
            result = false;
    }
    if (result)
        buildCommandRecord();
    return result;
}

// QFileInfo::exists is true for a directory as well, which the key import relies on for its dir=
// value.
bool CCommand::fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

// For a bare file name path() is ".", so the current directory is the one tested. The file itself
// need not exist.
bool CCommand::directoryOfPathExists(const QString &path)
{
    return QDir(QFileInfo(path).path()).exists();
}

// The whole text is one path and is not split, so blanks inside it survive; only those at the ends
// are removed.
bool CCommand::validateExistingFile()
{
    const QString path = m_parameterText.trimmed();
    if (path.isEmpty() || !fileExists(path))
        return false;
    addParameter(QStringLiteral("FILENAME"), path);
    buildCommandRecord();
    return true;
}

// Shared by the two commands that take kivreturncode=value; checkName only labels the log. The
// text is walked twice in parallel: the real tokens decide and are stored, the masked ones are
// logged. Keep the two apart, or typed secrets could reach the log.
bool CCommand::validateReturnCode(const char *checkName)
{
    // The text may hold anything the user typed: it is logged masked.
    const QString masked = CCommandLineParser::maskCommandLine(m_parameterText);
    logInfo(
        __LINE__,
        QStringLiteral("Inside %1 rest of the command %2").arg(QLatin1String(checkName), masked));
    const QStringList tokens = blankTokens(m_parameterText);
    const QStringList maskedTokens = blankTokens(masked);
    bool last = false;
    // last is overwritten by each token, so the final one settles the result. An empty text still
    // gives one empty token, which validateNoParameters accepts, so the command may be given
    // without a return code.
    for (int i = 0; i < tokens.size(); ++i) {
        const QStringList parts = tokens.at(i).split(QLatin1Char('='), Qt::KeepEmptyParts);
        // A password's rest is one masked word: what follows it stays masked.
        const QString maskedToken = maskedTokens.value(i, QStringLiteral("********"));
        const QStringList maskedParts = maskedToken.split(QLatin1Char('='), Qt::KeepEmptyParts);
        logInfo(__LINE__, QStringLiteral("Parameter name %1").arg(maskedParts.at(0).toUpper()));
        // For a token of another name this succeeds only when the whole text is empty; otherwise
        // last becomes false until a later kivreturncode sets it again.
        if (parts.at(0).compare(QLatin1String("kivreturncode"), Qt::CaseInsensitive) != 0) {
            last = validateNoParameters();
            continue;
        }
        // A kivreturncode without "=" ends the check at once, whatever came before it.
        if (parts.size() < 2)
            return false;
        // If masking has left no "=" in the token, the masked token as a whole is logged as the
        // value.
        logInfo(__LINE__,
                QStringLiteral("Parameter value %1").arg(maskedParts.value(1, maskedToken)));
        addParameter(QStringLiteral("KIVRETURNCODE"), parts.at(1).trimmed());
        last = true;
    }
    if (last)
        buildCommandRecord();
    return last;
}

bool CCommand::validateParametersHelpCommand()
{
    return validateNoParameters();
}

bool CCommand::validateParametersStatusCommand()
{
    logInfo(__LINE__, QStringLiteral("Inside the validate parameter check for status"));
    return validateNoneOrNamed(withCredentialNames({"serversettings"}));
}

bool CCommand::validateParametersStageCommand()
{
    return validateNoneOrNamed(withCredentialNames({"simulate"}));
}

bool CCommand::validateParametersDeployCommand()
{
    return validateNoneOrNamed(
        withCredentialNames({"simulate", "noautoverify", "offlinehighsecurity"}));
}

bool CCommand::validateParametersDeployRebootCommand()
{
    return validateNoneOrNamed(withCredentialNames({"noautoverify"}));
}

// Works through KEY=value tokens against the settable table. "REBOOTALLOWED=yes" is stored as
// REBOOTALLOWED, "True", index 23. A missing or refused value stops the loop, while an unknown key
// only marks the result, so one run can still report a bad value after it. An empty text is
// refused, because its single empty token is an unknown key.
bool CCommand::validateParametersSetCommand()
{
    bool result = true;
    for (const QString &token : blankTokens(m_parameterText)) {
        const QStringList parts = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
        const QString key = parts.at(0).toUpper();
        const auto option = m_settableOptions.constFind(key);
        if (option == m_settableOptions.constEnd()) {
            // Unknown keys fail silently; the rest are still checked.
            result = false;
            continue;
        }
        if (parts.size() < 2)
            return false;
        // Set before addParameter, which copies it into the entry as parameter_index.
        m_parameterIndex = option.value();
        // A copy is needed because the validator may rewrite it; the rewritten text is what gets
        // stored below.
        QString value = parts.at(1);
        if (!validateSetOptionValue(m_parameterIndex, value, false))
            return false;
        addParameter(key, value.trimmed());
    }
    if (result)
        buildCommandRecord();
    return result;
}

bool CCommand::validateParametersImportConfigCommand()
{
    return validateExistingFile();
}

// No test is made of the path, so this check accepts whatever it is given and stores the trimmed
// text as FILENAME.
bool CCommand::validateParametersExportConfigCommand()
{
    const QString path = m_parameterText.trimmed();
    const QString name = QStringLiteral("FILENAME");
    // The file's directory is made by the export itself, after its gate:
    // a refused command leaves nothing behind.
    addParameter(name, path);
    buildCommandRecord();
    return true;
}

bool CCommand::validateParametersRegisterCommand()
{
    return validateNoParameters();
}

bool CCommand::validateParametersDeregisterCommand()
{
    return validateNoParameters();
}

// The list is written out here because withCredentialNames would also admit OXACERTIFICATE, which
// this command refuses.
bool CCommand::validateParametersClearStagingCommand()
{
    return validateNoneOrNamed({QStringLiteral("OXAUSERNAME"), QStringLiteral("OXAPASSWORD")});
}

bool CCommand::validateParametersActivateCommand()
{
    return validateNoneOrNamed(withCredentialNames({"force"}));
}

// The empty list leaves the three credential names as the only parameters allowed.
bool CCommand::validateParametersStopCommand()
{
    return validateNoneOrNamed(withCredentialNames({}));
}

// Start follows the rules of stop, so a name added there is accepted here too.
bool CCommand::validateParametersStartCommand()
{
    return validateParametersStopCommand();
}

// The text is compared untrimmed, so "short" and "SHORT" pass but "short " does not.
bool CCommand::validateParametersVersionCommand()
{
    if (m_parameterText.isEmpty()) {
        buildCommandRecord();
        return true;
    }
    if (m_parameterText.compare(QLatin1String("short"), Qt::CaseInsensitive) != 0)
        return false;
    // The name keeps the case it was typed in.
    addParameter(m_parameterText, QString());
    buildCommandRecord();
    return true;
}

bool CCommand::validateParametersInstallFinishCommand()
{
    return validateReturnCode("validateParametersInstallFinishCommand");
}

bool CCommand::validateParametersVerifyCommand()
{
    return validateNoneOrNamed(withCredentialNames({"force"}));
}

bool CCommand::validateParametersIsSelfUpdateCommand()
{
    return validateNoParameters();
}

// Each token must be OPTIONS=value, SERVERSETTINGS or STAGE, and the first other one refuses the
// command. "options=bios stage" gives OPTIONS with "bios" and STAGE with an empty value. An empty
// text fails, since its one empty token has none of these names.
bool CCommand::validateParametersConfigureCommand()
{
    for (const QString &token : blankTokens(m_parameterText)) {
        const QStringList parts = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
        const QString name = parts.at(0).toUpper();
        if (name == QLatin1String("OPTIONS")) {
            if (parts.size() < 2)
                return false;
            const QString &value = parts.at(1);
            // It is enough that one of the two words occurs somewhere in the value, so a combined
            // value such as "BIOS,LOCALSTORAGE" passes and is kept whole.
            if (!value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive) &&
                !value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
                return false;
            // Kept with its case: the executor compares without regard to it.
            addParameter(name, value.trimmed());
        } else if (name == QLatin1String("SERVERSETTINGS") || name == QLatin1String("STAGE")) {
            // Anything typed after "=" for these two is dropped: their presence is the whole
            // message.
            addParameter(name, QString());
        } else {
            return false;
        }
    }
    buildCommandRecord();
    return true;
}

// Takes one or more dir=path tokens and stores each path under IMPORTKEYS. A path containing a
// blank is split and therefore refused, as is an empty text, whose token has no "=".
bool CCommand::validateParametersImportKeysCommand()
{
    for (const QString &token : blankTokens(m_parameterText)) {
        const QStringList parts = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
        // The size is tested first because the path test reads at(1), which must not be reached
        // for a token without "=".
        if (parts.size() < 2 ||
            parts.at(0).compare(QLatin1String("dir"), Qt::CaseInsensitive) != 0 ||
            !fileExists(parts.at(1)))
            return false;
        addParameter(QStringLiteral("IMPORTKEYS"), parts.at(1));
    }
    buildCommandRecord();
    return true;
}

bool CCommand::validateParametersImportConfigFromZPKCommand()
{
    return validateNoParameters();
}

bool CCommand::validateParametersOxaQueuedUpdateCommand()
{
    return validateReturnCode("validateParametersOxaQueuedUpdateCommand");
}

bool CCommand::validateParametersClearOxaCredsCommand()
{
    return validateNoParameters();
}

bool CCommand::validateParametersAddCertificateCommand()
{
    return validateExistingFile();
}

bool CCommand::validateParametersClearCertificateCommand()
{
    return validateNoParameters();
}

// The empty text is tried first, so that deletion without credentials passes; anything else must
// use the names below.
bool CCommand::validateParametersDeleteAppAccountCommand()
{
    // Nothing, or both of "-u" and "-p" for an account only the BMC holds.
    if (validateNoParameters())
        return true;
    return validateNamedParameters({QStringLiteral("-u"), QStringLiteral("-p")});
}

// There is no try with validateNoParameters here, which is the difference from deletion: the empty
// text turns into one empty token, and that is not an allowed name.
bool CCommand::validateParametersCreateAppAccountCommand()
{
    // Both are required, so an empty text fails here.
    return validateNamedParameters({QStringLiteral("-u"), QStringLiteral("-p")});
}
