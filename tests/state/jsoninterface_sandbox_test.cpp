// The store on its real document directory "/opt/kiv/6_7_0_0": defaults,
// a full file system, a command and a service process writing at once,
// and processes killed while they write.
#include "documenttestsupport.h"
#include "kivdata.h"
#include "state/jsoninterface.h"

#include <QJsonArray>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

// Thousands of whole-document rewrites: a smaller quarantine keeps the
// address sanitizer's memory turnover, and so the test's time, down.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}

namespace {

const char *const kDirectory = "/opt/kiv/6_7_0_0";
const QString kData = QStringLiteral("CKIVData");
const QString kSettings = QStringLiteral("CKIVSettingsData");

class StoreSandboxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test writes /opt/kiv and must run inside sim/sandbox";
        CHIntent::setMetadataDirectory(QString());
        ASSERT_EQ(CHIntent::metadataDirectory(), QStringLiteral("/opt/kiv/6_7_0_0/"));
        QDir(kDirectory).removeRecursively();
        // As the start-up creates it.
        ASSERT_EQ(mkdir(kDirectory, 0700), 0);
    }
    void TearDown() override { QDir(kDirectory).removeRecursively(); }
};

TEST_F(StoreSandboxTest, DefaultsOnTheRealDirectory)
{
    CJsonInterface store(false, true, nullptr);
    EXPECT_EQ(store.getString(kData, "Mode"), "");
    EXPECT_FALSE(QFile::exists("/opt/kiv/6_7_0_0/CKIVData.json")) << "a read creates nothing";
    EXPECT_EQ(store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    QJsonObject expected = defaultObject(CKIVData());
    expected["Mode"] = "ondemand";
    EXPECT_EQ(documentObject(kData), expected);
    EXPECT_TRUE(QFile::exists("/opt/kiv/6_7_0_0/CKIVData.json"));
    // Nothing but the document and its lock file is left beside it.
    EXPECT_EQ(QDir(kDirectory).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"CKIVData.json", "CKIVData.json.lock"}));
    struct stat st;
    ASSERT_EQ(stat("/opt/kiv/6_7_0_0/CKIVData.json.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The rules of the private-directory tests hold on the real directory.
TEST_F(StoreSandboxTest, TypedWriteRulesOnTheRealDirectory)
{
    CJsonInterface store(false, true, nullptr);
    expectTypedWriteRules(store);
    EXPECT_TRUE(QFile::exists("/opt/kiv/6_7_0_0/CKIVData.json"));
}

TEST_F(StoreSandboxTest, FullFileSystemKeepsTheDocumentAndReportsIt)
{
    ASSERT_EQ(mount("tmpfs", kDirectory, "tmpfs", 0, "size=64k,mode=0700"), 0);
    CJsonInterface store(false, true, nullptr);
    ASSERT_EQ(store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    const QByteArray before = documentBytes(kData);
    {
        QFile filler(QString(kDirectory) + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    EXPECT_EQ(store.setString(kData, "Mode", QString(8000, 'x'), std::nullopt, false), 1);
    EXPECT_EQ(store.setKIVData(HSharedPtr(new CKIVData()), std::nullopt), 1);
    EXPECT_EQ(documentBytes(kData), before);
    EXPECT_EQ(umount(kDirectory), 0);
}

// Many whole-file writes: the directory is a tmpfs here, so the test
// measures the locking, not the disk's fsync.
class StoreReliabilityTest : public StoreSandboxTest
{
protected:
    void SetUp() override
    {
        StoreSandboxTest::SetUp();
        ASSERT_EQ(mount("tmpfs", kDirectory, "tmpfs", 0, "size=16m,mode=0700"), 0);
    }
    void TearDown() override
    {
        umount(kDirectory);
        StoreSandboxTest::TearDown();
    }
};

// First of the heavy tests: forks are cheap while the process is small.
TEST_F(StoreReliabilityTest, KilledWritersLeaveAReadableDocument)
{
    CJsonInterface store(false, true, nullptr);
    store.initDocument(kSettings);
    std::mt19937 random(20260305);
    std::uniform_int_distribution<int> delayUs(0, 8000);
    QSet<int> sizes;
    int insideTheFileWrite = 0;
    for (int run = 0; run < 200; ++run) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Documents of changing size, so a torn one could not pass.
            close(ready[0]);
            CJsonInterface writer(false, true, nullptr);
            for (int i = 1;; ++i) {
                writer.setString(kSettings, "Filler", QString((i * 37) % 5000, 'w'), std::nullopt,
                                 false);
                if (i == 1) {
                    (void)!write(ready[1], "r", 1);
                    close(ready[1]);
                }
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer's first write";
        close(ready[0]);
        // Somewhere inside one of the next writes.
        usleep(useconds_t(delayUs(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        const QJsonObject doc = documentObject(kSettings);
        ASSERT_FALSE(doc.isEmpty()) << "run " << run << ": the document is torn";
        ASSERT_TRUE(doc.contains("RequestStatus")) << "run " << run;
        ASSERT_TRUE(doc.contains("Filler")) << "run " << run;
        sizes.insert(doc["Filler"].toString().size());
        // A kill between creating the temporary file and renaming it
        // leaves that hidden file behind; the document is untouched.
        for (const QString &name : QDir(kDirectory).entryList(QDir::Files | QDir::Hidden)) {
            if (name == "CKIVSettingsData.json" || name == "CKIVSettingsData.json.lock")
                continue;
            ASSERT_TRUE(name.startsWith(".CKIVSettingsData.json.")) << name.toStdString();
            ++insideTheFileWrite;
            QFile::remove(QString(kDirectory) + "/" + name);
        }
    }
    // The kills landed at different points of the writing.
    EXPECT_GT(sizes.size(), 1);
    RecordProperty("kills_inside_the_file_write", insideTheFileWrite);
}

TEST_F(StoreReliabilityTest, TwoThreadsLoseNoUpdate)
{
    CJsonInterface store(false, true, nullptr);
    store.initDocument(kSettings);
    const int rounds = 1000;
    auto worker = [&](const QString &key) {
        for (int i = 0; i < rounds; ++i) {
            const int value = store.getInt(kSettings, key);
            store.setInt(kSettings, key, (value < 0 ? 0 : value) + 1, std::nullopt, false);
        }
    };
    std::thread a(worker, QStringLiteral("CounterA"));
    std::thread b(worker, QStringLiteral("CounterB"));
    // The engine-progress thread's message ids meanwhile.
    std::thread c([&] {
        for (int i = 0; i < 200; ++i)
            store.setAdditionalMessageIds(QStringLiteral("KIV.1.0.Progress%1").arg(i));
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(store.getInt(kSettings, "CounterA"), rounds);
    EXPECT_EQ(store.getInt(kSettings, "CounterB"), rounds);
    EXPECT_EQ(documentObject(kSettings)["AdditionalMessageIDs"],
              (QJsonArray{"KIV.1.0.Progress199"}));
}

TEST_F(StoreReliabilityTest, CommandAndServiceProcessesLoseNoUpdate)
{
    CJsonInterface store(false, true, nullptr);
    store.initDocument(kSettings);
    const int rounds = 1000;
    QProcess command, service;
    command.start(DOCUMENT_WRITER_PATH, {"command", "CommandCounter", QString::number(rounds)});
    service.start(DOCUMENT_WRITER_PATH, {"service", "ServiceCounter", QString::number(rounds)});
    ASSERT_TRUE(command.waitForFinished(240000));
    ASSERT_TRUE(service.waitForFinished(240000));
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().constData();
    EXPECT_EQ(service.exitCode(), 0) << service.readAllStandardError().constData();
    EXPECT_EQ(store.getInt(kSettings, "CommandCounter"), rounds);
    EXPECT_EQ(store.getInt(kSettings, "ServiceCounter"), rounds);
}

} // namespace
