// The engine's input text, its encrypted input file and its arguments.
#include "vrruxadapter.h"

#include "core/cryptointerface.h"
#include "global.h"
#include "logger.h"
#include "rest/zevadapter.h"

#include <QFile>

namespace {

// Builds what the engine is started with: a text of KEY=value lines, an encrypted file holding
// that text, and the arguments that point to the file. Preparing the text also records in
// m_hasUnsafeInputValue whether one of its values could break its line. Creating the file reads
// that flag, so the text must be prepared first, on the same object. Credentials are appended
// last, after the text has been logged.
const char *const kSource = "src/vrruxadapter";
const QString kProduct = QStringLiteral("VRKIV");
const QString kSettings = QStringLiteral("Settings");
const QString kDeploy = QStringLiteral("Deploy");
const QString kVerify = QStringLiteral("Verify");
const QString kStage = QStringLiteral("Stage");

#define ENGINE_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

// A value that would end its line early, or hide a line, could add lines
// of its own to the engine's input.
bool breaksLine(const QString &value)
{
    return value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) ||
           value.contains(QChar(0));
}

// A null record, a member that cannot be read as a bool and a stored false all give false, so an
// option has to be set explicitly to take effect.
bool memberFlag(const HSharedPtr &record, const char *name)
{
    if (!record)
        return false;
    bool ok = false;
    const bool value = record->getBool(QLatin1String(name), ok);
    return ok && value;
}

} // namespace

// Depending on the version, the bypass goes either into the arguments or into the input text,
// never both. Without an adapter, or when it reports the TPM as absent, neither is changed. The
// result is 0 on every path.
int CVRRUXAdapter::addTpmBypassOption(QStringList &arguments, QString &inputText)
{
    CRestAdapter *adapter = restAdapter();
    if (!adapter || adapter->isTpmAbsent())
        return 0;
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("TPMModule is Enabled and Present, hence passing tpmbypass flag"), 0);
    ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX version %1 ").arg(m_ruxVersion), 7);
    // The whole version string is compared, so "7.4" gets the flag while a longer form such as
    // "7.4.1" would fall through to the input file branch.
    if (m_ruxVersion == QLatin1String("7.4")) {
        arguments << QStringLiteral("-tpmbypass");
    } else if (m_ruxVersion == QLatin1String("7.5")) {
        arguments << QStringLiteral("-ignore_tpm");
    } else {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("Added TPMBYPASS=YES in the inputfile"), 0);
        // This line brings its own trailing newline but no leading one, so inputText must be empty
        // or already end in a newline here, or the setting would join the line before it.
        inputText += QStringLiteral("TPMBYPASS=YES\n");
    }
    return 0;
}

