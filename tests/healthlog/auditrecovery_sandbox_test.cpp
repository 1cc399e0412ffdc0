// The audit log recovers once the BMC appears: the real logger, audit log
// and health-log client (sim/sandbox --bmc), with the BMC's channel nodes
// absent at the first start and present a minute later on the agent's
// clock. Nothing buffered meanwhile is lost.
#include "bmccontrol.h"
#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "fixedtimesource.h"
#include "global.h"
#include "logger.h"
#include "testsupport.h"
#include "vrsrv/config.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

// Every text of the KIV feeder's records, joined.
std::string healthLogText(bmctest::BmcControl &control)
{
    std::string all;
    const Json::Value log = control.command("healthlog");
    for (const Json::Value &record : log["records"]) {
        for (const Json::Value &text : record["texts"])
            all += text.asString() + "\n";
    }
    return all;
}

TEST(AuditRecovery, BufferedTextReachesAHealthLogThatAppearsLater)
{
    ASSERT_TRUE(bmctest::BmcControl::available());
    bmctest::BmcControl control;
    control.reset();
    const int nodes = int(control.command("info")["present"].size());
    ASSERT_GT(nodes, 0);
    control.setNodes(0); // no BMC yet

    // The agent's clock decides when the start is tried again; the
    // library's pauses pass in a hundredth of their time.
    FixedTimeSource clock(QDateTime(QDate(2026, 3, 1), QTime(10, 0)));
    ScopedTimeSource scoped(&clock);
    vrsrvtest::TestClock libraryClock(0, vrsrvtest::TestClock::RealHundredth);
    vrsrvtest::ScopedSeams seams(libraryClock, vrsrv::GetConfig());
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    QTemporaryDir dir;
    const QString path = dir.filePath("kiv_1.log");
    auto logger = std::make_unique<CLogger>(QStringLiteral("Global"), true, CLogger::LineFormat);
    ASSERT_TRUE(logger->init());
    ASSERT_TRUE(logger->addLog(path, QStringLiteral("KIV Log")));
    CGlobal::mp_logger = logger.get();
    CGlobal::m_logFilePath = path;
    // Ends before the logger, on every way out of the test.
    struct Detach {
        ~Detach()
        {
            CGlobal::mp_logger = nullptr;
            CLogger::setAuditSinkFactory(nullptr);
        }
    } detach;

    logger->logMessage(path, CLogger::INFO, "x.cpp", 1, "written before the BMC was there", 7);
    logger->flushAudit(); // the first start fails
    EXPECT_EQ(healthLogText(control), "");

    control.setNodes(nodes);
    logger->logMessage(path, CLogger::INFO, "x.cpp", 2, "written once it was there", 7);
    clock.m_monotonic += 30000;
    logger->flushAudit();
    EXPECT_TRUE(control.command("healthlog")["feeders"].empty())
        << "the start was tried again within the minute";

    clock.m_monotonic += 30000;
    logger->flushAudit();
    const std::string text = healthLogText(control);
    EXPECT_NE(text.find("written before the BMC was there"), std::string::npos) << text;
    EXPECT_NE(text.find("written once it was there"), std::string::npos) << text;

    CGlobal::mp_logger = nullptr;
    logger.reset();
    CLogger::setAuditSinkFactory(nullptr);
    const Json::Value log = control.command("healthlog");
    ASSERT_EQ(log["feeders"].size(), 1u) << log.toStyledString();
    EXPECT_FALSE(log["feeders"][0]["active"].asBool()) << "the feeder was not unregistered";
}

} // namespace
