#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// How many times a metadata document file was parsed in this process:
// reads of an unchanged file are served from its first parse.
qint64 metadataParseCount();

// While one is alive, the thread that made it checks each metadata
// document once: its later member reads of the document
// (CHIntent::readMetadataMember, metadataHasMember, metadataFileExists)
// take what the first check found, until this process writes or removes
// a metadata document. Whole-record reads (CHIntent::readMetadataFile)
// check the file as ever. For work that reads the same documents many
// times in a moment (a report, one cycle of the service), never across
// waits or writes that depend on what was read. While a CMetadataWatch
// is alive, what one scope found also holds for the thread's next scopes
// until the directory reports a change.
class CMetadataReadScope
{
public:
    CMetadataReadScope();
    ~CMetadataReadScope();
    CMetadataReadScope(const CMetadataReadScope &) = delete;
    CMetadataReadScope &operator=(const CMetadataReadScope &) = delete;
};

// While one is alive, the metadata directory is watched (inotify): a read
// scope starts by taking the directory's events instead of checking each
// document again. For a process that reads the same documents again and
// again for a long time (the service). A directory reached through a link
// is not watched; the watch does not follow the directories above it.
class CMetadataWatch
{
public:
    CMetadataWatch();
    ~CMetadataWatch();
    CMetadataWatch(const CMetadataWatch &) = delete;
    CMetadataWatch &operator=(const CMetadataWatch &) = delete;
};

// While one is alive, reads on its thread check the file even inside a
// read scope: the reads of a read-modify-write under a document's lock.
class CMetadataFreshReads
{
public:
    CMetadataFreshReads();
    ~CMetadataFreshReads();
    CMetadataFreshReads(const CMetadataFreshReads &) = delete;
    CMetadataFreshReads &operator=(const CMetadataFreshReads &) = delete;
};

// Whether anything is at the document's path, a dangling link included:
// an unreadable document is left for the record layer to report, never
// replaced by defaults.
bool metadataFileExists(const QString &stem);

// Whether a read of the document's member NAME would find it, found
// without converting the member.
bool metadataHasMember(const QString &stem, const QString &name);

// A list member of a document read in place, for readers that only take
// the texts of its records: no record is made. It holds the list only
// when getHIntentList would give plain records whose members are all
// scalars (texts, numbers, booleans, null) with names that are plain
// UTF-8; otherwise it is null and the caller reads records.
class CMetadataListView
{
public:
    // A member's text, as CHIntent::getString gives it from the record.
    struct Text {
        // The text's UTF-8 bytes inside the document; null when the text
        // is in `text` instead.
        const char *begin = nullptr;
        const char *end = nullptr;
        // Its length in UTF-16 units (QString::size) when in bytes.
        int length = 0;
        QString text;
    };

    CMetadataListView() = default;
    // Of the document's member NAME, through the thread's read scope; the
    // records' members MEMBERS (each name once, in UTF-8) are what text()
    // reads. The view keeps the parsed document alive.
    static CMetadataListView read(const QString &stem, const QString &name,
                                  const std::vector<std::string> &members);

    bool isNull() const { return !m_root; }
    int size() const { return m_size; }
    // Member MEMBER (its place in the names given to read) of record
    // INDEX; false when the record lacks it.
    bool text(int index, int member, Text &value) const;

private:
    std::shared_ptr<const Json::Value> m_root;
    int m_size = 0;
    int m_width = 0;
    // The wanted members of each record in turn, null where absent.
    std::vector<const Json::Value *> m_members;
};
