#pragma once

// The status commands against the emulator inside sim/sandbox: the state
// documents seeded directly, the console captured, trees on disk compared.
#include "stateinterfacefixture.h"

#include "engines/framework/commandexecutor.h"

#include "global.h"

#include <QDirIterator>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace statustest {

using namespace statetest;

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// Every entry below the path without following a link: type, mode,
// owner and content (a link's target), so "unchanged" means byte for byte.
inline std::map<std::string, std::string> snapshot(const QString &root)
{
    std::map<std::string, std::string> entries;
    struct stat st;
    if (lstat(QFile::encodeName(root).constData(), &st) != 0)
        return entries;
    auto describe = [](const QString &path, const struct stat &s) {
        std::string d = std::to_string(s.st_mode) + ":" + std::to_string(s.st_uid) + ":";
        if (S_ISLNK(s.st_mode)) {
            d += QFile::symLinkTarget(path).toStdString();
        } else if (S_ISREG(s.st_mode) && s.st_size < 65536) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                d += f.readAll().toStdString();
        }
        return d;
    };
    entries[root.toStdString()] = describe(root, st);
    if (!S_ISDIR(st.st_mode))
        return entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (lstat(QFile::encodeName(path).constData(), &st) == 0)
            entries[path.toStdString()] = describe(path, st);
    }
    return entries;
}

inline QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

class StatusCommandTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        (void)CGlobal::initInstallDirectory();
        (void)CGlobal::setWorkingDirectory();
        QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
        ASSERT_EQ(chmod("/var/tmp/kiv", 0700), 0);
        QDir(QStringLiteral("/var/tmp/kiv/stagingdirectory")).removeRecursively();
        registerAgent();
        restart();
    }
    void TearDown() override
    {
        QDir(QStringLiteral("/var/tmp/kiv/stagingdirectory")).removeRecursively();
        StateInterfaceTest::TearDown();
    }

    // A member of a local document, written as another process left it;
    // the next process reads it afresh.
    void seed(const QString &document, const QString &key, const QJsonValue &value)
    {
        QJsonObject o = documentObject(document);
        ASSERT_FALSE(o.isEmpty()) << document.toStdString();
        if (value.isUndefined())
            o.remove(key);
        else
            o[key] = value;
        writeDocumentBytes(document, QJsonDocument(o).toJson());
        restart();
    }

    // Runs the executor with the console captured.
    struct Run {
        int result;
        std::string out;
    };
    static Run run(CCommandExecutor &executor)
    {
        testing::internal::CaptureStdout();
        const int result = executor.execute();
        return {result, testing::internal::GetCapturedStdout()};
    }
    QString logText() const { return m_log.text(); }
    // The log written after a mark taken with logMark().
    int logMark() const { return m_log.text().size(); }
    QString logSince(int mark) const { return m_log.text().mid(mark); }
};

} // namespace statustest
