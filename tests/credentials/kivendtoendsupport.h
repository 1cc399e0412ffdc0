#pragma once

#include "secretsearch.h"

// What the runs of the real "/opt/kiv/bin/kiv" against the emulated newest
// BMC share: the agent's paths, a search of the writable trees for a
// secret, the environment a user's shell gives, and the emulator set up
// with one HTTPS account.

#include "bmccontrol.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace credtest {

inline const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
inline const QString kKivSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files of the agent's and the test bed's writable trees holding the text.
inline QStringList filesHolding(const QByteArray &text)
{
    return filesHoldingText({QStringLiteral("/var/tmp"), QStringLiteral("/opt/kiv"),
                             QStringLiteral("/tmp"), QStringLiteral("/run")},
                            text,
                            {QStringLiteral(KIV_SOURCE_TREE), QStringLiteral(KIV_BUILD_TREE)});
}

// The sandbox's environment without the test bed's own markers.
inline QProcessEnvironment userEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("BRAMBLE"));
    env.remove(QStringLiteral("MINISOBRAMBLE"));
    return env;
}

inline std::vector<std::string> userEnvironmentList()
{
    std::vector<std::string> out;
    for (const QString &e : userEnvironment().toStringList())
        out.push_back(e.toStdString());
    return out;
}

class KivNewestBmcTest : public ::testing::Test
{
protected:
    // The generation-7 emulator with one HTTPS account, quick virtual-NIC
    // probes and the agent's pauses divided by 100, and no PCI devices.
    void startEmulator(const char *user, const char *password)
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_TRUE(QFileInfo::exists(kKiv));
        QByteArray settings = readAll(kKivSettings);
        if (!settings.contains("vnic_probe_pause_ms")) {
            settings.replace("scale=1\n", "scale=100\n");
            // The scale divides the network bounds too: they stay 30 s and 300 s.
            settings += "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\n"
                        "http_io_ms=30000000\n";
            QFile f(kKivSettings);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(settings);
        }
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        Json::Value account;
        account["user"] = user;
        account["password"] = password;
        m_bmc.command("https-user", account);
        Json::Value facts;
        facts["generation"] = 7;
        m_bmc.command("facts", facts);
        const std::string command =
            std::string("'") + PCI_TREE_SCRIPT + "' --clean /sys/bus/pci/devices";
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
    }

    bmctest::BmcControl m_bmc;
};

} // namespace credtest
