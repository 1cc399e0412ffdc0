// A build that embeds no verification data: every check fails closed.
#include "engines/verify/securityutilitylinux.h"

#include "global.h"
#include "logcapture.h"
#include "verifytestsupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace verifytest;

namespace {

// Runs the staged, engine and single-package checks in turn on material from the test set and
// expects 1 from each, together with an empty table of known keys.
TEST(NoVerificationData, EveryCheckFailsClosed)
{
    LogCapture log;
    CGlobal::m_isUbuntu = true; // no rpm key store of the host is touched
    QTemporaryDir dir;
    copyInto(testset(QStringLiteral("listed/listed-firmware.nqexe")), dir.path());
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyStagedComponents(dir.path()), 1);
    EXPECT_TRUE(
        flat(log.text())
            .contains(
                QStringLiteral(
                    "The SHA512 file=[zpkUnsignedComponents.sha512] could not be copied to the "
                    "stagingDirectory=[%1]. Verification will fail.")
                    .arg(dir.path())))
        << log.text().toStdString();

    QTemporaryDir engine;
    ASSERT_EQ(run(QStringLiteral("cp"),
                  {QStringLiteral("-a"), testset(QStringLiteral("engine742/.")), engine.path()})
                  .exitCode,
              0);
    // The engine set is used just as copied, so the result comes from the absent list and not from
    // a changed file.
    EXPECT_EQ(service.verifyRUXFiles(engine.path()), 1);
    EXPECT_TRUE(CSecurityUtilityLinux::knownKeys().empty());
    EXPECT_EQ(service.verifyPackageFile(dir.path() + QStringLiteral("/listed-firmware.nqexe")), 1);
    // The flag is static and would carry over into later tests of this process.
    CGlobal::m_isUbuntu = false;
}

} // namespace
