// Media staging of the configure command inside sim/sandbox --bmc --vmedia:
// floppy images made by sim/fixtures/make-floppy, fetched by the emulator's
// virtual media and mounted at /media/usbN through the sandbox's mount
// wrapper, copied into the signature folder. Checked on the result, the
// log, the emulator's virtual-media history, the folder and the task lists.
#include "configuretestsupport.h"

#include <QRegularExpression>

#include <sys/mount.h>

#include <algorithm>
#include <functional>

namespace {

using namespace configuretest;

const char kDevices[] = R"({"devices":[{"id":"1","media_types":["Floppy","USBStick"]},)"
                        R"({"id":"2","media_types":["CD","DVD"]}])";
const char kFloppyDevice[] = "/redfish/v1/Managers/1/VirtualMedia/1";
const QString kImages = QStringLiteral("/tmp/kiv-media-images");
const QString kFolder = QStringLiteral("/opt/kiv/signature_files");
const QString kElsewhere = QStringLiteral("/tmp/kiv-media-elsewhere");
const QString kStick = QStringLiteral("/media/usbstick");
const std::string kRightUrl = "http://depot.example.com/config.img";
const std::string kWrongUrl = "http://depot.example.com/other.img";
const std::string kBadUrl = "http://depot.example.com/badchain.img";
const std::string kCapitalUrl = "HTTPS://DEPOT.EXAMPLE.COM/CONFIG.IMG";
const std::string kAccountUrl = "https://fleet:Depot-Pw-5521@depot.example.com/config.img";
const QString kFloppy = QStringLiteral("Floppy");

int shell(const QString &command, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    const bool done = p.waitForFinished(120000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// The names as one line, so a failure shows them.
std::string listing(const QStringList &names)
{
    return names.join(QLatin1Char(' ')).toStdString();
}

bool isLink(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The agent's clock, frozen, with a hook on each of its pauses.
class HookedTime : public FixedTimeSource
{
public:
    HookedTime() : FixedTimeSource(QDateTime::currentDateTimeUtc()) {}
    void sleep(const struct timespec &interval) override
    {
        FixedTimeSource::sleep(interval);
        const long ms = long(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000;
        m_ms.push_back(ms);
        if (onSleep)
            onSleep(ms);
    }
    int count(long ms) const { return int(std::count(m_ms.begin(), m_ms.end(), ms)); }
    std::function<void(long)> onSleep;
    std::vector<long> m_ms;
};

// What is presented to the host before the run.
enum class Presented {
    Nothing,
    RightImage,  // the BMC presents the tasks' image already
    WrongImage,  // the BMC presents another image
    PlainStick,  // a USB medium of the host's own, no signature files
    LinkPlanted, // nothing; the signature folder is a link to another directory
};

// How the BMC's virtual media behaves during the run.
enum class Media {
    Normal,
    Busy,            // every insert refused: the one connection is taken
    FinalEjectFails, // the eject after the copy refused
    FirstEjectFails, // the eject of the wrong image refused
};

class MediaStagingTest : public ConfigureFixture
{
protected:
    static void SetUpTestSuite()
    {
        ConfigureFixture::SetUpTestSuite();
        if (QDir(kImages).exists())
            return;
        // The floppy of a manager: the suite's public key and the two
        // signatures; another image without them; and the first with a
        // cluster chain that runs into a bad cluster, so reading the key
        // fails half way.
        const QString steps =
            QStringLiteral("set -e; mkdir -p %1 && cd %1; "
                           "cp %2/*.pub .; echo bios > biosActuatorZIP.sig; "
                           "echo storage > localStorageActuatorZIP.sig; "
                           "%3 config.img *.pub *.sig >/dev/null; "
                           "head -c 3000 /dev/urandom > longKeyFileName.pub; "
                           "echo notes > readme.txt; "
                           "%3 other.img readme.txt >/dev/null; "
                           "%3 badchain.img longKeyFileName.pub *.sig >/dev/null; "
                           "python3 - badchain.img <<'EOF'\n%4EOF\n")
                .arg(kImages, kKeyDir, QStringLiteral(MAKE_FLOPPY),
                     QStringLiteral(R"(import struct, sys
img = bytearray(open(sys.argv[1], 'rb').read())
bps, = struct.unpack_from('<H', img, 11)
reserved, = struct.unpack_from('<H', img, 14)
fats, fatSectors = img[16], struct.unpack_from('<H', img, 22)[0]
entries, = struct.unpack_from('<H', img, 17)
root = (reserved + fats * fatSectors) * bps
for i in range(entries):
    e = root + 32 * i
    if img[e] not in (0, 0xE5) and img[e + 11] != 0x0F and img[e + 8:e + 11] == b'PUB':
        cluster, = struct.unpack_from('<H', img, e + 26)
        break
for f in range(fats):
    at = (reserved + f * fatSectors) * bps + cluster * 3 // 2
    v, = struct.unpack_from('<H', img, at)
    v = (v & 0x000F) | (0xFF7 << 4) if cluster & 1 else (v & 0xF000) | 0xFF7
    struct.pack_into('<H', img, at, v)
open(sys.argv[1], 'wb').write(img)
)"));
        QString out;
        ASSERT_EQ(shell(steps, &out), 0) << out.toStdString();
    }

    void SetUp() override
    {
        ConfigureFixture::SetUp();
        if (HasFatalFailure())
            return;
        put("/redfish/v1/Managers/1", R"({"Id":"1"})");
        vmedia(0);
        present();
        fetches(kRightUrl, "config.img");
        fetches(kCapitalUrl, "config.img");
        fetches(kAccountUrl, "config.img");
        fetches(kWrongUrl, "other.img");
        fetches(kBadUrl, "badchain.img");
        CGlobal::setTimeSource(&m_hooked);
    }
    void TearDown() override
    {
        m_hooked.onSleep = nullptr;
        CGlobal::setTimeSource(&m_time);
        m_bmc.command("clear-faults");
        ejectAll();
        umount2(QFile::encodeName(kStick).constData(), MNT_DETACH);
        QDir().rmdir(kStick);
        ConfigureFixture::TearDown();
    }

    void vmedia(int maxConnections)
    {
        Json::Value devices = parse(kDevices);
        devices["max_connections"] = maxConnections;
        m_bmc.command("vmedia", devices);
    }
    void present()
    {
        Json::Value p;
        p["type"] = "Floppy";
        p["road"] = "device";
        ASSERT_TRUE(m_bmc.command("vmedia-present", p)["ok"].asBool());
    }
    void fetches(const std::string &url, const char *image)
    {
        Json::Value i;
        i["url"] = url;
        i["file"] = (kImages + QLatin1Char('/') + QLatin1String(image)).toStdString();
        ASSERT_TRUE(m_bmc.command("vmedia-image", i)["ok"].asBool());
    }
    void ejectAll()
    {
        CRestAdapter &a = adapter();
        a.ejectVirtualMedia(kFloppy);
        a.ejectVirtualMedia(QStringLiteral("DVD"));
    }
    // The virtual-media history since the mark: "insert URL" or "eject".
    std::vector<std::string> history(Json::ArrayIndex from)
    {
        const Json::Value all = m_bmc.command("vmedia-state")["history"];
        std::vector<std::string> out;
        for (Json::ArrayIndex i = from; i < all.size(); ++i)
            out.push_back(all[i]["action"].asString() == "insert"
                              ? "insert " + all[i]["url"].asString()
                              : std::string("eject"));
        return out;
    }
    Json::ArrayIndex historyMark() { return m_bmc.command("vmedia-state")["history"].size(); }
    Json::Value presentedMounts() { return m_bmc.command("vmedia-state")["mounts"]; }

    int stage(bool serverSettings = false)
    {
        std::vector<std::pair<QString, QString>> p{{QStringLiteral("stage"), QString()}};
        if (serverSettings)
            p.push_back({QStringLiteral("serversettings"), QString()});
        m_logFrom = m_log.text().size();
        return executor(parameters(p), serverSettings).execute();
    }

    static Json::Value withUri(Json::Value t, const std::string &uri)
    {
        if (uri.empty())
            t["Properties"]["BaselineSettings"].removeMember("SourceUri");
        else
            t["Properties"]["BaselineSettings"]["SourceUri"] = uri;
        return t;
    }

    // Every attempt of the adapter's next call on the floppy device fails,
    // and nothing is left over for the calls after it.
    // Each eject operation is one call path's attempts.
    void refuseEjects(int operations)
    {
        fail("PATCH", kFloppyDevice, 500, "{}", operations * CRestAdapter::MAX_ATTEMPTS);
    }

    // A link is removed as a link: never the tree it names.
    static void removeFolder()
    {
        if (isLink(kFolder))
            QFile::remove(kFolder);
        else
            QDir(kFolder).removeRecursively();
    }

    HookedTime m_hooked;
};

// The files of config.img, as the host shows them.
QStringList imageFiles()
{
    QStringList files = entries(kKeyDir).filter(QRegularExpression(QStringLiteral("\\.pub$")));
    files << QStringLiteral("biosActuatorZIP.sig") << QStringLiteral("localStorageActuatorZIP.sig");
    files.sort();
    return files;
}

const char kStagingError[] =
    "Staging for configuration operation failed. The discovered floppy path is incorrect";
const char kBusy[] = "Oxa Virtual Media is busy.";
const char kSleeping[] = "Mount attempt failed sleeping for 60 seconds";

TEST_F(MediaStagingTest, StagingTable)
{
    const QStringList right = imageFiles();
    const QStringList earlier{QStringLiteral("earlier.pub")};
    const std::string eject = "eject";
    const std::string insertRight = "insert " + kRightUrl;
    const struct {
        const char *what;
        Presented presented;
        Media media;
        std::string sourceUri; // "" no task names one
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
        std::vector<std::string> history;
        QStringList folder;
        int result;
        int retryWaits;   // 60,000 ms pauses
        int fifteenWaits; // 15,000 ms pauses (the mounter's and the eject's)
        bool serverSettings;
    } cases[] = {
        {"the right image presented already: used and left inserted",
         Presented::RightImage,
         Media::Normal,
         kRightUrl,
         {"The Floppy image has been successfully mounted on [/media/usb0]",
          "The contents of the floppy image have been copied from /media/usb0 to "
          "/opt/kiv/signature_files"},
         {"KIV will mount the correct image", "Floppy dismounted successfully"},
         {},
         right,
         0,
         0,
         0,
         false},
        {"a USB medium without signature files, no virtual floppy",
         Presented::PlainStick,
         Media::Normal,
         kRightUrl,
         {"Required files are not available at mounted location.",
          "Oxa Virtual Media USB/Floppy is not mounted, dismount not required.",
          "KIV will mount the correct image available in TaskSettings.",
          "Floppy URI [http://depot.example.com/config.img] mount attempt 1 retry count 3",
          "Successfully mounted the floppy drive.", "Floppy location = /media/usb0",
          "Floppy dismounted successfully"},
         {"KIV will dismount the existing image."},
         {insertRight, eject},
         right,
         0,
         0,
         1,
         false},
        {"a wrong image inserted by the BMC: ejected, the pause, the right one",
         Presented::WrongImage,
         Media::Normal,
         kRightUrl,
         {"Required files are not available at mounted location.",
          "KIV will dismount the existing image.", "Floppy dismounted successfully",
          "KIV will mount the correct image available in TaskSettings."},
         {"dismount not required"},
         {eject, insertRight, eject},
         right,
         0,
         0,
         2,
         false},
        {"nothing presented: inserted, copied, ejected",
         Presented::Nothing,
         Media::Normal,
         kRightUrl,
         {"No mount points available for usb", "Floppy URI found = [" + kRightUrl + "]",
          "KIV will mount the correct image available in TaskSettings."},
         {"Required files are not available"},
         {insertRight, eject},
         right,
         0,
         0,
         1,
         false},
        {"scheme and ending in capitals pass",
         Presented::Nothing,
         Media::Normal,
         kCapitalUrl,
         {"Successfully mounted the floppy drive."},
         {kStagingError},
         {"insert " + kCapitalUrl, eject},
         right,
         0,
         0,
         1,
         false},
        {"an account in the URI never reaches the log",
         Presented::Nothing,
         Media::Normal,
         kAccountUrl,
         {"Floppy URI found = [https://<********>depot.example.com/config.img]",
          "Successfully mounted the floppy drive."},
         {"Depot-Pw-5521", "fleet:"},
         {"insert " + kAccountUrl, eject},
         right,
         0,
         0,
         1,
         false},
        {"an ftp URI: no insert",
         Presented::Nothing,
         Media::Normal,
         "ftp://depot.example.com/config.img",
         {kStagingError},
         {"mount attempt"},
         {},
         earlier,
         1,
         0,
         0,
         false},
        {"an ISO URI: no insert",
         Presented::Nothing,
         Media::Normal,
         "http://depot.example.com/config.iso",
         {kStagingError},
         {"mount attempt"},
         {},
         earlier,
         1,
         0,
         0,
         false},
        {"no task names a SourceUri",
         Presented::Nothing,
         Media::Normal,
         "",
         {"Floppy URI not found in TaskSettings.", kStagingError},
         {"mount attempt"},
         {},
         earlier,
         1,
         0,
         0,
         false},
        {"an image without signature files: the staging error, and it is ejected again",
         Presented::Nothing,
         Media::Normal,
         kWrongUrl,
         {kStagingError, "Floppy dismounted successfully"},
         {"The Floppy image has been successfully mounted"},
         {"insert " + kWrongUrl, eject},
         earlier,
         1,
         0,
         1,
         false},
        {"busy on every attempt: three tries, two pauses, the staging error",
         Presented::Nothing,
         Media::Busy,
         kRightUrl,
         {"mount attempt 3 retry count 3", kStagingError},
         {"Successfully mounted"},
         {},
         earlier,
         1,
         2,
         0,
         false},
        {"a file of the image cannot be read: the copy fails, the image is still ejected",
         Presented::Nothing,
         Media::Normal,
         kBadUrl,
         {"The copy of signature files from [/media/usb0] failed. Signature verification",
          "Floppy dismounted successfully"},
         {"The contents of the floppy image have been copied"},
         {"insert " + kBadUrl, eject},
         {},
         1,
         0,
         1,
         false},
        {"the final eject refused",
         Presented::Nothing,
         Media::FinalEjectFails,
         kRightUrl,
         {"The contents of the floppy image have been copied", "Dismounting the Floppy failed."},
         {"Floppy dismounted successfully"},
         {insertRight},
         right,
         1,
         0,
         1,
         false},
        {"the wrong image cannot be ejected: nothing inserted",
         Presented::WrongImage,
         Media::FirstEjectFails,
         kRightUrl,
         {"KIV will dismount the existing image.",
          "Dismounting the existing path failed. Cannot continue with configure.", kStagingError},
         {"KIV will mount the correct image"},
         {},
         earlier,
         1,
         0,
         0,
         false},
        {"a link planted at the signature folder",
         Presented::LinkPlanted,
         Media::Normal,
         kRightUrl,
         {"The contents of the floppy image have been copied"},
         {},
         {insertRight, eject},
         right,
         0,
         0,
         1,
         false},
        {"serversettings: the appliance's list names the image",
         Presented::Nothing,
         Media::Normal,
         kRightUrl,
         {"Successfully mounted the floppy drive."},
         {},
         {insertRight, eject},
         right,
         0,
         0,
         1,
         true},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The agent's list names the image; with serversettings only the
        // appliance's does, so reading the wrong list fails the row.
        const std::vector<Json::Value> named{
            withUri(task("STORAGE", 2, "/tmp/localStorageActuatorZIP"), ""),
            withUri(task("BIOS", 1, "/tmp/biosActuatorZIP"), c.sourceUri)};
        const std::vector<Json::Value> unnamed{withUri(named[0], ""), withUri(named[1], "")};
        seedTasks(kAgentTasks, c.serverSettings ? unnamed : named);
        seedTasks(kApplianceTasks, c.serverSettings ? named : unnamed);
        const std::string agentBefore = compact(tasks(kAgentTasks));
        const std::string applianceBefore = compact(tasks(kApplianceTasks));

        removeFolder();
        ASSERT_TRUE(QDir().mkpath(kFolder));
        ASSERT_TRUE(writeBytes(kFolder + QStringLiteral("/earlier.pub"), "old key\n"));
        QDir(kElsewhere).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kElsewhere));
        ASSERT_TRUE(writeBytes(kElsewhere + QStringLiteral("/keep.pub"), "keep\n"));

        switch (c.presented) {
        case Presented::Nothing:
            break;
        case Presented::RightImage:
        case Presented::WrongImage: {
            QString etag;
            ASSERT_EQ(adapter().insertVirtualMedia(
                          QString::fromStdString(c.presented == Presented::RightImage ? kRightUrl
                                                                                      : kWrongUrl),
                          kFloppy, etag),
                      0)
                << m_log.text().right(6000).toStdString();
            ASSERT_EQ(presentedMounts().size(), 1u);
            break;
        }
        case Presented::PlainStick:
            ASSERT_TRUE(QDir().mkpath(kStick));
            ASSERT_EQ(mount("stick", QFile::encodeName(kStick).constData(), "tmpfs", 0, nullptr),
                      0);
            ASSERT_TRUE(writeBytes(kStick + QStringLiteral("/notes.txt"), "notes\n"));
            break;
        case Presented::LinkPlanted:
            QDir(kFolder).removeRecursively();
            ASSERT_EQ(symlink(QFile::encodeName(kElsewhere).constData(),
                              QFile::encodeName(kFolder).constData()),
                      0);
            break;
        }
        switch (c.media) {
        case Media::Normal:
            break;
        case Media::Busy: {
            // The only connection is taken by a DVD.
            vmedia(1);
            QString etag;
            ASSERT_EQ(adapter().insertVirtualMedia(QStringLiteral("http://depot/bundle.iso"),
                                                   QStringLiteral("DVD"), etag),
                      0);
            break;
        }
        case Media::FinalEjectFails:
            // From the mounter's pause after the insert on, the device
            // refuses every change.
            m_hooked.onSleep = [this](long ms) {
                if (ms == 15000)
                    // The unmount tries its eject twice.
                    refuseEjects(2);
            };
            break;
        case Media::FirstEjectFails:
            refuseEjects(2);
            break;
        }

        m_hooked.m_ms.clear();
        const Json::ArrayIndex from = historyMark();
        const int result = stage(c.serverSettings);
        m_hooked.onSleep = nullptr;
        m_bmc.command("clear-faults");
        const QString log = logSince();

        EXPECT_EQ(result, c.result);
        for (const std::string &line : c.logged)
            EXPECT_TRUE(log.contains(QString::fromStdString(line))) << line << "\n"
                                                                    << log.toStdString();
        for (const std::string &line : c.notLogged)
            EXPECT_FALSE(log.contains(QString::fromStdString(line))) << line;
        EXPECT_EQ(history(from), c.history);
        EXPECT_EQ(m_hooked.count(60000), c.retryWaits);
        EXPECT_EQ(m_hooked.count(15000), c.fifteenWaits);
        if (c.media == Media::Busy) {
            EXPECT_EQ(log.count(QLatin1String(kBusy)), 3);
            EXPECT_EQ(log.count(QLatin1String(kSleeping)), 2);
            EXPECT_TRUE(log.contains(QLatin1String("before retry 3 out of total 3 retries.")));
        }
        // The folder: a real directory with exactly the image's files, or
        // as it was when the run failed before the copy.
        EXPECT_FALSE(isLink(kFolder));
        if (c.result == 0 || !c.folder.isEmpty())
            EXPECT_EQ(listing(entries(kFolder)), listing(c.folder));
        else
            EXPECT_FALSE(entries(kFolder).contains(QStringLiteral("earlier.pub")));
        // Whatever was at the end of a planted link stays as it was.
        EXPECT_EQ(listing(entries(kElsewhere)), "keep.pub");
        if (c.presented == Presented::RightImage)
            EXPECT_EQ(presentedMounts().size(), 1u) << "the BMC's own insert stays";
        // Staging runs no task and changes no task state.
        EXPECT_EQ(compact(tasks(kAgentTasks)), agentBefore);
        EXPECT_EQ(compact(tasks(kApplianceTasks)), applianceBefore);
        EXPECT_TRUE(QDir(QStringLiteral("/var/tmp/kiv/stagingdirectory/configure")).isEmpty() ||
                    !QDir(QStringLiteral("/var/tmp/kiv/stagingdirectory/configure")).exists());

        EXPECT_EQ(adapter().ejectVirtualMedia(kFloppy), 0) << "a refusal left over";
        ejectAll();
        vmedia(0);
        umount2(QFile::encodeName(kStick).constData(), MNT_DETACH);
        QDir().rmdir(kStick);
    }
}

} // namespace
