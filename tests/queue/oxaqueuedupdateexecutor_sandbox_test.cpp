// Component deployment from the emulator's repository inside sim/sandbox:
// one row per outcome, each checking the answer, the update record, the
// staging directory, the stand-ins' call log and the audit records.
#include "recordingauditsink.h"
#include "stateinterfacefixture.h"

#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "engines/verify/securityutilitylinux.h"
#include "standins.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace nstest;
using namespace statetest;
using Executor = COXAQueuedUpdateExecutor;

// SetUp deletes and recreates this directory, so each test starts with it empty and owned by the
// user running the test.
const QString kStaging = QStringLiteral("/var/tmp/stage");
const QString kControl = QStringLiteral("/run/kiv-sim/standins.json");
// Accepted without any call to setAllowedExecutionParameters, so tests that are not about
// parameters pass it to get beyond that check.
const QString kRpmDefault = QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage");

// A file that can't be opened and an empty file both give an empty string, so a test that must
// tell them apart also checks QFileInfo::exists.
QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Creates the parent directories first and replaces old content. A failed open or a short write
// gives false.
bool writeText(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The executor is built on first use and then kept, so its flags and settings carry over from one
// deploy() to the next within a test. A test that needs a fresh one resets m_executor, and
// anything read at construction has to be set before the first executor() call.
class QueuedDeployTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // A fatal failure here leaves SetUp before the removals below, and the test body is then
        // skipped, so outside the sandbox those paths are not touched.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "runs inside sim/sandbox";
        ::unsetenv("KIV_STANDINS");
        registerAgent();
        restart();
        m_audit = RecordingAuditSink::install();
        // Removing the directory, not just its files, also undoes a foreign owner left by a test
        // that stopped between its two chown calls.
        QDir(kStaging).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kStaging));
        ::chmod("/var/tmp", 0755);
        ::chmod(kStaging.toLocal8Bit().constData(), 0755);
        // Calls, prepared answers and a component log from an earlier test would otherwise count
        // in this one. QFile::remove does not delete directories, so a test that puts a directory
        // at one of these paths has to clear it itself.
        QFile::remove(KivStandins::callLogPath());
        QFile::remove(kControl);
        QFile::remove(QStringLiteral("/var/tmp/kiv/localhost/fw.log"));
    }
    void TearDown() override
    {
        // The executor holds plain pointers to state() and adapter(), so it goes before the base
        // class tears the fixture down.
        m_executor.reset();
        RecordingAuditSink::uninstall();
        StateInterfaceTest::TearDown();
    }

    Executor &executor()
    {
        // m_realSecurity is read only when the executor is built. Changing it later has no effect
        // until m_executor is reset.
        if (!m_executor) {
            m_executor = std::make_unique<Executor>(
                true, true, &state(), &adapter(),
                CCommandExecutorSharedPtr(
                    new CStandinExecutor(CStandinExecutor::ClearStaging, &state())),
                CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Reboot, &state())),
                m_realSecurity ? QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux())
                               : QSharedPointer<CSecurityUtility>(new CStandinSecurityUtility()),
                false, false, QString());
            m_executor->setStagingDirectory(kStaging);
        }
        return *m_executor;
    }

    // Replaces the whole file, so answers set for one row do not reach the next. The ASSERT only
    // leaves this helper: after a failed write the test is marked failed but goes on.
    void control(const QByteArray &json) { ASSERT_TRUE(writeText(kControl, json)); }
    void repo(const std::string &name, const std::string &text)
    {
        Json::Value r;
        r["name"] = name;
        r["text"] = text;
        m_bmc.command("repo-put", r);
    }

    // Builds the nested form the executor reads: an item whose "component" member carries the
    // details. The version is fixed at 2.1.1, which SelfUpdate relies on when it sets the
    // installed version. An empty configuration leaves the member out altogether instead of
    // storing an empty string.
    HSharedPtr item(const QString &fileName, const QString &parameters,
                    const QString &name = QStringLiteral("Driver"),
                    const QString &configuration = QString())
    {
        HSharedPtr component(new CHIntent());
        component->setStringList(QStringLiteral("updatableby"), {QStringLiteral("RUX/KIV")});
        component->setString(QStringLiteral("filename"), fileName);
        component->setString(QStringLiteral("executionparameters"), parameters);
        component->setString(QStringLiteral("name"), name);
        component->setString(QStringLiteral("version"), QStringLiteral("2.1.1"));
        if (!configuration.isEmpty())
            component->setString(QStringLiteral("configuration"), configuration);
        HSharedPtr i(new CHIntent());
        i->setHIntent(QStringLiteral("component"), component);
        return i;
    }

    // The 60000 is in milliseconds and is expected to arrive unchanged at the installer as
    // timeout_ms. The self-update flag starts false, so a true handed back was set by the
    // executor.
    int deploy(const HSharedPtr &i, bool *selfUpdate = nullptr)
    {
        bool self = false;
        const int r = executor().deployComponent(i, self, 60000);
        if (selfUpdate)
            *selfUpdate = self;
        return r;
    }

    // Uses m_executor directly instead of executor(), so a deploy() must come first; after a reset
    // the pointer is null.
    QString update(const char *key) const
    {
        bool ok = false;
        return m_executor->itemUpdate()->getString(QLatin1String(key), ok);
    }
    // Gives an empty string when the record has no Result, so a comparison fails instead of
    // dereferencing null.
    QString messageId() const
    {
        bool ok = false;
        const HSharedPtr r = m_executor->itemUpdate()->getHIntent(QStringLiteral("Result"), ok);
        return r ? r->getString(QStringLiteral("MessageId"), ok) : QString();
    }

    // The stand-ins' calls since the last look.
    std::vector<QJsonObject> calls()
    {
        // The log holds one JSON object per line. It is deleted after reading, so a second look
        // after the same deployment finds nothing: keep the returned vector when several checks
        // need it. A missing log reads as empty text and gives no calls.
        std::vector<QJsonObject> out;
        for (const QString &line : readText(KivStandins::callLogPath()).split('\n'))
            if (!line.isEmpty())
                out.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
        QFile::remove(KivStandins::callLogPath());
        return out;
    }
    static bool called(const std::vector<QJsonObject> &calls, const char *name)
    {
        for (const QJsonObject &c : calls)
            if (c.value(QLatin1String("call")).toString() == QLatin1String(name))
                return true;
        return false;
    }
    // Returns the first match. Without one the empty object makes later value() lookups fall back
    // to defaults, such as false or an empty array, so the caller's expectation fails without a
    // crash.
    static QJsonObject callOf(const std::vector<QJsonObject> &calls, const char *name)
    {
        for (const QJsonObject &c : calls)
            if (c.value(QLatin1String("call")).toString() == QLatin1String(name))
                return c;
        return QJsonObject();
    }
    bool recorded(const QString &text, int result, int destinations = 3)
    {
        // Flushes first, so that records still waiting in the logger are in the sink before the
        // search. Text, result and destinations must all match exactly.
        CGlobal::mp_logger->flushAudit();
        for (const auto &r : m_audit->records)
            if (r.text == text && r.result == result && r.destinations == destinations)
                return true;
        return false;
    }
    // Counts only repository requests, as the executor may talk to the BMC for other reasons. Take
    // mark() right before the deployment; each comparison adds 0 or 1.
    size_t downloads(size_t from)
    {
        size_t n = 0;
        for (const Request &r : requestsSince(from))
            n += r.path.find("/fwrepo/") != std::string::npos;
        return n;
    }

    std::shared_ptr<RecordingAuditSink::State> m_audit;
    std::unique_ptr<Executor> m_executor;
    // The verification service itself, with the embedded digest lists.
    bool m_realSecurity = false;
};

