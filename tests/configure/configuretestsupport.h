/*
 * Runs the configure executor inside the test process against an emulated BMC and prepares what it
 * reads from the system. A test calls ready(), which builds a program, stores its chunks and
 * stages its key and signature, then seeds the task lists and calls run(). Afterwards it reads the
 * lists, logSince() and blobOps(), which cover the latest run. The suite's key must exist before a
 * program can be signed with it. The paths, PATH, the settings file and the time scale are shared
 * by the whole process or system, so these tests cannot run side by side.
 */
#pragma once

// The fixture of the configure command's sandbox tests: a type-6 BMC on
// the local channel (sim/sandbox --bmc --pci DIR), the task lists seeded in
// the emulator's "tasksettings" and "qytasksettings", configuration
// programs made by sim/fixtures/make-config-program with one signing key
// for the whole run, their chunks in the blob namespace "tmp" and their
// keys and signatures in the signature folder.
#include "zevadapternsfixture.h"

#include "app/configure/configurecommandexecutor.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "hintent.h"
#include "sandboxworklock.h"

#include "vrsrv/testseams.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace configuretest {

using namespace nstest;

const char kAgentTasks[] = "/redfish/v1/systems/1/vrkiv/tasksettings";
const char kApplianceTasks[] = "/redfish/v1/systems/1/vrserversettings/tasksettings";
// Ends in a slash, as does kSignatures, because file names are appended to it directly.
const QString kConfigureDir = QStringLiteral("/var/tmp/kiv/stagingdirectory/configure/");
const QString kSignatures = QStringLiteral("/opt/kiv/signature_files/");
const QString kLsmod = QStringLiteral("/usr/lib/kiv-sim/lsmod");
// The test's own "python": python3 first on the search path.
const QString kPythonDir = QStringLiteral("/run/kiv-configure-test/bin");
const QString kWork = QStringLiteral("/tmp/kiv-configure-test");
// Built from kWork, which therefore has to be defined above it: constants of one source file are
// initialised in the order they are written.
const QString kKeyDir = kWork + QStringLiteral("/key");
const QString kSettingsFile = QStringLiteral("/opt/kiv/vital/kiv.conf");

// A file that cannot be opened reads as empty, so a comparison with expected content fails without
// a separate existence check.
inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// False if the file cannot be opened or the write is short. Existing content is replaced.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// One task of a list, as a manager writes it.
inline Json::Value task(const std::string &type, int order, const std::string &program,
                        const std::string &state = "Pending")
{
    Json::Value t;
    // The reference creates the nested objects on first use and stays valid when TaskResults is
    // added beside it.
    Json::Value &b = t["Properties"]["BaselineSettings"];
    b["Type"] = type;
    b["Order"] = order;
    b["ProgramName"] = program;
    b["SourceUri"] = "http://depot.example.com/config.img";
    t["Properties"]["TaskResults"]["TaskState"] = state;
    t["Properties"]["TaskResults"]["MessageID"] = "None";
    return t;
}

// What make-config-program made.
struct Program {
    QString dir;
    QString name;
    // Empty if the tool printed no fingerprint line.
    QString fingerprint;
    QString file() const { return dir + QLatin1Char('/') + name; }
};

// How make-config-program makes one program.
struct Options {
    int exitCode = 0;
    // Negative means no sleep. From 0 up it takes the place of exitCode, which is then not passed
    // on.
    double sleepSeconds = -1;
    // Path of a file the program leaves when it runs, or empty for none.
    QString touch;
    int chunks = 0; // 0: one unnumbered chunk
    bool pad = false;
};

class ConfigureFixture : public AdapterFixture
{
protected:
    ConfigureFixture() : AdapterFixture(Road::Channel) {}

    // One key for every program of the run: generating one takes seconds.
    static void SetUpTestSuite()
    {
        QDir(kWork).removeRecursively();
        QDir().mkpath(kWork);
        // The one call that must not ask for the suite's key, since it creates it. Later programs
        // take the key from kKeyDir.
        s_keyFingerprint = makeProgram(kKeyDir, "keyProgram", {}, false).fingerprint;
    }

