// The REST adapter without a BMC: its URI tables, the firmware rule, the
// error-body examination, the lock file (descriptor flags, nesting,
// copies, a missing base directory, the bounded wait for another holder)
// and the JSON file reader.
#include "core/cryptointerface.h"
#include "fixedtimesource.h"
#include "logcapture.h"
#include "rest/zevadapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Counts the entries of /proc/self/fd without "." and "..", then takes off the one that opendir
// itself holds. With 0, 1 and 2 open, the listing shows four entries and the result is 3.
int openDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the listing's own
}

// Whether another process could take the lock on the file right now.
bool otherProcessCanLock(const QString &path)
{
    // With -n the command gives up at once if the lock is held, so exit status 0 means it was
    // free. The lock it takes ends with the command, and the probe leaves nothing held behind.
    const QByteArray command = "flock -n '" + QFile::encodeName(path) + "' true";
    return std::system(command.constData()) == 0;
}

// Each test gets its own directory and with it its own lock file, so tests do not wait for one
// another. The log and the time source are replaced for the length of a test.
class RestAdapterTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString base() const { return m_dir.path(); }
    QString lockPath() const { return m_dir.filePath(QStringLiteral("oxarest.lock")); }

    QTemporaryDir m_dir;
    LogCapture m_log;
    FixedTimeSource m_time{QDateTime::currentDateTimeUtc()};
    // Declared after m_time and so destroyed before it: the source outlives the scope that was
    // given its address.
    ScopedTimeSource m_timeScope{&m_time};
};

TEST_F(RestAdapterTest, UriTablesInBothForms)
{
    // The last constructor argument picks the form of the tables: true for Redfish, false for the
    // legacy service.
    const CRestAdapter redfish(base(), false, true);
    const CRestAdapter legacy(base(), false, false);
    const QString redfishUris[] = {redfish.m_providersUri,
                                   redfish.m_managersUri,
                                   redfish.m_registryEnUri,
                                   redfish.m_registryJpUri,
                                   redfish.m_schemaEnUri,
                                   redfish.m_settingsSchemaEnUri,
                                   redfish.m_taskSettingsSchemaEnUri,
                                   redfish.m_systemInventorySchemaEnUri,
                                   redfish.m_schemaJpUri,
                                   redfish.m_settingsSchemaJpUri,
                                   redfish.m_taskSettingsSchemaJpUri,
                                   redfish.m_systemInventorySchemaJpUri,
                                   redfish.m_dateTimeUri,
                                   redfish.m_kivNamespaceUri,
                                   redfish.m_applianceNamespaceUri};
    // Redfish URIs end in a slash and the legacy ones below do not. Code that appends to either
    // has to allow for that difference.
    for (const QString &uri : redfishUris) {
        EXPECT_TRUE(uri.startsWith(QLatin1String("/redfish/v1/"))) << qPrintable(uri);
        EXPECT_TRUE(uri.endsWith(QLatin1Char('/'))) << qPrintable(uri);
    }
    // The legacy service keeps the Redfish form for the two task-settings
    // schemas, with the legacy version and no trailing slash.
    EXPECT_EQ(legacy.m_taskSettingsSchemaEnUri,
              QLatin1String("/redfish/v1/schemastore/en/KIVTaskSettings.6.7.0"));
    EXPECT_EQ(legacy.m_taskSettingsSchemaJpUri,
              QLatin1String("/redfish/v1/schemastore/jp/KIVTaskSettings.6.7.0"));
    // The two task-settings schemas are left out of this list because they were checked above and
    // would fail its prefix test.
    const QString legacyUris[] = {legacy.m_providersUri,
                                  legacy.m_managersUri,
                                  legacy.m_registryEnUri,
                                  legacy.m_registryJpUri,
                                  legacy.m_schemaEnUri,
                                  legacy.m_settingsSchemaEnUri,
                                  legacy.m_systemInventorySchemaEnUri,
                                  legacy.m_schemaJpUri,
                                  legacy.m_settingsSchemaJpUri,
                                  legacy.m_systemInventorySchemaJpUri,
                                  legacy.m_dateTimeUri,
                                  legacy.m_kivNamespaceUri,
                                  legacy.m_applianceNamespaceUri};
    for (const QString &uri : legacyUris) {
        EXPECT_TRUE(uri.startsWith(QLatin1String("/rest/v1/"))) << qPrintable(uri);
        EXPECT_FALSE(uri.endsWith(QLatin1Char('/'))) << qPrintable(uri);
    }
    EXPECT_EQ(redfish.m_providerFile, QLatin1String("../schemas/KIVProvider_Mk10.json"));
    EXPECT_EQ(legacy.m_providerFile, QLatin1String("../schemas/KIVProvider.json"));
    EXPECT_EQ(redfish.m_oemName, QLatin1String("Vrn"));
    EXPECT_EQ(legacy.m_oemName, QLatin1String("Vr"));
    // The double slash is part of the expected text. In a POSIX path it names the same file as a
    // single one.
    EXPECT_EQ(redfish.keyFilePath(), base() + QLatin1String("//kiv_aes"));
    // A new adapter counts its session as valid although no library session has been built yet;
    // the two flags are independent.
    EXPECT_TRUE(redfish.isSessionValidFlag());
    EXPECT_FALSE(redfish.isLibraryReady());
    EXPECT_FALSE(redfish.isDownloadRetryWaitArmed());
}

