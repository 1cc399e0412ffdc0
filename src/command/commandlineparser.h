#pragma once

#include "hintent.h"

#include <QHash>
#include <QString>

#include <memory>

class CCommand;
class CKIVMetaDataInterface;

// Turns one command line (without the program name) into one checked
// command: the word after "-" or "/", or after "appaccount", picks the
// command index; the command object judges the rest. Prints nothing;
// everything it logs about the line is masked.
class CCommandLineParser
{
public:
    // The state interface is not owned; it is handed to the command.
    explicit CCommandLineParser(CKIVMetaDataInterface *metaDataInterface);
    ~CCommandLineParser();
    CCommandLineParser(const CCommandLineParser &) = delete;
    CCommandLineParser &operator=(const CCommandLineParser &) = delete;

    // True when the line named a known command whose parameters passed.
    bool parse(const QString &commandLine);
    bool parseSingleCommand(const QString &commandLine);
    // The "command" record of the last parse, shared (it outlives the
    // parser); null unless that parse passed.
    HSharedPtr getCommand() const;

    // A copy of a command line for logs. The line is one argument, or
    // arguments joined whose bounds are lost: from the value of an
    // "OXAPASSWORD=" word, or the word after a "-p" word or a bare
    // "OXAPASSWORD" word (any case), the whole rest is one "********", so a
    // password holding blanks never shows in part.
    static QString maskCommandLine(const QString &commandLine);
    // The same for arguments whose bounds are known: a password ends with
    // its argument, and an argument after one that ends with "-p" or a
    // bare password name is masked whole. Joined with blanks.
    static QString maskArguments(const QStringList &arguments);
    // Where the password in one argument starts (-1: none); maskNext is
    // set when the argument ends with "-p" or a bare password name.
    static int passwordStart(const QString &argument, bool &maskNext);

private:
    void buildCommandTable();
    void logInfo(int line, const QString &message) const;

    CKIVMetaDataInterface *mp_metaDataInterface = nullptr;
    std::unique_ptr<CCommand> mp_currentCommand;
    QHash<QString, qint32> m_commandTable;
};
