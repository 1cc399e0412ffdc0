/*
 * Takes settings from a configuration file and, during a self-update or with m_importEverything,
 * the system inventory from the staging directory. execute asks isCommandAllowed first, then gives
 * applyConfigFile the path, a reader and the set executor, which receives the accepted records as
 * one list. The inventory follows whatever became of the settings, and its outcome goes only to
 * the log. The return value therefore speaks for the settings alone.
 */
#include "importconfigcommandexecutor.h"

#include "rest/kivmetadatainterface.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#define IMPORT_LOG(level, message)                                                                 \
    KIV_LOG_AS(CImportConfigCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kName = QStringLiteral("parameter_name");
const QString kValue = QStringLiteral("parameter_value");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool oneOf(const QString &value, std::initializer_list<const char *> words)
{
    for (const char *word : words)
        if (same(value, word))
            return true;
    return false;
}

// Whether arrays and objects nest deeper than limit, strings skipped. The
// record reader takes far deeper documents than any inventory holds.
bool nestsDeeperThan(const QByteArray &text, int limit)
{
    // With a limit of 2, "[[1]]" passes and "[[[1]]]" is refused at its third bracket.
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        // Brackets inside a string are text, not nesting. The character after a backslash is
        // passed over, so an escaped quote does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool quietMode, bool secondQuiet,
                                                           CKIVMetaDataInterface *state,
                                                           const HIntentList &parameters,
                                                           CSetCommandExecutorSharedPtr setExecutor,
                                                           bool importEverything, bool offline)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_setExecutor(setExecutor),
      m_importEverything(importEverything), m_offline(offline)
{
    // Null entries are kept so that positions hold: execute looks for the file name in the record
    // at position 0.
    for (const HSharedPtr &record : parameters)
        m_parameters.append(record ? HSharedPtr(new CHIntent(*record)) : HSharedPtr());
}

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

bool CImportConfigCommandExecutor::readConfigFile(const QString &path, HIntentList &out) const
{
    return m_configFile.readConfigFile(path, LOG_SOURCE, m_secondQuiet, out);
}

bool CImportConfigCommandExecutor::lookupOption(const QString &key, qint32 &index) const
{
    return m_configFile.lookupOption(key, index);
}

bool CImportConfigCommandExecutor::checkOptionValue(qint32 index, const QString &value) const
{
    return CConfigFile::checkOptionValue(index, value, m_secondQuiet);
}

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    const QString status =
        mp_kivMetaDataInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate =
        mp_kivMetaDataInterface->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"));
    // These states pass only while a self-update runs. "Staged" without one falls through and is
    // refused unless the offline test below admits it.
    if (selfUpdate && oneOf(status, {"Staged", "Scheduled", "Installing"}))
        return true;
    if (oneOf(status, {"Idle", "Pending", "StageFailed", "InstallFailed", "Activated",
                       "ActivateFailed", "InstalledPendingReboot"}))
        return true;
    // A stored OperationMode of "Offline" admits any status, but not for an executor built with
    // the offline flag.
    if (!m_offline &&
        same(mp_kivMetaDataInterface->getString(kSettings, QStringLiteral("OperationMode")),
             "Offline"))
        return true;
    displayMessage(
        QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed")
            .arg(status),
        true, true, Information, 0);
    return false;
}

int CImportConfigCommandExecutor::applyConfigFile(
    CCommandExecutor *shower, const QString &path, bool present,
    const std::function<bool(const QString &, HIntentList &)> &read,
    const CSetCommandExecutorSharedPtr &setExecutor)
{
    if (!present) {
        shower->displayMessage(QStringLiteral("Config file %1 does not exist in ZPK").arg(path),
                               true, true, Error, 0);
        return 1;
    }
    HIntentList options;
    // After a fault options may hold the entries before it. Returning here keeps them from the set
    // executor, so no setting is applied from a file that was not read to its end.
    if (!read(path, options)) {
        shower->displayMessage(QStringLiteral("Error while reading config file %1").arg(path), true,
                               true, Error, 0);
        return 1;
    }
    // Starts as a failure, so a missing set executor is reported as a failed import.
    int result = 1;
    if (setExecutor) {
        setExecutor->setParameterList(options);
        result = setExecutor->execute();
    }
    if (result == 0)
        shower->displayMessage(QStringLiteral("Configuration settings imported successfully and "
                                              "will take effect during stage/deploy operation"),
                               true, true, Information, 0);
    else
        shower->displayMessage(QStringLiteral("Failed to import configuration settings"), true,
                               true, Error, 0);
    return result;
}

int CImportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    displayMessage(QStringLiteral("Importing configuration settings"), true, true, Information, 0);

    QString path;
    const HSharedPtr first = m_parameters.value(0);
    bool ok = false;
    // The name must match with its case. Without such a record the path stays empty and
    // applyConfigFile reports a missing file.
    if (first && first->getString(kName, ok) == QLatin1String("FILENAME"))
        path = first->getString(kValue, ok);
    IMPORT_LOG(CLogger::INFO, QStringLiteral("Importing from config file %1").arg(path));

    // QFileInfo::exists follows links, so a link to an existing file counts as present; the reader
    // then refuses it, and the user sees a reading error.
    const int result = applyConfigFile(
        this, path, !path.isEmpty() && QFileInfo::exists(path),
        [this](const QString &file, HIntentList &options) { return readConfigFile(file, options); },
        mp_setExecutor);

    if (m_importEverything ||
        mp_kivMetaDataInterface->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"))) {
        IMPORT_LOG(CLogger::INFO, QStringLiteral("Importing system inventory content"));
        const HSharedPtr inventory(new CVRToolsSystemInventoryNS);
        // The store is written only after the file was read and parsed; otherwise the default
        // record made above would replace the stored inventory.
        if (importSystemInventory(inventory) == 0 &&
            mp_kivMetaDataInterface->setSystemInventory(HSharedPtr(new CHIntent(*inventory))) == 0)
            IMPORT_LOG(CLogger::INFO,
                       QStringLiteral("Successfully imported system inventory name space content"));
        else
            IMPORT_LOG(CLogger::ERROR,
                       QStringLiteral("Failed to import system inventory name space content"));
    }
    return result;
}

int CImportConfigCommandExecutor::importSystemInventory(const HSharedPtr &record)
{
    const QString path =
        mp_kivMetaDataInterface->getString(kVrKiv, QStringLiteral("StagingDirectory")) +
        QLatin1Char('/') + QLatin1String(INVENTORY_FILE);
    struct stat st;
    // lstat looks at the name itself, so a dangling link gets past this test and is left for the
    // bounded read to refuse.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) {
        IMPORT_LOG(CLogger::ERROR, QStringLiteral("File %1 does not exists").arg(path));
        return 1;
    }
    QByteArray bytes;
    // The staging directory is named by a namespace a manager can write:
    // a regular file only, not through a link, and bounded.
    if (!CGlobal::readRegularFileBounded(path, MAX_INVENTORY_BYTES, bytes)) {
        IMPORT_LOG(CLogger::ERROR, QStringLiteral("Failed to read from %1").arg(path));
        return 1;
    }
    // The depth must be tested before the parser sees the text. Too deep and not parsable both end
    // as a null record and share one message.
    const HSharedPtr parsed = nestsDeeperThan(bytes, MAX_INVENTORY_DEPTH)
                                  ? HSharedPtr()
                                  : CHIntent::fromJsonText(QString::fromUtf8(bytes));
    if (!parsed) {
        IMPORT_LOG(CLogger::ERROR, QStringLiteral("Failed to create JSON out of %1").arg(path));
        return 1;
    }
    // The export removes the first two itself; here they go again, with two more, whatever the
    // file holds. An absent key is no error.
    for (const char *key : {"Type", "@odata.type", "@odata.id", "@odata.context"})
        (void)parsed->removeMember(QLatin1String(key));
    *record = *parsed;
    // The caller's record is assigned only after the last check, so on a failure it keeps its
    // former content.
    return 0;
}
