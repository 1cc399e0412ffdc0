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

    // A copy of a command line for logs: the token after a "-p" token or
    // a bare "OXAPASSWORD" token (any case), and the value of an
    // "OXAPASSWORD=" token, become asterisks. Tokens are split at single
    // blanks and keep their places, so the copy has as many tokens as the
    // line.
    static QString maskCommandLine(const QString &commandLine);

private:
    void buildCommandTable();
    void logInfo(int line, const QString &message) const;

    CKIVMetaDataInterface *mp_metaDataInterface = nullptr;
    std::unique_ptr<CCommand> mp_currentCommand;
    QHash<QString, qint32> m_commandTable;
};
