// The engine runs: the common run with its time-out and progress thread,
// the exit-code and node-status tables, and the stage, deploy and verify
// runs.
#include "vrruxadapter.h"

#include "announcedwait.h"
#include "global.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "ruxgranularupdate.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <limits>
#include <memory>

namespace {

const char *const kSource = "src/vrruxadapter";
const QString kProduct = QStringLiteral("VRKIV");
const QString kSettings = QStringLiteral("Settings");
const QString kStage = QStringLiteral("Stage");
const QString kDeploy = QStringLiteral("Deploy");
const QString kVerify = QStringLiteral("Verify");
const QString kPasswordMask = QStringLiteral("<********>");
const QString kEnginePid = QStringLiteral("VRRUXPID");
const int kOfflineDeployTimeoutMs = 3600000;
const int kOnlineDeployTimeoutMs = 21600000;
// Long enough for the progress thread to leave its polling loop.
const int kProgressStopPauseMs = 30000;

#define ENGINE_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

// The statuses after which the engine wrote a combined report to read.
bool reportExpected(int status)
{
    return status == 0 || status == 2 || status == 3 || status == 4;
}

} // namespace

int CVRRUXAdapter::validateCommandResponse(int exitCode)
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::validateCommandResponse():%1\n").arg(timeOfDay()),
               0);
    switch (exitCode) {
    case 0:
        return 2;
    case 1:
        return 3;
    case 3:
        return 4;
    case -1:
    case 255:
        return 5;
    case -2:
    case 254:
        return 6;
    case -3:
    case 253:
        return 7;
    default:
        return 1;
    }
}

QString CVRRUXAdapter::convertToZEVNodeStatus(int nodeReturnCode)
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::convertToZEVNodeStatus():%1\n").arg(timeOfDay()),
               0);
    switch (nodeReturnCode) {
    case 0:
        return QStringLiteral("Success");
    case 1:
        return QStringLiteral("SuccessRebootRequired");
    case 3:
        return QStringLiteral("UptoDate");
    case -1:
    case 255:
        return QStringLiteral("GeneralFailure");
    case -2:
    case 254:
        return QStringLiteral("BadParameter");
    case -3:
    case 253:
        return QStringLiteral("FailedToRunComponent");
    case -4:
    case 252:
        return QStringLiteral("CommandFailed");
    default:
        return QStringLiteral("Unknown");
    }
}

