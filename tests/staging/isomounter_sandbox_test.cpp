// The bundle image mounter inside sim/sandbox --bmc-https-ca --vmedia with
// a type-7 BMC whose virtual media the emulator presents to the host: the
// auto-mount and device roads, every failure row, the floppy, the USB
// lookup and the unmount, checked on the results, the log, the mount table
// and the emulator's request log; end to end through kiv-updatetool.
#include "app/staging/isomounter.h"
#include "zevadapternsfixture.h"

#include "global.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

using namespace nstest;

const char kDvdUri[] = "/redfish/v1/Managers/1/VirtualMedia/2";
const char kDevices[] = R"({"devices":[{"id":"1","media_types":["Floppy","USBStick"]},)"
                        R"({"id":"2","media_types":["CD","DVD"]}]})";
const char kImages[] = "/tmp/kiv-mount-images";
const QString kFixed = QStringLiteral("/media/vrkivvmediaiso");
const QString kDvd = QStringLiteral("DVD");
const QString kFloppy = QStringLiteral("Floppy");

// A shell line's status and output (both streams).
int shell(const std::string &command, std::string *output = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        text.append(buffer, n);
    const int status = pclose(p);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string image(const char *name)
{
    return std::string(kImages) + "/" + name;
}

// "mount"'s lines whose third field is the path.
QStringList mountLines(const QString &path)
{
    std::string out;
    shell("mount", &out);
    QStringList found;
    for (const QString &line : QString::fromStdString(out).split(QLatin1Char('\n')))
        if (line.split(QLatin1Char(' ')).value(2) == path)
            found << line;
    return found;
}

QStringList cdroms()
{
    QStringList drives;
    CGlobal::getCdromDevices(drives);
    return drives;
}

// The agent's clock, frozen; a test may act when the mounter waits.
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
    std::function<void(long)> onSleep;
    std::vector<long> m_ms;
};

class MounterTest : public AdapterFixture
{
protected:
    MounterTest() : AdapterFixture(Road::Https) {}

    static void SetUpTestSuite()
    {
        const std::string dir = kImages, bundle = MAKE_BUNDLE, floppy = MAKE_FLOPPY;
        if (QDir(QString::fromStdString(dir)).exists())
            return;
        const std::string steps =
            "set -e; mkdir -p " + dir + "; cd " + dir +
            "; echo set > installset.json; mkdir plain; echo x > plain/readme.txt; " + bundle +
            " --volume PKGBUNDLE --registry --bp bp001.xml:2026.1:7 packages.iso >/dev/null; " +
            bundle + " --root vr --volume VRBUNDLE --remaining vr.iso >/dev/null; " +
            "xorriso -as mkisofs -quiet -R -V PLAIN -o plain.iso plain; " +
            "head -c 1048576 /dev/zero > zeros.img; " + floppy +
            " floppy.img installset.json >/dev/null";
        std::string out;
        ASSERT_EQ(shell(steps, &out), 0) << out;
    }

    void SetUp() override
    {
        AdapterFixture::SetUp();
        // kiv-updatetool's waits, the mounter's and the library's, shortened.
        resttest::writeChildSettings(100);
        put("/redfish/v1/Managers/1", R"({"Id":"1"})");
        m_bmc.command("vmedia", parse(kDevices));
        present("DVD", "device");
        present("Floppy", "device");
        CGlobal::setTimeSource(&m_hooked);
    }

    void TearDown() override
    {
        m_hooked.onSleep = nullptr;
        CGlobal::setTimeSource(&m_time);
        // Withdraws whatever the emulator still presents.
        adapter().ejectVirtualMedia(kDvd);
        adapter().ejectVirtualMedia(kFloppy);
        if (!mountLines(kFixed).isEmpty())
            shell("umount " + kFixed.toStdString());
        QDir().rmdir(kFixed);
        AdapterFixture::TearDown();
    }

