// Crafted database files loaded and removed through the record layer:
// whatever the bytes, no crash, no unbounded recursion, no leak.
#include "agentrecordclasses.h"
#include "dbconnectionpool.h"
#include "hintent.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The layer reports on standard output; keep the fuzzer's own output readable.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    registerAgentRecordClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fuzz.pdb"));
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    CDBConnectionPool *pool = CDBConnectionPool::getInstance();
    pool->setDatabasePath(path);
    bool ok = false;
    const HSharedPtr oxa =
        CHIntent::findFirst(QStringLiteral("CKIVOxaDetails"), ok, QStringLiteral("oxaname"),
                            QStringLiteral("localoxa"));
    if (oxa)
        oxa->toJson();
    for (const char *className : {"CQYData", "CKIVSettingsData", "CSystemInventory"}) {
        HSharedPtr record(CHIntent::createInstance(QString::fromLatin1(className), false));
        const HSharedPtr loaded = CHIntent::loadById(
            record, QStringLiteral("SELECT h_id_h_LONGLONG FROM \"%1\" LIMIT 1").arg(className),
            ok);
        if (loaded) {
            loaded->toJson();
            (void)loaded->remove(); // any outcome will do; it must not crash
        }
    }
    pool->reset();
    return 0;
}
