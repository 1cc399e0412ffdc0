#pragma once

#include "command/command.h"
#include "hintent.h"

#include <QString>

class CKIVMetaDataInterface;

// The configuration file: the agent's settings as text, and during a
// self-update the request state the new version takes over. Each entry
// is a key line "[<KEY>]" followed by a value line. One composer writes
// it (the export and both backups) and one reader reads it (both
// imports); the keys are those of the SET option table.
class CConfigFile
{
public:
    // The composer writes its log lines as the export command's.
    static constexpr const char *WRITER_LOG_SOURCE = "src/exportconfigcommandexecutor";
    static constexpr int CONSOLE_FIELD_WIDTH = 50;

    CConfigFile();

    // The file text and its console copy from the two agent documents.
    // The internal block comes first when asked for. An entry the reader
    // would not read back as the same value is left out of the file (its
    // console line stays).
    static void compose(const CKIVMetaDataInterface &state, const QString &path, bool internalBlock,
                        QString &fileText, QString &consoleText);

    // True when the whole file was read and every entry accepted; out then
    // holds one "parameter" record an entry, in file order. False at the
    // first fault (out holds what came before it). Messages go to the log
    // at INFO under source; quiet is handed to the value check.
    bool readConfigFile(const QString &path, const char *source, bool quiet,
                        HIntentList &out) const;

    // The upper-cased key in the settable table, then the internal one.
    bool lookupOption(const QString &key, qint32 &index) const;
    // False for -1; otherwise the SET option check of the value.
    static bool checkOptionValue(qint32 index, const QString &value, bool quiet);

    // "label....:  value", both fields 50 wide, longer texts whole.
    static QString consoleLine(const QString &label, const QString &value);

private:
    CCommand::OptionTable m_settable;
    CCommand::OptionTable m_internal;
};