    void present(const std::string &type, const std::string &road,
                 const std::string &vendor = "VRN", const std::string &model = "Virtual DVD-ROM",
                 const std::string &extra = "")
    {
        Json::Value p;
        p["type"] = type;
        p["road"] = road;
        p["vendor"] = vendor;
        p["model"] = model;
        if (!extra.empty()) {
            p["extra_vendor"] = extra;
            p["extra_model"] = "DVD-RW";
        }
        ASSERT_TRUE(m_bmc.command("vmedia-present", p)["ok"].asBool());
    }
    void fetches(const std::string &url, const std::string &file)
    {
        Json::Value i;
        i["url"] = url;
        i["file"] = file;
        ASSERT_TRUE(m_bmc.command("vmedia-image", i)["ok"].asBool());
    }
    // The ejects (PATCH of a null "Image") since the mark.
    int ejects(size_t from)
    {
        int n = 0;
        for (const Request &r : requestsSince(from, "PATCH")) {
            const Json::Value body = parse(r.body);
            if (body.isMember("Image") && body["Image"].isNull())
                ++n;
        }
        return n;
    }
    bool slept(long ms) const
    {
        return std::find(m_hooked.m_ms.begin(), m_hooked.m_ms.end(), ms) != m_hooked.m_ms.end();
    }
    // The automount of an image of the volume id, as the emulator makes it.
    static QString automount(const char *volume)
    {
        return QStringLiteral("/run/media/root/") + QLatin1String(volume);
    }

    HookedTime m_hooked;
};

TEST_F(MounterTest, BusyVirtualMediaGives29AtOnceWithoutWaitOrEject)
{
    m_bmc.command("vmedia",
                  parse(R"({"devices":[{"id":"1","media_types":["Floppy"]},)"
                        R"({"id":"2","media_types":["CD","DVD"]}],"max_connections":1})"));
    QString etag;
    ASSERT_EQ(adapter().insertVirtualMedia(QStringLiteral("http://depot/f.img"), kFloppy, etag), 0);
    const size_t from = mark();
    CISOMounter mounter(&adapter());
    QStringList list{QStringLiteral("stale")};
    EXPECT_EQ(mounter.mountISO(QStringLiteral("http://depot/b.iso"), list, kDvd), 29);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("Oxa Virtual Media is busy")));
    EXPECT_EQ(mounter.failureReason(), QStringLiteral("the BMC's virtual media is busy"));
    EXPECT_FALSE(slept(15000));
    EXPECT_EQ(ejects(from), 0);
}

