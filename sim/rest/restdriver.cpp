// kiv-rest [--user NAME] [--legacy] [--base DIR] [--engine DIR] [--source DIR] [--offline]
//          COMMAND ARGS...
// kiv-rest [options] -       (commands from standard input, one per line;
//                             "a quoted word" may hold blanks and \" quotes)
// Prints "result: N", "etag: TEXT" where one is handed out, then the
// command's own "name: value" lines. Exit 0 when every result was 0, 1
// otherwise, 2 for a usage error. The password comes from
// KIV_REST_PASSWORD only, and is never printed.
#include "adaptercommands.h"
#include "appliancecommands.h"
#include "cachecommands.h"
#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "enginecommands.h"
#include "engineruncommands.h"
#include "global.h"
#include "kivsettings.h"
#include "logcommands.h"
#include "logger.h"
#include "main/platformsetup.h"
#include "namespacecommands.h"
#include "providercommands.h"
#include "queuecommands.h"
#include "queuedupdatecommands.h"
#include "rest/redfishlib.h"
#include "rest/zevadapter.h"
#include "statecommands.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

// Filled by main from the words before the command. The engine and queued parts are also handed to
// their modules through setter functions, while user, legacy and base reach the session and the
// adapter commands through Driver.
struct Options {
    QString user;
    bool legacy = false;
    QString base = QStringLiteral("/opt/kiv/bin");
    EngineOptions engine;
    QueuedUpdateOptions queued;
};

// Writes to stderr, so stdout carries command output alone, and returns 2 so that main can end
// with "return usage()".
int usage()
{
    std::fprintf(
        stderr,
        "usage: kiv-rest [--user NAME] [--legacy] [--base DIR] [--engine DIR] [--source DIR]\n"
        "                [--offline] COMMAND ARGS...\n"
        "       kiv-rest [options] -\n"
        "commands: session WORD LINK [BODY] | session-info\n"
        "the password of --user comes from KIV_REST_PASSWORD\n");
    std::fputs(AdapterCommands::usageText(), stderr);
    std::fputs(namespaceUsageText(), stderr);
    std::fputs(cacheUsageText(), stderr);
    std::fputs(providerUsageText(), stderr);
    std::fputs(queueUsageText(), stderr);
    std::fputs(queuedUpdateUsageText(), stderr);
    std::fputs(applianceUsageText(), stderr);
    std::fputs(stateUsageText(), stderr);
    std::fputs(engineRunUsageText(), stderr);
    std::fputs(engineUsageText(), stderr);
    std::fputs(logUsageText(), stderr);
    return 2;
}

// Blank-separated words; a word in double quotes may hold blanks.
bool splitWords(const std::string &line, QStringList &words)
{
    // The result is false just for a quote that is never closed; words then still holds what was
    // split off before it, and the caller must not run it.
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // Reached when blanks end the line. Without this check they would add an empty word.
        if (i >= line.size())
            break;
        std::string word;
        // A quote has this meaning only at the start of a word. In a"b c" the quotes are ordinary
        // characters and the words are a"b and c". An empty pair "" gives an empty word, which
        // cannot be written without quotes.
        if (line[i] == '"') {
            // Inside quotes a backslash keeps the next character (\" for a
            // quote in a JSON body).
            ++i;
            // Tells the two ways out of the loop apart: the closing quote, or the end of the line.
            bool closed = false;
            while (i < line.size()) {
                // The kept character is not translated: \n gives a plain n, so an escape meant for
                // the JSON parser needs its backslash doubled. A lone backslash at the very end of
                // the line fails the length test and is taken as text, and the word is then
                // unclosed.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    word += line[i + 1];
                    i += 2;
                } else if (line[i] == '"') {
                    // The word ends at this quote even with no blank after it, so "ab"cd gives the
                    // two words ab and cd.
                    ++i;
                    closed = true;
                    break;
                } else {
                    word += line[i++];
                }
            }
            if (!closed)
                return false;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                word += line[i++];
        }
        // Decodes the line as UTF-8, whereas words from the command line go through the local
        // 8-bit encoding in main.
        words << QString::fromStdString(word);
    }
    return true;
}