TEST_F(RestAdapterTest, MinimumFirmwareRule)
{
    // Only type 4 depends on the version: 2.29 gives 25 and 2.30 gives 0, so the limit itself
    // passes. Type 3 gives 25 even at 9.0, types 5 to 7 pass even at 0.5, and the unknown type 0
    // gives 25.
    const struct {
        int type;
        float version;
        int expected;
    } cases[] = {
        {3, 9.0f, 25}, {4, 2.29f, 25}, {4, 2.30f, 0}, {4, 3.10f, 0},
        {5, 1.0f, 0},  {6, 0.5f, 0},   {7, 1.0f, 0},  {0, 0.0f, 25},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CRestAdapter::minimumFirmwareResult(c.type, c.version), c.expected)
            << c.type << " " << c.version;
}

TEST_F(RestAdapterTest, ErrorBodies)
{
    // The result is true only where the message id contains "NoValidSession" in whatever letter
    // case, with other text allowed around it. Text before the JSON is skipped, and with two
    // entries the first one's id is stored. Bodies that are not JSON, are cut short or have no
    // "error" member give false and log nothing about the body.
    const struct {
        const char *response;
        bool reset;
        const char *storedId; // nullptr: the earlier id stays
        const char *logLine;  // nullptr: nothing logged about the body
    } cases[] = {
        {R"({"error":{"code":"x","@Message.ExtendedInfo":[{"MessageId":"Base.1.8.ResourceMissingAtURI"}]}})",
         false, "Base.1.8.ResourceMissingAtURI",
         "Oxa Error Msg ID is Base.1.8.ResourceMissingAtURI"},
        {R"(HTTP junk {"error":{"@Message.ExtendedInfo":[{"MessageId":"Base.1.8.NoValidSession"},{"MessageId":"Other"}]}})",
         true, "Base.1.8.NoValidSession", "Oxa Error Msg ID is Base.1.8.NoValidSession"},
        {R"({"error":{"@Message.ExtendedInfo":[{"MessageId":"Vrn.1.0.xxNOVALIDsessionYY"}]}})",
         true, "Vrn.1.0.xxNOVALIDsessionYY", "Oxa Error Msg ID is Vrn.1.0.xxNOVALIDsessionYY"},
        {R"({"error":{"code":"x","@Message.ExtendedInfo":[]}})", false, nullptr,
         "No error details in response"},
        {R"({"error":{"code":"x"}})", false, nullptr, "No error details in response"},
        {R"({"error":{"@Message.ExtendedInfo":[{"Message":"no id"}]}})", false, nullptr,
         "Oxa Error Msg ID is"},
        {"Service Unavailable", false, nullptr, nullptr},
        {R"({"fine":true})", false, nullptr, nullptr},
        {R"({"error":{"@Message.ExtendedInfo":[{"MessageId":)", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // A known earlier id makes "left alone" visible: a body without an id must not clear it.
        CRestAdapter::m_lastOxaMessageId = QStringLiteral("earlier");
        // The log grows over the whole loop, so each case looks only at the text added after this
        // position.
        const int start = m_log.text().size();
        EXPECT_EQ(CRestAdapter::examineErrorBody(QString::fromUtf8(c.response)), c.reset)
            << c.response;
        EXPECT_EQ(CRestAdapter::m_lastOxaMessageId,
                  c.storedId ? QString::fromUtf8(c.storedId) : QStringLiteral("earlier"))
            << c.response;
        const QString log = m_log.text().mid(start);
        if (c.logLine)
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logLine))) << c.response;
        else
            EXPECT_FALSE(log.contains(QLatin1String("Oxa Error Msg ID")) ||
                         log.contains(QLatin1String("No error details")))
                << c.response;
    }
    // The id is a static member and would otherwise be carried into later tests.
    CRestAdapter::m_lastOxaMessageId.clear();
}