// Each road the host may take after the insert, with the result, the list
// and what the mounter did itself.
TEST_F(MounterTest, RoadsAfterTheInsert)
{
    const struct {
        const char *name;
        const char *road;
        const char *file;
        const char *vendor;
        const char *extra; // a foreign drive listed first
        int result;
        QStringList list;
        bool deviceMounted;
        int ejects;
        const char *line;
        const char *reason; // the start of failureReason()
    } cases[] = {
        {"automount packages",
         "automount",
         "packages.iso",
         "VRN",
         "",
         0,
         {automount("PKGBUNDLE")},
         false,
         0,
         "Found a new path",
         ""},
        {"automount vr/swpackages",
         "automount",
         "vr.iso",
         "VRN",
         "",
         0,
         {automount("VRBUNDLE")},
         false,
         0,
         "Found a new path",
         ""},
        {"both, no bundle marker",
         "both",
         "plain.iso",
         "VRN",
         "",
         0,
         {automount("PLAIN"), kFixed},
         true,
         0,
         "Mounted /dev/sr1 at /media/vrkivvmediaiso",
         ""},
        {"none",
         "none",
         "packages.iso",
         "VRN",
         "",
         1,
         {},
         false,
         1,
         "No new Virtual DVD-ROM devices are created",
         "no new drive or mount point appeared 15 seconds after the insert"},
        {"foreign drive",
         "device",
         "packages.iso",
         "ACME",
         "",
         1,
         {},
         false,
         1,
         "Device sr1 is not an Oxa virtual device",
         "no new drive is the BMC's virtual DVD-ROM (new: sr1)"},
        {"foreign drive first",
         "device",
         "packages.iso",
         "VRN",
         "ACME",
         0,
         {kFixed},
         true,
         0,
         "Device sr1 is not an Oxa virtual device",
         ""},
        {"not ISO 9660",
         "device",
         "zeros.img",
         "VRN",
         "",
         1,
         {},
         false,
         1,
         "Error while mounting the Oxa virtual device /dev/sr1 at /media/vrkivvmediaiso",
         "mount of /dev/sr1 failed with status 32: "},
        // A file where the mount point belongs.
        {"mount point cannot be made",
         "device",
         "packages.iso",
         "VRN",
         "",
         1,
         {},
         false,
         1,
         "Creating path [/media/vrkivvmediaiso] failed",
         "the mount point /media/vrkivvmediaiso could not be created"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("http://depot/") + c.name + ".iso";
        present("DVD", c.road, c.vendor, "Virtual DVD-ROM", c.extra);
        fetches(url, image(c.file));
        const bool blocked = std::string(c.name) == "mount point cannot be made";
        if (blocked)
            ASSERT_TRUE(QFile(kFixed).open(QIODevice::WriteOnly));
        const QString logBefore = m_log.text();
        const size_t from = mark();
        CISOMounter mounter(&adapter());
        QStringList list;
        EXPECT_EQ(mounter.mountISO(QString::fromStdString(url), list, kDvd), c.result);
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(mounter.isVirtualDeviceMounted(), c.deviceMounted);
        EXPECT_EQ(!mountLines(kFixed).isEmpty(), c.deviceMounted);
        if (c.deviceMounted)
            EXPECT_TRUE(mountLines(kFixed).value(0).contains(QLatin1String("fuse.fuseiso")));
        EXPECT_EQ(ejects(from), c.ejects);
        const QString log = m_log.text().mid(logBefore.size());
        EXPECT_TRUE(log.contains(QLatin1String(c.line))) << qPrintable(log);
        // Why it failed, as one printable line; nothing after a mount that worked.
        const QString reason = mounter.failureReason();
        EXPECT_EQ(reason.isEmpty(), c.result == 0) << qPrintable(reason);
        if (c.result != 0)
            EXPECT_TRUE(reason.startsWith(QLatin1String(c.reason))) << qPrintable(reason);
        if (std::string(c.file) == "zeros.img")
            EXPECT_TRUE(reason.contains(QLatin1String("wrong fs type"))) << "mount's own words";
        for (const QChar ch : reason)
            EXPECT_GE(ch.unicode(), 0x20) << qPrintable(reason);
        // The drive listed before the insert (sandbox --cdrom sr0) is never new.
        EXPECT_FALSE(log.contains(QLatin1String("CDROM device sr0"))) << qPrintable(log);
        EXPECT_EQ(log.count(QLatin1String("is not an Oxa virtual device")),
                  *c.extra || std::string(c.vendor) != "VRN" ? 1 : 0);
        // Each wait once; the second only after mounting the device.
        EXPECT_TRUE(slept(15000));
        EXPECT_EQ(slept(5000), c.deviceMounted || std::string(c.file) == "zeros.img");
        m_hooked.m_ms.clear();
        if (blocked)
            ASSERT_TRUE(QFile::remove(kFixed));

        const size_t beforeUnmount = mark();
        const int unmounted = mounter.unmountISO(kDvd);
        EXPECT_EQ(unmounted, 0);
        EXPECT_EQ(ejects(beforeUnmount), 1);
        EXPECT_TRUE(mountLines(kFixed).isEmpty());
        EXPECT_FALSE(QDir(kFixed).exists());
        EXPECT_EQ(cdroms(), QStringList{QStringLiteral("sr0")});
    }
    EXPECT_TRUE(logged(QStringLiteral("[isomounter:")));
}

// Mount points that come and go during the wait: the counts decide whether
// the new mount points are looked at.
TEST_F(MounterTest, MountTableChangesDuringTheWait)
{
    QTemporaryDir scratch;
    const QString a = scratch.filePath(QStringLiteral("a")),
                  b = scratch.filePath(QStringLiteral("b"));
    ASSERT_TRUE(QDir().mkpath(a) && QDir().mkpath(b));
    ASSERT_EQ(mount("tmpfs", a.toLocal8Bit().constData(), "tmpfs", 0, nullptr), 0);

    // One mount point goes as the automount comes: equal counts, so the
    // bundle on the automount is not looked at; the device decides.
    present("DVD", "both");
    fetches("http://depot/equal.iso", image("packages.iso"));
    m_hooked.onSleep = [&](long ms) {
        if (ms == 15000)
            umount2(a.toLocal8Bit().constData(), MNT_DETACH);
    };
    {
        CISOMounter mounter(&adapter());
        QStringList list;
        EXPECT_EQ(mounter.mountISO(QStringLiteral("http://depot/equal.iso"), list, kDvd), 0);
        EXPECT_EQ(list, QStringList{kFixed});
        EXPECT_FALSE(logged(QStringLiteral("Checking whether")));
        EXPECT_EQ(mounter.unmountISO(kDvd), 0);
    }

    // A second mount on a path listed before: a longer table whose entries
    // were all there before.
    present("DVD", "device");
    fetches("http://depot/stacked.iso", image("packages.iso"));
    ASSERT_EQ(mount("tmpfs", b.toLocal8Bit().constData(), "tmpfs", 0, nullptr), 0);
    m_hooked.onSleep = [&](long ms) {
        if (ms == 15000)
            mount("tmpfs", b.toLocal8Bit().constData(), "tmpfs", 0, nullptr);
    };
    CISOMounter mounter(&adapter());
    QStringList list;
    EXPECT_EQ(mounter.mountISO(QStringLiteral("http://depot/stacked.iso"), list, kDvd), 0);
    EXPECT_TRUE(logged(QStringLiteral("It was present before mount")));
    EXPECT_TRUE(logged(QStringLiteral("Error in getting drive letter")));
    EXPECT_EQ(list, QStringList{kFixed});
    EXPECT_EQ(mounter.unmountISO(kDvd), 0);
    umount2(b.toLocal8Bit().constData(), MNT_DETACH);
    umount2(b.toLocal8Bit().constData(), MNT_DETACH);
}

TEST_F(MounterTest, UnmountGivesTheEjectsResult)
{
    present("DVD", "device");
    fetches("http://depot/b.iso", image("packages.iso"));
    CISOMounter mounter(&adapter());
    QStringList list;
    ASSERT_EQ(mounter.mountISO(QStringLiteral("http://depot/b.iso"), list, kDvd), 0);
    ASSERT_FALSE(mountLines(kFixed).isEmpty());

    // Every attempt of the adapter's call path fails, twice: the eject is
    // tried once more after the first refusal.
    const int attempts = CRestAdapter::MAX_ATTEMPTS;
    fail("PATCH", kDvdUri, 500, R"({"error":{"code":"Base.1.0.InternalError"}})", 2 * attempts);
    const int refused = mounter.unmountISO(kDvd);
    EXPECT_NE(refused, 0);
    // The mount point went first, whatever the eject gave.
    EXPECT_TRUE(mountLines(kFixed).isEmpty());
    EXPECT_FALSE(QDir(kFixed).exists());
    // The same fault on a plain eject gives the same code.
    fail("PATCH", kDvdUri, 500, R"({"error":{"code":"Base.1.0.InternalError"}})", attempts);
    EXPECT_EQ(adapter().ejectVirtualMedia(kDvd), refused);
    // The flag stays: a later unmount tries the mount point again. One
    // refused call costs nothing: the second eject lands.
    EXPECT_TRUE(mounter.isVirtualDeviceMounted());
    fail("PATCH", kDvdUri, 500, R"({"error":{"code":"Base.1.0.InternalError"}})", attempts);
    EXPECT_EQ(mounter.unmountISO(kDvd), 0);
}

TEST_F(MounterTest, FloppyTakesTheNewMountPointAndNeverEjects)
{
    fetches("http://depot/f.img", image("floppy.img"));
    const size_t from = mark();
    {
        CISOMounter mounter(&adapter());
        QStringList list;
        EXPECT_EQ(mounter.mountISO(QStringLiteral("http://depot/f.img"), list, kFloppy), 0);
        EXPECT_EQ(list, QStringList{QStringLiteral("/media/usb0")});
        EXPECT_TRUE(
            mountLines(QStringLiteral("/media/usb0")).value(0).contains(QLatin1String("fusefat")));
        QString path;
        EXPECT_EQ(CISOMounter::getUSBMountPoint(path, {QStringLiteral("installset.json")}), 1);
        EXPECT_EQ(path, QStringLiteral("/media/usb0"));
        EXPECT_EQ(ejects(from), 0);
        EXPECT_FALSE(logged(QStringLiteral("No new mount points found")));
        EXPECT_EQ(mounter.unmountISO(kFloppy), 0);
        EXPECT_TRUE(mountLines(QStringLiteral("/media/usb0")).isEmpty());
    }
    // An insert that presents nothing.
    const size_t later = mark();
    CISOMounter mounter(&adapter());
    QStringList list;
    EXPECT_EQ(mounter.mountISO(QStringLiteral("http://depot/none.img"), list, kFloppy), 1);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(ejects(later), 0);
}

// The USB lookup over what "mount" lists; tmpfs mounts stand in for USB
// devices.
TEST_F(MounterTest, UsbMountPointLookup)
{
    QString path = QStringLiteral("unchanged");
    ASSERT_EQ(CISOMounter::getUSBMountPoint(path, {QStringLiteral("installset.json")}), 0)
        << "the sandbox lists a USB mount point already";
    EXPECT_TRUE(path.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("No mount points available for usb")));

    const auto mountAt = [](const QString &dir) {
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_EQ(mount("tmpfs", dir.toLocal8Bit().constData(), "tmpfs", 0, nullptr), 0)
            << qPrintable(dir);
    };
    const auto write = [](const QString &file) {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    };
    mountAt(QStringLiteral("/media/usb-a"));
    mountAt(QStringLiteral("/media/usb-b"));
    const QStringList filters{QStringLiteral("installset.json")};
    const struct {
        const char *name;
        std::function<void()> arrange;
        const char *path;
    } cases[] = {
        {"no file anywhere", [] {}, ""},
        {"a directory of that name is no file",
         [] { QDir().mkpath(QStringLiteral("/media/usb-a/installset.json")); }, ""},
        {"a link of that name is not followed",
         [] {
             QFile::link(QStringLiteral("/etc/hostname"),
                         QStringLiteral("/media/usb-b/installset.json"));
         },
         ""},
        {"the file on the second, letters in any case",
         [&] { write(QStringLiteral("/media/usb-b/INSTALLSET.JSON")); }, "/media/usb-b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(CISOMounter::getUSBMountPoint(path, filters), 1);
        EXPECT_EQ(path, QLatin1String(c.path));
    }
    EXPECT_TRUE(
        logged(QStringLiteral("Available mount points for usb are /media/usb-a /media/usb-b")));

    // One mount point alone: the listing's trailing blank is trimmed away.
    umount2("/media/usb-a", MNT_DETACH);
    EXPECT_EQ(CISOMounter::getUSBMountPoint(path, {QStringLiteral("installset.json")}), 1);
    EXPECT_EQ(path, QStringLiteral("/media/usb-b"));
    EXPECT_EQ(loggedCount(QStringLiteral("Available mount points for usb are /media/usb-b")), 1);
    umount2("/media/usb-b", MNT_DETACH);

    // A name with a blank is taken as printed up to its blank, the third
    // field: "/media/usb", not the mount point holding the file.
    mountAt(QStringLiteral("/media/usb c"));
    write(QStringLiteral("/media/usb c/installset.json"));
    EXPECT_EQ(CISOMounter::getUSBMountPoint(path, filters), 1);
    EXPECT_EQ(path, QString());
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/media/usb")));
    write(QStringLiteral("/media/usb/installset.json"));
    EXPECT_EQ(CISOMounter::getUSBMountPoint(path, filters), 1);
    EXPECT_EQ(path, QStringLiteral("/media/usb"));
    umount2("/media/usb c", MNT_DETACH);
    QDir(QStringLiteral("/media/usb")).removeRecursively();
}

// No work file in the current directory: a link planted there as
// "output.txt" leaves its target alone.
TEST_F(MounterTest, UsbLookupWritesNoWorkFile)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    ASSERT_TRUE(QFile::link(target, dir.filePath(QStringLiteral("output.txt"))));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QDir().mkpath(QStringLiteral("/media/usb7"));
    ASSERT_EQ(mount("tmpfs", "/media/usb7", "tmpfs", 0, nullptr), 0);
    QString path;
    EXPECT_EQ(CISOMounter::getUSBMountPoint(path, {QStringLiteral("x")}), 1);
    umount2("/media/usb7", MNT_DETACH);
    QDir::setCurrent(previous);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("output.txt"))).isSymLink());
}

