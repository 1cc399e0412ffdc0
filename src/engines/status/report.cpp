/*
 * Turns the agent's state into aligned text lines, sent to the console or gathered in a buffer for
 * a file. The constructor fills a record of default status texts and, in file mode, opens the
 * target; generate then shows the status block, picks from the request status whether an inventory
 * follows, and flushes on the way out. The line methods share m_pending and m_fd: a negative
 * descriptor in file mode means output is dropped. The remaining helpers read registry documents
 * and put message arguments into their texts.
 */
#include "report.h"

#include "rest/kivmetadatainterface.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "logger.h"
#include "messagekeys.h"
#include "metadataparses.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define REPORT_LOG(level, message) KIV_LOG_AS(CReport::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kData = QStringLiteral("CKIVData");
const QString kSettings = QStringLiteral("CKIVSettingsData");

// Both widths are least widths: a longer label or value is printed whole and pushes the rest of
// its line to the right.
constexpr int LABEL_WIDTH = 40;
constexpr int VALUE_WIDTH = 40;
// File mode writes in pieces of about this size.
constexpr int FILE_CHUNK = 64 * 1024;
// Room for a piece and the line that passes its size.
constexpr int FILE_BUFFER = FILE_CHUNK + 4096;

} // namespace

CReport::CReport(CKIVMetaDataInterface *state, const QString &filePath, bool writeToFile)
    : mp_state(state), m_filePath(writeToFile ? filePath : QString()), m_writeToFile(writeToFile)
{
    // Done before the early returns, so the status record exists in console mode and after a
    // failed open alike.
    initStatusRecord();
    if (!m_writeToFile)
        return;
    // Never through a link, and only into a regular file: O_NONBLOCK keeps
    // a FIFO at the path from holding the open until a reader comes.
    const QByteArray path = QFile::encodeName(m_filePath);
    int fd = path.isEmpty()
                 ? -1
                 : ::open(path.constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    // Emptied only once it is known to be a regular file of our own open.
    if (fd >= 0 && (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        REPORT_LOG(CLogger::ERROR, QStringLiteral("Failed to open %1 for writing").arg(m_filePath));
        return;
    }
    // Set after all checks have passed, so m_fd >= 0 means an emptied regular file whose
    // O_NONBLOCK was cleared by F_SETFL with 0.
    m_fd = fd;
    m_pending.reserve(FILE_BUFFER);
}

CReport::~CReport()
{
    flushFile();
    if (m_fd >= 0)
        ::close(m_fd);
}

// Writes the whole buffer, or gives the file up. With no open descriptor the loop is skipped and
// the buffer just cleared.
void CReport::flushFile()
{
    // Clears the buffer on each way out, so bytes already written, or abandoned after an error,
    // cannot be sent again by a later flush.
    struct Emptied {
        PendingBytes &pending;
        ~Emptied() { pending.clear(); }
    } emptied{m_pending};
    const char *data = m_pending.data();
    size_t left = m_pending.size();
    while (left > 0 && m_fd >= 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        // write may take part of the data: with 70000 bytes left and 65536 taken, the next turn
        // sends 4464. A zero counts as failure, since retrying it could loop without end.
        if (n <= 0) {
            // The rest of the report would be a torn file: say so once and
            // drop what follows.
            REPORT_LOG(CLogger::ERROR, QStringLiteral("Failed to write %1").arg(m_filePath));
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        data += n;
        left -= size_t(n);
    }
}

// Starts as if the text were ASCII, copying the low byte of each UTF-16 unit while seen collects
// the bits, and redoes the work if a unit was 0x80 or above. The width counts UTF-16 units, not
// bytes: "naïve" at width 40 gets 35 fill characters and takes 41 bytes.
void CReport::appendText(const QString &text, int width, char fill)
{
    // ASCII is copied as it is, anything else goes as its UTF-8. A piece
    // converted alone gives the bytes the whole line would: every piece is
    // followed by ": " or the newline.
    const int size = text.size();
    const size_t at = m_pending.size();
    char *to = m_pending.extend(size_t(std::max(size, width)));
    const ushort *from = reinterpret_cast<const ushort *>(text.constData());
    ushort seen = 0;
    for (int i = 0; i < size; ++i) {
        seen |= from[i];
        to[i] = char(from[i]);
    }
    if (size < width)
        std::memset(to + size, fill, size_t(width - size));
    if (seen < 0x80)
        return;
    m_pending.truncate(at);
    const QByteArray utf8 = text.toUtf8();
    m_pending.append(utf8.constData(), size_t(utf8.size()));
    if (size < width)
        std::memset(m_pending.extend(size_t(width - size)), fill, size_t(width - size));
}

void CReport::endFileLine()
{
    *m_pending.extend(1) = '\n';
    // Checked after a whole line, so a piece ends on a line boundary and may run a little past
    // 65536 bytes; FILE_BUFFER leaves 4096 bytes for that.
    if (m_pending.size() >= size_t(FILE_CHUNK))
        flushFile();
}

void CReport::printLine(const QString &text)
{
    if (!m_writeToFile) {
        CGlobal::print(text, true);
        return;
    }
    if (m_fd < 0)
        return;
    appendText(text, 0, ' ');
    endFileLine();
}

void CReport::displayLine(const QString &label, const QString &value, bool separator)
{
    if (separator)
        printLine(QStringLiteral("--------------------"));
    if (m_writeToFile) {
        if (m_fd < 0)
            return;
        appendText(label, LABEL_WIDTH, '.');
        m_pending.append(": ", 2);
        appendText(value, VALUE_WIDTH, ' ');
        endFileLine();
        return;
    }
    // "%1: %2" with both texts left-aligned and filled to their widths.
    QString line;
    line.reserve(std::max(int(label.size()), LABEL_WIDTH) + 2 +
                 std::max(int(value.size()), VALUE_WIDTH));
    const auto fill = [&line](int width, int used, QChar c) {
        if (used >= width)
            return;
        const int at = line.size();
        line.resize(at + width - used);
        std::fill(line.begin() + at, line.end(), c);
    };
    line += label;
    fill(LABEL_WIDTH, label.size(), QLatin1Char('.'));
    line += QLatin1String(": ");
    line += value;
    fill(VALUE_WIDTH, value.size(), QLatin1Char(' '));
    printLine(line);
}

void CReport::displayLine(const FilledLabel &label, const QString &value)
{
    if (!m_writeToFile) {
        displayLine(label.name, value, false);
        return;
    }
    if (m_fd < 0)
        return;
    m_pending.append(label.filled);
    appendText(value, VALUE_WIDTH, ' ');
    endFileLine();
}

void CReport::displayLine(const FilledLabel &label, const CMetadataListView::Text &value)
{
    // A null begin means the value is held in text; otherwise begin and end bound its UTF-8 bytes.
    if (!value.begin) {
        displayLine(label, value.text);
        return;
    }
    if (!m_writeToFile) {
        displayLine(label.name, QString::fromUtf8(value.begin, int(value.end - value.begin)),
                    false);
        return;
    }
    if (m_fd < 0)
        return;
    // Plain UTF-8: the bytes the text converts to, filled by its length.
    const size_t bytes = size_t(value.end - value.begin);
    // length counts characters, not bytes: 5 characters leave 35 spaces, 45 leave none.
    const size_t fill = value.length < VALUE_WIDTH ? size_t(VALUE_WIDTH - value.length) : 0;
    // One extend covers label, value, fill and newline, so the room is checked once and the
    // pointer stays good until the line is complete.
    char *to = m_pending.extend(label.filled.size() + bytes + fill + 1);
    std::memcpy(to, label.filled.data(), label.filled.size());
    to += label.filled.size();
    std::memcpy(to, value.begin, bytes);
    std::memset(to + bytes, ' ', fill);
    to[bytes + fill] = '\n';
    if (m_pending.size() >= size_t(FILE_CHUNK))
        flushFile();
}

void CReport::PendingBytes::reserve(size_t capacity)
{
    if (capacity > m_capacity)
        grow(capacity);
}

void CReport::PendingBytes::grow(size_t need)
{
    // At least doubling keeps copies rare: a full buffer of 69632 bytes grows to 139264 when one
    // more is needed. extend raises m_size after this call, so the copy covers just the old bytes.
    const size_t capacity = std::max(need, 2 * m_capacity);
    std::unique_ptr<char[]> data(new char[capacity]);
    // m_data is null before the first growth, and memcpy must not be given a null pointer.
    if (m_size)
        std::memcpy(data.get(), m_data.get(), m_size);
    m_data = std::move(data);
    m_capacity = capacity;
}

CReport::FilledLabel::FilledLabel(const QString &label) : name(label)
{
    QString line = label;
    // "ComponentName" has 13 characters and gets 27 dots; with ": " the prepared prefix is 42
    // bytes.
    if (line.size() < LABEL_WIDTH)
        line += QString(LABEL_WIDTH - line.size(), QLatin1Char('.'));
    line += QLatin1String(": ");
    const QByteArray utf8 = line.toUtf8();
    filled.assign(utf8.constData(), size_t(utf8.size()));
    key = label.toStdString();
}

void CReport::displayStatusLine(const QString &label)
{
    bool ok = false;
    const QString value = mp_status ? mp_status->getString(label, ok) : QString();
    displayLine(label, value, false);
}

void CReport::initStatusRecord()
{
    mp_status = HSharedPtr(new CHIntent(QStringLiteral("CReportStatus")));
    for (const char *label : {"System Update Manager", "Update Manager URL", "Task Status",
                              "Baseline URI", "Baseline Version", "Mode of Operation",
                              "Optional Components", "Scheduled Status", "Current Oxa Time in UTC"})
        mp_status->setString(QLatin1String(label), QString());
    mp_status->setString(QStringLiteral("Force Deploy"), QStringLiteral("No"));
    // mp_state may be null here; generate, by contrast, needs a real one.
    if (mp_state && mp_state->restInterface() && mp_state->restInterface()->hasForceOptions()) {
        mp_status->setString(QStringLiteral("Downgrade"), QStringLiteral("No"));
        mp_status->setString(QStringLiteral("Rewrite"), QStringLiteral("No"));
    }
}

void CReport::generate(bool offline)
{
    // Every document is checked once for the whole report.
    const CMetadataReadScope reads;
    // Declared after reads and so destroyed first; it writes out the buffered lines on each return
    // path below.
    struct Flush {
        CReport &report;
        ~Flush() { report.flushFile(); }
    } flush{*this};
    buildStatus(offline);
    displayStatus();
    if (mp_state->isQueuedUpdateActive()) {
        REPORT_LOG(CLogger::INFO, QStringLiteral("Quenvale Mode : Fetch Oxa task queue directly"));
        return;
    }
    const QStringList ids = CKIVMetaDataInterface::getMessageIds(
        mp_state->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs")));
    QString retryId;
    CGlobal::getMessageId(71, retryId);

    const QString status = m_requestStatus;
    auto is = [&status](const char *state) {
        return status.compare(QLatin1String(state), Qt::CaseInsensitive) == 0;
    };
    bool deployResults = false;
    if (is("Staged") || is("Installing")) {
        deployResults = false;
    } else if (is("Scheduled")) {
        if (ids.contains(retryId, Qt::CaseInsensitive))
            return;
        deployResults = false;
    } else if (is("Idle") || is("Pending") || is("Staging") || is("StageFailed") ||
               is("ScheduleFailed")) {
        return;
    } else {
        // Whatever was not named above, an empty status included, gets an inventory with the
        // deploy result lines.
        deployResults = true;
    }
    // The build step must come first, as displayInventory dereferences the summary it creates;
    // false means that neither a count nor a flag was stored.
    if (buildInventorySummary(deployResults))
        displayInventory(deployResults);
}

void CReport::splitMessageId(const QString &messageId, bool &own, QString &key)
{
    // split keeps empty parts, so even an empty id has one part and first() and last() are valid.
    // "KIV.1.0.ABC0001" gives own = true and key "ABC0001"; an id without dots is its own key.
    const QStringList parts = messageId.split(QLatin1Char('.'));
    own = parts.first().compare(QLatin1String("VRKIV"), Qt::CaseInsensitive) == 0 ||
          parts.first().compare(QLatin1String("KIV"), Qt::CaseInsensitive) == 0;
    key = parts.last();
}

QStringList CReport::messageArguments(const HSharedPtr &message)
{
    bool ok = false;
    const QStringList arguments =
        message ? message->getStringList(QStringLiteral("MessageArgs"), ok) : QStringList();
    return ok ? arguments : QStringList();
}

// "%3 needs %1, then %3" with the arguments "a" and "b" has the numbers 1 and 3, so %1 becomes "a"
// and %3 becomes "b": "b needs a, then b".
QString CReport::substituteArguments(const QString &text, const QStringList &arguments)
{
    if (arguments.isEmpty())
        return text;
    // A placeholder is "%" and one or two digits, 1 to 99, read greedily.
    auto placeholderAt = [&text](int i, int &length) {
        // 0 means no placeholder starts here. "%12" is read as 12, not as %1 followed by "2"; "%0"
        // also yields 0 and stays as text.
        if (text.at(i) != QLatin1Char('%') || i + 1 >= text.size() || !text.at(i + 1).isDigit())
            return 0;
        int number = text.at(i + 1).digitValue();
        length = 2;
        if (i + 2 < text.size() && text.at(i + 2).isDigit()) {
            number = number * 10 + text.at(i + 2).digitValue();
            length = 3;
        }
        return number;
    };
    QList<int> numbers;
    for (int i = 0; i < text.size(); ++i) {
        int length = 0;
        const int number = placeholderAt(i, length);
        if (number >= 1 && !numbers.contains(number))
            numbers << number;
    }
    std::sort(numbers.begin(), numbers.end());
    std::map<int, QString> replacement;
    // Stops at the shorter list: placeholders beyond the last argument stay in the text, and
    // surplus arguments are ignored.
    for (int n = 0; n < numbers.size() && n < arguments.size(); ++n)
        replacement[numbers.at(n)] = arguments.at(n);

    QString result;
    for (int i = 0; i < text.size();) {
        int length = 0;
        const int number = placeholderAt(i, length);
        const auto found = number >= 1 ? replacement.find(number) : replacement.end();
        if (found != replacement.end()) {
            result += found->second;
            i += length;
        } else {
            result += text.at(i);
            ++i;
        }
    }
    return result;
}

// Goes through file, JSON, "Messages" and key in turn; a failure at any of them is logged and
// gives an empty text.
QString CReport::lookupRegistryText(const QString &key, bool withMessage, bool engineRegistry)
{
    const QString path =
        engineRegistry
            ? mp_state->getString(kData, QStringLiteral("StagingDirectory")) + QLatin1Char('/') +
                  QLatin1String(ENGINE_REGISTRY)
            : CGlobal::applicationDirPath() + QLatin1Char('/') + QLatin1String(AGENT_REGISTRY);
    QString content;
    if (!CGlobal::readFile(content, path)) {
        REPORT_LOG(CLogger::ERROR,
                   QStringLiteral("Reading Contents from file %1 failed").arg(path));
        return QString();
    }
    const HSharedPtr registry = CHIntent::fromJsonText(content);
    if (!registry) {
        REPORT_LOG(CLogger::ERROR,
                   QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path));
        return QString();
    }
    bool ok = false;
    const HSharedPtr messages = registry->getHIntent(QStringLiteral("Messages"), ok);
    if (!ok || !messages) {
        REPORT_LOG(CLogger::ERROR,
                   QStringLiteral("File %1 does not contain 'Messages' section").arg(path));
        return QString();
    }
    const HSharedPtr message = key.isEmpty() ? HSharedPtr() : messages->getHIntent(key, ok);
    if (!message) {
        REPORT_LOG(CLogger::ERROR,
                   QStringLiteral("File %1 does not contain %2 code").arg(path, key));
        return QString();
    }
    QString result = message->getString(QStringLiteral("Resolution"), ok);
    if (withMessage) {
        const QString text = message->getString(QStringLiteral("Message"), ok);
        // Message "Copy failed. " with Resolution "Retry." gives "Copy failed. Retry."; a
        // Resolution of "None" leaves the message alone. Without withMessage, "None" itself is
        // returned.
        result =
            result.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0 ? text : text + result;
    }
    REPORT_LOG(CLogger::INFO, QStringLiteral("Resolution message is%1").arg(result));
    return result;
}
