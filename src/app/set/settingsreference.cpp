/*
 * Builds the table of settings keys and renders it as the text of a commented default settings
 * file. entries() takes agent defaults from CKivSettings::agentDefaults(), library defaults from a
 * freshly built vrsrv::Config, and spells out the few that have neither source. defaultFile()
 * groups that table by the part of the key before the slash, wraps the meanings into comment lines
 * and writes the keys behind semicolons. Neither function reads or writes a settings file or keeps
 * state: the table is rebuilt on every call.
 */
#include "settingsreference.h"

#include "app/configure/configurecommandexecutor.h"
#include "kivsettings.h"

#include "vrsrv/config.h"

#include <QStringList>

#include <map>

namespace SettingsReference {

namespace {

// The longest wait bound a library setting may ask for: one day (the
// agent's platform set-up caps every library bound there).
const QString kLibraryWaitRange = QStringLiteral("1 to 86400000");

// Takes qint64 so that the library's uint32_t bounds widen without turning negative.
QString number(qint64 value)
{
    return QString::number(value);
}

// A key missing from the agent's table gives an empty string, not an error, so a key misspelt in
// entries() would show up in the default file with nothing after its "=".
QString agentFallback(const QString &key)
{
    const auto &table = CKivSettings::agentDefaults();
    const auto it = table.find(key);
    return it == table.end() ? QString() : it->second.fallback.toString();
}

// Bounds mean something for the non-string settings alone, so a string setting and an unknown key
// both give an empty range, which defaultFile() then leaves out. A setting with min 1 and max 10
// reads "1 to 10".
QString agentRange(const QString &key)
{
    const auto &table = CKivSettings::agentDefaults();
    const auto it = table.find(key);
    if (it == table.end() || it->second.fallback.type() == QVariant::String)
        return QString();
    return QStringLiteral("%1 to %2").arg(it->second.min).arg(it->second.max);
}

} // namespace

// The order of the list matters within a section only: defaultFile() sorts the sections by name
// but keeps the entries of one section in the order they have here.
std::vector<Entry> entries()
{
    // Holds the library's built-in values, since nothing is loaded into it; a setting in force on
    // this host does not show up in the table.
    const vrsrv::Config lib{};
    const QString flagRange = QStringLiteral("true or false");
    // Looks up fallback and range with the same key, so the two cannot come from different
    // settings. The key must match the one in agentDefaults() exactly.
    auto agent = [](const char *key, const char *meaning, Shown shown = Shown::Value) {
        const QString k = QString::fromLatin1(key);
        return Entry{k, agentFallback(k), agentRange(k), QString::fromUtf8(meaning), shown};
    };
    // For free text: the range stays empty, so no range is printed after the meaning.
    auto text = [](const char *key, const std::string &fallback, const char *meaning,
                   Shown shown = Shown::Value) {
        return Entry{QString::fromLatin1(key), QString::fromStdString(fallback), QString(),
                     QString::fromUtf8(meaning), shown};
    };
    // For the library's time-outs, which share one range whatever their default. The fallback is
    // written as plain milliseconds, without a unit.
    auto wait = [&](const char *key, uint32_t fallback, const char *meaning) {
        return Entry{QString::fromLatin1(key), number(fallback), kLibraryWaitRange,
                     QString::fromUtf8(meaning)};
    };
    // The flags are written out as whole entries because no helper fits them: agent() takes its
    // range from the agent's table and text() leaves it empty. An entry marked Secret still
    // carries its real fallback here; it is defaultFile() that withholds it, so other code that
    // prints entries must look at the shown field first.
    return {
        agent("app/id",
              "Id of this host application's account token in the TPM. Never change it: "
              "tokens stored earlier must stay readable.",
              Shown::Secret),
        agent("app/secret",
              "Salt of this host application's account token in the TPM. Never change it: "
              "tokens stored earlier must stay readable.",
              Shown::Secret),
        agent("engine/wrap_key",
              "Hex key that wraps the deployment engine's session key when the master key is "
              "empty; missing hex digits read as zero."),
        text("tpm/nv_authorization", lib.tpmNvAuthorization,
             "Authorization of the TPM's NV index that holds the application token.",
             Shown::Secret),
        text("tpm/tcti", lib.tpmTcti,
             "How the TPM is reached (a tpm2-tss TCTI): the kernel's resource manager by "
             "default, \"swtpm:host=...,port=...\" for a software TPM."),
        text("network/vnic_address", lib.vnicDefaultAddress,
             "Address of the BMC's virtual NIC to try when the host's SMBIOS record does not "
             "name one; empty: none is guessed."),
        Entry{QStringLiteral("tls/verify"),
              lib.tlsVerifyPeer ? QStringLiteral("true") : QStringLiteral("false"), flagRange,
              QStringLiteral("Verify the BMC's TLS certificate (CA file or pin). false turns "
                             "verification off and logs a warning on every connection.")},
        text("tls/pin_directory", lib.tlsPinDirectory,
             "Directory of the pinned BMC certificate fingerprints (one root-only file per "
             "address)."),
        agent("timeouts/document_lock_ms",
              "How long a write of the agent's documents waits for another writer's lock, in "
              "ms."),
        agent("timeouts/rest_lock_ms",
              "How long a BMC REST call waits for another holder of the REST lock, in ms."),
        agent("timeouts/rest_read_ms", "One deadline over the attempts of a BMC REST read, in ms."),
        agent("timeouts/rest_write_ms",
              "One deadline over the attempts and the read-back of a BMC REST write, in ms."),
        agent("timeouts/audit_flush_ms",
              "One budget over the health-log exchanges of an audit flush, in ms; what is left "
              "waits for the next flush."),
        wait("timeouts/http_connect_ms", lib.httpConnectTimeoutMs,
             "Bound on one TCP/TLS connect to the BMC, in ms."),
        wait("timeouts/http_io_ms", lib.httpIoTimeoutMs,
             "Bound on one HTTP read or write to the BMC, in ms."),
        wait("timeouts/tpm_semaphore_ms", lib.tpmSemaphoreWaitMs,
             "How long a TPM access waits for another process's use of the TPM, in ms."),
        wait("timeouts/vnic_probe_ms", lib.vnicProbeTimeoutMs,
             "Bound on one probe of the BMC's virtual NIC, in ms."),
        wait("timeouts/vnic_probe_pause_ms", lib.vnicProbeRetryPauseMs,
             "Pause between two probes of the virtual NIC, in ms."),
        wait("timeouts/channel_default_ms", lib.channelDefaultTimeoutMs,
             "Default bound on one exchange over the BMC's host channel device, in ms."),
        wait("timeouts/channel_exchange_ms", lib.channelExchangeTimeoutMs,
             "Bound on a whole long channel exchange (blob transfers), in ms."),
        wait("timeouts/channel_read_ms", lib.channelDeviceReadTimeoutMs,
             "Bound on one read of the channel device, in ms."),
        text("queue/execution_parameters", std::string(),
             "Installer argument texts a BMC task-queue item may ask for besides \"-s\" and "
             "\"-Uvh --replacefiles --replacepkgs --oldpackage\", separated by \";\" and "
             "compared whole."),
        text("queue/configuration_directories", std::string(),
             "Absolute directories a task-queue item's configuration file may lie in, "
             "separated by \";\"; empty: no configuration file is taken."),
        Entry{QStringLiteral("queue/allow_unverified_deb"), QStringLiteral("false"), flagRange,
              QStringLiteral("Install .deb packages of the BMC's task queue although they "
                             "carry no signature that can be checked (with a warning).")},
        agent("queue/max_wait_minutes",
              "The longest wait whose length comes from outside (a task-queue \"Wait\" item, "
              "the BMC's or an install set's wait times), in minutes; longer ones are cut."),
        Entry{QString::fromLatin1(CConfigureCommandExecutor::TRUSTED_FINGERPRINTS_KEY), QString(),
              QString(),
              QStringLiteral("Fingerprints of the keys allowed to sign a manager's "
                             "configuration tasks, separated by blanks, \",\" or \";\". Absent: "
                             "any staged key will do; present but empty: no key is trusted."),
              Shown::Unset},
        agent("time/scale",
              "Test beds only: divides every sleep and time-out of the agent. Leave it at 1."),
    };
}

// Collects the file as a list of lines and joins them once at the end, so an element must not
// contain a line break of its own: what follows the break would lack its semicolon and be read as
// a setting.
QString defaultFile()
{
    // These lines are broken by hand and do not pass through the word wrapping below.
    QStringList out{
        QStringLiteral("; Settings of the kiv agent: %1, root's alone (mode 0600).")
            .arg(CKivSettings::defaultPath()),
        QStringLiteral("; Read once when kiv starts. Every key is commented out at its built-in"),
        QStringLiteral(
            "; default: remove the \";\" before a key to change it. A value outside its"),
        QStringLiteral("; range, or one that does not read as a number or flag, is ignored with a"),
        QStringLiteral("; warning in the log. A file readable by group or others is ignored."),
    };
    // The map orders the sections by name, so "app" comes before "engine" whatever their order in
    // entries().
    std::map<QString, std::vector<Entry>> sections;
    // The key "timeouts/http_io_ms" goes to section "timeouts". A key without a slash would become
    // a section of its own with an empty name, so every key needs both parts.
    for (const Entry &entry : entries())
        sections[entry.key.section(QLatin1Char('/'), 0, 0)].push_back(entry);
    for (const auto &section : sections) {
        // The section header is written live, not commented out, so that a key whose semicolon is
        // removed already belongs to its section.
        out << QString() << QStringLiteral("[%1]").arg(section.first);
        for (const Entry &entry : section.second) {
            QString meaning = entry.meaning;
            // Added before the wrapping, so that the range is broken into lines together with the
            // meaning.
            if (!entry.range.isEmpty())
                meaning += QStringLiteral(" (%1)").arg(entry.range);
            // Wrapped by words at 76 columns.
            QString line = QStringLiteral(";");
            for (const QString &word : meaning.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                // The 1 stands for the blank before the word. With 70 characters on the line a
                // word of 5 makes 76 and stays, while one of 6 would make 77 and starts the next
                // line. A word is not split, so one of 75 characters or more runs past the limit
                // on a line of its own.
                if (line.size() + 1 + word.size() > 76) {
                    out << line;
                    line = QStringLiteral(";");
                }
                line += QLatin1Char(' ') + word;
            }
            // The loop writes a line out when the next word does not fit, so the last line is
            // still pending here.
            out << line;
            // Takes everything after the first slash, so a second slash would stay in the name.
            const QString name = entry.key.section(QLatin1Char('/'), 1);
            // Only the last form has an "=" and no blank after the semicolon, so removing that one
            // character yields a working line: "queue/allow_unverified_deb" gives
            // ";allow_unverified_deb=false". The other two are remarks, not settings. Name and
            // fallback are passed to one arg() call, so a "%1" inside a fallback is not replaced.
            if (entry.shown == Shown::Secret)
                out << QStringLiteral("; %1: built in, not shown; leave it unset.").arg(name);
            else if (entry.shown == Shown::Unset)
                out << QStringLiteral("; %1: unset by default.").arg(name);
            else
                out << QStringLiteral(";%1=%2").arg(name, entry.fallback);
        }
    }
    // join() puts breaks between the lines only; the last one gets its own here.
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace SettingsReference