TEST_F(QueuedDeployTest, DownloadFailuresLeaveNoFile)
{
    // An older file of that name goes when the repository lacks the file.
    ASSERT_TRUE(writeText(kStaging + "/old.rpm", "older"));
    // The repository was never given old.rpm, so the download fails, and the copy written above
    // must not survive to be taken for a fresh one.
    EXPECT_EQ(deploy(item(QStringLiteral("old.rpm"), kRpmDefault)), 96);
    EXPECT_EQ(messageId(), QStringLiteral("UpdateRepositoryUnavailable"));
    EXPECT_EQ(update("State"), QStringLiteral("Exception"));
    EXPECT_TRUE(executor().isFailureSeen());
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/old.rpm"));
    EXPECT_TRUE(
        logged(QStringLiteral("Downloading component old.rpm to staging directory failed")));
    EXPECT_FALSE(called(calls(), "installComponent"));

    // Names that are no plain file names are never requested.
    ASSERT_TRUE(writeText(QStringLiteral("/var/tmp/x.rpm"), "victim"));
    // From /var/tmp/stage the first name leads to /var/tmp/x.rpm, the file just written, so a
    // download that followed it would overwrite "victim". The second would need a subdirectory.
    for (const char *name : {"../x.rpm", "a/b.rpm"}) {
        SCOPED_TRACE(name);
        const size_t from = mark();
        EXPECT_EQ(deploy(item(QString::fromLatin1(name), kRpmDefault)), 96);
        EXPECT_EQ(messageId(), QStringLiteral("UpdateRepositoryUnavailable"));
        EXPECT_EQ(downloads(from), 0u);
    }
    EXPECT_EQ(readText(QStringLiteral("/var/tmp/x.rpm")), QStringLiteral("victim"));

    // A staging directory someone else owns gets nothing written.
    repo("fw.rpm", "package");
    // The package is in the repository by now, so the owner is the only reason left for a refusal.
    // Changing the owner needs root.
    ASSERT_EQ(::chown(kStaging.toLocal8Bit().constData(), 1234, 1234), 0);
    const size_t from = mark();
    EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), kRpmDefault)), 96);
    EXPECT_EQ(messageId(), QStringLiteral("UpdateRepositoryUnavailable"));
    EXPECT_EQ(downloads(from), 0u);
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/fw.rpm"));
    ASSERT_EQ(::chown(kStaging.toLocal8Bit().constData(), 0, 0), 0);

    // A missing staging directory.
    QDir(kStaging).removeRecursively();
    // The message id is the same as for a failed download; only the log line tells the two apart.
    EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), kRpmDefault)), 96);
    EXPECT_TRUE(logged(QStringLiteral(
        "Component fw.rpm could not be downloaded as staging directory /var/tmp/stage does not "
        "exist.")));
    EXPECT_EQ(messageId(), QStringLiteral("UpdateRepositoryUnavailable"));
}

