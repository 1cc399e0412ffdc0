#pragma once

#include "hintent.h"

#include <QString>

class CRestAdapter;

// Reads the BMC's update task queue: one item and the repository component
// it names, into records with lower-case keys; writes an item back and
// downloads a component file.
class COXAUpdateTask
{
public:
    explicit COXAUpdateTask(CRestAdapter *restAdapter);
    ~COXAUpdateTask();
    COXAUpdateTask(const COXAUpdateTask &) = delete;
    COXAUpdateTask &operator=(const COXAUpdateTask &) = delete;

    static constexpr const char *LOG_SOURCE = "src/oxaupdatetask";

    // 0 when the item and its component (if any) were read, else the item
    // read's code or the last component read's. The record is replaced by
    // an empty one first.
    int getTaskQueueItem(const QString &path, HSharedPtr &item);
    // The read's code; 0 also when the read gave no record (left as is).
    int getComponentDetails(const QString &path, CHIntent &component);
    int updateTaskQueueItem(const QString &path, const CHIntent &changes);
    int downloadComponent(const QString &fileName, const QString &localPath);

    // The key filling alone, for records read elsewhere.
    static void fillItem(const CHIntent &source, CHIntent &item);
    static void fillComponent(const CHIntent &source, CHIntent &component);

    static int taskStateFromString(const QString &text);
    static QString taskStateToString(int state);
    static int activatesFromString(const QString &text);
    static int criticalityFromString(const QString &text);

    static constexpr int COMPONENT_TRIES = 5;
    static constexpr int COMPONENT_RETRY_MS = 5000;

private:
    CRestAdapter *m_restAdapter;
    bool m_ownsRestAdapter;
};
