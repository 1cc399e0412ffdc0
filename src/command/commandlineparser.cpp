/*
 * Turns a raw command line into a checked command record and hides passwords in text meant for
 * logs. parse() logs the masked line, then parseSingleCommand() splits it at single blanks, looks
 * the word up in a table filled once by the constructor, and hands the remaining text to one
 * CCommand object that is reused from call to call. getCommand() reads that object's state, so its
 * answer belongs to the latest parse. The masking functions are static, use none of that state and
 * all rely on passwordStart() to find where a secret begins.
 */
#include "commandlineparser.h"

#include "command.h"
#include "global.h"
#include "logger.h"

#include <QStringList>

namespace {

const char *const kSource = "src/commandlineparser";
const QString kPasswordName = QStringLiteral("OXAPASSWORD");

// The token without the one "-" or "/" that a command word may carry.
QStringRef withoutMarker(const QString &token)
{
    // The result is a view into token, so token must outlive it. Its position() is 1 after a
    // marker and 0 without one; passwordStart() adds that offset.
    if (token.startsWith(QLatin1Char('-')) || token.startsWith(QLatin1Char('/')))
        return token.midRef(1);
    return token.midRef(0);
}

} // namespace

CCommandLineParser::CCommandLineParser(CKIVMetaDataInterface *metaDataInterface)
    : mp_metaDataInterface(metaDataInterface)
{
    buildCommandTable();
}

CCommandLineParser::~CCommandLineParser()
{
    // A record taken with getCommand() is shared and stays valid.
    m_commandTable.clear();
    mp_currentCommand.reset();
}

// Keys must be upper case because the lookup word is upper-cased first. "HELP" and "?" share index
// 1.
void CCommandLineParser::buildCommandTable()
{
    // 18 (recover), 21 (schedule) and 25 (queued update) are internal:
    // no word reaches them. 24 is unused.
    const struct {
        const char *word;
        qint32 index;
    } words[] = {{"HELP", 1},
                 {"?", 1},
                 {"STATUS", 2},
                 {"STAGE", 3},
                 {"DEPLOY", 4},
                 {"DEPLOYREBOOT", 5},
                 {"SET", 6},
                 {"IMPORTCONFIG", 7},
                 {"EXPORTCONFIG", 8},
                 {"REGISTER", 9},
                 {"DEREGISTER", 10},
                 {"CLEARSTAGING", 11},
                 {"ACTIVATE", 12},
                 {"STOP", 13},
                 {"START", 14},
                 {"VERSION", 15},
                 {"DEPLOYFINISH", 16},
                 {"VERIFY", 17},
                 {"ISSELFUPDATE", 19},
                 {"CONFIGURE", 20},
                 {"IMPORTKEYS", 22},
                 {"IMPORTCONFIGFROMZPK", 23},
                 {"CLEAROXACREDS", 26},
                 {"DELETE", 29},
                 {"ADDCERTIFICATE", 27},
                 {"CLEARCERTIFICATE", 28},
                 {"CREATE", 30}};
    for (const auto &entry : words)
        m_commandTable.insert(QString::fromLatin1(entry.word), entry.index);
}

void CCommandLineParser::logInfo(int line, const QString &message) const
{
    // The line comes from the caller, so the log names the place that reported and not this
    // helper.
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO, kSource, line,
                                       message, 0);
}

bool CCommandLineParser::parse(const QString &commandLine)
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(
            CGlobal::m_logFilePath, CLogger::DEBUG, kSource, __LINE__,
            QStringLiteral("Command without EXE name: %1").arg(maskCommandLine(commandLine)), 0);
    if (commandLine.isEmpty()) {
        logInfo(__LINE__, QStringLiteral("No command provided"));
        // An earlier parse's record must not answer for this one.
        mp_currentCommand.reset();
        return false;
    }
    return parseSingleCommand(commandLine);
}