TEST_F(QueuedDeployTest, PackageKindsAndChecks)
{
    // The three flags show how far a package got: known signer first, then RPM signature, then
    // installation.
    struct Case {
        const char *file;
        QByteArray control;
        const char *messageId;
        int answer;
        bool knownKeyCalled, signatureCalled, installed;
    };
    // The rows follow the order of the checks. A.RPM is refused, so the match is case-sensitive,
    // while a.rpm.gz passes, so .rpm need not come last. k.rpm fails the signer check and its
    // signature is never looked at; s.rpm passes the first and fails the second. d.deb reaches
    // neither RPM check.
    const Case cases[] = {
        {"fw.zip", "{}", "UpdateInvalidOS", 96, false, false, false},
        {"A.RPM", "{}", "UpdateInvalidOS", 96, false, false, false},
        {"a.rpm.gz", "{}", "Success", 0, true, true, true},
        {"k.rpm", R"({"security":{"known_key":{"k.rpm":1}}})", "UpdateInvalidFile", 96, true, false,
         false},
        {"s.rpm", R"({"security":{"signature":{"s.rpm":1}}})", "UpdateInvalidFile", 96, true, true,
         false},
        {"d.deb", "{}", "UpdateInvalidFile", 96, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        control(c.control);
        // The checks see a private copy: the stand-in knows it by its text.
        repo(c.file, c.file);
        const QString file = QString::fromLatin1(c.file);
        EXPECT_EQ(deploy(item(file, QString())), c.answer);
        EXPECT_EQ(messageId(), QString::fromLatin1(c.messageId));
        // Kept in a variable because calls() empties the log and three checks read it.
        const auto log = calls();
        EXPECT_EQ(called(log, "verifyKnownSigner"), c.knownKeyCalled);
        EXPECT_EQ(called(log, "verifyRpmSignature"), c.signatureCalled);
        EXPECT_EQ(called(log, "installComponent"), c.installed);
        EXPECT_TRUE(QFileInfo::exists(kStaging + '/' + file)) << "the download stays";
    }
    EXPECT_TRUE(recorded(QStringLiteral("fw.zip does not apply to linux"), 0));
    EXPECT_TRUE(logged(QStringLiteral("The component is not a linux component : A.RPM")));
    EXPECT_TRUE(recorded(QStringLiteral("k.rpm failed security validation"), 0));
    EXPECT_TRUE(logged(QStringLiteral("Security validation failed for component : d.deb")));

    // Unverified .deb packages only with the setting, and then audited.
    control("{}");
    // Same executor and same repository file as in the d.deb row above, so the setting alone turns
    // 96 into 0.
    executor().setAllowUnverifiedDeb(true);
    EXPECT_EQ(deploy(item(QStringLiteral("d.deb"), QString())), 0);
    EXPECT_TRUE(called(calls(), "installComponent"));
    const QString warn =
        QStringLiteral("Component d.deb is installed without signature verification");
    EXPECT_TRUE(logged(warn));
    EXPECT_TRUE(recorded(warn, 0));
}

// A .deb the maker's digest list names is verified: it needs no setting
// and is not reported as unverified. Other bytes under its name are not.
TEST_F(QueuedDeployTest, ADebTheDigestListNamesNeedsNoSetting)
{
    // Has to come before the first executor() call, which picks the security object.
    m_realSecurity = true;
    QFile listed(QStringLiteral(TESTSET_DIR "/listed/listed-deb_1.0_all.deb"));
    ASSERT_TRUE(listed.open(QIODevice::ReadOnly));
    const QByteArray bytes = listed.readAll();
    const QString name = QStringLiteral("listed-deb_1.0_all.deb");
    const QString warn =
        QStringLiteral("Component %1 is installed without signature verification").arg(name);
    // The content goes over as hex because package bytes are not valid text. The staged copy is
    // removed, so the bytes checked next can only come from the repository.
    const auto put = [&](const QByteArray &content) {
        Json::Value r;
        r["name"] = name.toStdString();
        r["hex"] = content.toHex().toStdString();
        m_bmc.command("repo-put", r);
        QFile::remove(kStaging + '/' + name);
    };
    put(bytes);
    EXPECT_EQ(deploy(item(name, QString())), 0);
    EXPECT_EQ(messageId(), QStringLiteral("Success"));
    EXPECT_TRUE(called(calls(), "installComponent"));
    EXPECT_FALSE(logged(warn));

    // Four extra bytes under the listed name change the digest, which shows that the name alone
    // does not verify a package.
    put(bytes + "tail");
    EXPECT_EQ(deploy(item(name, QString())), 96);
    EXPECT_EQ(messageId(), QStringLiteral("UpdateInvalidFile"));
    EXPECT_FALSE(called(calls(), "installComponent"));
}

TEST_F(QueuedDeployTest, ArgumentsAndInstallerResults)
{
    repo("fw.rpm", "package");
    // This list adds to what is accepted anyway: "-s" and the empty string are not in it, yet
    // their rows below reach the installer.
    executor().setAllowedExecutionParameters(
        {QStringLiteral("-a  -b"), QStringLiteral("-d"), QStringLiteral("-f")});
    // Stays 5000 bytes long, as five bytes replace five. "start" marks the beginning, which lies
    // outside the part kept for ResultLog.
    QByteArray longLog(5000, 'z');
    longLog.replace(0, 5, "start");
    const struct {
        const char *parameters;
        QByteArray control;
        int answer;
        const char *state, *messageId;
        QStringList args;
        // The value expected after the row, not caused by it alone. All rows share one executor,
        // and once the "-s" row has asked for a reset the flag stays true for the failures that
        // follow. Moving rows changes these values.
        bool rebootNeeded;
    } cases[] = {
        {"-a  -b",
         R"({"install":{"default":{"result":0,"message_id":"Success","log":")" + longLog +
             R"("}}})",
         0,
         "Complete",
         "Success",
         {"-a", "", "-b"},
         false},
        {"-s",
         R"({"install":{"default":{"message_id":"SystemResetRequired"}}})",
         0,
         "Complete",
         "SystemResetRequired",
         {"-s"},
         true},
        // rpm or dpkg ran to its end and failed: status 0, the text says it.
        {"-d",
         R"({"install":{"default":{"result":0,"message_id":"UpdateDependencyFailure"}}})",
         96,
         "Exception",
         "UpdateDependencyFailure",
         {"-d"},
         true},
        {"-f",
         R"({"install":{"default":{"result":0,"message_id":"UpdateFailed","log":"failed"}}})",
         96,
         "Exception",
         "UpdateFailed",
         {"-f"},
         true},
        {"",
         R"({"install":{"default":{"result":96,"message_id":"UpdateFailed","log":"bad"}}})",
         96,
         "Exception",
         "UpdateFailed",
         {},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parameters);
        control(c.control);
        EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), QString::fromLatin1(c.parameters))),
                  c.answer);
        EXPECT_EQ(update("State"), QString::fromLatin1(c.state));
        EXPECT_EQ(messageId(), QString::fromLatin1(c.messageId));
        EXPECT_EQ(executor().isRebootNeeded(), c.rebootNeeded);
        // The successful rows come first, so this holds even if a failure, once seen, stays set.
        EXPECT_EQ(executor().isFailureSeen(), c.answer == 96);
        EXPECT_TRUE(m_executor->itemUpdate()->hasMember(QStringLiteral("ResultLog")))
            << "an empty log still replaces the agent mark";
        const QJsonObject install = callOf(calls(), "installComponent");
        // Parameters are split at each single space, so the two spaces in "-a  -b" give an empty
        // argument in the middle: "-a", "", "-b".
        QStringList args;
        for (const QJsonValue &a : install.value(QLatin1String("args")).toArray())
            args << a.toString();
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(install.value(QLatin1String("directory")).toString(), kStaging);
        EXPECT_EQ(install.value(QLatin1String("timeout_ms")).toInt(), 60000);
    }
    // The first row's ResultLog was the log's last 2,048 bytes; the stand-in
    // wrote the whole log.
    EXPECT_EQ(readText(QStringLiteral("/var/tmp/kiv/localhost/fw.log")), QStringLiteral("bad"));
}