int CVRRUXAdapter::runVRRUX(const QStringList &arguments, int timeoutMs, const QString &inputText,
                            const QString &rootDirectory, bool recordPid)
{
    ENGINE_LOG(CLogger::INFO, QStringLiteral("In CVRRUXAdapter::runVRRUX():%1\n").arg(timeOfDay()),
               0);
    const QString program = executablePath();
    const QString workingDirectory = m_engineDirectory + QStringLiteral("/x64");
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In runVRRUX(); programName=%1 argList=%2")
                   .arg(program, arguments.join(QLatin1Char(' '))),
               0);

    // Only the engine whose files were verified at stage is started.
    QString problem;
    if (!checkEngineFiles(problem)) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("The RUX engine files are not as verified at stage: %1; RUX is "
                                  "not started")
                       .arg(problem),
                   0);
        return 1;
    }

    auto progress = std::make_unique<CRuxGranularUpdate>(
        CRuxGranularUpdate::listExecutionDetailsFiles(), m_metaDataInterface);

    QByteArray output, errorOutput;
    int exitCode = 0;
    bool pidRecorded = false;
    // The progress thread starts only after the pid is written and is
    // joined before the pid is cleared: the two threads never use the
    // state interface at once.
    CRuxGranularUpdate *thread = progress.get();
    // A group that an earlier dry or inventory run left behind when its
    // agent died still holds the staging directory.
    CGlobal::endOrphanedEngineGroup();
    const qint64 bound = CGlobal::scaledTimeout(timeoutMs);
    // A deploy engine is noted before it has its input: one killed with its
    // agent before the note stands cannot have installed anything, and the
    // recovery takes only install details written after the note.
    const std::function<void(qint64)> launched = [this, recordPid, bound](qint64 pid) {
        if (recordPid && m_metaDataInterface)
            (void)CGlobal::recordEngineStart(pid, bound);
    };
    const std::function<void(qint64)> started = [this, recordPid, &pidRecorded,
                                                 thread](qint64 pid) {
        if (!recordPid)
            CGlobal::recordEngineGroup(pid);
        if (recordPid && m_metaDataInterface) {
            if (pid > 0 && pid <= std::numeric_limits<qint32>::max() &&
                m_metaDataInterface->setInt(kProduct, kEnginePid, qint32(pid)) == 0) {
                pidRecorded = true;
            } else
                ENGINE_LOG(CLogger::WARN,
                           QStringLiteral("Unable to record the RUX process id %1").arg(pid), 0);
        }
        thread->start(QThread::InheritPriority);
    };
    // A dry or inventory run ends with its agent; a deploy run outlives it
    // and is found again by its recorded pid.
    const bool finished = CGlobal::runProcessWithInput(
        workingDirectory, program, arguments, inputText.toUtf8(), output, errorOutput, exitCode,
        timeoutMs, rootDirectory, m_isRUX8OrLater, started, !recordPid, launched);
    const int status = finished ? validateCommandResponse(exitCode) : 1;
    if (!recordPid)
        CGlobal::clearEngineGroup();

    if (progress->isRunning()) {
        progress->stop();
        {
            const CAnnouncedWait notice(QStringLiteral("the deployment progress reports to end"),
                                        kProgressStopPauseMs);
            CGlobal::msleep(kProgressStopPauseMs);
        }
    }
    // No time limit and never terminate(): the thread may be inside a BMC
    // call holding its lock. Destroyed only once it has ended.
    progress->wait();
    progress.reset();

    // The engine has ended (or was killed at the time-out): a stale pid could
    // later name an unrelated process.
    if (pidRecorded && m_metaDataInterface->setInt(kProduct, kEnginePid, 0) != 0)
        ENGINE_LOG(CLogger::WARN, QStringLiteral("Unable to reset the RUX process id"), 0);

    QString outputText = QString::fromUtf8(output);
    QString errorText = QString::fromUtf8(errorOutput);
    if (CRestAdapter *rest = restAdapter()) {
        QString user, password;
        rest->getCredentials(user, password);
        if (!password.isEmpty()) {
            outputText.replace(password, kPasswordMask);
            errorText.replace(password, kPasswordMask);
        }
    }
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("output = [%1] error = [%2]").arg(outputText, errorText), 0);
    return status;
}

void CVRRUXAdapter::removeRunInputFile(const QString &path)
{
    // The encrypted input is of no use once the engine has ended.
    if (!CGlobal::removeFile(path))
        ENGINE_LOG(CLogger::ERROR, QStringLiteral("Unable to remove %1").arg(path), 0);
}