bool CCommandLineParser::parseSingleCommand(const QString &commandLine)
{
    const bool marked =
        commandLine.startsWith(QLatin1Char('-')) || commandLine.startsWith(QLatin1Char('/'));
    if (!marked && !commandLine.startsWith(QLatin1String("appaccount"), Qt::CaseInsensitive)) {
        logInfo(__LINE__,
                QStringLiteral("Command %1 is invalid").arg(maskCommandLine(commandLine)));
        mp_currentCommand.reset();
        logInfo(__LINE__, QStringLiteral("at the end of the parseSingleCommand status is false"));
        return false;
    }

    // Empty parts are kept so that a value with doubled blanks can be rebuilt exactly: "-SET A=x
    // y" gives "-SET", "A=x", "" and "y", which join back to "A=x  y".
    QStringList tokens = commandLine.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    QString word;
    if (marked) {
        word = tokens.takeFirst().mid(1).trimmed().toUpper();
    } else {
        // "appaccount create NAME" drops the first token, takes CREATE as the word and leaves
        // "NAME" as parameter text. A lone "appaccount" leaves the word empty, which the table
        // does not hold, so it is refused below.
        tokens.removeFirst();
        if (!tokens.isEmpty())
            word = tokens.takeFirst().trimmed().toUpper();
    }
    // Inner empty tokens survive the join: two blanks stay two blanks.
    const QString parameterText = tokens.join(QLatin1Char(' ')).trimmed();

    const auto entry = m_commandTable.constFind(word);
    if (entry == m_commandTable.constEnd()) {
        // The word itself can carry a secret: "-OXAPASSWORD=abc" arrives here as
        // "OXAPASSWORD=ABC", so it is masked too.
        logInfo(__LINE__, QStringLiteral("Command %1 is invalid").arg(maskCommandLine(word)));
        mp_currentCommand.reset();
        logInfo(__LINE__, QStringLiteral("at the end of the parseSingleCommand status is false"));
        return false;
    }

    if (mp_currentCommand)
        mp_currentCommand->initialise(entry.value(), word, parameterText);
    else
        mp_currentCommand.reset(
            new CCommand(entry.value(), word, parameterText, mp_metaDataInterface));
    // After a failed check the command object stays for reuse; only its record tells getCommand()
    // that the check failed.
    if (mp_currentCommand->validateParameters())
        return true;
    logInfo(__LINE__, QStringLiteral("at the end of the parseSingleCommand status is false"));
    return false;
}

HSharedPtr CCommandLineParser::getCommand() const
{
    if (!mp_currentCommand)
        return HSharedPtr();
    const HSharedPtr record = mp_currentCommand->getCommandRecord();
    if (!record || !record->hasMember(QStringLiteral("command_name")))
        return HSharedPtr();
    return record;
}

// Walks the tokens while tracking each one's offset in the argument. For "-SET OXAPASSWORD=abc"
// the second token is at 5, and 5 + 0 + 11 + 1 gives 17, the index of "a".
int CCommandLineParser::passwordStart(const QString &argument, bool &maskNext)
{
    maskNext = false;
    bool pending = false;
    int position = 0;
    const QStringList tokens = argument.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString &token : tokens) {
        const int at = position;
        // The extra 1 is the blank that split() removed; without it every later offset would be
        // too small.
        position += token.size() + 1;
        // Doubled blanks give empty tokens; the password is the next word.
        if (token.isEmpty())
            continue;
        // Tested before the name checks, so a password that itself reads "-p" is still taken as
        // the password.
        if (pending)
            return at;
        const QStringRef name = withoutMarker(token);
        if (token.compare(QLatin1String("-p"), Qt::CaseInsensitive) == 0 ||
            name.compare(kPasswordName, Qt::CaseInsensitive) == 0) {
            pending = true;
        } else if (name.size() > kPasswordName.size() &&
                   name.startsWith(kPasswordName, Qt::CaseInsensitive) &&
                   name.at(kPasswordName.size()) == QLatin1Char('=')) {
            return at + int(name.position()) + kPasswordName.size() + 1;
        }
    }
    // Still pending here means the argument ended before its password came, so the caller must
    // mask the next argument.
    maskNext = pending;
    return -1;
}

QString CCommandLineParser::maskCommandLine(const QString &commandLine)
{
    bool maskNext = false;
    const int start = passwordStart(commandLine, maskNext);
    // A start equal to the length, as in "OXAPASSWORD=", still gets the asterisks.
    if (start < 0)
        return commandLine;
    return commandLine.left(start) + QStringLiteral("********");
}

QString CCommandLineParser::maskArguments(const QStringList &arguments)
{
    QStringList masked;
    bool maskWhole = false;
    for (const QString &argument : arguments) {
        // An empty argument does not use up the pending mask. It passes through below, and the
        // "||" there keeps maskWhole set for the next argument with text. The list "-p", "a b",
        // "x" becomes "-p ******** x".
        if (maskWhole && !argument.isEmpty()) {
            masked << QStringLiteral("********");
            maskWhole = false;
            continue;
        }
        bool next = false;
        const int start = passwordStart(argument, next);
        masked << (start < 0 ? argument : argument.left(start) + QStringLiteral("********"));
        maskWhole = maskWhole || next;
    }
    return masked.join(QLatin1Char(' '));
}