TEST_F(QueuedDeployTest, ResultLogIsTheTailAndLogWriteFailureWarns)
{
    repo("fw.rpm", "package");
    // 5048 bytes in all, with the change of letter exactly 2048 bytes from the end: a tail one
    // byte too long would begin with an 'a'.
    const QByteArray log = QByteArray(3000, 'a') + QByteArray(2048, 'b');
    control(R"({"install":{"default":{"log":")" + log + R"("}}})");
    // A directory where the component log should go makes its write fail.
    QDir().mkpath(QStringLiteral("/var/tmp/kiv/localhost/fw.log"));
    // The package itself was installed, so a component log that can't be written only costs a
    // warning and the result stays 0.
    EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), kRpmDefault)), 0);
    EXPECT_EQ(update("ResultLog"), QString(2048, QChar('b')));
    EXPECT_EQ(messageId(), QStringLiteral("Success"));
    EXPECT_TRUE(logged(QStringLiteral("Writing component log failed for component fw.rpm")));
    // SetUp clears this path with QFile::remove, which leaves a directory in place, so later tests
    // would fail to write their log.
    QDir(QStringLiteral("/var/tmp/kiv/localhost/fw.log")).removeRecursively();
}

TEST_F(QueuedDeployTest, BadParametersDownloadNothing)
{
    repo("fw.rpm", "package");
    // The package is available, so zero downloads shows that the parameters are checked before
    // anything is fetched.
    const size_t from = mark();
    EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), QStringLiteral("--nosignature"))), 96);
    EXPECT_EQ(messageId(), QStringLiteral("UpdateBadParameter"));
    EXPECT_EQ(downloads(from), 0u);
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/fw.rpm"));
    EXPECT_TRUE(logged(QStringLiteral("Execution parameters of component fw.rpm are not allowed")));
}

