// The offline log upload on a legacy (type 6) BMC over the local channel
// (sim/sandbox --bmc --pci DIR): kiv-rest runs from the program directory
// "/opt/kiv/bin", where a stand-in log script makes the archive, and the
// emulator's blob store and request log show what reached the BMC.
#include "zevadapternsfixture.h"

#include "rest/zevinterface.h"

#include "vrsrv/testseams.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace nstest;

const char kRest[] = "/opt/kiv/bin/kiv-rest";
const char kLogDir[] = "/var/tmp/kiv";
const char kStaging[] = "/srv/stage/kiv";
const QString kLsmod = QStringLiteral("/usr/lib/kiv-sim/lsmod");
// Names of the blobs in namespace "tmp": one blob holds the number of chunks as decimal text, and
// chunk i sits under the prefix followed by its index, so the second chunk is
// "FWU_VRRUXDETAILLOG_CHUNK1". The tests build the keys from these two strings, so a change of the
// naming in the uploader has to be made here too.
const std::string kCount = "FWU_VRRUXDETAILLOG_NCHUNKS";
const std::string kChunk = "FWU_VRRUXDETAILLOG_CHUNK";
// Bytes of the archive held by one full chunk. The expected number of chunks is size / 15280 + 1
// in whole numbers: 15279 bytes give 1, 15280 give 2 with an empty last one, 40000 give 3.
constexpr int kChunkSize = 15280;

using Env = std::map<std::string, std::string>;

// Gives an empty array both for a file that is empty and for one that cannot be opened, so a test
// that depends on real content checks the size as well.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

