/*
 * Runs the three log upload commands and prints a result line for each accepted one. upload-logs
 * and chunk-upload work on the interface that cacheInterface gives for the adapter, while
 * exit-logs sets up the gathering through CGlobal. isLogCommand has to accept the words first,
 * since runLogCommand reads the first one unchecked and takes any word but the two uploads as
 * exit-logs.
 */
#include "logcommands.h"

#include "driveroutput.h"

#include "cachecommands.h"
#include "global.h"
#include "kivconstants.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include <QFileInfo>
#include <QString>

#include <climits>
#include <iostream>

namespace {

using restdriver::printResult;

bool offlineFromEnvironment()
{
    const QByteArray value = qgetenv("BRAMBLE");
    return !value.isEmpty() && value != "0";
}

// The keys of "tmp" as the upload reads them: empty when the list fails.
QStringList presentKeys(CRestAdapter &adapter)
{
    QString answer, etag;
    const QString line = QStringLiteral("--list --namespace %1").arg(CRestInterface::LOG_NAMESPACE);
    if (adapter.perform(QString(KIVConst::OP_VRGOOEY), line, answer, etag, CHIntent()) != 0)
        return QStringList();
    // Empty parts are kept, so "a\nb\n" gives "a", "b" and an empty key, and an empty answer gives
    // one empty key rather than the empty list of a failure.
    return answer.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

} // namespace

bool isLogCommand(const QStringList &words)
{
    if (words.isEmpty())
        return false;
    const QString &w = words.at(0);
    return w == QLatin1String("upload-logs") || w == QLatin1String("chunk-upload") ||
           w == QLatin1String("exit-logs");
}

int runLogCommand(CRestAdapter &adapter, bool redfish, const QStringList &words)
{
    const QString &command = words.at(0);
    if (command == QLatin1String("upload-logs")) {
        if (words.size() != 3)
            return -1;
        return printResult(cacheInterface(adapter).gatherOfflineLogs(words.at(1), words.at(2)));
    }
    if (command == QLatin1String("chunk-upload")) {
        if (words.size() != 3)
            return -1;
        // QFileInfo reports size 0 for a file that does not exist, which leads to a count of 1
        // below.
        const qint64 size = QFileInfo(words.at(1)).size();
        // Whole chunks plus one, so an exact multiple also gets an extra chunk: with a chunk size
        // of 100, 250 bytes give 3 and 200 bytes give 3 as well. An archive above INT32_MAX bytes
        // gets the count 0.
        const qint32 count =
            size > INT32_MAX ? 0 : qint32(size / CRestInterface::LOG_CHUNK_SIZE + 1);
        return printResult(cacheInterface(adapter).writeLogChunks(count, words.at(2), words.at(1),
                                                                  presentKeys(adapter)));
    }
    if (words.size() != 1)
        return -1;
    CRestInterface::registerOfflineLogGatherer();
    CGlobal::gatherOfflineLogsOnExit(CGlobal::applicationDirPath(), offlineFromEnvironment(),
                                     redfish, false);
    // The 0 says that the words were accepted; it carries no outcome of the two calls above.
    return printResult(0);
}

const char *logUsageText()
{
    return "logs: upload-logs DIR LABEL | chunk-upload ARCHIVE DIR | exit-logs\n";
}
