/*
 * Turns the agent's stored settings into key and value lines, and such lines back into a list of
 * records. Both directions use the option tables CCommand builds, one line limit and one value
 * check, so a value is tested by the reader's rules before it is written. compose clears both
 * output strings, then a local Composer appends to them in the order of its calls. readConfigFile
 * walks the lines with one pending record, which a key line opens and an accepted value line
 * completes. Writing the file and applying the settings are left to the callers.
 */
#include "configfile.h"

#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kName = QStringLiteral("parameter_name");
const QString kValue = QStringLiteral("parameter_value");
const QString kIndex = QStringLiteral("parameter_index");
const QLatin1String kKeyOpen("[<");
const QLatin1String kKeyClose(">]");

#define WRITER_LOG(level, message) KIV_LOG_AS(CConfigFile::WRITER_LOG_SOURCE, (level), (message), 0)

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The two markers cannot overlap, so a line that passes has at least four characters; the key
// extraction in readConfigFile relies on that. The shortest, "[<>]", passes here and is refused
// there for its empty key.
bool isKeyLine(const QString &line)
{
    return line.startsWith(kKeyOpen) && line.endsWith(kKeyClose);
}

// A value that starts this way would be skipped on reading, so readsBack keeps it out of the file.
// A "#" further inside a value does no harm.
bool isComment(const QString &line)
{
    return line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("//"));
}

// The bundle's copy has the same bound (1 MiB); no setting needs a line
// longer than 4 KiB.
constexpr qint64 kMaxFileBytes = 1024 * 1024;
constexpr int kMaxLineBytes = 4096;

// At most 80 characters of a line reach the log, control characters as
// "?".
QString shown(const QString &text)
{
    QString part = text.left(80);
    for (QChar &c : part)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    return text.size() > 80 ? part + QStringLiteral("...") : part;
}