TEST_F(RestAdapterTest, ErrorBodyNestingIsBounded)
{
    // The array is opened 100000 times and never closed. A parser that recursed once per level
    // without a limit could run out of stack here; the call has to come back with false instead,
    // although a message id stands before the nested part.
    QString deep = QStringLiteral(R"({"error":{"@Message.ExtendedInfo":[{"MessageId":"A"}],"x":)");
    for (int i = 0; i < 100000; ++i)
        deep += QLatin1Char('[');
    EXPECT_FALSE(CRestAdapter::examineErrorBody(deep));
}

TEST_F(RestAdapterTest, LockFileIsPrivateAndNotInherited)
{
    CRestAdapter adapter(base(), false, true);
    // The descriptor is opened by the constructor, before any call of lock().
    ASSERT_GE(adapter.lockFd(), 0);
    // An flock lock belongs to the open file, not to the process. A program started by exec that
    // inherited the descriptor could keep the lock alive after this process let go of it.
    EXPECT_TRUE(fcntl(adapter.lockFd(), F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(lockPath()).constData(), &st), 0);
    // The mask 077 keeps the group and other bits, which must all be off.
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    // Trailing slashes on the base directory are dropped, so differently written bases still lead
    // to one lock file.
    EXPECT_EQ(CGlobal::restLockFilePath(base() + QLatin1String("///")), lockPath());
}

TEST_F(RestAdapterTest, LinkAtTheLockNameIsNotFollowed)
{
    const QString target = m_dir.filePath(QStringLiteral("elsewhere"));
    // The link points to a file that does not exist. Opening through it with creation would make
    // "elsewhere", so the target's absence further down proves that the link was not followed.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(lockPath()).constData()),
        0);
    CRestAdapter adapter(base(), false, true);
    EXPECT_EQ(adapter.lockFd(), -1);
    // Without a descriptor the adapter still exists, but each take fails.
    EXPECT_NE(adapter.lock(), 0);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Unable to create %1 file").arg(lockPath())));
}

// The hold is counted across the adapters of one directory: 1 after the first take, 2 after the
// second adapter's, 1 after its release and 0 after the last. Other processes can take the lock
// only at 0.
TEST_F(RestAdapterTest, NestedTakesKeepTheLockUntilTheOutermostRelease)
{
    CRestAdapter adapter(base(), false, true);
    EXPECT_NE(adapter.unlock(), 0) << "nothing held yet";
    ASSERT_EQ(adapter.lock(), 0);
    EXPECT_FALSE(otherProcessCanLock(lockPath()));
    // A second adapter of the same directory in this process shares the
    // hold instead of waiting for itself.
    CRestAdapter other(base(), false, true);
    // The second adapter must join the existing hold: two separately opened descriptors exclude
    // each other under flock even within one process.
    ASSERT_EQ(other.lock(), 0);
    EXPECT_EQ(other.unlock(), 0);
    EXPECT_FALSE(otherProcessCanLock(lockPath()));
    EXPECT_EQ(adapter.unlock(), 0);
    EXPECT_TRUE(otherProcessCanLock(lockPath()));
    // A release too many reports failure, as did the one before the first take.
    EXPECT_NE(adapter.unlock(), 0);
}

// Another process holding "oxarest.lock" until it is killed.
class OtherHolder
{
public:
    // Returns once the lock is held: "held" is printed only after flock succeeded, and the
    // constructor waits for that line. The path is passed as the argument after the script and
    // arrives as $0, so it needs no quoting of its own.
    explicit OtherHolder(const QString &path)
    {
        // One process: the shell takes the lock on its own descriptor and
        // becomes the sleep, so killing it releases the lock.
        m_process.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("exec 9>>\"$0\" && flock -n 9 && echo held && exec sleep 60"), path});
        // Expectations that carry on are used because a fatal assertion, which returns from its
        // function, cannot stand in a constructor.
        EXPECT_TRUE(m_process.waitForReadyRead(20000));
        EXPECT_EQ(m_process.readLine(), QByteArray("held\n"));
    }
    // The end of the enclosing block gives up the lock, which is what separates the phases of the
    // test below.
    ~OtherHolder() { release(); }
    pid_t pid() const { return pid_t(m_process.processId()); }
    void release()
    {
        m_process.kill();
        // The wait makes sure the process is gone, and the lock with it, before anything else
        // tries to take it.
        m_process.waitForFinished(20000);
    }

private:
    QProcess m_process;
};