class LogUploadTest : public AdapterFixture
{
protected:
    LogUploadTest() : AdapterFixture(Road::Channel) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        // A fatal assertion in the base class's SetUp returns from that function alone. Without
        // this check the code below would go on with a fixture that is half built.
        if (HasFatalFailure())
            return;
        facts(R"({"generation":6,"security_state":3})");
        // Dropped after the facts were changed, so that a generation remembered from an earlier
        // test cannot outlive the switch to generation 6.
        vrsrv::ResetGenerationCache();
        // The channel driver listed by the sandbox's lsmod stub.
        QFile f(kLsmod);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("Module                  Size  Used by\nvroxa                  45056  0\n");
        // QFile buffers what is written, so the file is closed here, before the first child
        // process starts and may read it.
        f.close();
        QDir().mkpath(QLatin1String(kStaging));
        // The children's pauses and channel waits cut short.
        resttest::writeChildSettings(100);
        removeArchives();
        // The stored account, as the agent finds it at start.
        std::string out;
        // This is the first kiv-rest run of each test, so the driver listing and the shortened
        // child settings must be in place by now. The message reads out after the call has filled
        // it, because gtest evaluates the comparison first.
        ASSERT_EQ(driver({"--user", kUser, "credentials", "save"}, {}, out), 0) << out;
    }
    void TearDown() override
    {
        removeArchives();
        QFile::remove(kLsmod);
        AdapterFixture::TearDown();
    }

    static void removeArchives()
    {
        // The pattern begins with a wildcard because the label comes first in the name: "Stage",
        // "Error", "Before" and "After" archives are removed alike.
        QDir bin{QLatin1String(kBin)};
        for (const QString &name :
             bin.entryList({QStringLiteral("*RUX_KIV_Logs_test.tar.gz")}, QDir::Files))
            bin.remove(name);
    }

    // kiv-rest from the program directory, its exit status and output.
    int driver(const std::vector<std::string> &args, Env env, std::string &output)
    {
        // env is taken by value, so the password goes into this call's copy and the caller's map,
        // such as a row of a case table, stays as it was.
        env["KIV_REST_PASSWORD"] = kPassword;
        std::vector<std::string> argv{kRest};
        argv.insert(argv.end(), args.begin(), args.end());
        resttest::Child child(argv, env);
        const int status = child.finish();
        output = child.output();
        return status;
    }
    // The "result:" of the last command run; -1 when none was printed.
    static int resultOf(const std::string &output)
    {
        // The search runs from the end, so with several commands in one output the last result
        // counts. The 8 skips the length of "result: ", and atoi stops at the line end: "result:
        // 63" gives 63.
        const size_t at = output.rfind("result: ");
        return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 8);
    }
    // One upload of an archive of size bytes; its result.
    int upload(long long size, const std::string &label = "Stage",
               const std::string &directory = kStaging, Env env = {})
    {
        // An archive of an earlier run would stop the script's rename.
        removeArchives();
        // The children's log files are emptied out before each upload, so a later childLog()
        // speaks of this run alone and a line left by the previous table row cannot satisfy a
        // check.
        clearChildLogs();
        env["KIV_TEST_ARCHIVE_SIZE"] = std::to_string(size);
        std::string out;
        // The exit status is dropped on purpose of the return value below: the tests compare the
        // upload's own code, which kiv-rest prints as "result: ".
        driver({"upload-logs", directory, label}, env, out);
        // What a failure shows: the output and the end of the run's log.
        m_output = out + "\n--- log ---\n" + childLog().right(3000).toStdString();
        return resultOf(out);
    }

    static void clearChildLogs()
    {
        QDir logs{QLatin1String(kLogDir)};
        for (const QString &name : logs.entryList({QStringLiteral("kivrest_*.log")}, QDir::Files))
            logs.remove(name);
    }
    // What the kiv-rest children logged since the last clearChildLogs.
    static QString childLog()
    {
        QString text;
        QDir logs{QLatin1String(kLogDir)};
        // Several children may each have left a log, so the texts are joined, in the name order
        // that entryList gives by default. The checks look for single lines and do not depend on
        // the order of the files.
        for (const QString &name : logs.entryList({QStringLiteral("kivrest_*.log")}, QDir::Files))
            text += QString::fromUtf8(fileBytes(logs.filePath(name)));
        return text;
    }
    // Files in the log directory other than logs: the upload's work files.
    static QStringList workFiles()
    {
        QStringList out;
        // Directories and hidden files are not in this listing, since QDir::Files is given without
        // QDir::Hidden. An empty list after an upload means that the count file and the chunk file
        // were cleaned up.
        for (const QString &name : QDir(QLatin1String(kLogDir)).entryList(QDir::Files))
            if (!name.endsWith(QLatin1String(".log")))
                out << name;
        return out;
    }

    static QByteArray archive(const std::string &label = "Stage")
    {
        // The label is the part of the name that differs: "Error" gives
        // "Error_RUX_KIV_Logs_test.tar.gz" in the program directory. A missing archive reads as
        // empty, which the exit-time test uses to show that none was made.
        return fileBytes(QStringLiteral("%1/%2_RUX_KIV_Logs_test.tar.gz")
                             .arg(QLatin1String(kBin), QString::fromStdString(label)));
    }

    bool hasBlob(const std::string &name)
    {
        Json::Value args;
        args["namespace"] = "tmp";
        args["name"] = name;
        args["cmd"] = "blob-get";
        // The "ok" member of the raw reply is the answer itself, so an absent blob is an ordinary
        // false here. blob() is for keys that are expected to exist.
        return m_bmc.call(args)["ok"].asBool();
    }
    QByteArray blob(const std::string &name)
    {
        Json::Value args;
        args["namespace"] = "tmp";
        args["name"] = name;
        const Json::Value v = m_bmc.command("blob-get", args);
        // The content crosses the emulator's JSON channel as hex, because archive chunks are
        // binary and may hold zero bytes. putBlob() encodes the same way in the other direction.
        return QByteArray::fromHex(QByteArray::fromStdString(v["hex"].asString()));
    }
    void putBlob(const std::string &name, const std::string &content)
    {
        Json::Value args;
        args["namespace"] = "tmp";
        args["name"] = name;
        args["hex"] = QByteArray::fromStdString(content).toHex().toStdString();
        m_bmc.command("blob-put", args);
    }
    std::set<std::string> names()
    {
        Json::Value args;
        args["namespace"] = "tmp";
        std::set<std::string> out;
        const Json::Value answer = m_bmc.command("blob-list", args);
        for (const Json::Value &n : answer["names"])
            out.insert(n.asString());
        return out;
    }
    void clearNamespace()
    {
        // The loop walks the set that names() returned, a copy, so the deletions do not disturb
        // the iteration.
        for (const std::string &n : names()) {
            Json::Value args;
            args["namespace"] = "tmp";
            args["name"] = n;
            m_bmc.command("blob-delete", args);
        }
    }
    // Makes the emulator refuse an operation on one blob. count says how many tries are refused:
    // CRestAdapter::MAX_ATTEMPTS uses up the retries of one write and lets the next one pass,
    // while -1 keeps refusing.
    void blobFault(const std::string &op, const std::string &name, int count)
    {
        Json::Value f;
        f["op"] = op;
        f["name"] = name;
        f["status"] = 101;
        f["count"] = count;
        m_bmc.command("blob-fault", f);
    }
    // The operations on the blob namespace "tmp" since the mark, as "op
    // name".
    std::vector<std::string> blobOps(uint64_t mark)
    {
        // The requests keep the order in which they arrived, which the tests rely on when they
        // compare positions. A request without a name gives the bare operation, the others for
        // example "create FWU_VRRUXDETAILLOG_CHUNK0".
        std::vector<std::string> out;
        const Json::Value requests = m_bmc.requests(mark);
        for (const Json::Value &r : requests)
            if (r["type"].asString() == "blob" && r["namespace"].asString() == "tmp")
                out.push_back(r["op"].asString() +
                              (r.isMember("name") ? " " + r["name"].asString() : ""));
        return out;
    }
    // The chunks 0 .. count-1 joined.
    QByteArray joined(int count)
    {
        QByteArray all;
        for (int i = 0; i < count; ++i)
            all += blob(kChunk + std::to_string(i));
        return all;
    }

    std::string m_output;
};

