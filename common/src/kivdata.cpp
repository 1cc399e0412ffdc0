/*
 * Builds the agent state document with a default for each of its properties, held by name in the
 * base class and not in C++ fields. CGlobal::m_isMk10OrLater has to be settled before
 * construction, because Mode is chosen from it once and does not follow later changes.
 */
#include "kivdata.h"

#include "global.h"
#include "kivconstants.h"

CKIVData::CKIVData()
{
    setClassName(QStringLiteral("CKIVData"));
    setString(QStringLiteral("ServiceState"), QStringLiteral("Disabled"));
    setString(QStringLiteral("ServiceVersion"), QString(KIVConst::VERSION));
    // Read at each construction: it follows the server generation.
    setString(QStringLiteral("Mode"),
              CGlobal::m_isMk10OrLater ? QStringLiteral("autostage") : QStringLiteral("ondemand"));
    setLongLong(QStringLiteral("PollingIntervalInMinutes"), 5);
    setString(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    setString(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/kiv/stagingdirectory"));
    setBool(QStringLiteral("IsSelfUpdate"), false);
    // Process id 0 never names an ordinary Linux process.
    setLongLong(QStringLiteral("VRRUXPID"), 0);
    setString(QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    // The word "None" is no date, so a reader has to test for it before parsing a time.
    setString(QStringLiteral("LastOperationTime"), QStringLiteral("None"));
    setString(QStringLiteral("LastUpdatedOxaTimeStamp"), QStringLiteral("None"));
    setBool(QStringLiteral("IsMaintenanceModeSet"), true);
    setBool(QStringLiteral("IsFirewallLoaded"), true);
    setBool(QStringLiteral("IsFirewallEnabled"), false);
    setString(QStringLiteral("Verify"), QStringLiteral("autoVerify"));
    setString(QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
    setString(QStringLiteral("KIVCompName"), QString());
    setString(QStringLiteral("ID"), QStringLiteral("VRKIV"));
    setString(QStringLiteral("etag"), QString());
    setBool(QStringLiteral("isWriteSynced"), true);
    setStringList(QStringLiteral("Capabilities"),
                  QStringList{QStringLiteral("BundleRuntimeUpdate")});
    setBool(QStringLiteral("IsStagingPathValid"), true);
    // Comes last, so the defaults are in place before persistence is switched on.
    enablePersistence();
}

CKIVData::CKIVData(const CKIVData &other) = default;

CKIVData::~CKIVData() = default;

CHIntent *CKIVData::clone() const
{
    // Goes through the copy constructor, so the defaults above are not applied again.
    return new CKIVData(*this);
}

CHIntent *CKIVData::newInstance() const
{
    // Starts from the defaults and picks Mode afresh.
    return new CKIVData();
}