TEST_F(QueuedDeployTest, ConfigurationFiles)
{
    repo("fw.rpm", "package");
    // Only this directory gets listed. The link "up" leads out to its parent and link.conf points
    // at the victim file, so a path can begin with the listed directory and still end outside it.
    const QString dir = QStringLiteral("/var/lib/kivcfg");
    QDir(dir).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir + "/sub"));
    ::chmod(dir.toLocal8Bit().constData(), 0755);
    ASSERT_TRUE(writeText(QStringLiteral("/var/lib/victim.conf"), "victim"));
    ASSERT_EQ(::symlink("/var/lib", (dir + "/up").toLocal8Bit().constData()), 0);
    ASSERT_EQ(::symlink("/var/lib/victim.conf", (dir + "/link.conf").toLocal8Bit().constData()), 0);

    // The component carries its configuration as base64 of a JSON text; "not json" is encoded too,
    // so it fails at parsing and not at decoding.
    auto config = [](const char *json) { return QString::fromLatin1(QByteArray(json).toBase64()); };
    const struct {
        const char *what;
        QString configuration;
        const char *line; // "" when the file is written
    } cases[] = {
        {"written",
         config(R"({"Type":"file","FileName":"/var/lib/kivcfg/sub/a.conf","Content":"x=1"})"), ""},
        {"outside", config(R"({"Type":"File","FileName":"/var/lib/victim.conf","Content":"p"})"),
         "Component Configuration file generation failed."},
        {"dot dot",
         config(R"({"Type":"File","FileName":"/var/lib/kivcfg/../victim.conf","Content":"p"})"),
         "Component Configuration file generation failed."},
        {"through a link",
         config(R"({"Type":"File","FileName":"/var/lib/kivcfg/up/victim.conf","Content":"p"})"),
         "Component Configuration file generation failed."},
        {"other type",
         config(R"({"Type":"Registry","FileName":"/var/lib/kivcfg/b.conf","Content":"p"})"),
         "Only file variable type is supported for component configuration"},
        {"not json", config("not json"),
         "Component configuration data can not be converted to JSON data"},
    };
    // With an empty list no directory is allowed, so even the row that is written in the first
    // pass must be refused in the second.
    for (bool listed : {true, false}) {
        executor().setConfigurationDirectories(listed ? QStringList{dir} : QStringList{});
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (listed ? " listed" : " unlisted"));
            // Only text logged after this point is searched, since several rows expect the same
            // line.
            const int before = m_log.text().size();
            EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), kRpmDefault, QStringLiteral("Driver"),
                                  c.configuration)),
                      0);
            EXPECT_TRUE(called(calls(), "installComponent")) << "the installation goes on";
            const bool written = listed && !*c.line;
            // The condition reads as (*c.line || listed). Only the "written" row has an empty
            // line: listed, it expects no message; unlisted, the generation failure. "other type"
            // and "not json" keep their own messages in both passes, so those checks come before
            // the directory check.
            const char *line =
                *c.line || listed ? c.line : "Component Configuration file generation failed.";
            if (*line)
                EXPECT_TRUE(m_log.text().mid(before).contains(QString::fromLatin1(line)))
                    << m_log.text().mid(before).toStdString();
            EXPECT_EQ(QFileInfo::exists(dir + "/sub/a.conf"), written);
            if (written) {
                struct stat st;
                ASSERT_EQ(::stat((dir + "/sub/a.conf").toLocal8Bit().constData(), &st), 0);
                // Readable and writable by the owner only, as configuration content may be
                // private.
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                EXPECT_EQ(readText(dir + "/sub/a.conf"), QStringLiteral("x=1"));
                // Without this the next row, which expects no file, would find this one.
                QFile::remove(dir + "/sub/a.conf");
            }
            EXPECT_EQ(readText(QStringLiteral("/var/lib/victim.conf")), QStringLiteral("victim"));
        }
    }
    // A link named as the file is replaced, never followed.
    executor().setConfigurationDirectories({dir});
    // Here the link itself is the target, unlike the "up" row where a directory on the way is a
    // link. The name lies in the listed directory, so the write is allowed, and it must put a
    // regular file in the link's place.
    EXPECT_EQ(
        deploy(item(
            QStringLiteral("fw.rpm"), kRpmDefault, QStringLiteral("Driver"),
            config(R"({"Type":"File","FileName":"/var/lib/kivcfg/link.conf","Content":"new"})"))),
        0);
    EXPECT_EQ(readText(QStringLiteral("/var/lib/victim.conf")), QStringLiteral("victim"));
    EXPECT_FALSE(QFileInfo(dir + "/link.conf").isSymLink());
    EXPECT_EQ(readText(dir + "/link.conf"), QStringLiteral("new"));
}