    void SetUp() override
    {
        AdapterFixture::SetUp();
        // A fatal check in the base class leaves only that function, so it has to be asked for
        // here before going on without an emulator.
        if (HasFatalFailure())
            return;
        useSandboxWorkLock();
        facts(R"({"generation":6,"security_state":3})");
        // Comes after the new facts, so that a generation remembered from an earlier test is not
        // used again.
        vrsrv::ResetGenerationCache();
        QFile f(kLsmod);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("Module                  Size  Used by\nvroxa                  45056  0\n");
        f.close();
        ASSERT_FALSE(s_keyFingerprint.isEmpty()) << "the suite's key was not made";
        // "python" as the agent finds it on the search path.
        QDir().mkpath(kPythonDir);
        // symlink() fails if the name exists, and an earlier test has left one.
        QFile::remove(kPythonDir + QStringLiteral("/python"));
        ASSERT_EQ(
            symlink("/usr/bin/python3", QFile::encodeName(kPythonDir + "/python").constData()), 0);
        // Replaces the search path instead of extending it, so a python elsewhere on the machine
        // cannot come first.
        const QByteArray path = QFile::encodeName(kPythonDir) + ":/usr/sbin:/usr/bin:/sbin:/bin";
        setenv("PATH", path.constData(), 1);
        QDir(QStringLiteral("/var/tmp/kiv/stagingdirectory")).removeRecursively();
        QDir(kSignatures).removeRecursively();
        QDir().mkpath(kSignatures);
        m_settingsBefore = fileBytes(kSettingsFile);
        // Kept apart from the content, because a missing file and an empty one both read as empty,
        // and TearDown() must remove the one and rewrite the other.
        m_settingsExisted = QFile::exists(kSettingsFile);
        CGlobal::setTimeScale(1);
    }
    void TearDown() override
    {
        // The executor holds plain pointers to the REST interface and the adapter, so it goes
        // first.
        m_executor.reset();
        m_rest.reset();
        CGlobal::setTimeScale(1);
        if (m_settingsExisted) {
            writeBytes(kSettingsFile, m_settingsBefore);
        } else {
            QFile::remove(kSettingsFile);
        }
        m_bmc.command("clear-faults");
        QFile::remove(kLsmod);
        AdapterFixture::TearDown();
    }