// Tab, line feed and carriage return count too. The composer tests the untrimmed value, because a
// line feed in it would split the entry; the reader tests the trimmed line, so CRLF line ends
// pass.
bool holdsControl(const QString &line)
{
    for (const QChar c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

// A child record of the settings document counts only when it holds at
// least one of its members: the store hands out an empty record for a
// child it does not have.
bool isReadable(const HSharedPtr &child, std::initializer_list<const char *> members)
{
    if (!child)
        return false;
    for (const char *member : members)
        if (child->hasMember(QLatin1String(member)))
            return true;
    return false;
}

// The words of the child's true members, in the given order; "None" when
// no member is true.
QString wordsOf(const HSharedPtr &child,
                std::initializer_list<std::pair<const char *, const char *>> words)
{
    QStringList chosen;
    for (const auto &word : words) {
        bool ok = false;
        // A true result counts only when the read succeeded as well. With Rewrite and SoftwareOnly
        // true the force options become "REWRITE,SOFTWARE".
        if (child->getBool(QLatin1String(word.first), ok) && ok)
            chosen << QLatin1String(word.second);
    }
    return chosen.isEmpty() ? QStringLiteral("None") : chosen.join(QLatin1Char(','));
}

// Splits "major.minor.sub-suffix"; a part that is no number reads as 0.
void splitVersion(const QString &version, int &major, int &minor, int &subMajor)
{
    // value() gives an empty string for an absent part, so "2.6" yields 2, 6 and 0, and an empty
    // version three zeros.
    const QStringList parts = version.split(QLatin1Char('.'));
    auto number = [](const QString &text) {
        bool ok = false;
        const int n = text.toInt(&ok, 10);
        return ok ? n : 0;
    };
    major = number(parts.value(0));
    minor = number(parts.value(1));
    // toInt refuses trailing text, so the suffix goes first: for "2.6.1-4" the part "1-4" becomes
    // "1".
    subMajor = number(parts.value(2).section(QLatin1Char('-'), 0, 0));
}

// The file text and the console text being composed.
class Composer
{
public:
    Composer(QString &file, QString &console) : m_file(file), m_console(console)
    {
        CCommand::buildSetOptionTable(m_settable, m_internal);
    }

    void text(const char *key, const QString &value, const char *label = nullptr)
    {
        add(key, value, label, false);
    }
    void flag(const char *key, bool value, const char *label = nullptr)
    {
        add(key, boolText(value), label, false);
    }
    void number(const char *key, qint64 value, const char *label = nullptr)
    {
        // The marker for a missing number is recognised while the value is still an integer; add
        // then leaves the entry out of the file.
        add(key, QString::number(value), label, value == CHIntent::MISSING_INTEGER);
    }
    void console(const QString &text) { m_console += text; }

private:
    void add(const char *key, const QString &value, const char *label, bool missingNumber)
    {
        if (label)
            m_console += CConfigFile::consoleLine(QLatin1String(label), value);
        const QString name = QLatin1String(key);
        if (missingNumber || !readsBack(name, value)) {
            WRITER_LOG(
                CLogger::WARN,
                QStringLiteral("Configuration entry %1 not exported: its value cannot be read back")
                    .arg(name));
            return;
        }
        // The key keeps the spelling of the call, as the reader upper-cases it before its lookup.
        m_file += kKeyOpen + name + kKeyClose + QLatin1Char('\n') + value + QLatin1Char('\n');
    }

    // Whether the reader takes the value line back as this one value. An
    // empty value is written as it is: the reader then keeps the current
    // setting for the key.
    bool readsBack(const QString &key, const QString &value) const
    {
        // The size is taken in UTF-8 bytes, as the reader measures raw bytes: 4096 pass on both
        // sides, 4097 on neither. Blanks at the ends count, since the value is written untrimmed.
        if (holdsControl(value) || value.toUtf8().size() > kMaxLineBytes)
            return false;
        const QString line = value.trimmed();
        if (line.isEmpty())
            return true;
        // The reader would skip the first and open a new entry at the second, so neither could
        // come back as a value.
        if (isComment(line) || isKeyLine(line))
            return false;
        const QString upper = key.toUpper();
        // The settable table wins, as in lookupOption. A key in neither table gives -1, which
        // checkOptionValue refuses.
        const qint32 index = m_settable.value(upper, m_internal.value(upper, -1));
        return CConfigFile::checkOptionValue(index, line, true);
    }

    QString &m_file;
    QString &m_console;
    CCommand::OptionTable m_settable;
    CCommand::OptionTable m_internal;
};

} // namespace

CConfigFile::CConfigFile()
{
    CCommand::buildSetOptionTable(m_settable, m_internal);
}

QString CConfigFile::consoleLine(const QString &label, const QString &value)
{
    // leftJustified pads but does not cut: "Mode" gets 46 dots, a label of 50 or more characters
    // none.
    return label.leftJustified(CONSOLE_FIELD_WIDTH, QLatin1Char('.')) + QLatin1String(":  ") +
           value.leftJustified(CONSOLE_FIELD_WIDTH, QLatin1Char(' ')) + QLatin1Char('\n');
}

void CConfigFile::compose(const CKIVMetaDataInterface &state, const QString &path,
                          bool internalBlock, QString &fileText, QString &consoleText)
{
    // The Composer only appends, so text a caller left in the strings would otherwise stand before
    // the export.
    fileText.clear();
    consoleText.clear();
    Composer c(fileText, consoleText);
    auto agentText = [&](const char *key) { return state.getString(kVrKiv, QLatin1String(key)); };
    auto settingsText = [&](const char *key) {
        return state.getString(kSettings, QLatin1String(key));
    };

    // No call in this block passes a label, so these entries go to the file and stay out of the
    // console text.
    if (internalBlock) {
        c.flag("ISSELFUPDATE", state.getBool(kVrKiv, QStringLiteral("IsSelfUpdate")));
        c.text("KIVCOMPNAME", agentText("KIVCompName"));
        c.text("SELFUPDATESTATUS", agentText("SelfUpdateStatus"));
        c.text("OPERATIONREQUESTOR", agentText("OperationRequestor"));
        c.number("VRRUXPID", state.getInt(kVrKiv, QStringLiteral("VRRUXPID")));
        c.text("REQUESTSTATUS", settingsText("RequestStatus"));
        c.text("BASELINEVERSION", settingsText("UriBaselineVersion"));
        // The file never holds the credentials of the baseline URI.
        QString uri = settingsText("UriBaseline");
        // Masking works in place on a local string, so the stored URI is not touched.
        // readConfigFile recognises the masked entry and drops it.
        CGlobal::maskUriCredentials(uri);
        c.text("BASELINEURI", uri);
        c.text("INSTALLSTAGEOCCURREDMODE", settingsText("InstallOrStageOccurredViaMode"));
        c.text("VERIFY", agentText("Verify"));

        // These numbers decide the UPDATESUBOPERATIONALLOWED entry: 1.9 and 2.5 leave it out, 2.6
        // and 3.0 add it. An empty version counts as 0.0.0 and leaves it out.
        int major = 0, minor = 0, subMajor = 0;
        splitVersion(agentText("ServiceVersion"), major, minor, subMajor);
        WRITER_LOG(
            CLogger::INFO,
            QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(subMajor));
        // From service version 2.6 on.
        if (major > 1 && (major != 2 || minor > 5))
            c.text("UPDATESUBOPERATIONALLOWED", settingsText("UpdateSubOperationAllowed"));
        c.flag("DirectDeploy", state.getBool(kSettings, QStringLiteral("DirectDeploy")));
    }

    c.console(QStringLiteral("Exporting configuration setting to %1\n").arg(path));

    const HSharedPtr install = state.getHIntent(kSettings, QStringLiteral("InstallationOptions"));
    // Stays empty when the options cannot be read; the entry then has an empty value line, which
    // an import passes over. Readable options with no true flag give "None" instead, a value of
    // its own.
    QString force;
    if (isReadable(install, {"Rewrite", "Downgrade", "FirmwareOnly", "SoftwareOnly"}))
        force = wordsOf(install, {{"Rewrite", "REWRITE"},
                                  {"Downgrade", "DOWNGRADE"},
                                  {"FirmwareOnly", "FIRMWARE"},
                                  {"SoftwareOnly", "SOFTWARE"}});
    else
        WRITER_LOG(CLogger::ERROR, QStringLiteral("Unable to read InstallationOptions"));
    c.text("FORCE", force, "ForceOptions");

    const HSharedPtr reboot = state.getHIntent(kSettings, QStringLiteral("RebootOptions"));
    // Unlike the force options, an unreadable record adds none of its three entries, neither to
    // the file nor to the console text.
    if (isReadable(reboot, {"Action", "RebootMessage", "DelaySeconds"})) {
        bool ok = false;
        c.text("ACTION", reboot->getString(QStringLiteral("Action"), ok), "RebootAction");
        c.text("REBOOTMESSAGE", reboot->getString(QStringLiteral("RebootMessage"), ok),
               "RebootMessage");
        c.number("REBOOTDELAY", reboot->getInt(QStringLiteral("DelaySeconds"), ok), "RebootDelay");
    } else {
        WRITER_LOG(CLogger::ERROR, QStringLiteral("Unable to read RebootOptions"));
    }

    c.text("STAGINGDIRECTORY", agentText("StagingDirectory"), "StagingDirectory");
    c.flag("SAVELOGS", state.getBool(kSettings, QStringLiteral("SaveLogs")), "SaveLogs");
    c.flag("TPMBYPASSFLAG", state.getBool(kSettings, QStringLiteral("TpmByPassFlag")),
           "TpmByPassFlag");
    c.number("POLLINGINTERVALINMINUTES",
             state.getInt(kVrKiv, QStringLiteral("PollingIntervalInMinutes")),
             "PollingIntervalInMinutes");
    c.flag("IGNOREWARNINGS", state.getBool(kSettings, QStringLiteral("IgnoreWarnings")),
           "IgnoreWarnings");

    const HSharedPtr optional = state.getHIntent(kSettings, QStringLiteral("OptionalComponents"));
    QString components;
    if (isReadable(optional, {"AXQ", "SNMP", "WBEM"}))
        components = wordsOf(optional, {{"AXQ", "AXQ"}, {"SNMP", "SNMP"}, {"WBEM", "WBEM"}});
    else
        WRITER_LOG(CLogger::ERROR, QStringLiteral("Unable to read OptionalComponents"));
    c.text("OPTIONALCOMPONENTS", components, "OptionalComponents");

    c.text("MODE", agentText("Mode"), "Mode");
    c.number("STAGERETRYCOUNT", state.getInt(kSettings, QStringLiteral("StageRetryCount")),
             "StageRetryCount");
    c.flag("ENABLEOXAQUEUEDUPDATES",
           state.getBool(kSettings, QStringLiteral("EnableOxaQueuedUpdates")),
           "EnableOxaQueuedUpdates");
    c.flag("REBOOTALLOWED", state.getBool(kSettings, QStringLiteral("RebootAllowed")),
           "RebootAllowed");
}

bool CConfigFile::lookupOption(const QString &key, qint32 &index) const
{
    const QString upper = key.toUpper();
    auto found = m_settable.constFind(upper);
    if (found == m_settable.constEnd()) {
        found = m_internal.constFind(upper);
        if (found == m_internal.constEnd())
            return false;
    }
    index = found.value();
    return true;
}

bool CConfigFile::checkOptionValue(qint32 index, const QString &value, bool quiet)
{
    // A failed table lookup in readsBack arrives as -1 and must not reach the option check as an
    // index.
    if (index == -1)
        return false;
    // The check may rewrite its argument; the value read stays as it is.
    QString copy = value;
    return CCommand::validateSetOptionValue(index, copy, quiet);
}

bool CConfigFile::readConfigFile(const QString &path, const char *source, bool quiet,
                                 HIntentList &out) const
{
    auto log = [source](const QString &message) { KIV_LOG_AS(source, CLogger::INFO, message, 0); };
    // Only a regular file, not through a link, and not without a bound: a
    // FIFO would block, a huge file would be held whole.
    QByteArray bytes;
    if (!CGlobal::readRegularFileBounded(path, kMaxFileBytes, bytes)) {
        log(QStringLiteral("File read operation failed"));
        return false;
    }
    // Cleared only once the file is in memory, so a failed read leaves the caller's list as it
    // was. After a later fault the list is incomplete and must not be applied.
    out.clear();
    const QList<QByteArray> lines = bytes.split('\n');

    HSharedPtr pending;
    QString pendingKey;
    qint32 index = -1;
    // Set at the start, so a value before the first key is refused.
    bool valueSeen = true;
    int number = 0;
    for (const QByteArray &raw : lines) {
        ++number;
        // Measured before decoding and trimming, so the limit holds for comment and blank lines
        // too.
        if (raw.size() > kMaxLineBytes) {
            log(QStringLiteral("Line %1 of %2 is %3 bytes long, more than %4: %5")
                    .arg(number)
                    .arg(path)
                    .arg(raw.size())
                    .arg(kMaxLineBytes)
                    .arg(shown(QString::fromUtf8(raw.constData(), raw.size()))));
            return false;
        }
        const QString line = QString::fromUtf8(raw.constData(), raw.size()).trimmed();
        // This comes before the control character check, so a comment may hold a tab. The pending
        // entry stays open, so blank and comment lines may stand between a key and its value.
        if (line.isEmpty() || isComment(line))
            continue;
        if (holdsControl(line)) {
            log(QStringLiteral("Line %1 of %2 (%3 bytes) holds a control character: %4")
                    .arg(number)
                    .arg(path)
                    .arg(raw.size())
                    .arg(shown(line)));
            return false;
        }
        if (isKeyLine(line)) {
            // Drops two characters at each end: "[<MODE>]" has 8, so 4 are taken from position 2.
            // "[< MODE >]" names the same key.
            const QString key = line.mid(2, line.size() - 4).trimmed();
            if (key.isEmpty()) {
                log(QStringLiteral("Parameter name is an empty string; config file incorrect"));
                return false;
            }
            const QString upper = key.toUpper();
            if (!lookupOption(upper, index)) {
                log(QStringLiteral("Parameter name %1 is invalid").arg(shown(upper)));
                return false;
            }
            // A key that got no value line is dropped without a word.
            pending = HSharedPtr(new CHIntent(QStringLiteral("parameter")));
            // Each key line needs a record of its own: out shares the records already appended,
            // and reusing one would change an earlier entry.
            pending->setString(kName, upper);
            pending->setLongLong(kIndex, index);
            pendingKey = upper;
            valueSeen = false;
            continue;
        }
        // Only a second value under one key line is refused. A key that appears twice opens two
        // records, and both reach out in file order.
        if (valueSeen) {
            log(QStringLiteral("Parameter followed by multiple values"));
            return false;
        }
        if (!checkOptionValue(index, line, quiet)) {
            log(QStringLiteral("Parameter value %1 for parameter %2 is invalid")
                    .arg(shown(line), pendingKey));
            return false;
        }
        // Set before the masked URI test, so a second value line after a masked URI is refused as
        // well.
        valueSeen = true;
        // An exported baseline URI has its credentials masked: taking it
        // would replace the working URI with one that cannot log in.
        if (index == 10 && line.contains(KIVConst::MASKED_CREDENTIALS)) {
            log(QStringLiteral("Masked baseline URI in %1 not imported").arg(path));
            // The record is not appended, but the entry counts as accepted and the read can still
            // succeed.
            continue;
        }
        pending->setString(kValue, line);
        // The record joins the list only here, so each one in out has a name, an index and a
        // value.
        out.append(pending);
    }
    return true;
}
