#pragma once

// What the stage's sandbox tests share: made bundles with the older test
// engine, the fake engine's scenario and record, the staged layout as a set
// of paths, and the outcome the stage leaves in the emulator's "Settings".
// Needs TESTSET_DIR and MAKE_BUNDLE; runs inside sim/sandbox.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "app/staging/stagecommandexecutor.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <set>
#include <string>
#include <vector>

namespace stagetest {

inline QString testset(const QString &rel)
{
    return QStringLiteral(TESTSET_DIR "/") + rel;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeText(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline int runTool(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return -1;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Every path below the directory, relative, directories with a "/"; the
// agent's own marker of the staging directory is no copy and is left out.
inline std::set<std::string> layout(const QString &dir)
{
    std::set<std::string> out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString rel = QDir(dir).relativeFilePath(path);
        if (rel == QLatin1String(".kiv-staging"))
            continue;
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            rel += '/';
        out.insert(rel.toStdString());
    }
    return out;
}

inline std::string joined(const std::set<std::string> &set)
{
    std::string out;
    for (const std::string &s : set)
        out += s + "\n";
    return out;
}

// What the verification and the engine leave in the staging directory
// besides the copies, taken out by kind.
inline std::set<std::string> copiesOnly(std::set<std::string> got,
                                        const std::set<std::string> &expected)
{
    for (auto it = got.begin(); it != got.end();) {
        const std::string &p = *it;
        const bool verification = p == "zpkUnsignedComponents.sha512" || p.rfind("keys", 0) == 0;
        const bool engine = p.find("Combined_Report") != std::string::npos ||
                            (p.rfind("x64/", 0) == 0 && expected.count(p) == 0);
        it = verification || engine ? got.erase(it) : std::next(it);
    }
    return got;
}

// The make-bundle options of the usual bundle: two listed packages, one
// with a configuration directory, and one the server does not need, which
// the bundle database names (so the online pre-copy leaves it alone). Its
// extra files go into the work directory.
inline QStringList usualBundleOptions(const QString &work)
{
    if (!writeText(work + "/conf/settings.ini", "a=1\n") ||
        !writeText(work + "/other.nqexe", "not needed here"))
        return {};
    return {"--bp",        "bp100.xml:1.2.3:4",
            "--registry",  "--remaining",
            "--package",   testset("listed/listed-firmware.nqexe"),
            "--package",   testset("listed/listed-unsigned-1.0.noarch.rpm"),
            "--package",   work + "/other.nqexe",
            "--conf",      "listed-unsigned-1.0.noarch=" + work + "/conf",
            "--component", "other.nqexe"};
}

// A bundle image from make-bundle, with the older test engine unless told.
inline bool makeBundle(const QStringList &options, const QString &image, QString *output,
                       bool withEngine = true)
{
    QStringList args;
    if (withEngine)
        args << "--engine" << testset("engine742");
    args << options << image;
    return runTool(QStringLiteral(MAKE_BUNDLE), args, output) == 0;
}

// What a good stage of the usual bundle leaves, with these of its packages
// needed.
inline std::set<std::string> usualLayout(const std::vector<std::string> &needed)
{
    std::set<std::string> e = {"RUXRegistryEN.json",      "gatherlogs.sh",
                               "vrrux742_b1.txt",         "x64/",
                               "x64/libvroncfg64.so",     "x64/vroncfg",
                               "x64/vrrux_bin_x64",       "x64/vrrux_drop_table_x64",
                               "x64/vrrux_migration_x64", "x64/vrrux_service_x64",
                               "rux742.sha512",           "bp100.xml"};
    for (const std::string &n : needed) {
        e.insert(n);
        if (n == "listed-unsigned-1.0.noarch.rpm") {
            e.insert("listed-unsigned-1.0.noarch_conf/");
            e.insert("listed-unsigned-1.0.noarch_conf/settings.ini");
        }
    }
    for (const QString &name : CStageCommandExecutor::remainingEngineFileNames())
        e.insert(name.toStdString());
    return e;
}

// The engine's combined report of a dry run that needs these files.
inline QByteArray combinedReport(const QStringList &needed, bool failedDependency = false)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<combinedreport>"
                     "<updatetobeappliedreport><system>";
    if (!needed.isEmpty()) {
        xml += "<needs_install>";
        for (const QString &n : needed)
            xml += "<component><filename>" + n.toUtf8() + "</filename><name>N " + n.toUtf8() +
                   "</name><version>1.0</version></component>";
        xml += "</needs_install>";
    }
    xml += QByteArray("<has_failed_dependencies>") + (failedDependency ? "true" : "false") +
           "</has_failed_dependencies><has_omitted_components>false"
           "</has_omitted_components></system></updatetobeappliedreport>";
    if (failedDependency)
        xml += "<faileddependencyreport><system><component><filename>dep-a.rpm</filename>"
               "<name>A</name></component><component><filename>dep-b.rpm</filename>"
               "<name>B</name></component></system></faileddependencyreport>";
    xml += "<inventoryreport>";
    for (const QString &n : needed)
        xml += "<component><filename>" + n.toUtf8() +
               "</filename><typeofcomponent>Firmware</typeofcomponent></component>";
    xml += "</inventoryreport></combinedreport>";
    return xml;
}

// The fake engine's release and its dry run.
inline bool writeStageScenario(const QByteArray &stageReport, int exitCode = 0,
                               const QByteArray &version = "7.4.2",
                               const QByteArray &details = QByteArray())
{
    QJsonObject stage{{"exit", exitCode}};
    if (!stageReport.isEmpty())
        stage["report"] = QString::fromUtf8(stageReport);
    if (!details.isEmpty())
        stage["final_execution_details"] = QString::fromUtf8(details);
    const QJsonObject root{{"version", QString::fromUtf8(version)}, {"stage", stage}};
    return enginetest::writeScenario(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// The fake engine's runs of one operation or mode.
inline int engineRuns(const char *operation)
{
    int n = 0;
    for (const QJsonObject &r : enginetest::records())
        n += r["operation"].toString() == QLatin1String(operation) ||
             r["mode"].toString() == QLatin1String(operation);
    return n;
}

// What the log shows when the agent's own log script made its archive for
// the offline upload, and when no script was found.
inline const char kAgentArchiveMade[] = "Logs file name: /opt/kiv/bin/Stage_RUX_KIV_Logs_";
inline const char kNoLogScript[] = "gatherlogs file doesn't exist";

inline std::string messageKey(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id.toStdString();
}

// "MessageID" holds the bare key.
inline std::string bareKey(int statusId)
{
    const std::string k = messageKey(statusId);
    return k.substr(k.rfind('.') + 1);
}

// The state interface's fixture with the stage's outcome as the emulator
// holds it.
class StageTestBase : public statetest::StateInterfaceTest
{
protected:
    // The product namespace's "Settings" in the emulator.
    virtual std::string settingsPath() const { return statetest::kSettingsPath; }
    std::string settingsText(const char *key) { return resource(settingsPath())[key].asString(); }
    // The additional entries as "id[arg|arg]".
    std::vector<std::string> additional()
    {
        std::vector<std::string> list;
        const Json::Value settings = resource(settingsPath());
        for (const Json::Value &e : settings["AdditionalMessageIDs"]) {
            if (e["MessageID"].asString().empty())
                continue;
            std::string args;
            for (const Json::Value &a : e["MessageArgs"])
                args += (args.empty() ? "" : "|") + a.asString();
            list.push_back(e["MessageID"].asString() + "[" + args + "]");
        }
        return list;
    }
    bool hasAdditional(int statusId, const std::string &args = std::string())
    {
        const std::string k = messageKey(statusId);
        for (const std::string &e : additional())
            if (e.rfind(k + "[", 0) == 0 && (args.empty() || e == k + "[" + args + "]"))
                return true;
        return false;
    }
};

} // namespace stagetest
