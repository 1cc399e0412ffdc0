#pragma once

#include "auditsink.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// An audit sink that records what the logger hands it and answers as
// the test tells it to.
class RecordingAuditSink : public CAuditSink
{
public:
    struct Call {
        QString text;
        int kind;
    };
    struct Record {
        QString text;
        int result;
        QString component;
        bool isInstallationResult;
        int destinations;
    };
    struct State {
        bool ready = true;
        bool accept = true;
        std::vector<Call> logs;
        std::vector<Record> records;
        int created = 0;
        int destroyed = 0;
        // Runs inside writeLog, before the answer: lets a test log while
        // the logger is passing a buffer on.
        std::function<void()> duringWrite;
        // Runs in the destructor: the audit log's clean-up.
        std::function<void()> duringDestroy;
        // restart() makes the sink ready when set.
        bool readyOnRestart = true;
        int restarts = 0;
    };

    explicit RecordingAuditSink(std::shared_ptr<State> state);
    ~RecordingAuditSink() override;

    bool isReady() const override;
    bool restart() override;
    bool writeLog(const QString &text, int kind) override;
    bool writeRecord(const QString &text, int result, const QString &componentName,
                     bool isInstallationResult, int destinations) override;

    // Registers a factory that makes sinks sharing this state.
    static std::shared_ptr<State> install();
    static void uninstall();

private:
    std::shared_ptr<State> m_state;
};