int CVRRUXAdapter::stage(HIntentList &needsInstall, bool &agentComponent,
                         QString &agentComponentFileName, int timeoutMs)
{
    ENGINE_LOG(CLogger::INFO, QStringLiteral("In CVRRUXAdapter::stage():%1\n").arg(timeOfDay()), 0);
    QStringList arguments;
    QString inputText;
    addTpmBypassOption(arguments, inputText);
    inputText += prepareInputFileContents(kStage);
    const QString inputFile = m_engineDirectory + QStringLiteral("/stageinputfile.txt");
    QString wrappedKey;
    createEncryptedInputFile(inputText, inputFile, wrappedKey);
    buildArguments(arguments, inputFile, kStage);

    int status = runVRRUX(arguments, timeoutMs, wrappedKey, m_sourcePath);
    removeRunInputFile(inputFile);
    if (reportExpected(status)) {
        bool nothingToInstall = false;
        if (parseCombinedReport(needsInstall, agentComponent, agentComponentFileName,
                                nothingToInstall, false) == 1)
            status = 5;
    } else if (status == 5) {
        // A dry run that fails on dependencies ends with a general failure
        // and leaves its report: its failed dependencies are taken so the
        // stage can name them. The run stays failed; the caller's list and
        // agent component stay as they were.
        (void)readFailedRunReport();
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX return code while stage is : %1").arg(status), 7);
    return status;
}

int CVRRUXAdapter::install()
{
    ENGINE_LOG(CLogger::INFO, QStringLiteral("In CVRRUXAdapter::install():%1\n").arg(timeOfDay()),
               0);
    const QString inputFile = m_engineDirectory + QStringLiteral("/deployinputfile.txt");
    if (!CGlobal::removeFile(inputFile))
        ENGINE_LOG(CLogger::INFO, QStringLiteral("Unable to remove %1").arg(inputFile), 0);

    QStringList arguments;
    QString inputText;
    const QString requestor = settingString(kProduct, QStringLiteral("OperationRequestor"));
    const bool bypass = settingBool(kSettings, QStringLiteral("TpmByPassFlag"));
    if (bypass || requestor.compare(QLatin1String("VRQuarry"), Qt::CaseInsensitive) == 0)
        addTpmBypassOption(arguments, inputText);
    inputText += prepareInputFileContents(kDeploy);
    QString wrappedKey;
    createEncryptedInputFile(inputText, inputFile, wrappedKey);
    buildArguments(arguments, inputFile, kDeploy);

    const int status =
        runVRRUX(arguments, m_isOffline ? kOfflineDeployTimeoutMs : kOnlineDeployTimeoutMs,
                 wrappedKey, QString(), true);
    removeRunInputFile(inputFile);
    ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX completed return code : %1").arg(status), 7);
    return status;
}

int CVRRUXAdapter::verify(HIntentList &needsInstall)
{
    ENGINE_LOG(CLogger::INFO, QStringLiteral("In CVRRUXAdapter::verify():%1\n").arg(timeOfDay()),
               0);
    const QString inputFile = m_engineDirectory + QStringLiteral("/verifyinputfile.txt");
    if (!CGlobal::removeFile(inputFile))
        ENGINE_LOG(CLogger::INFO, QStringLiteral(" Unable to remove inputfile "), 0);

    // Old reports would be read as this run's.
    const QStringList oldReports =
        QDir(m_engineDirectory)
            .entryList(QStringList{QStringLiteral("*RUX_Combined_Report*")},
                       QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                       QDir::Name);
    for (const QString &name : oldReports) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral(" combined report files : %1 ").arg(name), 0);
        const QString path = m_engineDirectory + QLatin1Char('/') + name;
        if (!name.contains(QLatin1String("xml"), Qt::CaseInsensitive) &&
            !name.contains(QLatin1String("csv"), Qt::CaseInsensitive)) {
            // Never follows a link: a link in its place is left alone.
            if (CGlobal::removeDirectory(path))
                ENGINE_LOG(CLogger::INFO, QStringLiteral("combinedreport folder is removed"), 0);
            else
                ENGINE_LOG(CLogger::INFO,
                           QStringLiteral(" not able to remove combinedreport folder"), 0);
        } else if (CGlobal::removeFile(path)) {
            ENGINE_LOG(CLogger::INFO, QStringLiteral("combinedreport file is removed"), 0);
        } else {
            ENGINE_LOG(CLogger::INFO, QStringLiteral(" not able to remove combinedreport"), 0);
        }
    }

    QStringList arguments;
    QString inputText;
    addTpmBypassOption(arguments, inputText);
    inputText += prepareInputFileContents(kVerify);
    QString wrappedKey;
    createEncryptedInputFile(inputText, inputFile, wrappedKey);
    buildArguments(arguments, inputFile, kVerify);

    int status = runVRRUX(arguments, VERIFY_TIMEOUT_MS, wrappedKey, QString());
    removeRunInputFile(inputFile);
    HIntentList components;
    bool reportRead = false;
    if (reportExpected(status)) {
        bool agentComponent = false;
        QString agentComponentFileName;
        bool nothingToInstall = false;
        if (parseCombinedReport(components, agentComponent, agentComponentFileName,
                                nothingToInstall, true) == 1) {
            status = 5;
        } else {
            reportRead = true;
            // A needs-install section left empty (the agent's own package
            // skipped) leaves nothing to install as well.
            status = nothingToInstall || components.isEmpty() ? 0 : 74;
        }
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX return code while verify is : %1").arg(status),
               7);
    needsInstall = reportRead ? components : HIntentList();
    return status;
}
