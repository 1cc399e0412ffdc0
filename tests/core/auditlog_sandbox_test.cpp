// The audit log's syslog road: records reach the sandbox's "/dev/log"
// listener with the audit identity, facility, priority and text.
#include "core/auditlog.h"
#include "global.h"
#include "recordinghealthlogclient.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

namespace {

// Runs CAuditLog without a syslog double, so its text travels through the system logger and is
// read back from the sandbox's syslog.log. syslogLines reads that file whole and yields an empty
// list when it cannot be opened. The test notes how many lines exist, writes three records, then
// polls until three newer lines have arrived and checks their form, process id and text.
QStringList syslogLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(AuditSyslogTest, RecordsReachTheSystemLogger)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
        << "this test writes to /dev/log and must run inside sim/sandbox";
    const QString path = qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/syslog.log");
    // Lines already in the file stay there, so only those past this count are compared.
    const int before = syslogLines(path).size();

    const QStringList expected = {
        QStringLiteral("Staging started for https://<********>bundles.test/base.iso"),
        QStringLiteral("BIOS Firmware 2.10 Installation Success, Reboot Required"),
        QStringLiteral("Grüße: Installation abgeschlossen"),
    };
    auto client = std::make_shared<RecordingHealthLogClient>();
    {
        CAuditLog audit(client);
        EXPECT_TRUE(audit.writeRecord(expected[0], 0, QString(), false, 3));
        // With a component name, syslog gets the name plus the suffix for result 1, which is
        // expected[1], and not this text.
        EXPECT_TRUE(audit.writeRecord(QStringLiteral("the full installation log"), 1,
                                      QStringLiteral("BIOS Firmware 2.10"), true, 3));
        EXPECT_TRUE(audit.writeRecord(expected[2], 2, QString(), false, 3));
    }

    // The listener writes what it receives; give it a moment.
    QStringList lines;
    // 500 polls of 10 ms bound the wait to about five seconds.
    for (int i = 0; i < 500; ++i) {
        lines = syslogLines(path).mid(before);
        if (lines.size() >= expected.size())
            break;
        usleep(10000);
    }
    ASSERT_EQ(lines.size(), expected.size()) << lines.join("\n").toStdString();
    // LOG_LOCAL1 | LOG_INFO = 17 * 8 + 6.
    const QRegularExpression form(QStringLiteral("^<142>.*auditLog\\[(\\d+)\\]: (.*)$"));
    for (int i = 0; i < expected.size(); ++i) {
        const QRegularExpressionMatch m = form.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(1).toInt(), int(getpid()));
        EXPECT_EQ(m.captured(2), expected[i]);
    }
    // Four, not three: the component record sends an event and then its full text as a log record.
    EXPECT_EQ(client->records.size(), 4u) << "and the health log got its records";
}

} // namespace
