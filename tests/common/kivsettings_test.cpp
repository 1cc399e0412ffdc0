#include "kivsettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    EXPECT_EQ(s.text("network/vnic_address"), "") << "no guessed address";
    EXPECT_TRUE(s.flag("tls/verify"));
    EXPECT_EQ(s.text("tpm/nv_authorization"), "QZR_KOLWEX_BRASTYD");
    EXPECT_EQ(s.text("tpm/tcti"), "device:/dev/tpmrm0");
    EXPECT_EQ(s.text("app/secret").size(), 72);
    EXPECT_EQ(s.text("app/id").size(), 36);
    EXPECT_EQ(s.number("timeouts/http_connect_ms"), 30000);
    EXPECT_EQ(s.number("timeouts/http_io_ms"), 300000);
    EXPECT_EQ(s.number("time/scale"), 1);
    EXPECT_FALSE(s.isSet("time/scale"));
}

TEST(Settings, FileValuesAndBadValues)
{
    QTemporaryDir dir;
    const QString path = writeConf(dir,
                                   "[network]\nvnic_address=127.0.0.1\n[tls]\nverify=false\n"
                                   "[time]\nscale=100\n[timeouts]\nhttp_io_ms=soon\n",
                                   0600);
    const CKivSettings s = CKivSettings::load(path);
    EXPECT_EQ(s.text("network/vnic_address"), "127.0.0.1");
    EXPECT_FALSE(s.flag("tls/verify"));
    EXPECT_EQ(s.number("time/scale"), 100);
    EXPECT_TRUE(s.isSet("time/scale"));
    EXPECT_EQ(s.number("timeouts/http_io_ms"), 300000) << "an invalid number keeps the default";
    EXPECT_EQ(s.text("unknown/key"), "");
}

TEST(Settings, FileWritableByOthersIsIgnored)
{
    QTemporaryDir dir;
    for (mode_t mode : {0666, 0620, 0602}) {
        const QString path = writeConf(dir, "[tls]\nverify=false\n", mode);
        EXPECT_TRUE(CKivSettings::load(path).flag("tls/verify")) << std::oct << mode;
    }
    const QString real = writeConf(dir, "[tls]\nverify=false\n", 0600);
    const QString link = dir.filePath("link.conf");
    ASSERT_EQ(symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_TRUE(CKivSettings::load(link).flag("tls/verify")) << "a link is not followed";
}

} // namespace
