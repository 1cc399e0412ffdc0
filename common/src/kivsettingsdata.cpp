/*
 * Builds the settings document in its idle state: plain values with their defaults, four child
 * records attached under their own keys, and two lists that start empty. The children are
 * default-constructed here, so their starting values are changed in their own constructors.
 * clone() goes through the copy constructor and newInstance() through the default one, so only the
 * latter reads the global flag again.
 */
#include "kivsettingsdata.h"

#include "global.h"
#include "kivinstallationoptions.h"
#include "kivoptionalcomponents.h"
#include "kivrebootoptions.h"
#include "kivschedule.h"

CKIVSettingsData::CKIVSettingsData()
{
    setClassName(QStringLiteral("CKIVSettingsData"));
    setString(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    setBool(QStringLiteral("IgnoreWarnings"), false);
    const CKIVInstallationOptions installationOptions;
    setHIntent(QStringLiteral("InstallationOptions"), &installationOptions, true);
    setString(QStringLiteral("MessageID"), QStringLiteral("None"));
    setString(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral("None"));
    const CKIVOptionalComponents optionalComponents;
    setHIntent(QStringLiteral("OptionalComponents"), &optionalComponents, true);
    const CKIVRebootOptions rebootOptions;
    setHIntent(QStringLiteral("RebootOptions"), &rebootOptions, true);
    setBool(QStringLiteral("RebootAllowed"), false);
    setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    setBool(QStringLiteral("SaveLogs"), true);
    setBool(QStringLiteral("TpmByPassFlag"), true);
    const CKIVSchedule schedule;
    setHIntent(QStringLiteral("Schedule"), &schedule, true);
    setString(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    setString(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    setLongLong(QStringLiteral("StageRetryCount"), 2);
    setLongLong(QStringLiteral("StageRetryDelay"), 600);
    // Starts as empty text, not as "None" like UriBaseline: a test for the starting value must
    // match the field.
    setString(QStringLiteral("UriBaselineVersion"), QString());
    setHIntentList(QStringLiteral("InstallSet"), HIntentList(), true);
    setHIntentList(QStringLiteral("AdditionalMessageIDs"), HIntentList(), true);
    setBool(QStringLiteral("DirectDeploy"), false);
    // The flag is read while the object is built, so CGlobal must hold its final value before a
    // document is constructed.
    setBool(QStringLiteral("EnableOxaQueuedUpdates"), CGlobal::m_isMk10OrLater);
    setLongLong(QStringLiteral("WaitTimeInSeconds"), 0);
    setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
    setString(QStringLiteral("etag"), QString());
    setBool(QStringLiteral("isWriteSynced"), true);
    enablePersistence();
}

CKIVSettingsData::CKIVSettingsData(const CKIVSettingsData &other) = default;

CKIVSettingsData::~CKIVSettingsData() = default;

CHIntent *CKIVSettingsData::clone() const
{
    return new CKIVSettingsData(*this);
}

CHIntent *CKIVSettingsData::newInstance() const
{
    return new CKIVSettingsData();
}
