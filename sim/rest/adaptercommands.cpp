/*
 * Turns a command already split into words into calls on one shared CRestAdapter and prints the
 * outcome through the caller's callback. run() tries the commands it handles itself, then asks
 * each other command group in a fixed order whether the word is its own. Argument errors in its
 * own commands are returned before adapter() is called, so they build nothing. The first call to
 * adapter() also settles which credentials are loaded, and the destructor lets go of the helper
 * interfaces while the adapter still exists.
 */
#include "adaptercommands.h"

#include "appliancecommands.h"
#include "cachecommands.h"
#include "enginecommands.h"
#include "engineruncommands.h"
#include "global.h"
#include "hintent.h"
#include "logcommands.h"
#include "namespacecommands.h"
#include "providercommands.h"
#include "queuecommands.h"
#include "queuedupdatecommands.h"
#include "rest/zevadapter.h"
#include "statecommands.h"

#include <QFile>

#include <spawn.h>
#include <unistd.h>

#include <vector>

namespace {

// Keeps a multi-line response on one output line, so each printed field stays one line. Each
// character is replaced separately: "a\r\nb" becomes "a", two spaces, "b".
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

// Unset, empty and exactly "0" mean false. Any other text means true, including "no" and "00".
bool brambleFromEnvironment()
{
    const QByteArray value = qgetenv("BRAMBLE");
    return !value.isEmpty() && value != "0";
}

} // namespace

// Only stores the settings; no adapter exists until a command needs one. The callback must not be
// empty, because run() calls it without checking.
AdapterCommands::AdapterCommands(const QString &baseDir, const QString &user, bool legacy,
                                 Printer print)
    : m_baseDir(baseDir), m_user(user), m_legacy(legacy), m_print(std::move(print))
{
}

AdapterCommands::~AdapterCommands()
{
    // Members are destroyed after this body, so m_adapter is still alive during these releases.
    // The cache interface goes last because the engine and state commands are handed it in run().
    releaseEngineCommands();
    releaseStateInterface();
    releaseCacheInterface();
}

const char *AdapterCommands::usageText()
{
    return "adapter: call WORD URI [BODY] | download NAME DEST | credentials save|remove|refresh\n"
           "         certificate save CERT KEY | certificate remove | firmware | tpm\n"
           "         session-valid | lock | unlock | spawn PROGRAM [ARGS...]\n"
           "the pass phrase of certificate save comes from KIV_REST_KEY_PASSPHRASE\n";
}

// The saving flag matters only on the call that builds the adapter; later calls return the same
// object unchanged. With a named user and saving true, no credentials are set here at all. Without
// a user, the stored ones are loaded whatever the flag says.
CRestAdapter &AdapterCommands::adapter(bool saving)
{
    if (!m_adapter) {
        m_adapter = std::make_unique<CRestAdapter>(m_baseDir, brambleFromEnvironment(), !m_legacy);
        // As the agent starts: the stored credentials, unless a user is
        // named (a save sets them itself).
        if (m_user.isEmpty())
            m_adapter->refreshStoredCredentials();
        else if (!saving)
            m_adapter->setCredentials(m_user, qEnvironmentVariable("KIV_REST_PASSWORD"));
    }
    return *m_adapter;
}

