/*
 * Keeps the log files open by path, lays each entry out in one of three forms and writes it. The
 * front's signals drive the slots: an added file joins the map, an entry looks its path up there,
 * and a removal or the close takes files out and deletes them. The front also asks hasPath from
 * the caller's thread, so the map is touched only under the mutex. A file has to be added before
 * the first entry for its path, since an entry for an unknown path marks that path silent.
 */
#include "loggerprivate.h"

#include "global.h"

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QLocale>
#include <QThread>

#include <algorithm>

namespace {

const char kRuxVersion[] = "8.4.0.\"9\".unset.x64";

} // namespace

CLoggerPrivate::CLoggerPrivate() = default;

// Copies the layout settings only. The open files stay with the source, so no file is deleted by
// two owners.
CLoggerPrivate::CLoggerPrivate(const CLoggerPrivate &other)
    : QObject(), m_widths{other.m_widths[0], other.m_widths[1]}, m_format(other.m_format)
{
}

CLoggerPrivate &CLoggerPrivate::operator=(const CLoggerPrivate &other)
{
    m_widths[0] = other.m_widths[0];
    m_widths[1] = other.m_widths[1];
    m_format = other.m_format;
    return *this;
}

CLoggerPrivate::~CLoggerPrivate()
{
    closeFiles();
}

void CLoggerPrivate::setColumnWidths(int left, int right)
{
    m_widths[0] = left;
    m_widths[1] = right;
}

// True for a silenced path too, as its key is in the map with a null file.
bool CLoggerPrivate::hasPath(const QString &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.contains(path);
}

void CLoggerPrivate::closeFiles()
{
    QMap<QString, QFile *> files;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties the map under the lock and the files are closed after it. A second
        // call, from the destructor after slot_close, finds nothing left to delete.
        files.swap(m_files);
    }
    for (QFile *file : files)
        delete file; // closes it
}