// Texts printed on one line.
QString oneLine(QString text)
{
    // Works on its own copy of the text. Each character is replaced one for one, so a CR LF pair
    // leaves two blanks.
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// Carries out one command per call of run and keeps its session between calls, so the commands of
// a standard input batch share one CRedfishLib instead of making a new one each time.
class Driver
{
public:
    // The options are moved into the member first, so the second initializer reads m_options and
    // not the emptied parameter.
    explicit Driver(Options options)
        : m_options(std::move(options)),
          m_adapterCommands(m_options.base, m_options.user, m_options.legacy, &Driver::print)
    {
    }

    // Made on first use, so a command that does not need the session neither creates it nor reads
    // the password. The reference stays valid as long as the Driver does.
    CRedfishLib &session()
    {
        if (!m_session) {
            const QString password = qEnvironmentVariable("KIV_REST_PASSWORD");
            m_session = std::make_unique<CRedfishLib>(m_options.user, password, !m_options.legacy);
        }
        return *m_session;
    }

    // -1: usage error; otherwise the command's result.
    int run(const QStringList &words)
    {
        if (words.isEmpty())
            return -1;
        const QString &command = words.at(0);
        if (command == QLatin1String("session")) {
            if (words.size() < 3 || words.size() > 4)
                return -1;
            QString out, etag;
            // A missing BODY is passed as a null string. The result, the etag and the body are
            // printed for failed calls too, so an error reply can be read.
            const int result = session().executeRedfishCall(
                words.at(1), words.at(2), words.size() > 3 ? words.at(3) : QString(), out, etag);
            print(QStringLiteral("result: %1").arg(result));
            print(QStringLiteral("etag: %1").arg(etag));
            print(QStringLiteral("body: %1").arg(oneLine(out)));
            return result;
        }
        if (command == QLatin1String("session-info")) {
            if (words.size() != 1)
                return -1;
            CRedfishLib &s = session();
            QString state;
            // Both getters are read here as "true means not available", hence the names unknown
            // and noFirmware. A missing value shows as "unknown" or "none" and the result stays 0.
            const bool unknown = s.getSecurityState(state);
            int generation = 0;
            float version = 0;
            const bool noFirmware = s.getFirmwareVersion(generation, version);
            print(QStringLiteral("result: 0"));
            print(QStringLiteral("type: %1").arg(s.oxaType()));
            print(QStringLiteral("detected: %1").arg(yesNo(s.oxaDetected())));
            print(QStringLiteral("security: %1").arg(unknown ? QStringLiteral("unknown") : state));
            // The version gets two decimals: generation 5 with version 2.7 prints "firmware: 5
            // 2.70".
            print(noFirmware ? QStringLiteral("firmware: none")
                             : QStringLiteral("firmware: %1 %2")
                                   .arg(generation)
                                   .arg(double(version), 0, 'f', 2));
            print(QStringLiteral("tpm-absent: %1").arg(yesNo(CRedfishLib::isTpmAbsent())));
            print(QStringLiteral("app-account: %1").arg(yesNo(s.appAccountExists())));
            print(QStringLiteral("login-failed: %1").arg(yesNo(s.loginFailed())));
            return 0;
        }
        // Words that the adapter commands do not claim either are a usage error, so NOT_MINE is
        // mapped to -1 here.
        const int result = m_adapterCommands.run(words);
        return result == AdapterCommands::NOT_MINE ? -1 : result;
    }

private:
    static QString yesNo(bool flag) { return flag ? QStringLiteral("yes") : QStringLiteral("no"); }
    // Flushed line by line so that a program reading through a pipe sees each answer at once.
    // Being static, it can be passed to AdapterCommands as a plain function pointer.
    static void print(const QString &line)
    {
        std::cout << line.toStdString() << '\n';
        std::cout.flush();
    }

    // Has to stay declared ahead of m_adapterCommands: members are initialized in declaration
    // order, and that one is built from these values.
    Options m_options;
    std::unique_ptr<CRedfishLib> m_session;
    AdapterCommands m_adapterCommands;
};

} // namespace

