// Logs a number of entries from several threads through an asynchronous
// logger that is destroyed only at process exit, with or without the core
// application object.
//   kiv-loggerchild FILE ENTRIES_PER_THREAD app|noapp
// Or destroys a logger on another thread while the core application
// object's clean-up is still closing the worker of another one, both
// logging into DIR/first.log and DIR/second.log.
//   kiv-loggerchild DIR ENTRIES teardown
#include "logger.h"

#include <QCoreApplication>
#include <QString>

#include <cstring>
#include <memory>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

CLogger &processLogger()
{
    static CLogger logger(QStringLiteral("Child"), 0);
    return logger;
}

std::function<void()> g_atTeardown;

void startTeardownHelpers()
{
    g_atTeardown();
}

int runTeardown(int argc, char *argv[])
{
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const int count = atoi(argv[2]);
    QCoreApplication *application = new QCoreApplication(argc, argv);
    CLogger *first = new CLogger(QStringLiteral("First"), 0);
    CLogger *second = new CLogger(QStringLiteral("Second"), 0);
    // The clean-up takes the loggers in address order.
    if (second < first)
        std::swap(first, second);
    const QString firstPath = dir + QStringLiteral("/first.log");
    const QString secondPath = dir + QStringLiteral("/second.log");
    if (!first->init() || !second->init() || !first->addLog(firstPath, QStringLiteral("First")) ||
        !second->addLog(secondPath, QStringLiteral("Second")))
        return 1;

    // The first worker is held until the release, so the clean-up is
    // still closing it when the second logger is destroyed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QObject *blocker = new QObject();
    blocker->moveToThread(first->workerThread());
    QMetaObject::invokeMethod(
        blocker,
        [released, blocker] {
            released.wait();
            blocker->deleteLater();
        },
        Qt::QueuedConnection);
    for (int i = 0; i < count; ++i) {
        first->logMessage(firstPath, CLogger::INFO, __FILE__, __LINE__,
                          QStringLiteral("n%1").arg(i));
        second->logMessage(secondPath, CLogger::INFO, __FILE__, __LINE__,
                           QStringLiteral("n%1").arg(i));
    }

    std::thread destroyer;
    std::thread releaser;
    g_atTeardown = [&] {
        destroyer = std::thread([second] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            delete second;
        });
        releaser = std::thread([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            release.set_value();
        });
    };
    // Added after the loggers' clean-up, so it runs first.
    qAddPostRoutine(startTeardownHelpers);
    delete application;
    destroyer.join();
    releaser.join();
    delete first;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    if (strcmp(argv[3], "teardown") == 0)
        return runTeardown(argc, argv);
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