TEST_F(QueuedDeployTest, SelfUpdate)
{
    repo("kiv.rpm", "package");
    const QString name = QStringLiteral("Tidewell Tools for Linux");

    ASSERT_EQ(
        state().setString(kVrKiv, QStringLiteral("ServiceVersion"), QStringLiteral("2.1.1.4")), 0);
    // Starts true, so the EXPECT_FALSE below also shows that the deployment cleared it.
    bool self = true;
    EXPECT_EQ(deploy(item(QStringLiteral("kiv.rpm"), kRpmDefault, name), &self), 0);
    EXPECT_FALSE(self);
    EXPECT_EQ(update("State"), QStringLiteral("Complete"));
    EXPECT_EQ(messageId(), QStringLiteral("AlreadyUpToDate"));
    const QString upToDate =
        QStringLiteral("Component (kiv.rpm) is already up to date. skipping the update");
    EXPECT_EQ(update("ResultLog"), upToDate);
    CGlobal::mp_logger->flushAudit();
    bool found = false;
    // recorded() does not look at the component name, so this check walks the records itself.
    for (const auto &r : m_audit->records)
        found |= r.text == upToDate && r.result == 101 && r.component == "Application Log" &&
                 r.destinations == 3;
    EXPECT_TRUE(found);
    EXPECT_FALSE(called(calls(), "installComponent"));

    // Newer: handed to the installer, the item is left for the new process.
    ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("ServiceVersion"), QStringLiteral("2.1.0")),
              0);
    control(R"({"install":{"default":{"result":34,"pid":4321}}})");
    // A fresh executor starts without the "Complete" state of the deployment above, which the
    // check for a missing State below depends on.
    m_executor.reset();
    // The installer's result 34 comes back as 97, and its pid is stored in the state, where it
    // outlives this executor.
    EXPECT_EQ(deploy(item(QStringLiteral("kiv.rpm"), kRpmDefault, name), &self), 97);
    EXPECT_TRUE(self);
    EXPECT_TRUE(callOf(calls(), "installComponent").value(QLatin1String("self_update")).toBool());
    EXPECT_TRUE(state().getBool(kVrKiv, QStringLiteral("IsSelfUpdate")));
    EXPECT_EQ(state().getInt(kVrKiv, QStringLiteral("VRRUXPID")), 4321);
    EXPECT_FALSE(m_executor->itemUpdate()->hasMember(QStringLiteral("State")));

    // A detached installer that never started is no self-update.
    control(R"({"install":{"default":{"result":96,"message_id":"UpdateFailed"}}})");
    m_executor.reset();
    EXPECT_EQ(deploy(item(QStringLiteral("kiv.rpm"), kRpmDefault, name), &self), 96);
    EXPECT_FALSE(self);
    // The deployment before this one left the flag true, so false here means the failed start took
    // it back.
    EXPECT_FALSE(state().getBool(kVrKiv, QStringLiteral("IsSelfUpdate")));
    EXPECT_EQ(update("State"), QStringLiteral("Exception"));
    EXPECT_EQ(messageId(), QStringLiteral("UpdateFailed"));
    EXPECT_TRUE(m_executor->isFailureSeen());
}

