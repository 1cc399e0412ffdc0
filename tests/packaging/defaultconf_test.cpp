// The default settings file the package installs, read back as the program
// reads it: with every key line uncommented, each setting the program takes
// in is the built-in default again, without a warning; secrets and keys
// whose absence counts are named but have no line to uncomment.
#include "app/set/settingsreference.h"
#include "global.h"
#include "kivsettings.h"
#include "main/platformsetup.h"

#include "vrsrv/config.h"
#include "vrsrv/platform.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class DefaultConfTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        vrsrv::ResetConfig();
        vrsrv::SetPlatform(nullptr);
        CGlobal::setTimeScale(1);
    }
    CKivSettings load(const QString &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("kiv.conf"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
        f.close();
        chmod(QFile::encodeName(path).constData(), 0600);
        return CKivSettings::load(path);
    }
    QTemporaryDir m_dir;
};

// Every key line ";name=value" made active; comments stay comments.
QString uncommented(const QString &file)
{
    QString out = file;
    out.replace(
        QRegularExpression(QStringLiteral("^;([a-z_]+=)"), QRegularExpression::MultilineOption),
        QStringLiteral("\\1"));
    return out;
}

TEST_F(DefaultConfTest, EveryKeyIsInTheFileAndTheSecretsValuesAreNot)
{
    const QString file = SettingsReference::defaultFile();
    for (const SettingsReference::Entry &e : SettingsReference::entries()) {
        const QString section = QStringLiteral("[%1]").arg(e.key.section(QLatin1Char('/'), 0, 0));
        const QString name = e.key.section(QLatin1Char('/'), 1);
        const int at = file.indexOf(QLatin1Char('\n') + section + QLatin1Char('\n'));
        ASSERT_GE(at, 0) << qPrintable(e.key);
        const int next = file.indexOf(QStringLiteral("\n["), at + 1);
        const QString body = file.mid(at, next < 0 ? -1 : next - at);
        if (e.shown != SettingsReference::Shown::Value) {
            EXPECT_TRUE(body.contains(QStringLiteral("\n; %1: ").arg(name))) << qPrintable(e.key);
            EXPECT_FALSE(body.contains(QStringLiteral(";%1=").arg(name))) << qPrintable(e.key);
            if (e.shown == SettingsReference::Shown::Secret && !e.fallback.isEmpty())
                EXPECT_FALSE(file.contains(e.fallback)) << qPrintable(e.key);
        } else {
            EXPECT_TRUE(body.contains(QStringLiteral("\n;%1=%2\n").arg(name, e.fallback)))
                << qPrintable(e.key);
        }
    }
}

TEST_F(DefaultConfTest, UncommentedTheFileGivesTheProgramsOwnDefaults)
{
    const CKivSettings file = load(uncommented(SettingsReference::defaultFile()));
    ASSERT_TRUE(file.warnings().isEmpty()) << qPrintable(file.warnings().join(QLatin1Char('\n')));

    // Every key shown at its value is set by the file.
    for (const SettingsReference::Entry &e : SettingsReference::entries())
        EXPECT_EQ(file.isSet(e.key), e.shown == SettingsReference::Shown::Value)
            << qPrintable(e.key);

    // The agent's own keys: what the program reads from the file is the
    // default it uses without one.
    const CKivSettings none;
    for (const auto &entry : CKivSettings::agentDefaults()) {
        if (entry.second.fallback.type() == QVariant::String)
            EXPECT_EQ(file.text(entry.first), none.text(entry.first)) << qPrintable(entry.first);
        else
            EXPECT_EQ(file.number(entry.first), none.number(entry.first))
                << qPrintable(entry.first);
    }
    EXPECT_TRUE(file.warnings().isEmpty()) << qPrintable(file.warnings().join(QLatin1Char('\n')));

    // The library's settings, through the program's own start-up step.
    PlatformSetup::applySettings(file);
    const vrsrv::Config c = vrsrv::GetConfig();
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

    // The queue's and the configure command's keys read as absent would.
    EXPECT_EQ(file.text(QStringLiteral("queue/execution_parameters"), QStringLiteral("x")),
              QString());
    EXPECT_FALSE(file.flag(QStringLiteral("queue/allow_unverified_deb"), true));
    EXPECT_TRUE(file.warnings().isEmpty()) << qPrintable(file.warnings().join(QLatin1Char('\n')));
}

} // namespace