// The emulator's side as a test sees it: the drive in the listings, its
// identity, "/dev/srN" and the automount, and nothing of it after the eject.
TEST_F(MounterTest, PresenterShowsAndWithdrawsTheMedia)
{
    present("DVD", "both", "VRN", "Virtual DVD-ROM");
    fetches("http://depot/p.iso", image("packages.iso"));
    QString etag;
    ASSERT_EQ(adapter().insertVirtualMedia(QStringLiteral("http://depot/p.iso"), kDvd, etag), 0);
    EXPECT_EQ(cdroms(), (QStringList{QStringLiteral("sr0"), QStringLiteral("sr1")}));
    QString drive = QStringLiteral("sr1");
    EXPECT_EQ(CGlobal::checkOxaVirtualMediaDevice(drive), 0);
    EXPECT_EQ(drive, QStringLiteral("/dev/sr1"));
    QFile vendor(QStringLiteral("/sys/block/sr1/device/vendor"));
    ASSERT_TRUE(vendor.open(QIODevice::ReadOnly));
    EXPECT_EQ(vendor.readAll(), QByteArray("VRN     \n"));
    // The medium is the image, read-only, and no mount point of its own.
    QFile dev(QStringLiteral("/dev/sr1")), iso(QString::fromStdString(image("packages.iso")));
    ASSERT_TRUE(dev.open(QIODevice::ReadOnly) && iso.open(QIODevice::ReadOnly));
    EXPECT_TRUE(dev.readAll() == iso.readAll());
    EXPECT_EQ(dev.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther), 0);
    EXPECT_TRUE(mountLines(QStringLiteral("/dev/sr1")).isEmpty());
    EXPECT_FALSE(mountLines(automount("PKGBUNDLE")).isEmpty());
    EXPECT_TRUE(QDir(automount("PKGBUNDLE") + QStringLiteral("/packages")).exists());
    Json::Value state = m_bmc.command("vmedia-state");
    ASSERT_EQ(state["drives"].size(), 1u);
    EXPECT_EQ(state["drives"][0]["name"].asString(), "sr1");
    ASSERT_EQ(state["mounts"].size(), 1u);
    EXPECT_EQ(state["mounts"][0]["path"].asString(), automount("PKGBUNDLE").toStdString());

    ASSERT_EQ(adapter().ejectVirtualMedia(kDvd), 0);
    EXPECT_EQ(cdroms(), QStringList{QStringLiteral("sr0")});
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/dev/sr1")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/sys/block/sr1")));
    EXPECT_TRUE(mountLines(automount("PKGBUNDLE")).isEmpty());
    state = m_bmc.command("vmedia-state");
    EXPECT_EQ(state["drives"].size(), 0u);
    EXPECT_EQ(state["mounts"].size(), 0u);
    const Json::Value &history = state["history"];
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2]["action"].asString(), "insert");
    EXPECT_EQ(history[history.size() - 2]["url"].asString(), "http://depot/p.iso");
    EXPECT_EQ(history[history.size() - 1]["action"].asString(), "eject");
}