QString CVRRUXAdapter::prepareInputFileContents(const QString &operation)
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::prepareInputFileContents():%1\n").arg(timeOfDay()),
               0);
    // Plain assignment restarts the flag for this text; the later checks only OR into it, so one
    // bad value keeps it set until the next call.
    m_hasUnsafeInputValue = breaksLine(m_sourcePath);
    QString text;
    if (m_isRUX8OrLater) {
        const QString staging = settingString(kProduct, QStringLiteral("StagingDirectory"));
        QString debugDir;
        if (staging.isEmpty()) {
            debugDir = m_engineDirectory;
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("TEMP path is empty passing %1 as debuglogdir")
                           .arg(m_engineDirectory),
                       0);
        } else {
            debugDir = staging + QStringLiteral("/ruxdebuglogdir");
            m_hasUnsafeInputValue = m_hasUnsafeInputValue || breaksLine(staging);
            if (!breaksLine(staging))
                ENGINE_LOG(CLogger::INFO,
                           QStringLiteral("Path for rux debug log directory: %1").arg(debugDir), 0);
        }
        // Covers the fallback as well: with no staging directory set, debugDir is the engine
        // directory, which the check in the branch above does not see.
        m_hasUnsafeInputValue = m_hasUnsafeInputValue || breaksLine(debugDir);
        text += QStringLiteral("DEBUGLOGDIR=") + debugDir + QLatin1Char('\n');
    }
    // From here on each setting starts with a newline instead of ending with one. DEBUGLOGDIR
    // therefore has to close its own line, and the finished text ends without a newline.
    text += QStringLiteral("SILENT=YES");
    text += QStringLiteral("\nSOURCEPATH=") + m_sourcePath;
    const bool directDeploy = settingBool(kSettings, QStringLiteral("DirectDeploy"));
    // Everything except Deploy is a dry run that writes a combined report to the engine directory.
    // A dry run always omits components with failed dependencies; a deploy does so only when
    // DirectDeploy is set.
    if (operation != kDeploy) {
        text += QStringLiteral("\nDRYRUN=YES");
        text += QStringLiteral("\nCOMBINED_REPORT=YES");
        text += QStringLiteral("\nONFAILEDDEPENDENCY=OMITCOMPONENT");
        text += QStringLiteral("\nREPORTDIR=") + m_engineDirectory;
        m_hasUnsafeInputValue = m_hasUnsafeInputValue || breaksLine(m_engineDirectory);
    } else if (directDeploy) {
        text += QStringLiteral("\nONFAILEDDEPENDENCY=OMITCOMPONENT");
    }

    const HSharedPtr options = settingHIntent(kSettings, QStringLiteral("InstallationOptions"));
    const bool softwareOnly = memberFlag(options, "SoftwareOnly");
    const bool firmwareOnly = memberFlag(options, "FirmwareOnly");
    const bool rewrite = memberFlag(options, "Rewrite");
    const bool downgrade = memberFlag(options, "Downgrade");
    // Outside Verify, both flags together mean FORCEALL, not two separate restrictions. Rewrite
    // and Downgrade are independent of that choice and can be added to each of the three results.
    if (operation != kVerify) {
        if (softwareOnly && firmwareOnly)
            text += QStringLiteral("\nFORCEALL=YES");
        else if (softwareOnly)
            text += QStringLiteral("\nSOFTWAREONLY=YES");
        else if (firmwareOnly)
            text += QStringLiteral("\nROMONLY=YES");
        if (rewrite)
            text += QStringLiteral("\nREWRITE=YES");
        if (downgrade)
            text += QStringLiteral("\nDOWNGRADE=YES");
    } else if (softwareOnly != firmwareOnly) {
        text +=
            firmwareOnly ? QStringLiteral("\nROMONLY=YES") : QStringLiteral("\nSOFTWAREONLY=YES");
    }
    if (!m_hasUnsafeInputValue)
        ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX input file content is %1").arg(text), 0);

    // Only now: the credentials never reach the content line above.
    CRestAdapter *adapter = restAdapter();
    if (isVersionAtLeast81() && adapter) {
        QString user, password;
        adapter->getCredentials(user, password);
        // Both values are needed; if one is empty the whole [TARGETS] block is left out. The flag
        // is updated before the values are appended, so a password with a line break still stops
        // the file from being created.
        if (!user.isEmpty() && !password.isEmpty()) {
            m_hasUnsafeInputValue =
                m_hasUnsafeInputValue || breaksLine(user) || breaksLine(password);
            text += QStringLiteral("\n");
            text += QStringLiteral("\n[TARGETS]");
            text += QStringLiteral("\nHOST=localhost");
            text += QStringLiteral("\nUSECURRENTCREDENTIAL=YES");
            text += QStringLiteral("\nOXA_USERNAME=") + user;
            text += QStringLiteral("\nOXA_PASSWORD=") + password;
            text += QStringLiteral("\n[END]");
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("Additional information required by RUX to run in Oxa High "
                                      "Security Mode is added"),
                       0);
        }
    }
    return text;
}

int CVRRUXAdapter::createEncryptedInputFile(const QString &inputText, const QString &inputFilePath,
                                            QString &wrappedKey)
{
    // A value that breaks its line, or a stray carriage return or NUL, is
    // never handed to the engine; neither is an older file of that name.
    if (m_hasUnsafeInputValue || inputText.contains(QLatin1Char('\r')) ||
        inputText.contains(QChar(0))) {
        ENGINE_LOG(CLogger::ERROR, QStringLiteral("Failed to create the encrypted RUX input file"),
                   0);
        if (!CGlobal::removeFile(inputFilePath))
            ENGINE_LOG(CLogger::ERROR, QStringLiteral("Unable to remove %1").arg(inputFilePath), 0);
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("A value of the RUX input file holds a line break or NUL"), 0);
        return 1;
    }
    CCryptoInterface crypto(16);
    int rc = crypto.generateKey(CCryptoInterface::SessionKey);
    if (rc != 0)
        return rc;
    QString cipherText;
    rc = crypto.encrypt(inputText, cipherText);
    if (rc != 0) {
        ENGINE_LOG(CLogger::ERROR, QStringLiteral("Failed to encrypt RUX input file"), 0);
        return rc;
    }
    // Created 0600 from the start and replaced whole.
    if (!CGlobal::writeFileAtomic(cipherText.toLatin1(), inputFilePath, 0600)) {
        ENGINE_LOG(CLogger::ERROR, QStringLiteral("Failed to create the encrypted RUX input file"),
                   0);
        return 1;
    }
    QString key;
    rc = crypto.exportKey(CCryptoInterface::SessionKey, key, true);
    if (rc != 0) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to export the key used to encrypt RUX input file"), 0);
        return rc;
    }
    // Assigned only after every step has succeeded, so on each failure path the caller's
    // wrappedKey keeps its former value.
    wrappedKey = key;
    return 0;
}

void CVRRUXAdapter::buildArguments(QStringList &arguments, const QString &inputFilePath,
                                   const QString &operation)
{
    if (operation == kStage)
        arguments << QStringLiteral("-overridedb");
    else if (operation == kDeploy && settingBool(kSettings, QStringLiteral("IgnoreWarnings")))
        arguments << QStringLiteral("-ignore_warnings");
    // The option and its path are two separate list items and must stay next to each other, in
    // this order.
    arguments << QStringLiteral("-inputfileenc") << inputFilePath;
}
