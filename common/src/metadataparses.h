#pragma once

#include <QString>
#include <QtGlobal>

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
