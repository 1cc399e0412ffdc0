/*
 * Declares the worker behind the logger's front, which connects its signals to the slots here.
 * Widths and format are set before the worker is moved to its thread, and they are read without a
 * lock afterwards. The layout methods only build text; the slots do the writing and change the set
 * of files.
 */
#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <mutex>

class QFile;

// The logger's worker: the open files by path, the entry layouts. Its
// slots run on the worker's thread in asynchronous mode.
class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    CLoggerPrivate();
    CLoggerPrivate(const CLoggerPrivate &other);
    CLoggerPrivate &operator=(const CLoggerPrivate &other);
    ~CLoggerPrivate() override;

    void setColumnWidths(int left, int right);
    void setFormat(int format) { m_format = format; }
    bool hasPath(const QString &path) const;

    static QStringList wrapText(const QString &text, int width, bool boxed);
    static QString formatTime(const QDateTime &time);
    QString banner(const QString &title, const QDateTime &time) const;
    QString lineEntry(const QString &tag, const QDateTime &time, const QString &location,
                      const QString &message) const;
    QString blockEntry(const QString &tag, const QDateTime &time, const QString &location,
                       const QString &threadText, const QString &message) const;
    QString boxedEntry(const QString &tag, const QDateTime &time, const QString &location,
                       const QString &threadText, const QString &message) const;

public slots:
    void slot_logMessage(const QString &path, const QString &tag, const QDateTime &time,
                         const QString &location, const QString &threadText, const QString &message,
                         int kind = 0);
    // Takes ownership of the file, also when it refuses it.
    void slot_addFile(const QString &path, const QString &title, QFile *file);
    void slot_removeFile(const QString &path);
    void slot_close();
    void slot_processEvents();

private:
    void closeFiles();

    // Owned files; a null value marks a path that was logged to before it was added.
    QMap<QString, QFile *> m_files;
    int m_widths[2] = {33, 90};
    int m_format = 3;
    // Guards m_files only, not the widths or the format.
    mutable std::mutex m_mutex;
};
