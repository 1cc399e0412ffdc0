/*
 * Judges a settings record member by member, logging each problem and carrying on so that one pass
 * reports them all. The public validate overloads end in validateAgainst, which gets a null
 * pointer when there is no stored record to compare with. With a stored record, the two baseline
 * URIs and the reboot options also pass when they equal what is stored, even if the normal rule
 * refuses them. RequestStatus, OperationMode and RebootAllowed get no such exception, and a
 * missing member fails in either mode.
 */
#include "vrtoolssettingsns.h"

#include "command/command.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

namespace {

const char *const kSource = "src/vrtoolssettingsns";

void info(const QString &message)
{
    KIV_LOG_AS(kSource, CLogger::INFO, message, 0);
}

// A baseline URI check; the logged copy is masked so credentials in the
// URI never reach the log.
bool checkUri(const CHIntent &record, const CHIntent *stored, const char *member,
              const char *missing, const char *invalid)
{
    bool ok = false;
    const QString uri = record.getString(QString::fromLatin1(member), ok);
    if (!ok) {
        info(QString::fromLatin1(missing));
        return false;
    }
    // Comes after the presence test, so a stored value cannot stand in for a missing one. The
    // comparison is exact: a URI differing just in letter case goes on to the option check.
    if (stored) {
        bool storedOk = false;
        const QString before = stored->getString(QString::fromLatin1(member), storedOk);
        if (storedOk && before == uri)
            return true;
    }
    QString value = uri;
    if (CCommand::validateSetOptionValue(10, value, false))
        return true;
    // Masking works on a copy made from the URI as read; the invalid text must carry a %1 for it.
    QString masked = uri;
    CGlobal::maskUriCredentials(masked);
    info(QString::fromLatin1(invalid).arg(masked));
    return false;
}

// "Idle" is tested apart from the REQUEST_STATES list; letter case is ignored for both.
bool isRequestStatus(const QString &value)
{
    if (value.compare(QLatin1String("Idle"), Qt::CaseInsensitive) == 0)
        return true;
    for (const QLatin1String &state : KIVConst::REQUEST_STATES) {
        if (value.compare(state, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

CVRToolsSettingsNS::CVRToolsSettingsNS()
{
    setClassName(QStringLiteral("CVRToolsSettingsNS"));
}

CVRToolsSettingsNS::CVRToolsSettingsNS(const CVRToolsSettingsNS &other) = default;

CVRToolsSettingsNS::~CVRToolsSettingsNS() = default;

CHIntent *CVRToolsSettingsNS::clone() const
{
    return new CVRToolsSettingsNS(*this);
}

CHIntent *CVRToolsSettingsNS::newInstance() const
{
    return new CVRToolsSettingsNS();
}

bool CVRToolsSettingsNS::validate(const HSharedPtr &record)
{
    // Null is refused here, so the reference overloads can rely on having a record.
    return record && validate(*record);
}

bool CVRToolsSettingsNS::validate(const CHIntent &record)
{
    return validateAgainst(record, nullptr);
}

bool CVRToolsSettingsNS::validate(const CHIntent &record, const CHIntent &stored)
{
    return validateAgainst(record, &stored);
}

bool CVRToolsSettingsNS::validateAgainst(const CHIntent &record, const CHIntent *stored)
{
    bool valid = true;
    bool ok = false;

    // The &= evaluates its right side even when valid is already false; with && a bad first URI
    // would keep the second from being checked and logged.
    valid &= checkUri(record, stored, "UriBaseline",
                      "Unable to find Baseline uri in kiv settings namespace",
                      "Baseline uri value %1 is invalid");
    valid &= checkUri(record, stored, "AdditionalBaseline",
                      "Unable to find Additional Baseline uri in kiv settings namespace",
                      "Additional Baseline uri value %1 is invalid");

    const QString status = record.getString(QStringLiteral("RequestStatus"), ok);
    if (!ok) {
        info(QStringLiteral("Unable to find request status in kiv settings namespace"));
        valid = false;
    } else if (!isRequestStatus(status)) {
        info(QStringLiteral("Request Status value %1 is invalid").arg(status));
        valid = false;
    }

    const QString operationMode = record.getString(QStringLiteral("OperationMode"), ok);
    if (!ok) {
        info(QStringLiteral("Unable to find Operation Mode in kiv settings namespace"));
        valid = false;
    } else if (operationMode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) != 0 &&
               operationMode.compare(QLatin1String("Online"), Qt::CaseInsensitive) != 0) {
        info(QStringLiteral("Operation Mode value %1 is invalid").arg(operationMode));
        valid = false;
    }

    // This ok is not tested until after the stored child has been read, which is why that read
    // uses a flag of its own.
    const HSharedPtr reboot = record.getHIntent(QStringLiteral("RebootOptions"), ok);
    HSharedPtr storedReboot;
    if (stored) {
        bool storedOk = false;
        storedReboot = stored->getHIntent(QStringLiteral("RebootOptions"), storedOk);
    }
    // The stored child's member of the same name and kind, read as text.
    const auto asStored = [&](const char *member, const QString &value, bool number) {
        // No stored record, or one without reboot options, means no exception: the normal rules
        // decide alone.
        if (!storedReboot)
            return false;
        bool storedOk = false;
        const QString name = QString::fromLatin1(member);
        // Numbers are turned into decimal text so that one comparison serves both kinds; 30
        // becomes "30".
        const QString before = number ? QString::number(storedReboot->getLongLong(name, storedOk))
                                      : storedReboot->getString(name, storedOk);
        // storedOk keeps the result of a failed read from passing as a match.
        return storedOk && before == value;
    };
    if (!ok || !reboot) {
        info(QStringLiteral("Unable to find reboot options in kiv settings namespace"));
        valid = false;
    } else {
        // Read whole: a 64-bit value must not wrap into the range.
        const qint64 delay = reboot->getLongLong(QStringLiteral("DelaySeconds"), ok);
        if (!ok) {
            info(QStringLiteral("Unable to find reboot delay in kiv settings namespace"));
            // The limits are inclusive. A delay of 30 is refused, unless the stored delay is also
            // 30; with 45 stored it is still refused.
            valid = false;
        } else if ((delay < 60 || delay > 3600) &&
                   !asStored("DelaySeconds", QString::number(delay), true)) {
            info(QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
            valid = false;
        }
        const QString message = reboot->getString(QStringLiteral("RebootMessage"), ok);
        if (!ok) {
            info(QStringLiteral("Unable to find reboot message in kiv settings namespace"));
            valid = false;
        } else {
            QString value = message;
            // The stored comparison comes first, so an unchanged message skips the option check.
            // That check works on a copy, and the log shows the message as read.
            if (!asStored("RebootMessage", message, false) &&
                !CCommand::validateSetOptionValue(8, value, false)) {
                info(QStringLiteral("Reboot message value %1 is invalid").arg(message));
                valid = false;
            }
        }
        const QString action = reboot->getString(QStringLiteral("Action"), ok);
        if (!ok) {
            info(QStringLiteral("Unable to find reboot action in kiv settings namespace"));
            valid = false;
        } else {
            bool known = false;
            // Once a word matches, known stays true and the remaining words are not compared;
            // "ifneeded" matches the last one.
            for (const char *word : {"Always", "Never", "Yes", "No", "IfNeeded"})
                known = known || action.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
            if (!known && !asStored("Action", action, false)) {
                info(QStringLiteral("Reboot action value %1 is invalid").arg(action));
                valid = false;
            }
        }
    }

    // The value is dropped on purpose: true and false are equally valid, and just the success of
    // the read counts.
    record.getBool(QStringLiteral("RebootAllowed"), ok);
    if (!ok) {
        info(QStringLiteral("Unable to find reboot allowed flag in kiv settings namespace"));
        valid = false;
    }
    return valid;
}
