// The settings file handed to CGlobal and the BMC access library at
// start-up, and what is reported once the log file is open.
#include "fixedtimesource.h"
#include "global.h"
#include "kivsettings.h"
#include "logcapture.h"
#include "main/platformsetup.h"
#include "rest/redfishlib.h"

#include "vrsrv/config.h"
#include "vrsrv/platform.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The settings end up in state the whole process shares: the library's config, its platform object
// and CGlobal's time scale. A test that adds another such global has to restore it in TearDown, or
// its values reach the tests that run after it.
class PlatformSetupTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        vrsrv::ResetConfig();
        vrsrv::SetPlatform(nullptr);
        CGlobal::setTimeScale(1);
    }
    // Writes the text to one fixed path and reads it back, so a second call in a test replaces the
    // first file. The checks are EXPECT because gtest's ASSERT macros return without a value and
    // do not compile in a function that returns one.
    CKivSettings load(const QByteArray &text)
    {
        const QString path = m_dir.filePath("kiv.conf");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        // Closing flushes QFile's buffer; load() opens the path on its own and could otherwise
        // read a short or empty file.
        f.close();
        // Owner-only mode is needed for the file to be accepted: the refusal test below writes its
        // file with 0644 and gets a warning instead.
        chmod(QFile::encodeName(path).constData(), 0600);
        return CKivSettings::load(path);
    }
    // gtest builds a new fixture for each test, so each gets its own directory, deleted with its
    // files afterwards.
    QTemporaryDir m_dir;
};

TEST_F(PlatformSetupTest, WithoutAFileTheLibraryKeepsItsOwnDefaults)
{
    PlatformSetup::applySettings(CKivSettings());
    const vrsrv::Config &c = vrsrv::GetConfig();
    // A value-initialised Config holds the library's defaults, so this test need not repeat their
    // numbers.
    const vrsrv::Config d{};
    EXPECT_EQ(c.tpmNvAuthorization, d.tpmNvAuthorization);
    EXPECT_EQ(c.tpmTcti, d.tpmTcti);
    EXPECT_EQ(c.vnicDefaultAddress, d.vnicDefaultAddress);
    EXPECT_EQ(c.tlsVerifyPeer, d.tlsVerifyPeer);
    EXPECT_EQ(c.tlsPinDirectory, d.tlsPinDirectory);
    EXPECT_EQ(c.httpConnectTimeoutMs, d.httpConnectTimeoutMs);
    EXPECT_EQ(c.httpIoTimeoutMs, d.httpIoTimeoutMs);
    EXPECT_EQ(c.tpmSemaphoreWaitMs, d.tpmSemaphoreWaitMs);
    EXPECT_EQ(c.vnicProbeTimeoutMs, d.vnicProbeTimeoutMs);
    EXPECT_EQ(c.vnicProbeRetryPauseMs, d.vnicProbeRetryPauseMs);
    EXPECT_EQ(c.channelDefaultTimeoutMs, d.channelDefaultTimeoutMs);
    EXPECT_EQ(c.channelExchangeTimeoutMs, d.channelExchangeTimeoutMs);
    EXPECT_EQ(c.channelDeviceReadTimeoutMs, d.channelDeviceReadTimeoutMs);
    EXPECT_EQ(CGlobal::timeScale(), 1);
}

TEST_F(PlatformSetupTest, ValuesScaleAndBadNumbersFallBack)
{
    const CKivSettings s = load("[network]\nvnic_address=127.0.0.2\n[tls]\nverify=off\n"
                                "[time]\nscale=100\n[timeouts]\nhttp_io_ms=-1\n"
                                "channel_read_ms=50\n");
    PlatformSetup::applySettings(s);
    const vrsrv::Config &c = vrsrv::GetConfig();
    EXPECT_EQ(c.vnicDefaultAddress, "127.0.0.2");
    EXPECT_FALSE(c.tlsVerifyPeer);
    EXPECT_EQ(CGlobal::timeScale(), 100);
    // The scale applies to the fallback too: 300000 / 100 gives 3000 ms.
    EXPECT_EQ(c.httpIoTimeoutMs, 300000u / 100) << "-1 falls back to the library's default";
    // This key is not in the file, yet its default is scaled as well, to 300 ms.
    EXPECT_EQ(c.httpConnectTimeoutMs, 30000u / 100);
    // 50 / 100 is 0 in integer division, and the result is raised to 1.
    EXPECT_EQ(c.channelDeviceReadTimeoutMs, 1u) << "a bound never scales down to 0";
    // ASSERT, since first() on an empty list is invalid. The count also shows that raising 0 to 1
    // adds no warning.
    ASSERT_EQ(s.warnings().size(), 1);
    EXPECT_TRUE(s.warnings().first().contains("timeouts/http_io_ms"));
}