    // Makes a program signed by the suite's key (or a new key).
    static Program makeProgram(const QString &dir, const QString &name, const Options &o,
                               bool suiteKey = true)
    {
        QStringList args{QStringLiteral("--out"), dir, QStringLiteral("--name"), name};
        // Sleep and exit code exclude each other: a program gets either --sleep or --exit.
        if (o.sleepSeconds >= 0)
            args << QStringLiteral("--sleep") << QString::number(o.sleepSeconds);
        else
            args << QStringLiteral("--exit") << QString::number(o.exitCode);
        if (!o.touch.isEmpty())
            args << QStringLiteral("--touch") << o.touch;
        if (o.chunks > 0)
            args << QStringLiteral("--chunks") << QString::number(o.chunks);
        if (o.pad)
            args << QStringLiteral("--pad");
        if (suiteKey)
            args << QStringLiteral("--key-from") << kKeyDir;
        QProcess p;
        p.start(QStringLiteral(MAKE_CONFIG_PROGRAM), args);
        // Up to two minutes, as a call may also have to generate a key.
        const bool done = p.waitForFinished(120000);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        // Not fatal, so a Program is returned even after a failure. SetUp() catches a missing
        // suite key by its empty fingerprint.
        EXPECT_TRUE(done && p.exitCode() == 0)
            << out.toStdString() << p.readAllStandardError().toStdString();
        Program program{dir, name, QString()};
        // The prefix "fingerprint: " is 13 characters long, so mid(13) starts at the value.
        for (const QString &line : out.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("fingerprint: ")))
                program.fingerprint = line.mid(13).trimmed();
        return program;
    }
    Program makeProgram(const QString &name, const Options &o = Options())
    {
        // Gives each program of a test its own directory, p1, p2 and so on. The count starts again
        // with each test, as gtest makes a new fixture object.
        return makeProgram(kWork + QStringLiteral("/p%1").arg(++m_programs), name, o);
    }

    // The program's chunks into the blob namespace "tmp".
    void putChunks(const Program &p)
    {
        const QString chunks = p.dir + QStringLiteral("/chunks/");
        for (const QString &name : QDir(chunks).entryList(QDir::Files))
            putBlob(name.toStdString(), fileBytes(chunks + name));
    }
    void putBlob(const std::string &name, const QByteArray &content)
    {
        Json::Value args;
        args["namespace"] = "tmp";
        args["name"] = name;
        // Sent as hex, since JSON text cannot carry arbitrary bytes.
        args["hex"] = content.toHex().toStdString();
        m_bmc.command("blob-put", args);
    }
    // Its public key and signature into the signature folder.
    void stageKeys(const Program &p)
    {
        for (const QString &name : QDir(p.dir).entryList({QStringLiteral("*.pub")}, QDir::Files))
            QFile::copy(p.dir + QLatin1Char('/') + name, kSignatures + name);
        // QFile::copy() does not overwrite, so the signature of an earlier program with this name
        // would stay and fail to match the new one.
        QFile::remove(kSignatures + p.name + QStringLiteral(".sig"));
        QFile::copy(p.file() + QStringLiteral(".sig"), kSignatures + p.name + ".sig");
    }
    // Made, put and staged: ready to run.
    Program ready(const QString &name, const Options &o = Options())
    {
        const Program p = makeProgram(name, o);
        putChunks(p);
        stageKeys(p);
        return p;
    }

    void seedTasks(const char *path, const std::vector<Json::Value> &tasks)
    {
        Json::Value v;
        // Set explicitly so that an empty task list is written as [] and not as null.
        v["TaskSettings"] = Json::arrayValue;
        for (const Json::Value &t : tasks)
            v["TaskSettings"].append(t);
        put(path, compact(v));
    }
    // Both lists the same, as after a sync.
    void seedBoth(const std::vector<Json::Value> &tasks)
    {
        // The tests later compare the two lists as text, which needs them to start out equal.
        seedTasks(kAgentTasks, tasks);
        seedTasks(kApplianceTasks, tasks);
    }
    Json::Value tasks(const char *path) { return resource(path)["TaskSettings"]; }
    static std::string state(const Json::Value &list, int i)
    {
        return list[i]["Properties"]["TaskResults"]["TaskState"].asString();
    }
    static std::string messageId(const Json::Value &list, int i)
    {
        return list[i]["Properties"]["TaskResults"]["MessageID"].asString();
    }

    // Parameter records as the command parser makes them.
    static HIntentList parameters(const std::vector<std::pair<QString, QString>> &nameValues)
    {
        HIntentList out;
        // Numbers the records from 0 in the order given.
        qint64 index = 0;
        for (const auto &nv : nameValues) {
            HSharedPtr r(new CHIntent);
            r->setString(QStringLiteral("parameter_name"), nv.first);
            r->setString(QStringLiteral("parameter_value"), nv.second);
            r->setLongLong(QStringLiteral("parameter_index"), index++);
            out.append(r);
        }
        return out;
    }

    CConfigureCommandExecutor &executor(const HIntentList &params, bool serverSettings = false,
                                        bool offline = true)
    {
        // Taken down from the user to the used: executor, REST interface, adapter. The new ones
        // below are built the other way round.
        m_executor.reset();
        m_rest.reset();
        m_adapter.reset();
        m_rest = std::make_unique<CRestInterface>(&adapter(), offline, false);
        m_executor = std::make_unique<CConfigureCommandExecutor>(
            true, false, params, nullptr, m_rest.get(), &adapter(), offline, serverSettings);
        return *m_executor;
    }
    int run(const QString &options = QStringLiteral("bios,localstorage"),
            bool serverSettings = false)
    {
        std::vector<std::pair<QString, QString>> p{{QStringLiteral("options"), options}};
        if (serverSettings)
            p.push_back({QStringLiteral("serversettings"), QString()});
        // Both marks are taken just before the executor is built, so seeding and blob uploads are
        // left out of logSince() and blobOps().
        m_logFrom = m_log.text().size();
        m_requestFrom = m_bmc.requestMark();
        return executor(parameters(p), serverSettings).execute();
    }
    QString logSince() const { return m_log.text().mid(m_logFrom); }
    // Blob-store operations since the run began (the Redfish transport
    // over the blob store left out).
    std::vector<Json::Value> blobOps()
    {
        std::vector<Json::Value> out;
        for (const Json::Value &r : m_bmc.requests(m_requestFrom))
            if (r["type"].asString() == "blob" && r["op"].asString() != "redfish")
                out.push_back(r);
        return out;
    }
    // Lines for the settings file, kept until the test ends.
    void settings(const QByteArray &lines)
    {
        // Starts from the content saved in SetUp(), not from the present file, so a second call
        // replaces the lines of the first.
        ASSERT_TRUE(writeBytes(kSettingsFile, m_settingsBefore + "\n" + lines + "\n"));
        ASSERT_EQ(chmod(QFile::encodeName(kSettingsFile).constData(), 0600), 0);
    }

    // Made once in SetUpTestSuite() and read by the tests. Being static, it outlives the fixture
    // object of a single test.
    static inline QString s_keyFingerprint;
    std::unique_ptr<CRestInterface> m_rest;
    // Declared after m_rest and so destroyed before it, which its pointer to the REST interface
    // needs.
    std::unique_ptr<CConfigureCommandExecutor> m_executor;
    int m_programs = 0;
    int m_logFrom = 0;
    // Position in the emulator's request record where the latest run began.
    uint64_t m_requestFrom = 0;
    QByteArray m_settingsBefore;
    bool m_settingsExisted = false;
};

} // namespace configuretest