// The "ap" makes "hh" count twelve hours: 13:05 is written as 01:05 with pm at the end.
QString CLoggerPrivate::formatTime(const QDateTime &time)
{
    // English month names whatever the locale.
    return QLocale::c().toString(time, QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

// Splits at line breaks, then cuts each part into pieces of the room's length. Boxed, a width of
// 33 leaves 29 characters, as "| " and " |" take four. The do loop runs once even for an empty
// part, so an empty line keeps its place.
QStringList CLoggerPrivate::wrapText(const QString &text, int width, bool boxed)
{
    // A width too small for one character still makes progress.
    const int room = std::max(1, boxed ? width - 4 : width);
    QStringList pieces;
    for (const QString &part : text.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) {
        int at = 0;
        do {
            const QString piece = part.mid(at, room).trimmed();
            pieces << (boxed
                           ? QStringLiteral("| ") + piece.leftJustified(room) + QStringLiteral(" |")
                           : piece);
            at += room;
        } while (at < part.size());
    }
    return pieces;
}

QString CLoggerPrivate::banner(const QString &title, const QDateTime &time) const
{
    const int total = m_widths[0] + m_widths[1];
    const QString stars(std::max(0, total), QLatin1Char('*'));
    // With the default widths the total is 123: the text is padded to 122 and the closing star is
    // the last column. A longer text is not cut and pushes the star out.
    const auto line = [total](const QString &text) {
        return (QStringLiteral("*          ") + text).leftJustified(total - 1) +
               QStringLiteral("*\n");
    };
    return stars + QLatin1Char('\n') + line(title) + line(formatTime(time)) +
           line(QStringLiteral("RUX Version: ") + QString::fromUtf8(kRuxVersion)) + stars +
           QLatin1Char('\n');
}

QString CLoggerPrivate::lineEntry(const QString &tag, const QDateTime &time,
                                  const QString &location, const QString &message) const
{
    QString entry = tag + QStringLiteral(" :: ") + formatTime(time) + QStringLiteral(" :: [") +
                    location + QStringLiteral("] :: ");
    // The first piece ends the header's line; a message of 600 characters goes on with two more
    // lines, of 250 and 100, without a header.
    for (const QString &piece : wrapText(message, 250, false))
        entry += piece + QLatin1Char('\n');
    return entry;
}

QString CLoggerPrivate::blockEntry(const QString &tag, const QDateTime &time,
                                   const QString &location, const QString &threadText,
                                   const QString &message) const
{
    QString entry = tag + QLatin1Char(' ') + formatTime(time) + QLatin1Char(' ') + location +
                    QStringLiteral("  ") + threadText + QStringLiteral("\n-- Message --\n");
    for (const QString &piece : wrapText(message, 100, false))
        entry += piece + QLatin1Char('\n');
    return entry;
}

QString CLoggerPrivate::boxedEntry(const QString &tag, const QDateTime &time,
                                   const QString &location, const QString &threadText,
                                   const QString &message) const
{
    const int left = m_widths[0];
    const int right = m_widths[1];
    const QStringList leftCells = wrapText(tag, left, true) +
                                  wrapText(formatTime(time), left, true) +
                                  wrapText(location, left, true) + wrapText(threadText, left, true);
    const QStringList rightCells = wrapText(message, right, true);
    // Uses the same room as wrapText, so the columns stay aligned where one side has run out of
    // cells.
    const auto blank = [](int width) {
        return QStringLiteral("| ") + QString(std::max(1, width - 4), QLatin1Char(' ')) +
               QStringLiteral(" |");
    };
    QString entry;
    const int rows = std::max(leftCells.size(), rightCells.size());
    for (int row = 0; row < rows; ++row) {
        entry += row < leftCells.size() ? leftCells.at(row) : blank(left);
        entry += row < rightCells.size() ? rightCells.at(row) : blank(right);
        entry += QLatin1Char('\n');
    }
    entry += QString(std::max(0, left + right), QLatin1Char('=')) + QLatin1Char('\n');
    return entry;
}

void CLoggerPrivate::slot_logMessage(const QString &path, const QString &tag, const QDateTime &time,
                                     const QString &location, const QString &threadText,
                                     const QString &message, int kind)
{
    Q_UNUSED(kind);
    QFile *file = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_files.constFind(path);
        if (it == m_files.constEnd()) {
            // Remembered without a file: the path stays silent.
            m_files.insert(path, nullptr);
            return;
        }
        // Used after the lock is released. That holds because the slots that delete files never
        // run at the same time as this one: they share the worker's thread or the front's lock.
        file = it.value();
    }
    if (!file)
        return;
    QString entry;
    if (m_format == 1)
        entry = boxedEntry(tag, time, location, threadText, message);
    else if (m_format == 2)
        entry = blockEntry(tag, time, location, threadText, message);
    else
        entry = lineEntry(tag, time, location, message);
    file->write(entry.toUtf8());
    file->flush();
}

void CLoggerPrivate::slot_addFile(const QString &path, const QString &title, QFile *file)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Two queued adds of one path can both pass the front's hasPath check before the first is
        // carried out; the second ends here. The slot owns the file, so a refused one is deleted.
        if (m_files.contains(path) || path.isEmpty() || !file) {
            delete file;
            return;
        }
    }
    file->write(banner(title, CGlobal::currentDateTime()).toLocal8Bit());
    file->flush();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.insert(path, file);
}

void CLoggerPrivate::slot_removeFile(const QString &path)
{
    QFile *file = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_files.find(path);
        if (it == m_files.end())
            return;
        file = it.value();
        // Erasing a silenced path's null entry lets the path be added again.
        m_files.erase(it);
    }
    delete file;
}

void CLoggerPrivate::slot_close()
{
    closeFiles();
    // Deferred, since the slot still runs on this object. On a worker thread the object's end
    // makes the thread quit.
    deleteLater();
}

void CLoggerPrivate::slot_processEvents()
{
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        dispatcher->processEvents(QEventLoop::AllEvents);
}