// kiv-updatetool with the real adapter against the emulator, and an image
// URL whose password must reach no log.
TEST_F(MounterTest, UpdateToolEndToEndKeepsTheUrlPasswordOutOfTheLogs)
{
    const std::string url = "https://u:Url-Secret-5512@depot/b.iso";
    m_log.forbid(QStringLiteral("Url-Secret-5512"));
    present("DVD", "automount");
    fetches(url, image("packages.iso"));
    const std::string tool = "timeout 120 " + std::string(UPDATETOOL_PATH) + " ";
    const std::string env =
        std::string("KIV_REST_USER=") + kUser + " KIV_REST_PASSWORD=" + kPassword + " ";
    std::string out;
    EXPECT_EQ(shell(env + tool + "mount cycle '" + url + "' DVD", &out), 0) << out;
    EXPECT_NE(out.find("result: 0\nlist: /run/media/root/PKGBUNDLE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("root: /run/media/root/PKGBUNDLE/packages\nentries: assets bp001.xml\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("unmount: 0"), std::string::npos) << out;
    EXPECT_TRUE(mountLines(automount("PKGBUNDLE")).isEmpty());

    // The device road, then an unmount by a fresh mounter: eject only.
    present("DVD", "device");
    EXPECT_EQ(shell(env + tool + "mount iso '" + url + "' DVD", &out), 0) << out;
    EXPECT_NE(out.find("result: 0\nlist: /media/vrkivvmediaiso\n"), std::string::npos) << out;
    EXPECT_EQ(shell(env + tool + "mount unmount DVD", &out), 0) << out;
    EXPECT_NE(out.find("result: 0"), std::string::npos) << out;
    EXPECT_FALSE(mountLines(kFixed).isEmpty()) << "a fresh mounter did not mount it";
    EXPECT_EQ(shell("umount /media/vrkivvmediaiso && rmdir /media/vrkivvmediaiso", &out), 0) << out;

    fetches("http://depot/f.img", image("floppy.img"));
    EXPECT_EQ(shell(env + tool + "mount iso http://depot/f.img Floppy", &out), 0) << out;
    EXPECT_EQ(shell(tool + "mount usb other.json installset.json", &out), 0) << out;
    EXPECT_NE(out.find("result: 1\npath: /media/usb0\n"), std::string::npos) << out;
    EXPECT_EQ(shell(tool + "mount usb", &out), 2) << out;

    // Neither the agent's logs nor the emulator's hold the password.
    std::string found;
    const std::string record = qEnvironmentVariable("KIV_SIM_RECORD").toStdString();
    shell("find /var/tmp/kiv " + record + " -type f -exec grep -l Url-Secret-5512 {} +", &found);
    EXPECT_EQ(found, "");
}

} // namespace