// Reads the options, sets up settings, REST limits and logging, and only then runs commands,
// either one from the arguments or a series from standard input.
int main(int argc, char *argv[])
{
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        // An option that lacks its value fails its own test and falls through to the check for a
        // leading dash, so a final "--user" ends in the usage text. The first word that is no
        // option stops the loop; options after it are taken as words of the command.
        const std::string arg = argv[i];
        if (arg == "--user" && i + 1 < argc)
            options.user = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--legacy")
            options.legacy = true;
        else if (arg == "--base" && i + 1 < argc)
            options.base = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--engine" && i + 1 < argc)
            options.engine.engineDirectory = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--source" && i + 1 < argc)
            options.engine.sourcePath = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--offline")
            options.engine.offline = options.engine.offlineSet = true;
        else if (arg == "--reboot-allowed")
            options.queued.rebootAllowed = true;
        else if (arg == "--offline-environment")
            options.queued.offlineEnvironment = true;
        else if (arg == "--return-code" && i + 1 < argc)
            options.queued.returnCodeText = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--quiet")
            options.queued.quiet = true;
        else if (arg.size() > 1 && arg[0] == '-' && arg != "-")
            return usage();
        else
            break;
    }
    if (i >= argc)
        return usage();

    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    // The agent's own REST bounds, so a driver child waits as kiv would.
    CRestAdapter::setLockWaitMs(settings.number(QStringLiteral("timeouts/rest_lock_ms")));
    CRestAdapter::setOperationDeadlines(settings.number(QStringLiteral("timeouts/rest_read_ms")),
                                        settings.number(QStringLiteral("timeouts/rest_write_ms")));
    // Registers a way to make the sink and creates none yet. It is in place before initLogging is
    // called below.
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kivrest"));

    int status = 0;
    // The modules keep their own copies of these options, so they are set before the driver runs
    // its first command.
    setEngineOptions(options.engine);
    setQueuedUpdateOptions(options.queued);
    Driver driver(options);
    // The dash has to be the last argument. With more words after it, it is treated as the first
    // word of a single command.
    if (std::string(argv[i]) == "-" && i + 1 == argc) {
        std::string line;
        while (std::getline(std::cin, line)) {
            QStringList words;
            if (!splitWords(line, words)) {
                std::cout << "error: unterminated quote" << std::endl;
                status = status == 0 ? 2 : status;
                continue;
            }
            if (words.isEmpty())
                continue;
            // The batch goes on after a failure and the exit status sums it up: a usage error sets
            // 2 even over an earlier 1, and a failed command sets 1 just when the status is still
            // 0. Results of 0, 5, a usage error and 3 therefore end in 2.
            const int result = driver.run(words);
            if (result < 0) {
                std::cout << "error: usage" << std::endl;
                status = 2;
            } else if (result != 0 && status == 0) {
                status = 1;
            }
        }
    } else {
        // The shell has already split and unquoted these words, so splitWords is not applied to
        // them.
        QStringList words;
        for (int k = i; k < argc; ++k)
            words << QString::fromLocal8Bit(argv[k]);
        const int result = driver.run(words);
        // The exit status is reduced to 0, 1 or 2; a result of 1603, say, exits with 1, and the
        // number itself is found in the "result:" line.
        status = result < 0 ? usage() : (result == 0 ? 0 : 1);
    }

    // The audit is flushed while the logger is still there; closeLogger follows. The pointer may
    // be null, in which case there is nothing to flush.
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
    CGlobal::closeLogger();
    return status;
}
