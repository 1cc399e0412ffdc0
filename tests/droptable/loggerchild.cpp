// Logs a number of entries from several threads through an asynchronous
// logger that is destroyed only at process exit, with or without the core
// application object.
//   kiv-loggerchild FILE ENTRIES_PER_THREAD app|noapp
#include "logger.h"

#include <QCoreApplication>
#include <QString>

#include <cstring>
#include <memory>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

CLogger &processLogger()
{
    static CLogger logger(QStringLiteral("Child"), 0);
    return logger;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    std::unique_ptr<QCoreApplication> application;
    if (strcmp(argv[3], "app") == 0)
        application.reset(new QCoreApplication(argc, argv));
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int count = atoi(argv[2]);
    CLogger &logger = processLogger();
    if (!logger.init() || !logger.addLog(path, QStringLiteral("Child")))
        return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&logger, &path, count, t] {
            for (int i = 0; i < count; ++i)
                logger.logMessage(path, CLogger::INFO, __FILE__, __LINE__,
                                  QStringLiteral("t%1 n%2").arg(t).arg(i));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Returning runs the static logger's destructor during exit.
    return 0;
}