// The wait runs on the real clock: it waits for other processes.
TEST(RestLockWait, AnotherHolderIsWaitedForWithinTheBoundAsAWhole)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("oxarest.lock"));
    LogCapture log;
    // One adapter serves each phase below, so what a timed-out take leaves behind is still in
    // force for the next take.
    CRestAdapter adapter(dir.path(), false, true);
    QElapsedTimer elapsed;

    {
        // Released while the take waits: it goes on and holds the lock.
        CRestAdapter::setLockWaitMs(60000);
        OtherHolder holder(path);
        // Killed from the other thread by pid: the holder's QProcess
        // belongs to this one. The lock goes with the process.
        const pid_t pid = holder.pid();
        // Started before the thread that sleeps 300 ms, so the time measured cannot come out
        // shorter than that sleep.
        elapsed.start();
        std::thread releaser([pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, SIGKILL);
        });
        EXPECT_EQ(adapter.lock(), 0);
        EXPECT_GE(elapsed.elapsed(), 300);
        releaser.join();
        EXPECT_FALSE(otherProcessCanLock(path));
        EXPECT_EQ(adapter.unlock(), 0);
    }
    {
        // Never released: the take fails at the bound.
        CRestAdapter::setLockWaitMs(500);
        OtherHolder holder(path);
        elapsed.start();
        // The holder sleeps for 60 s, far beyond the bound of 500 ms, so this take can only end by
        // running out of time.
        EXPECT_NE(adapter.lock(), 0);
        EXPECT_GE(elapsed.elapsed(), 500);
        EXPECT_TRUE(log.text().contains(
            QStringLiteral("Unable to lock %1: held elsewhere for more than 500 ms").arg(path)));
        EXPECT_NE(adapter.unlock(), 0) << "nothing is held after a failed take";
        // One bound per command: a later take only tries, and says who
        // holds the lock.
        elapsed.start();
        EXPECT_NE(adapter.lock(), 0);
        // The limit lies below the 500 ms bound, so a second full wait would be caught.
        EXPECT_LT(elapsed.elapsed(), 300);
        EXPECT_TRUE(CRestAdapter::lockWaitTimedOut());
        EXPECT_TRUE(log.text().contains(QStringLiteral("The BMC REST lock is held by process")));
    }
    // A new command or cycle waits again.
    CRestAdapter::startLockBudget();
    // Another thread of this process holding it is waited for the same way.
    std::promise<void> taken, done;
    // The thread makes its own adapter for the same directory. Unlike the nested takes of a single
    // thread, its hold is not shared with this thread, which has to wait.
    std::thread other([&] {
        CRestAdapter mine(dir.path(), false, true);
        EXPECT_EQ(mine.lock(), 0);
        // The two promises fix the order: the main thread tries only after the lock is taken, and
        // the lock is released only after that try has failed.
        taken.set_value();
        done.get_future().wait();
        EXPECT_EQ(mine.unlock(), 0);
    });
    taken.get_future().wait();
    elapsed.start();
    EXPECT_NE(adapter.lock(), 0);
    EXPECT_GE(elapsed.elapsed(), 500);
    done.set_value();
    other.join();
    // The failed take used up the wait again, so it is renewed before the last take. The join
    // above has already made the lock free.
    CRestAdapter::startLockBudget();
    EXPECT_EQ(adapter.lock(), 0);
    EXPECT_EQ(adapter.unlock(), 0);
    // The bound is shared by all adapters, so the default is put back for the tests that follow.
    CRestAdapter::setLockWaitMs(CRestAdapter::DEFAULT_LOCK_WAIT_MS);
}

