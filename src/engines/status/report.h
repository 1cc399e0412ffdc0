#pragma once

#include "hintent.h"
#include "metadataparses.h"

#include <QString>
#include <QStringList>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

class CKIVMetaDataInterface;

// The status and inventory report: the agent's persisted state as aligned
// "label: value" lines, on the console or into a file. It only reads
// state; its outputs are its lines and its log entries. One object serves
// one command: construct, generate once, destroy.
class CReport
{
public:
    static constexpr const char *LOG_SOURCE = "src/report";
    // The agent's own registry, relative to the program's directory, and
    // the engine's, inside the staging directory.
    static constexpr const char *AGENT_REGISTRY = "../schemas/KIVRegistryEN_Redfish.json";
    static constexpr const char *ENGINE_REGISTRY = "RUXRegistryEN.json";

    // In file mode the file is created or emptied now; a path that cannot
    // be opened as a regular file (a link, a directory, a FIFO) is logged
    // and every line is then dropped. Outside file mode the path is unused.
    CReport(CKIVMetaDataInterface *state, const QString &filePath, bool writeToFile);
    ~CReport();
    CReport(const CReport &) = delete;
    CReport &operator=(const CReport &) = delete;

    // Builds and prints the status block and, when the request state calls
    // for it, the inventory section.
    void generate(bool offline);
    // On the queued path the user action is the decision's registry text
    // unless a caller that read the queue itself names a better one here.
    void setQueuedUserAction(const QString &text) { m_queuedUserAction = text; }

    // The registry text in one pass: the n-th argument replaces every
    // occurrence of the n-th lowest-numbered placeholder (%1 .. %99) in
    // the text; text taken from an argument is never scanned again.
    static QString substituteArguments(const QString &text, const QStringList &arguments);

    // ---- the steps, for the tests ----
    void printLine(const QString &text);
    void displayLine(const QString &label, const QString &value, bool separator);
    void displayStatusLine(const QString &label);
    void initStatusRecord();
    void buildStatus(bool offline);
    void displayStatus();
    QString lookupRegistryText(const QString &key, bool withMessage, bool engineRegistry);

    bool buildInventorySummary(bool deployResults);
    void displayInventory(bool deployResults);
    // everyLine: a member the record lacks is shown empty, as in the copies
    // splitComponentsByType makes.
    void displayComponents(const QString &title, const HIntentList &components, bool deployResults,
                           bool everyLine = false);
    void splitComponentsByType(const HIntentList &components, HIntentList &softwareAndDrivers,
                               HIntentList &firmware);

    // False when a text was chosen or the state has none; true when the
    // failure's registry text was empty (the text is then left alone).
    bool getUserAction(bool offline, QString &text);

    // A label of the component blocks with its fill and ": " ready.
    struct FilledLabel {
        explicit FilledLabel(const QString &label);
        QString name;
        std::string key; // the name in UTF-8
        std::string filled;
    };

    const HSharedPtr &statusRecord() const { return mp_status; }
    const HSharedPtr &inventorySummary() const { return mp_inventory; }
    const QString &requestStatus() const { return m_requestStatus; }
    bool isFileOpen() const { return m_fd >= 0; }

private:
    // The message id split as the report reads it: the agent's own when
    // the first part is "KIV" or "VRKIV", the key the last part.
    static void splitMessageId(const QString &messageId, bool &own, QString &key);
    // The arguments of a message record; empty unless a list of texts.
    static QStringList messageArguments(const HSharedPtr &message);
    class Components;
    void displayLine(const FilledLabel &label, const QString &value);
    void displayLine(const FilledLabel &label, const CMetadataListView::Text &value);
    // A block over the records at ORDER (all, in turn, when null).
    void printComponents(const QString &title, const Components &components,
                         const std::vector<int> *order, bool deployResults, bool everyLine);
    // File mode keeps the lines in m_pending and writes them in large
    // pieces.
    void flushFile();
    // TEXT's bytes, then FILL up to WIDTH characters, into m_pending.
    void appendText(const QString &text, int width, char fill);
    void endFileLine();
    // The grouping of displayInventory: the places of the records, printed
    // with every line as splitComponentsByType's copies would be.
    void groupComponents(const Components &components, std::vector<int> &softwareAndDrivers,
                         std::vector<int> &firmware);

    CKIVMetaDataInterface *mp_state;
    HSharedPtr mp_status;
    HSharedPtr mp_inventory;
    // The components of the summary, read in place when that is possible.
    CMetadataListView m_componentView;
    QString m_requestStatus;
    QString m_queuedUserAction;
    // A line shown after "User Action Needed" when its text names only the
    // fleet managers.
    QString m_userActionHint;
    QString m_filePath;
    bool m_writeToFile;
    int m_fd = -1;
    // File mode's lines before they are written, appended without a
    // check beyond the room.
    class PendingBytes
    {
    public:
        // Room for N more bytes at the end; where they go.
        char *extend(size_t n)
        {
            if (m_size + n > m_capacity)
                grow(m_size + n);
            char *at = m_data.get() + m_size;
            m_size += n;
            return at;
        }
        void append(const char *bytes, size_t n) { std::memcpy(extend(n), bytes, n); }
        void append(const std::string &bytes) { append(bytes.data(), bytes.size()); }
        void truncate(size_t size) { m_size = size; }
        void clear() { m_size = 0; }
        size_t size() const { return m_size; }
        const char *data() const { return m_data.get(); }
        void reserve(size_t capacity);

    private:
        void grow(size_t need);
        std::unique_ptr<char[]> m_data;
        size_t m_size = 0;
        size_t m_capacity = 0;
    };
    PendingBytes m_pending;
};
