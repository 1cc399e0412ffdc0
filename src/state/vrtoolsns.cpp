/*
 * Creates the product-namespace record and judges four of its members in two ways. validate checks
 * the whole record, logs each problem and carries on to the end, so one pass reports them all.
 * memberUsable judges a single member without logging, and looks at the member's kind before
 * reading it. The two repeat the same limits and accepted names, so a changed rule has to be
 * changed in both.
 */
#include "vrtoolsns.h"

#include "command/command.h"
#include "global.h"
#include "logger.h"

namespace {
const char *const kSource = "src/vrtoolsns";
}

CVRToolsNS::CVRToolsNS()
{
    setClassName(QStringLiteral("CVRToolsNS"));
}

CVRToolsNS::CVRToolsNS(const CVRToolsNS &other) = default;

CVRToolsNS::~CVRToolsNS() = default;

CHIntent *CVRToolsNS::clone() const
{
    return new CVRToolsNS(*this);
}

CHIntent *CVRToolsNS::newInstance() const
{
    return new CVRToolsNS();
}

// A null pointer is refused before the dereference; the short-circuit makes that order matter.
bool CVRToolsNS::validate(const HSharedPtr &record)
{
    return record && validate(*record);
}

const QStringList &CVRToolsNS::members()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const QStringList names = {QStringLiteral("PollingIntervalInMinutes"),
                                      QStringLiteral("StagingDirectory"), QStringLiteral("Mode"),
                                      QStringLiteral("OperationRequestor")};
    return names;
}

bool CVRToolsNS::memberUsable(const CHIntent &record, const QString &member)
{
    // The kind decides before the value is read: an interval held as the text "30" is refused,
    // although its number would be in range.
    const CHIntent::MemberKind kind = record.memberKind(member);
    bool ok = false;
    if (member == QLatin1String("PollingIntervalInMinutes")) {
        if (kind != CHIntent::LongLongMember)
            return false;
        const qint64 interval = record.getLongLong(member, ok);
        // Both ends are included: 2 and 1440 pass, 1 and 1441 do not.
        return ok && interval >= 2 && interval <= 1440;
    }
    if (kind != CHIntent::StringMember)
        return false;
    QString value = record.getString(member, ok);
    if (!ok)
        return false;
    if (member == QLatin1String("StagingDirectory")) {
        // Keeps the text as read, so the directory test does not depend on what the option check
        // does with its own variable.
        const QString staging = value;
        return CCommand::validateSetOptionValue(3, value, false) &&
               CGlobal::isStagingDirectoryAllowed(staging);
    }
    if (member == QLatin1String("Mode"))
        return CCommand::validateSetOptionValue(2, value, false);
    if (member == QLatin1String("OperationRequestor"))
        return value.compare(QLatin1String("VRQuarry"), Qt::CaseInsensitive) == 0 ||
               value.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0 ||
               value.compare(QLatin1String("Oxa Relay Pack"), Qt::CaseInsensitive) == 0;
    // A string member without a rule above is usable whatever it holds.
    return true;
}

bool CVRToolsNS::validate(const CHIntent &record)
{
    bool valid = true;
    // Shared by the reads below, so each result has to be tested before the next read overwrites
    // it.
    bool ok = false;

    // Read whole: a 64-bit value must not wrap into the range.
    const qint64 interval = record.getLongLong(QStringLiteral("PollingIntervalInMinutes"), ok);
    if (!ok) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("Unable to find polling interval in kiv settings namespace"), 0);
        valid = false;
    } else if (interval < 2 || interval > 1440) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("PollingIntervalInMinutes value %1 is invalid").arg(interval), 0);
        valid = false;
    }

    const QString staging = record.getString(QStringLiteral("StagingDirectory"), ok);
    if (!ok) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("Unable to find Staging directory in kiv settings namespace"), 0);
        valid = false;
    } else {
        QString value = staging;
        if (!CCommand::validateSetOptionValue(3, value, false) ||
            !CGlobal::isStagingDirectoryAllowed(staging)) {
            KIV_LOG_AS(kSource, CLogger::INFO,
                       QStringLiteral("Staging directory value %1 is invalid").arg(staging), 0);
            valid = false;
        }
    }

    const QString mode = record.getString(QStringLiteral("Mode"), ok);
    if (!ok) {
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("Unable to find mode in kiv namespace"),
                   0);
        valid = false;
    } else {
        QString value = mode;
        if (!CCommand::validateSetOptionValue(2, value, false)) {
            KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("Mode value %1 is invalid").arg(mode),
                       0);
            valid = false;
        }
    }

    const QString requestor = record.getString(QStringLiteral("OperationRequestor"), ok);
    if (!ok) {
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("Unable to find OperationRequestor in vrkiv namespace"), 0);
        // compare gives 0 on a match, so this branch is taken when none of the three names fits:
        // "os administrator" passes, "OS Admin" is refused.
        valid = false;
    } else if (requestor.compare(QLatin1String("VRQuarry"), Qt::CaseInsensitive) != 0 &&
               requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) != 0 &&
               requestor.compare(QLatin1String("Oxa Relay Pack"), Qt::CaseInsensitive) != 0) {
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("OperationRequestor value %1 is invalid").arg(requestor), 0);
        valid = false;
    }
    return valid;
}
