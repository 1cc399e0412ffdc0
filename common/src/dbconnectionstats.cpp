// The utility's connection extras: a copy of the open database into
// another file and the database engine's usage figures.
#include "dbconnection.h"

#include "dbprint.h"
#include "dbstatement.h"

#include <sqlite3.h>

// The header's initialisers leave the handle null and the open result at -1, so on such an object
// backup() returns SQLITE_MISUSE and printDatabaseStatistics() stops at its message.
CDBConnection::CDBConnection() = default;

int CDBConnection::backup(const QString &targetPath)
{
    // SQLite takes an empty name as a temporary database deleted on close, so the copy would
    // vanish.
    if (targetPath.isEmpty())
        return 1;
    // Nothing to copy from: no target file is made.
    if (m_openResult != SQLITE_OK || !mp_handle)
        return SQLITE_MISUSE;
    sqlite3 *target = nullptr;
    int rc = sqlite3_open_v2(targetPath.toUtf8().constData(), &target,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *copy = sqlite3_backup_init(target, "main", mp_handle, "main");
        if (copy) {
            // -1 copies all remaining pages in one step.
            sqlite3_backup_step(copy, -1);
            sqlite3_backup_finish(copy);
        }
        // A failed init leaves its error on the target handle, so the code is read there, before
        // the close frees it.
        rc = sqlite3_errcode(target);
    }
    // Reached after a failed open too, since SQLite usually hands back a handle even then; closing
    // null does nothing.
    sqlite3_close(target);
    return rc;
}

void CDBConnection::printUsageStatistics()
{
    // Indexed by SQLite's status code, so the order is fixed: code 9 prints "Malloc count".
    static const char *const labels[] = {
        "Memory used", "Pagecache used", "Pagecache overflow", "Scratch used", "Scratch overflow",
        "Malloc size", "Parser stack",   "Pagecache size",     "Scratch size", "Malloc count"};
    kivDbPrint("SQLlite usage statistics\n");
    kivDbPrint("---------------------------\n");
    for (int code = 0; code < 10; ++code) {
        int current = 0;
        int highest = 0;
        // The final 0 keeps the peak, so printing does not disturb later figures.
        sqlite3_status(code, &current, &highest, 0);
        kivDbPrint("%s :: pCurrent=%d , Max reached = %d\n", labels[code], current, highest);
    }
}

void CDBConnection::printDatabaseStatistics()
{
    if (m_openResult == -1 || !mp_handle) {
        kivDbPrint("Database not yet initialized");
        return;
    }
    static const char *const labels[] = {
        "Lookaside used", "Cache used",          "Schema overflow",     "Statements used",
        "Lookaside hit",  "Lookaside miss size", "Lookaside miss full", "Cache hit",
        "Cache miss",     "Cache write"};
    kivDbPrint("Database usage statistics for file %s\n", m_path.toUtf8().constData());
    kivDbPrint("-----------------------------------------\n");
    for (int code = 0; code < 10; ++code) {
        int current = 0;
        int highest = 0;
        // SQLite fills only one figure for some codes: lookaside hits and misses appear under the
        // maximum, cache hits, misses and writes under the current value.
        sqlite3_db_status(mp_handle, code, &current, &highest, 0);
        kivDbPrint("%s :: pCurrent=%d , Max reached = %d\n", labels[code], current, highest);
    }
}
