/*
 * Checks how settings are loaded from a sectioned text file and read back as text, numbers or
 * flags under section/key names. Test files are written by writeConf, which also sets their mode,
 * because loading depends on it. A refused file or a bad value does not stop the caller: the
 * lookup yields a default and a warning is recorded. Bad values are reported at lookup, so the
 * warning counts depend on which lookups came before.
 */
#include "kivsettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes to the same kiv.conf on each call, replacing the earlier text. The chmod comes last
// because a new file's mode depends on the umask and a rewritten file keeps its old one.
QString writeConf(const QTemporaryDir &dir, const QByteArray &text, mode_t mode)
{
    const QString path = dir.filePath("kiv.conf");
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
    f.close();
    chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

TEST(Settings, DefaultsWithoutAFile)
{
    const CKivSettings s = CKivSettings::load("/nonexistent/kiv.conf");
    EXPECT_EQ(s.text("app/secret").size(), 72);
    EXPECT_EQ(s.text("app/id").size(), 36);
    EXPECT_EQ(s.text("engine/wrap_key"), "");
    EXPECT_EQ(s.number("time/scale"), 1);
    // isSet tells a built-in default from a value in the file: number returns 1 here, yet the key
    // counts as not set.
    EXPECT_FALSE(s.isSet("time/scale"));
    // The library's keys take the caller's defaults.
    EXPECT_EQ(s.text("network/vnic_address", "fallback"), "fallback");
    EXPECT_EQ(s.number("timeouts/http_io_ms", 300000, 1, 86400000), 300000);
    EXPECT_TRUE(s.flag("tls/verify", true));
    EXPECT_TRUE(s.warnings().isEmpty()) << "a missing file is no fault";
}

TEST(Settings, FileValuesAndBadValues)
{
    QTemporaryDir dir;
    const QString path = writeConf(dir,
                                   "[network]\nvnic_address=127.0.0.1\n[tls]\nverify=false\n"
                                   "[time]\nscale=100\n[timeouts]\nhttp_io_ms=soon\n"
                                   "http_connect_ms=-1\nchannel_read_ms=90000000000\n"
                                   "tpm_semaphore_ms=2500\n[app]\nflag=maybe\n",
                                   0600);
    const CKivSettings s = CKivSettings::load(path);
    EXPECT_EQ(s.text("network/vnic_address", QString()), "127.0.0.1");
    EXPECT_FALSE(s.flag("tls/verify", true));
    EXPECT_EQ(s.number("time/scale"), 100);
    EXPECT_TRUE(s.isSet("time/scale"));
    EXPECT_EQ(s.number("timeouts/tpm_semaphore_ms", 60000, 1, 86400000), 2500);
    // Still empty although the file holds bad values, since none of them has been looked up yet.
    EXPECT_TRUE(s.warnings().isEmpty());

    // Each bad value keeps its default, with one warning naming the key.
    const struct {
        const char *key;
        // Serves as both the default handed in and the result expected back.
        qint64 expected;
    } numbers[] = {
        {"timeouts/http_io_ms", 300000},     // no number
        {"timeouts/http_connect_ms", 30000}, // -1 would be ~4.29e9 ms as uint32_t
        {"timeouts/channel_read_ms", 6000},  // beyond a day
    };
    int warnings = 0;
    for (const auto &n : numbers) {
        // The upper limit is one day: 24 * 60 * 60 * 1000 = 86400000 ms. The 90000000000 in the
        // file exceeds it, and -1 falls below the lower limit of 1.
        EXPECT_EQ(s.number(n.key, n.expected, 1, 86400000), n.expected) << n.key;
        // Has to be an ASSERT, because last() must not be called on an empty list.
        ASSERT_EQ(s.warnings().size(), ++warnings) << n.key;
        EXPECT_TRUE(s.warnings().last().contains(n.key)) << s.warnings().last().toStdString();
    }
    EXPECT_TRUE(s.flag("app/flag", true));
    ASSERT_EQ(s.warnings().size(), ++warnings);
    EXPECT_TRUE(s.warnings().last().contains("app/flag"));
    EXPECT_EQ(s.text("unknown/key"), "");
}

TEST(Settings, TimeScaleOutOfRangeFallsBackToOne)
{
    QTemporaryDir dir;
    for (const char *value : {"0", "-5", "abc", "99999999999"}) {
        // A new object per value, so the single warning expected below belongs to that value.
        const CKivSettings s =
            CKivSettings::load(writeConf(dir, QByteArray("[time]\nscale=") + value + "\n", 0600));
        EXPECT_EQ(s.number("time/scale"), 1) << value;
        EXPECT_EQ(s.warnings().size(), 1) << value;
    }
}

TEST(Settings, FileOthersCanReadOrWriteIsRefusedWithAWarning)
{
    QTemporaryDir dir;
    // Each mode adds at least one bit for group or others to the owner's 0600. In 0610 that is
    // just the group's execute bit, so testing read and write bits alone would not do.
    for (mode_t mode : {0666, 0620, 0602, 0644, 0640, 0604, 0610}) {
        const QString path = writeConf(dir, "[tls]\nverify=false\n", mode);
        const CKivSettings s = CKivSettings::load(path);
        // The file says false, so true shows that its content was ignored and the caller's default
        // used.
        EXPECT_TRUE(s.flag("tls/verify", true)) << std::oct << mode;
        ASSERT_EQ(s.warnings().size(), 1) << std::oct << mode;
        EXPECT_TRUE(s.warnings().first().contains(path));
    }
    // The same text under mode 0600 takes effect, which ties the refusals above to the mode.
    const QString real = writeConf(dir, "[tls]\nverify=false\n", 0600);
    EXPECT_FALSE(CKivSettings::load(real).flag("tls/verify", true)) << "0600 is read";
    const QString link = dir.filePath("link.conf");
    // The link points to the file just accepted, leaving the link itself as the reason for the
    // refusal.
    ASSERT_EQ(symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);
    const CKivSettings linked = CKivSettings::load(link);
    EXPECT_TRUE(linked.flag("tls/verify", true)) << "a link is not followed";
    EXPECT_EQ(linked.warnings().size(), 1);
}

} // namespace