TEST_F(RestAdapterTest, CopiesShareTheDescriptorAndTheCipherAndCloseItOnce)
{
    // Only differences from this count matter, since the test program has other descriptors open
    // as well.
    const int before = openDescriptors();
    auto original = std::make_unique<CRestAdapter>(base(), false, true);
    // Set before the copies are made, so that they can be compared by the pointer they share.
    original->m_crypto = std::make_shared<CCryptoInterface>(32);
    EXPECT_EQ(openDescriptors(), before + 1);
    CRestAdapter copy(*original);
    auto assigned = std::make_unique<CRestAdapter>(base(), false, false);
    *assigned = copy;
    // Three adapters, one descriptor: the assigned adapter was built separately, and whatever it
    // had open must have been given up on assignment.
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_EQ(copy.lockFd(), original->lockFd());
    EXPECT_EQ(copy.crypto(), original->crypto());
    EXPECT_EQ(assigned->crypto(), original->crypto());
    // It was built in the legacy form, so the assignment carried over the form as well as the
    // shared objects.
    EXPECT_TRUE(assigned->isRedfish());

    original.reset();
    // Destroying the original must not close the descriptor that the two others still use; the
    // take that follows proves it works.
    EXPECT_EQ(openDescriptors(), before + 1);
    ASSERT_EQ(copy.lock(), 0);
    EXPECT_FALSE(otherProcessCanLock(lockPath()));
    EXPECT_EQ(copy.unlock(), 0);
    // F_GETFD fails with -1 on a closed descriptor, so this asks whether it is still open.
    EXPECT_EQ(fcntl(copy.lockFd(), F_GETFD) >= 0, true);
    EXPECT_NE(copy.crypto(), nullptr);

    assigned.reset();
    EXPECT_EQ(openDescriptors(), before + 1);
    // The copy is now the last one with the descriptor. Overwriting it with an adapter that could
    // not open any must close it, which brings the count back to the start.
    copy = CRestAdapter(m_dir.filePath(QStringLiteral("missing")), false, true);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RestAdapterTest, MissingBaseDirectoryFailsEveryLockedCall)
{
    CRestAdapter adapter(m_dir.filePath(QStringLiteral("missing")), false, true);
    EXPECT_EQ(adapter.lockFd(), -1);
    const QString log = m_log.text();
    EXPECT_TRUE(log.contains(QLatin1String("Unable to get temp path")));
    // The two spaces are intended: the message has the path between them, and without a base
    // directory the path is empty.
    EXPECT_TRUE(log.contains(QLatin1String("Unable to create  file")));
    EXPECT_NE(adapter.lock(), 0);

    QString response, etag;
    EXPECT_EQ(adapter.perform(QStringLiteral("rawget"), QStringLiteral("/redfish/v1/"), response,
                              etag, CHIntent()),
              1);
    // One read makes one attempt at the lock, so the line is there once.
    EXPECT_EQ(m_log.text().count(QLatin1String("Unable to lock oxarest.lock")), 1);
    // A write makes its read-back, which fails on the lock too, and keeps
    // the write's code.
    EXPECT_EQ(adapter.perform(QStringLiteral("rawpatch"), QStringLiteral("/redfish/v1/"), response,
                              etag, CHIntent()),
              1);
    // The write adds two more lines, its own and its read-back's: 1 + 2 = 3.
    EXPECT_EQ(m_log.text().count(QLatin1String("Unable to lock oxarest.lock")), 3);
    EXPECT_EQ(adapter.downloadComponent(QStringLiteral("a.rpm"), QStringLiteral("/x")), 1);
    // When the question cannot be put to the BMC, the answer is "absent"; callers cannot tell this
    // from a real absence by the result.
    EXPECT_TRUE(adapter.isTpmAbsent());
    int type = 0;
    float version = 0;
    EXPECT_EQ(adapter.getFirmwareVersion(type, version, true), 1);
    EXPECT_EQ(adapter.checkMinimumFirmware(), 1);
    EXPECT_FALSE(adapter.isLibraryReady()) << "no session is built without the lock";
    // A lock that cannot be taken for want of a file is reported at once, with no pauses between
    // retries.
    EXPECT_TRUE(m_time.m_sleeps.empty());
}

// The reader returns true for failure and false for success, the reverse of writeFile used above
// it.
TEST_F(RestAdapterTest, JsonFileIntoRecord)
{
    const QString good = m_dir.filePath(QStringLiteral("good.json"));
    const QString bad = m_dir.filePath(QStringLiteral("bad.json"));
    ASSERT_TRUE(CGlobal::writeFile(QStringLiteral("{\"Name\":\"kiv\",\"Count\":3}"), good));
    // Valid JSON, but an array; a record needs an object at the top, so it is refused.
    ASSERT_TRUE(CGlobal::writeFile(QStringLiteral("[1,2]"), bad));
    CHIntent record;
    record.setString(QStringLiteral("Old"), QStringLiteral("gone"));
    EXPECT_TRUE(
        CRestAdapter::getHIntentFromJSONFile(m_dir.filePath(QStringLiteral("none")), record));
    EXPECT_TRUE(CRestAdapter::getHIntentFromJSONFile(bad, record));
    // Both failed reads left the record as it was.
    EXPECT_TRUE(record.hasMember(QStringLiteral("Old")));
    EXPECT_FALSE(CRestAdapter::getHIntentFromJSONFile(good, record));
    bool ok = false;
    EXPECT_EQ(record.getString(QStringLiteral("Name"), ok), QLatin1String("kiv"));
    // A successful read replaces the record's contents and does not merge with them.
    EXPECT_FALSE(record.hasMember(QStringLiteral("Old")));
    EXPECT_TRUE(m_log.text().contains(QLatin1String("inside getHIntentFromJSONFile")));
}

} // namespace