// A frozen clock on which the first sleep also runs a step of the test.
class StepOnSleep : public FixedTimeSource
{
public:
    StepOnSleep() : FixedTimeSource(QDateTime::currentDateTimeUtc()) {}
    void sleep(const struct timespec &interval) override
    {
        FixedTimeSource::sleep(interval);
        if (m_step) {
            // Moved out and cleared before the call, so the step runs once even if it sleeps
            // itself. The explicit null is needed because a moved-from std::function has an
            // unspecified value.
            const std::function<void()> step = std::move(m_step);
            m_step = nullptr;
            step();
        }
    }
    std::function<void()> m_step;
};

TEST_F(QueuedDeployTest, RetryWaitOnlyAfterBmcOnlyItem)
{
    // The order matters: in the first round the repository has no fw.rpm yet, while the second has
    // to delete the one the first round's step put there.
    for (int seen : {1, 0}) {
        SCOPED_TRACE(seen);
        // The first try finds no file; it is there by the retry.
        if (seen == 0) {
            Json::Value gone;
            gone["name"] = "fw.rpm";
            m_bmc.command("repo-delete", gone);
        }
        StepOnSleep clock;
        // The file appears only during a sleep, so a result of 0 needs a failed try, a sleep and
        // then a retry.
        clock.m_step = [this] { repo("fw.rpm", "package"); };
        {
            ScopedTimeSource scope(&clock);
            m_executor.reset();
            executor().setBmcOnlyComponentSeen(seen);
            EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), kRpmDefault)), 0);
        }
        // The clock is local to this round, so the fixture's own time source goes back in before
        // the clock is destroyed.
        CGlobal::setTimeSource(&m_time);
        size_t waits = 0;
        for (const timespec &s : clock.m_sleeps)
            waits += s.tv_sec * 1000 + s.tv_nsec / 1000000 == 150000;
        EXPECT_EQ(waits, seen ? 1u : 0u);
        // Expected in both rounds, so there is a sleep before the retry either way and only the
        // 150 s wait depends on the flag.
        EXPECT_FALSE(clock.m_step) << "the first try failed";
    }
}

TEST_F(QueuedDeployTest, NoSecretInTheAgentDirectory)
{
    repo("fw.rpm", "package");
    EXPECT_EQ(deploy(item(QStringLiteral("fw.rpm"), kRpmDefault)), 0);
    // Hidden files and subdirectories are included, so the component logs under localhost are
    // searched as well.
    QDirIterator it(QStringLiteral("/var/tmp/kiv"), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        EXPECT_FALSE(readText(path).contains(QLatin1String(kPassword))) << path.toStdString();
    }
}

} // namespace