// Sizes on both sides of a chunk boundary. The last chunk is the one that is shorter than 15280
// bytes, so a size that is an exact multiple ends with a chunk of 0 bytes: 15280 gives {15280, 0},
// and 40000 gives 15280 + 15280 + 9440.
TEST_F(LogUploadTest, ChunkArithmetic)
{
    const struct {
        long long size;
        int count;
        std::vector<int> chunkSizes;
    } cases[] = {
        {1, 1, {1}},
        {15279, 1, {15279}},
        {15280, 2, {15280, 0}},
        {15281, 2, {15280, 1}},
        {40000, 3, {15280, 15280, 9440}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        clearNamespace();
        removeArchives();
        // Taken after the namespace was cleared, so the list of operations below starts with the
        // upload and not with the clean-up.
        const uint64_t mark = m_bmc.requestMark();
        ASSERT_EQ(upload(c.size), 0) << m_output;
        const QByteArray bytes = archive();
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(blob(kCount), QByteArray::number(c.count)) << "decimal text, no line end";
        std::set<std::string> expected{kCount};
        for (int i = 0; i < c.count; ++i) {
            expected.insert(kChunk + std::to_string(i));
            EXPECT_EQ(blob(kChunk + std::to_string(i)).size(), c.chunkSizes[size_t(i)]) << i;
        }
        // Comparing the whole set also shows that no key beyond the count and the expected chunks
        // was left behind, which reading the chunks one by one would miss.
        EXPECT_EQ(names(), expected);
        EXPECT_EQ(joined(c.count), bytes);
        const QString log = childLog();
        EXPECT_TRUE(
            log.contains(QStringLiteral("The Number of chunks to be written is %1").arg(c.count)));
        // The log line belongs to the chunk that finds nothing left to read, so it must appear for
        // the size 15280 and be absent for the other rows.
        EXPECT_EQ(log.contains(QLatin1String("Reading from original file failed")),
                  c.chunkSizes.back() == 0);
        // The count first, then every chunk once.
        std::vector<std::string> creates;
        // Keeps the creations and cuts the 7 characters of "create " off, leaving the blob name.
        // With 40000 bytes there must be 4: the count and three chunks. A chunk sent twice would
        // make the number too large.
        for (const std::string &op : blobOps(mark))
            if (op.rfind("create ", 0) == 0)
                creates.push_back(op.substr(7));
        ASSERT_EQ(creates.size(), size_t(c.count) + 1);
        EXPECT_EQ(creates.front(), kCount);
        EXPECT_TRUE(workFiles().isEmpty()) << qPrintable(workFiles().join(' '));
    }
    // The agent's script was asked for its own logs too.
    const QByteArray args = fileBytes(QStringLiteral("/opt/kiv/bin/gatherlogs.args"));
    // The recorded arguments are split at line ends, so the option has to be a line of its own and
    // not a part of a longer argument.
    EXPECT_TRUE(args.split('\n').contains("-kivlogs")) << args.constData();
}

TEST_F(LogUploadTest, StaleKeysAreDeletedBeforeTheirWrite)
{
    putBlob(kCount, "9");
    putBlob(kChunk + "0", "old chunk 0");
    putBlob(kChunk + "1", "old chunk 1");
    putBlob(kChunk + "8", "left from a larger upload");
    // The four blobs were put before this mark, so the operations collected below are those of the
    // upload.
    const uint64_t mark = m_bmc.requestMark();
    // 20000 bytes make two chunks, 15280 and 4720, so the keys written are the count, chunk 0 and
    // chunk 1. Chunk 8 lies beyond them and keeps its old content; the count of 2 tells a reader
    // where to stop.
    ASSERT_EQ(upload(20000), 0) << m_output;
    EXPECT_EQ(blob(kCount), "2");
    EXPECT_EQ(joined(2), archive());
    EXPECT_EQ(blob(kChunk + "8"), "left from a larger upload");

    const std::vector<std::string> ops = blobOps(mark);
    // Index of the first matching operation, or -1 when there is none.
    auto position = [&](const std::string &op) {
        for (size_t i = 0; i < ops.size(); ++i)
            if (ops[i] == op)
                return int(i);
        return -1;
    };
    for (const std::string &key : {kCount, kChunk + "0", kChunk + "1"}) {
        SCOPED_TRACE(key);
        // Needed before the comparison: a delete that never happened gives -1, which is less than
        // any position and would pass the check below. A missing create gives -1 as well, but
        // there the comparison fails by itself.
        ASSERT_GE(position("delete " + key), 0);
        EXPECT_LT(position("delete " + key), position("create " + key));
    }
    EXPECT_LT(position("create " + kCount), position("create " + kChunk + "0"));
    EXPECT_EQ(position("delete " + kChunk + "8"), -1);
    EXPECT_TRUE(childLog().contains(
        QStringLiteral("Deleted %1, return code=0").arg(QString::fromStdString(kCount))));
}

TEST_F(LogUploadTest, AFailedChunkSetsTheCountToZero)
{
    // Chunk 2 of 5 refused on every try.
    blobFault("write", kChunk + "2", -1);
    // 5 * 15280 - 100 = 76300 bytes, five chunks numbered 0 to 4 with the last one 100 bytes short
    // of full. A chunk that cannot be written gives 63, whereas a refused count write gives 1.
    ASSERT_EQ(upload(5 * kChunkSize - 100), 63) << m_output;
    const QByteArray bytes = archive();
    // The chunks written before the failure stay on the BMC and those after it are not attempted.
    // What marks the upload as void is the count, which goes back to "0".
    EXPECT_EQ(blob(kChunk + "0"), bytes.left(kChunkSize));
    EXPECT_EQ(blob(kChunk + "1"), bytes.mid(kChunkSize, kChunkSize));
    EXPECT_FALSE(hasBlob(kChunk + "3"));
    EXPECT_FALSE(hasBlob(kChunk + "4"));
    EXPECT_EQ(blob(kCount), "0");
    const QString log = childLog();
    EXPECT_TRUE(log.contains(QLatin1String("The write operation numbered 2 has failed. Reverting "
                                           "changes, Gatherlogs operation failed")));
    EXPECT_TRUE(log.contains(QLatin1String("Successfully reverted the content from Blob data.")));
    EXPECT_TRUE(log.contains(QLatin1String("Writing of gatherlogs to Blob failed.")));
    EXPECT_TRUE(workFiles().isEmpty()) << qPrintable(workFiles().join(' '));
}

TEST_F(LogUploadTest, ARefusedCountWriteIsRevertedAndGivesOne)
{
    // Every try of the first count write refused; the revert's write passes.
    blobFault("write", kCount, CRestAdapter::MAX_ATTEMPTS);
    ASSERT_EQ(upload(40000), 1) << m_output;
    EXPECT_EQ(blob(kCount), "0");
    // 40000 bytes would have made three chunks. The count comes first, so its failure ends the
    // upload before the first of them.
    EXPECT_EQ(names(), std::set<std::string>{kCount}) << "no chunk written";
    EXPECT_TRUE(childLog().contains(QLatin1String("Successfully reverted the content")));
    EXPECT_TRUE(workFiles().isEmpty()) << qPrintable(workFiles().join(' '));
}

// The chunk writes alone (no run's count file): the revert makes and
// removes a count file of its own.
TEST_F(LogUploadTest, ChunkWritesOutsideARunRevertToo)
{
    const QString path = QStringLiteral("/var/tmp/chunk-source.bin");
    // 30567 bytes: two full chunks and a third of 7 bytes.
    QByteArray bytes(2 * kChunkSize + 7, '\0');
    // The pattern repeats after 256 bytes, and 15280 is no multiple of 256, so the chunks start
    // with different bytes (1, 209 and 161). Chunks that were swapped or doubled would therefore
    // not compare equal.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + 1);
    ASSERT_TRUE(writeBytes(path, bytes));
    std::string out;
    // Goes through driver() and not upload(), which would run the log script first. This command
    // takes a finished file and splits it.
    driver({"chunk-upload", path.toStdString(), kStaging}, {}, out);
    ASSERT_EQ(resultOf(out), 0) << out;
    EXPECT_EQ(joined(3), bytes);
    EXPECT_FALSE(hasBlob(kCount)) << "only the chunks";

    // The second run finds the three chunks of the first and no count. The failing chunk 1 brings
    // the revert in, which then creates the count blob with "0".
    blobFault("write", kChunk + "1", CRestAdapter::MAX_ATTEMPTS);
    driver({"chunk-upload", path.toStdString(), kStaging}, {}, out);
    EXPECT_EQ(resultOf(out), 1) << out;
    EXPECT_EQ(blob(kCount), "0");
    EXPECT_TRUE(workFiles().isEmpty()) << qPrintable(workFiles().join(' '));
    QFile::remove(path);
}

TEST_F(LogUploadTest, NothingReachesTheBmcWithoutAnArchive)
{
    // Each row ends before the first blob command, with its own result and log line. The result
    // alone would not do, since two of the rows share the value 1.
    const struct {
        const char *what;
        Env env;
        long long size;
        int result;
        const char *line;
    } cases[] = {
        {"an empty archive", {}, 0, 61, "The gatherlogs were not correctly zipped."},
        {"a script naming no archive",
         {{"KIV_TEST_ARCHIVE_NONAME", "1"}},
         100,
         1,
         "Unable to gatherlogs"},
        // 4 GiB and 100 bytes: as 32 bits it would read as 100.
        {"an archive too large for 32 bits",
         {{"KIV_TEST_ARCHIVE_SPARSE", "1"}},
         (1LL << 32) + 100,
         1,
         "Number of chunks is Zero. Gatherlogs will not be written onto the blob"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t mark = m_bmc.requestMark();
        EXPECT_EQ(upload(c.size, "Stage", kStaging, c.env), c.result) << m_output;
        // Not even a delete of old keys may have been sent, so an upload that was on the BMC
        // before would survive a run that has no usable archive.
        EXPECT_TRUE(blobOps(mark).empty());
        EXPECT_TRUE(childLog().contains(QLatin1String(c.line)))
            << qPrintable(childLog().right(600));
        EXPECT_TRUE(names().empty());
        removeArchives();
    }
    // No script at all.
    const QString script = QStringLiteral("/opt/kiv/bin/gatherlogs.sh");
    // An assertion that ends the test, since the rest makes no sense with the script in place. The
    // upload that follows uses a non-fatal check, so the rename back is reached even when that
    // check fails.
    ASSERT_TRUE(QFile::rename(script, script + ".away"));
    const uint64_t mark = m_bmc.requestMark();
    EXPECT_EQ(upload(100), 1) << m_output;
    EXPECT_TRUE(QFile::rename(script + ".away", script));
    EXPECT_TRUE(blobOps(mark).empty());
    EXPECT_TRUE(childLog().contains(QLatin1String("Unable to gatherlogs")));
}

// A tmpfs over the log directory for one block, then the real one back.
class ScopedLogMount
{
public:
    explicit ScopedLogMount(const std::string &options, unsigned long flags = 0)
    {
        // The mount hides the real log directory together with its files. It needs the right to
        // mount, so a test asks ok() before it relies on the limits given in the options.
        m_mounted = ::mount("tmpfs", kLogDir, "tmpfs", flags, options.c_str()) == 0;
    }
    ~ScopedLogMount()
    {
        if (m_mounted)
            (void)::umount2(kLogDir, MNT_DETACH); // the test checked what it needed
    }
    bool ok() const { return m_mounted; }

private:
    bool m_mounted = false;
};

TEST_F(LogUploadTest, WorkFilesThatCannotBeMade)
{
    {
        // No count file: 62 and not one blob command.
        ScopedLogMount readOnly("mode=0700", MS_RDONLY);
        // The read-only mount also keeps the children from writing logs there, so this block
        // checks the result and the blob requests and no log line.
        ASSERT_TRUE(readOnly.ok());
        const uint64_t mark = m_bmc.requestMark();
        EXPECT_EQ(upload(40000), 62) << m_output;
        EXPECT_TRUE(blobOps(mark).empty());
    }
    removeArchives();

    // Room for what kiv-rest makes in the log directory and for the count
    // file, none for the chunk file: the run's own files are counted first.
    int entries = 0;
    {
        ScopedLogMount roomy("mode=0700,nr_inodes=1000");
        ASSERT_TRUE(roomy.ok());
        // A complete upload serves as the measurement: it removes its work files, so what remains
        // in the directory is what kiv-rest itself made there.
        ASSERT_EQ(upload(40000), 0) << m_output;
        // Counted while the mount is still in place; after the block the same path would show the
        // real directory. Hidden entries are included because they take an inode too.
        entries = int(QDir(QLatin1String(kLogDir))
                          .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                          .size());
    }
    removeArchives();
    // The roomy run wrote chunk 0 and its count, which would spoil the checks of the next block.
    clearNamespace();
    {
        // The root, the run's own files and the count file.
        ScopedLogMount tight("mode=0700,nr_inodes=" + std::to_string(entries + 2));
        ASSERT_TRUE(tight.ok());
        // The limit is entries + 2, so if the run leaves one entry, three inodes are allowed: the
        // root, that entry and the count file. The first chunk file finds none free. The count was
        // already sent by then, hence 63 and a revert to "0".
        EXPECT_EQ(upload(40000), 63) << m_output;
        EXPECT_EQ(blob(kCount), "0");
        EXPECT_FALSE(hasBlob(kChunk + "0"));
        EXPECT_TRUE(
            childLog().contains(QLatin1String("Unable to create the chunk file numbered 0")))
            << qPrintable(childLog().right(800));
        EXPECT_TRUE(workFiles().isEmpty()) << qPrintable(workFiles().join(' '));
    }
}

TEST_F(LogUploadTest, PlantedLinksAndOddDirectoriesChangeNothing)
{
    const QString victim = QStringLiteral("/var/tmp/victim.txt");
    const QByteArray original = "the victim's own bytes\n";
    ASSERT_TRUE(writeBytes(victim, original));
    QFile::remove(QStringLiteral("/tmp/chunknumber"));
    // A link at a predictable work file name, pointing at a file that the upload has no business
    // with. Writing through it would change the victim, and reading through it would put the
    // victim's bytes into a chunk.
    ASSERT_TRUE(QFile::link(victim, QStringLiteral("/tmp/chunknumber")));
    const QString linked = QStringLiteral("/srv/stage/linked");
    QDir().mkpath(linked);
    ASSERT_TRUE(QFile::link(victim, linked + QStringLiteral("/temp.txt")));
    // A directory whose name would add an option to a command line.
    const QString odd = QStringLiteral("/srv/stage/with blank -f /etc/shadow");
    QDir().mkpath(odd);

    // 100 bytes fit into one chunk and 40000 need three, so both paths are run in each directory.
    // The failing row needs the larger size, since with 100 bytes there is no chunk 1 to refuse.
    const struct {
        QString directory;
        long long size;
        int result;
        bool failChunk;
    } cases[] = {
        {linked, 40000, 0, false}, {linked, 40000, 63, true}, {linked, 100, 0, false},
        {odd, 40000, 0, false},    {odd, 100, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.directory.toStdString() + " " + std::to_string(c.size));
        clearNamespace();
        if (c.failChunk) // every try of chunk 1, and no more
            blobFault("write", kChunk + "1", CRestAdapter::MAX_ATTEMPTS);
        EXPECT_EQ(upload(c.size, "Stage", c.directory.toStdString()), c.result) << m_output;
        const QByteArray bytes = archive();
        // Holds in the failing row too, because chunk 0 is written before chunk 1 is refused. For
        // the 100 byte archives left() gives the whole content.
        EXPECT_EQ(blob(kChunk + "0"), bytes.left(kChunkSize)) << "the archive, no other file";
        EXPECT_EQ(fileBytes(victim), original);
        // isSymLink looks at the link and not at its target, so this shows that the upload neither
        // removed the link nor put a file in its place.
        EXPECT_TRUE(QFileInfo(QStringLiteral("/tmp/chunknumber")).isSymLink());
        EXPECT_TRUE(QFileInfo(linked + QStringLiteral("/temp.txt")).isSymLink());
        EXPECT_TRUE(workFiles().isEmpty()) << qPrintable(workFiles().join(' '));
    }
    QFile::remove(QStringLiteral("/tmp/chunknumber"));
}

TEST_F(LogUploadTest, ExitTimeGatheringOnlyOffline)
{
    const QString staging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
    QDir().mkpath(staging);
    {
        // Without the offline flag: nothing at all.
        const uint64_t mark = m_bmc.requestMark();
        std::string out;
        // The script would have an archive of 100 bytes to offer, so the absence of blob requests
        // and of an "Error" archive comes from the missing flag.
        EXPECT_EQ(driver({"exit-logs"}, {{"KIV_TEST_ARCHIVE_SIZE", "100"}}, out), 0) << out;
        EXPECT_TRUE(blobOps(mark).empty());
        EXPECT_TRUE(archive("Error").isEmpty());
    }
    // Offline, in one kiv-rest run: the driver's own adapter works before
    // and after the gatherer's own adapter came and went.
    clearNamespace();
    // This child is started directly and not through upload(), which otherwise clears the logs.
    clearChildLogs();
    std::string out;
    // One process with three commands sent to it, so the gatherer's adapter is created and
    // destroyed while the driver's own remains in use. Three separate runs would not show whether
    // the last upload still works after that.
    resttest::Child child(
        {kRest, "-"},
        {{"BRAMBLE", "1"}, {"KIV_TEST_ARCHIVE_SIZE", "20000"}, {"KIV_REST_PASSWORD", kPassword}});
    child.send("upload-logs /srv/stage/kiv Before");
    child.send("exit-logs");
    child.send("upload-logs /srv/stage/kiv After");
    EXPECT_EQ(child.finish(), 0) << child.output();
    const std::string output = child.output();
    size_t results = 0;
    // Counts the successful commands by stepping through the matches, each search starting one
    // character after the last hit. A single failed command leaves fewer than three.
    for (size_t at = output.find("result: 0"); at != std::string::npos;
         at = output.find("result: 0", at + 1))
        ++results;
    EXPECT_EQ(results, 3u) << output;
    const QByteArray error = archive("Error");
    ASSERT_EQ(error.size(), 20000);
    EXPECT_TRUE(childLog().contains(QStringLiteral("Staging directory: %1 ").arg(staging)))
        << qPrintable(childLog().right(1500));
    // The last upload was the driver's own, with its own label.
    EXPECT_EQ(joined(2), archive("After"));
    // Without this the check above would prove little: if the two archives were equal, the blobs
    // could just as well stem from the exit-time upload.
    EXPECT_NE(archive("After"), error);
}

} // namespace