int AdapterCommands::run(const QStringList &words)
{
    // The list must not be empty. args leaves out the command word itself, so "call WORD URI"
    // gives 2 and an added body gives 3.
    const QString &command = words.at(0);
    const int args = words.size() - 1;
    // Prints the code and passes it on, so a command can report and return in one expression.
    auto result = [this](int code) {
        m_print(QStringLiteral("result: %1").arg(code));
        return code;
    };

    if (command == QLatin1String("call")) {
        if (args < 2 || args > 3)
            return USAGE;
        HSharedPtr body;
        // An empty body argument counts as no body, while text that does not parse is a usage
        // error and sends nothing.
        if (args == 3 && !words.at(3).isEmpty()) {
            body = CHIntent::fromJsonText(words.at(3));
            if (!body)
                return USAGE;
        }
        CRestAdapter &a = adapter(false);
        QString response, etag;
        const int code = body ? a.perform(words.at(1), words.at(2), response, etag, *body)
                              : a.perform(words.at(1), words.at(2), response, etag, CHIntent());
        // These lines are printed even when the call failed. The message id is a static of the
        // adapter class, so it is read only after perform() has returned.
        result(code);
        m_print(QStringLiteral("etag: %1").arg(etag));
        m_print(QStringLiteral("body: %1").arg(oneLine(response)));
        m_print(QStringLiteral("message-id: %1").arg(CRestAdapter::m_lastOxaMessageId));
        return code;
    }
    if (command == QLatin1String("download")) {
        if (args != 2)
            return USAGE;
        return result(adapter(false).downloadComponent(words.at(1), words.at(2)));
    }
    if (command == QLatin1String("credentials")) {
        if (args != 1)
            return USAGE;
        const QString &what = words.at(1);
        if (what == QLatin1String("save")) {
            if (m_user.isEmpty())
                return USAGE;
            return result(
                adapter(true).saveCredentials(m_user, qEnvironmentVariable("KIV_REST_PASSWORD")));
        }
        if (what == QLatin1String("remove"))
            return result(adapter(true).removeCredentials());
        if (what == QLatin1String("refresh"))
            return result(adapter(true).refreshStoredCredentials());
        return USAGE;
    }
    if (command == QLatin1String("certificate")) {
        // The word count includes the subcommand: "certificate save CERT KEY" gives 3 and
        // "certificate remove" gives 1. Other combinations fall through to USAGE.
        if (args == 3 && words.at(1) == QLatin1String("save"))
            return result(adapter(true).saveCertificate(
                words.at(2), words.at(3), qEnvironmentVariable("KIV_REST_KEY_PASSPHRASE")));
        if (args == 1 && words.at(1) == QLatin1String("remove"))
            return result(adapter(true).removeCertificate());
        return USAGE;
    }
    if (command == QLatin1String("firmware")) {
        if (args != 0)
            return USAGE;
        CRestAdapter &a = adapter(false);
        // Both start at zero so that the lines below print defined values even if the query leaves
        // them untouched.
        int type = 0;
        float version = 0;
        const int code = a.getFirmwareVersion(type, version, false);
        result(code);
        m_print(QStringLiteral("type: %1").arg(type));
        m_print(QStringLiteral("version: %1").arg(double(version), 0, 'f', 2));
        // The outcome of this check is only printed; the returned code is still that of the
        // firmware query.
        m_print(QStringLiteral("minimum: %1").arg(a.checkMinimumFirmware()));
        return code;
    }
    if (command == QLatin1String("tpm")) {
        if (args != 0)
            return USAGE;
        const bool absent = adapter(false).isTpmAbsent();
        // The result is 0 whether or not a TPM is found; the answer is in the tpm-absent line
        // alone.
        result(0);
        m_print(QStringLiteral("tpm-absent: %1").arg(yesNo(absent)));
        return 0;
    }
    if (command == QLatin1String("session-valid")) {
        if (args != 0)
            return USAGE;
        adapter(false).setSessionValid();
        return result(0);
    }
    // The lock as a status command takes it, for tests of other processes.
    if (command == QLatin1String("lock") || command == QLatin1String("unlock")) {
        if (args != 0)
            return USAGE;
        CRestAdapter &a = adapter(true);
        return result(command == QLatin1String("lock") ? a.lock() : a.unlock());
    }
    if (command == QLatin1String("spawn")) {
        if (args < 1)
            return USAGE;
        // A plain spawn: the child gets every descriptor not marked
        // close-on-exec, as the engine or rpm would.
        std::vector<QByteArray> storage;
        // argv will hold raw pointers into these byte arrays, so storage is filled completely
        // first and must outlive the spawn call. "spawn ls -l" gives "ls", "-l" and the closing
        // null pointer.
        for (int k = 1; k < words.size(); ++k)
            storage.push_back(QFile::encodeName(words.at(k)));
        std::vector<char *> argv;
        for (QByteArray &word : storage)
            argv.push_back(word.data());
        // posix_spawnp finds the end of the arguments by this null entry.
        argv.push_back(nullptr);
        pid_t pid = 0;
        const bool started =
            posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
        // The child is not waited for, so 0 says that the spawn call succeeded, not how the
        // program ended.
        result(started ? 0 : 1);
        m_print(QStringLiteral("pid: %1").arg(pid));
        return started ? 0 : 1;
    }
    // The namespace, virtual-media and facts commands share the adapter.
    if (isNamespaceCommand(words)) {
        const int code = runNamespaceCommand(adapter(false), words);
        // Folds every negative code into USAGE. Passed through, a -2 would equal NOT_MINE and tell
        // the caller that the word was not recognised.
        return code < 0 ? USAGE : code;
    }
    if (isCacheCommand(words)) {
        const int code = runCacheCommand(adapter(false), words);
        return code < 0 ? USAGE : code;
    }
    if (isApplianceCommand(words))
        return runApplianceCommand(adapter(false), words); // -1 is USAGE
    if (isLogCommand(words))
        return runLogCommand(adapter(false), !m_legacy, words); // -1 is USAGE
    if (isQueueCommand(words))
        return runQueueCommand(adapter(false), words); // -1 is USAGE
    if (isQueuedUpdateCommand(words)) {
        // Both arguments come from the same adapter, so it does not matter which is evaluated
        // first: one call builds it and the other reuses it.
        const int code =
            runQueuedUpdateCommand(adapter(false), cacheInterface(adapter(false)), words);
        return code < 0 ? USAGE : code;
    }
    // The runs first: every other "engine" word belongs to the engine commands.
    if (isEngineRunCommand(words)) {
        const int code = runEngineRunCommand(adapter(false), cacheInterface(adapter(false)), words);
        return code < 0 ? USAGE : code;
    }
    if (isEngineCommand(words)) {
        const int code = runEngineCommand(adapter(false), cacheInterface(adapter(false)), words);
        return code < 0 ? USAGE : code;
    }
    if (isStateCommand(words)) {
        const int code = runStateCommand(adapter(false), cacheInterface(adapter(false)), words);
        return code < 0 ? USAGE : code;
    }
    if (isProviderCommand(words)) {
        // Passes a function instead of the adapter, so one is built only if the provider command
        // asks for it. The lambda captures this and must not be used after this object is gone.
        const int code = runProviderCommand([this]() -> CRestAdapter & { return adapter(false); },
                                            m_user, words, m_print);
        return code < 0 ? USAGE : code;
    }
    // Reached only when no group claimed the word; nothing has been printed and no adapter built
    // by this call, so the caller can still try other commands.
    return NOT_MINE;
}