TEST_F(PlatformSetupTest, LibraryPausesGoThroughCGlobal)
{
    CGlobal::setTimeScale(10);
    PlatformSetup::applySettings(CKivSettings());
    // Declared before the scope object that points to it, so it is destroyed after it.
    FixedTimeSource clock(QDateTime::currentDateTime());
    ScopedTimeSource installed(&clock);
    // applySettings set the scale from the (absent) file: 1 again.
    CGlobal::setTimeScale(10);
    // At scale 10 the 5000 ms become 500 ms, recorded as 0 s and 500000000 ns.
    vrsrv::GetPlatform().SleepMs(5000);
    ASSERT_EQ(clock.m_sleeps.size(), 1u);
    EXPECT_EQ(clock.m_sleeps[0].tv_sec, 0);
    EXPECT_EQ(clock.m_sleeps[0].tv_nsec, 500000000L);
    // The library sees the time really slept, not 5000 scaled back up.
    EXPECT_EQ(vrsrv::GetPlatform().MonotonicMs(), 500u);

    // A wait the library announces is told on the console by what it
    // really takes (its bound was scaled by the settings already): a short
    // one says nothing.
    testing::internal::CaptureStdout();
    // The scale is still 10 here, yet 20000 ms must be told as 20 seconds, not 2.
    vrsrv::GetPlatform().AnnounceWait("the BMC's virtual NIC to answer at 10.0.0.1 port 443",
                                      20000);
    vrsrv::GetPlatform().AnnounceWait("something short", 4000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Waiting at most 20 seconds for the BMC's virtual NIC to answer at 10.0.0.1 "
                   "port 443\n");
}

TEST_F(PlatformSetupTest, RefusalsAndTheTimeScaleAreReportedOnceLoggingRuns)
{
    const QString path = m_dir.filePath("open.conf");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[tls]\nverify=false\n");
    f.close();
    // Readable by group and others: the mode, not the text, gets this file refused.
    chmod(QFile::encodeName(path).constData(), 0644);
    const CKivSettings refused = CKivSettings::load(path);
    // The log opens only after the load, so the refusal has to be carried in the settings object
    // until reportSettings writes it out.
    LogCapture log;
    testing::internal::CaptureStderr();
    PlatformSetup::applySettings(refused);
    PlatformSetup::reportSettings(refused);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path.toStdString()), std::string::npos) << err;
    EXPECT_TRUE(log.text().contains("[WARN]"));
    EXPECT_TRUE(log.text().contains(path));
    EXPECT_FALSE(log.text().contains("time/scale")) << "scale 1 is not worth a warning";

    // The same capture goes on collecting, so the check that time/scale is absent has to come
    // before this step.
    PlatformSetup::applySettings(load("[time]\nscale=50\n"));
    PlatformSetup::reportSettings(load("[time]\nscale=50\n"));
    EXPECT_TRUE(log.text().contains("Setting time/scale is 50"));
}

TEST_F(PlatformSetupTest, ApplicationIdentityReachesTheSessionUnlogged)
{
    // Opened before the settings are applied, so that a line logged by either step would be
    // caught.
    LogCapture log;
    const char secret[] =
        "Own-Secret-For-This-Test-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHI";
    PlatformSetup::applySettings(load(QByteArray("[app]\nid=0a0a0a0a-1111-2222-3333-444444444444\n"
                                                 "secret=") +
                                      secret + "\n"));
    EXPECT_EQ(CRedfishLib::applicationId(), QStringLiteral("0a0a0a0a-1111-2222-3333-444444444444"));
    PlatformSetup::reportSettings(CKivSettings());
    EXPECT_FALSE(log.text().contains(QLatin1String(secret)));

    // Without a file: the fixed id the tokens in the field are stored under.
    PlatformSetup::applySettings(CKivSettings());
    // Applying settings without an id replaces the one set above rather than leaving it in place.
    EXPECT_EQ(CRedfishLib::applicationId(), QStringLiteral("97c8c1c8-ce67-0a32-c9fd-e3af2ce845b9"));
}

} // namespace
