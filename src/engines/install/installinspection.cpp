/*
 * Inspects rpm and deb packages: finds the setup program to start, tells whether a package's
 * component asks for a reboot, and reads an rpm's identity. Entry points and package names come
 * from child tools: a ToolCommand goes through runTool, and listPackage or queryPackageName turns
 * the output into lines or a name. For the reboot answer, that name picks a directory whose
 * component.xml is walked with a depth-bounded XML reader. The rpm identity takes another path,
 * parsed straight from the file's bytes without a child process.
 */
#include "install.h"
#include "installdetail.h"

#include "crashpoint.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QXmlStreamReader>

#include <cstring>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define INSTALL_LOG(level, message) KIV_LOG_AS(CInstall::LOG_SOURCE, (level), (message), 0)

namespace {

// Milliseconds for start and finish together, before CGlobal::scaledTimeout is applied.
constexpr int kListingTimeoutMs = 30000;
constexpr int kQueryTimeoutMs = 300000;
// Deeper component descriptions are refused as malformed.
constexpr int kMaxXmlDepth = 256;

// Finished means a normal exit with whatever exit code, which the caller judges. Failed covers an
// input that is no regular file, a tool that did not start and one that crashed.
enum class ChildRun { Finished, TimedOut, Failed };

// Runs a package tool without a shell; start and finish share one
// deadline. rpm reads the package from its standard input: it expands
// quotes and glob patterns in a path argument itself.
ChildRun runTool(const QString &program, const QStringList &arguments, const QString &inputFile,
                 bool mergeErrors, int timeoutMs, QByteArray &output, int &exitCode)
{
    QProcess process;
    // Merged, the tool's error text arrives in output among its normal lines; otherwise it is
    // discarded.
    if (mergeErrors)
        process.setProcessChannelMode(QProcess::MergedChannels);
    else
        process.setStandardErrorFile(QProcess::nullDevice());
    if (!inputFile.isEmpty()) {
        // Opened by QProcess before the child starts: a FIFO would block.
        struct stat st;
        if (::stat(QFile::encodeName(inputFile).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return ChildRun::Failed;
        process.setStandardInputFile(inputFile);
    }
    // Real time, as the child's own: a replaced clock must not cut it short.
    const qint64 bound = CGlobal::scaledTimeout(timeoutMs);
    QElapsedTimer elapsed;
    elapsed.start();
    process.setProgram(program);
    process.setArguments(arguments);
    CGlobal::prepareChild(process);
    CrashPoint::cross("exec", QFileInfo(program).fileName());
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(int(bound))) {
        // Read before kill(), because the killed child would replace the error with a crash and a
        // timeout would look like a failure.
        const bool timedOut = process.error() == QProcess::Timedout;
        process.kill();
        process.waitForFinished(-1);
        return timedOut ? ChildRun::TimedOut : ChildRun::Failed;
    }
    // Gives a tool that reads its input an end of file in place of a wait until the deadline.
    if (inputFile.isEmpty())
        process.closeWriteChannel();
    // With a bound of 30000 and 2000 spent on starting, 28000 remain. The floor of 1 matters
    // because QProcess takes -1 as no limit at all.
    const qint64 left = qMax<qint64>(1, bound - elapsed.elapsed());
    // waitForFinished also returns false for a process that has already ended, so the state tells
    // that case from a real timeout.
    if (!process.waitForFinished(int(left)) && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
        return ChildRun::TimedOut;
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return ChildRun::Failed;
    // output and exitCode are set on this path alone; after TimedOut or Failed they keep what the
    // caller put in.
    output = process.readAllStandardOutput();
    exitCode = process.exitCode();
    return ChildRun::Finished;
}

// The arguments a tool is started with, and the command the log names.
struct ToolCommand {
    QString program;
    QString option;
    QString packagePath;
    // True when the tool reads the package from standard input: the arguments then carry "-" and
    // inputFile() the path.
    bool packageOnInput;

    QStringList arguments() const
    {
        return {option, packageOnInput ? QStringLiteral("-") : packagePath};
    }
    QString inputFile() const { return packageOnInput ? packagePath : QString(); }
    // Shows the real path even when the tool is given "-", so the log names the package.
    QString text() const { return QStringList{program, option, packagePath}.join(' '); }
};

ToolCommand rpmCommand(const char *option, const QString &packagePath)
{
    return {QStringLiteral("rpm"), QLatin1String(option), packagePath, true};
}

// A finished listing's lines that end with a line feed, trimmed; or false
// with the lines for a listing past its bound or one that crashed.
bool listPackage(const ToolCommand &command, const QString &timeoutMessage, QStringList &lines)
{
    QByteArray output;
    int exitCode = 0;
    // The exit code is not looked at: a listing that exits normally counts as finished, with the
    // lines it printed.
    switch (runTool(command.program, command.arguments(), command.inputFile(), false,
                    kListingTimeoutMs, output, exitCode)) {
    case ChildRun::Finished: {
        const QList<QByteArray> pieces = output.split('\n');
        // The piece after the last line feed is no complete line.
        for (int i = 0; i + 1 < pieces.size(); ++i)
            lines << QString::fromUtf8(pieces[i].constData(), pieces[i].size()).trimmed();
        return true;
    }
    case ChildRun::TimedOut:
        INSTALL_LOG(CLogger::ERROR, timeoutMessage.arg(command.packagePath));
        return false;
    case ChildRun::Failed:
        break;
    }
    INSTALL_LOG(CLogger::ERROR, QStringLiteral("%1 failed ").arg(command.text()));
    return false;
}

// The package's name from the first line of the query that holds the key:
// the text between its first and second colon. False when the query
// fails or the output names no plain package.
bool queryPackageName(const ToolCommand &command, bool withErrorStream, const QString &key,
                      QString &name)
{
    const QString program = command.program, option = command.option;
    QByteArray output;
    int exitCode = 1;
    const ChildRun ran = runTool(program, command.arguments(), command.inputFile(), withErrorStream,
                                 kQueryTimeoutMs, output, exitCode);
    // Stricter than listPackage: a non-zero exit is a failure here even if something was printed.
    if (ran != ChildRun::Finished || exitCode != 0) {
        INSTALL_LOG(CLogger::INFO,
                    QStringLiteral("%1 %2 command execution failed").arg(program, option));
        return false;
    }
    const QStringList lines =
        QString::fromUtf8(output.constData(), output.size()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // The key may stand anywhere in the line, and the first line that holds it decides: if it
        // has no colon, later lines are not tried.
        if (!line.contains(key))
            continue;
        if (!line.contains(QLatin1Char(':')))
            break;
        // "Name : foo" gives "foo", and "Name : a:b" gives "a".
        name = line.section(QLatin1Char(':'), 1, 1).trimmed();
        // The name becomes a directory under the descriptions: nothing
        // that could leave it.
        if (!KivInstallDetail::isUsablePackageName(name)) {
            // name already holds the refused text here, so callers may use it only after true.
            INSTALL_LOG(CLogger::INFO,
                        QStringLiteral("%1 %2 gave no usable package name").arg(program, option));
            return false;
        }
        return true;
    }
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("%1 %2 output holds no %3 line").arg(program, option, key));
    return false;
}

// ---- an rpm file's header ----

constexpr int kRpmLeadBytes = 96;
const unsigned char kRpmLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
const unsigned char kHeaderMagic[8] = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
// rpm's own bounds on a header's index and data.
constexpr quint32 kMaxHeaderTags = 0xffff;
constexpr quint32 kMaxHeaderData = 0x0fffffff;
// No tag text the identity takes is longer.
constexpr qint64 kMaxTagText = 4096;
// The stored types readRpmIdentity insists on: kTypeInt32 for the epoch, kTypeString for the four
// texts. A wanted tag of another type makes it refuse the package.
constexpr quint32 kTypeInt32 = 4;
constexpr quint32 kTypeString = 6;
constexpr qint32 kTagName = 1000;
constexpr qint32 kTagVersion = 1001;
constexpr qint32 kTagRelease = 1002;
constexpr qint32 kTagEpoch = 1003;
constexpr qint32 kTagArch = 1022;

// Works byte by byte, so neither host byte order nor alignment matters: 00 00 03 e8 gives 1000.
// Each byte is widened before its shift, as a promoted int could overflow at 24 bits.
quint32 bigEndian32(const unsigned char *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// pread leaves the descriptor's position alone, so reads can come in any order. Short reads are
// continued and interrupted ones repeated; end of file before length is a failure.
bool readExactly(int fd, qint64 offset, void *buffer, qint64 length)
{
    auto *p = static_cast<char *>(buffer);
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, p + done, size_t(length - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A header's intro at the offset: its tag count and data length.
bool readHeaderIntro(int fd, qint64 offset, quint32 &tags, quint32 &dataBytes)
{
    unsigned char intro[16];
    if (!readExactly(fd, offset, intro, sizeof intro) ||
        ::memcmp(intro, kHeaderMagic, sizeof kHeaderMagic) != 0)
        return false;
    tags = bigEndian32(intro + 8);
    dataBytes = bigEndian32(intro + 12);
    // A header without tags is refused, one without data is not. Both counts are written before
    // this check, so they must not be used after false.
    return tags > 0 && tags <= kMaxHeaderTags && dataBytes <= kMaxHeaderData;
}

} // namespace

// identity is assigned at the very end, so a false return leaves the caller's value unchanged.
bool KivInstallDetail::readRpmIdentity(const QString &packagePath, RpmIdentity &identity)
{
    // Never through a link, and a FIFO at the path cannot block.
    KivInstallDetail::Fd fd(::open(QFile::encodeName(packagePath).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // fstat asks about the opened descriptor, so the file checked is the file read, whatever
    // happens to the path meanwhile.
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    unsigned char lead[kRpmLeadBytes];
    if (!readExactly(fd.get(), 0, lead, sizeof lead) ||
        ::memcmp(lead, kRpmLeadMagic, sizeof kRpmLeadMagic) != 0)
        return false;
    // The signature header, padded to eight bytes, then the main header.
    quint32 tags = 0, dataBytes = 0;
    if (!readHeaderIntro(fd.get(), kRpmLeadBytes, tags, dataBytes))
        return false;
    // Intro, 16 bytes per index entry, then data. With 7 tags and 100 data bytes this is 16 + 112
    // + 100 = 228; four bytes of padding make 232, so main is 96 + 232 = 328. The outer % 8 keeps
    // an already aligned length from gaining eight more.
    const qint64 signatureBytes = 16 + qint64(tags) * 16 + dataBytes;
    const qint64 main = kRpmLeadBytes + signatureBytes + (8 - signatureBytes % 8) % 8;
    if (!readHeaderIntro(fd.get(), main, tags, dataBytes))
        return false;
    // The tag bound keeps this at 65535 * 16 = 1048560 bytes or less, so the int cannot overflow.
    QByteArray index(int(tags) * 16, '\0');
    if (!readExactly(fd.get(), main + 16, index.data(), index.size()))
        return false;
    const qint64 store = main + 16 + index.size();
    if (store + dataBytes > st.st_size)
        return false;

    RpmIdentity found{QString(), QStringLiteral("0"), QString(), QString(),
                      QStringLiteral("(none)")};
    for (int i = 0; i < int(tags); ++i) {
        // Four big-endian words: tag, type, offset into the data, count. If a wanted tag occurs
        // twice, the later entry overwrites the earlier.
        const auto *entry = reinterpret_cast<const unsigned char *>(index.constData()) + i * 16;
        const qint32 tag = qint32(bigEndian32(entry));
        const quint32 type = bigEndian32(entry + 4);
        const quint32 offset = bigEndian32(entry + 8);
        const quint32 count = bigEndian32(entry + 12);
        QString *text = tag == kTagName      ? &found.name
                        : tag == kTagVersion ? &found.version
                        : tag == kTagRelease ? &found.release
                        : tag == kTagArch    ? &found.arch
                                             : nullptr;
        if (text) {
            if (type != kTypeString || offset >= dataBytes)
                return false;
            // Stops at the data's end or after 4096 bytes, whichever is nearer: with 5000 data
            // bytes, offset 4900 gives 100 and offset 0 gives 4096. The terminating zero must be
            // among them, so the longest text accepted is 4095 bytes.
            const qint64 room = qMin<qint64>(kMaxTagText, qint64(dataBytes) - offset);
            QByteArray bytes(int(room), '\0');
            if (!readExactly(fd.get(), store + offset, bytes.data(), room))
                return false;
            const int end = bytes.indexOf('\0');
            if (end < 0)
                return false;
            *text = QString::fromUtf8(bytes.constData(), end);
        } else if (tag == kTagEpoch) {
            // The sum is done in 64 bits: in 32 bits, offset 0xfffffffc plus 4 would wrap to 0 and
            // pass.
            if (type != kTypeInt32 || count < 1 || offset % 4 != 0 ||
                qint64(offset) + 4 > qint64(dataBytes))
                return false;
            unsigned char value[4];
            if (!readExactly(fd.get(), store + offset, value, sizeof value))
                return false;
            found.epoch = QString::number(bigEndian32(value));
        }
    }
    // The name is the one required tag; version and release may stay empty.
    if (found.name.isEmpty())
        return false;
    identity = found;
    return true;
}

bool KivInstallDetail::isUsablePackageName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QStringLiteral(".") &&
           name != QStringLiteral("..");
}

bool KivInstallDetail::descriptionAsksReboot(const QString &name)
{
    // Stays empty when the description is missing or holds no answer, and such a package then
    // counts as needing no reboot.
    QString value;
    CInstall::readRebootRequiredValue(QString(KIVConst::COMPONENT_DESCRIPTION_DIR) + name, value);
    return value.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0;
}

namespace {

// The stream reader's moves with a depth bound: an element nested deeper
// than the bound raises the reader's error, which ends every walk.
class BoundedWalk
{
public:
    explicit BoundedWalk(QXmlStreamReader &reader) : m_reader(reader) {}

    QXmlStreamReader::TokenType next()
    {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // 256 open elements pass and the 257th raises the error. Invalid is returned
            // explicitly because token still says StartElement.
            if (++m_depth > kMaxXmlDepth) {
                m_reader.raiseError(QStringLiteral("elements nested too deep"));
                return QXmlStreamReader::Invalid;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --m_depth;
        }
        return token;
    }
    bool readNextStartElement()
    {
        // Text and comments are passed over. False means that the current element closed before
        // another child began, or that reading failed.
        while (next() != QXmlStreamReader::Invalid) {
            if (m_reader.isEndElement())
                return false;
            if (m_reader.isStartElement())
                return true;
        }
        return false;
    }
    void skipCurrentElement()
    {
        // Must be called on a start tag, which is the one already counted. An element with a
        // single empty child takes open through 1, 2, 1, 0 and leaves the reader on the element's
        // own end tag.
        int open = 1;
        while (open > 0 && next() != QXmlStreamReader::Invalid) {
            if (m_reader.isEndElement())
                --open;
            else if (m_reader.isStartElement())
                ++open;
        }
    }

private:
    QXmlStreamReader &m_reader;
    // Right only while all moves go through next(); moving m_reader directly would leave the count
    // behind.
    int m_depth = 0;
};

bool atStartOf(const QXmlStreamReader &reader, const char *name)
{
    // name() is filled in for end tags too, so the token type has to be checked with it.
    return reader.isStartElement() && reader.name() == QLatin1String(name);
}

} // namespace

void KivInstallDetail::readRebootRequiredValue(QIODevice &device, QString &value)
{
    QXmlStreamReader reader(&device);
    BoundedWalk walk(reader);
    // Goes down through first children and stops at the first element that closes before
    // product_version is found.
    while (!atStartOf(reader, "product_version")) {
        if (!walk.readNextStartElement())
            break;
    }
    if (atStartOf(reader, "product_version")) {
        // Looks at the direct children of product_version and skips the others whole, so an
        // installation nested inside a sibling is not taken.
        bool moved = walk.readNextStartElement();
        while (moved && !atStartOf(reader, "installation")) {
            walk.skipCurrentElement();
            moved = walk.readNextStartElement();
        }
    }
    if (!atStartOf(reader, "installation"))
        return;
    // Unlike the search above, this one enters the elements it meets, so reboot_required may be
    // nested deeper inside installation.
    for (;;) {
        if ((reader.isEndElement() && reader.name() == QLatin1String("installation")) ||
            reader.hasError() || reader.atEnd())
            return;
        if (atStartOf(reader, "reboot_required")) {
            const QString found = reader.attributes().value(QLatin1String("value")).toString();
            // A missing attribute reads as empty too. value then keeps what the caller passed, and
            // later reboot_required elements are not looked at.
            if (found.isEmpty()) {
                INSTALL_LOG(CLogger::ERROR,
                            QStringLiteral("reboot value is empty in component.xml"));
            } else {
                value = found;
                INSTALL_LOG(CLogger::INFO,
                            QStringLiteral("reboot value is not empty in component.xml"));
            }
            return;
        }
        // The result is not needed: false at an inner end tag just means going on, and the tests
        // at the top end the loop.
        walk.readNextStartElement();
    }
}

int CInstall::findRpmEntryPoint(const QString &packagePath, QString &entryPointName,
                                QString &entryPointLocation)
{
    QStringList lines;
    if (!listPackage(rpmCommand("-qlp", packagePath),
                     QStringLiteral("Firmware RPM's vrsetup determination has failed for the "
                                    "package %1"),
                     lines))
        return 1;
    // One remembered line per class, in the order of their priority.
    static const char *const names[] = {"setup", ".setup", "vrsetup", ".vrsetup"};
    // Indexed like names. A later line of the same class replaces an earlier one.
    QString found[4];
    for (const QString &line : lines) {
        // The suffixes overlap, hence the exclusions: ".vrsetup" also ends in "vrsetup" and
        // "setup". "/opt/a/setup" falls in class 0, "/opt/a/fw.setup" in 1, "/opt/a/vrsetup" in 2
        // and "/opt/a/fw.vrsetup" in 3.
        const bool dotSetup = line.endsWith(QStringLiteral(".setup"));
        const bool vrsetup = line.endsWith(QStringLiteral("vrsetup"));
        const bool dotVrsetup = line.endsWith(QStringLiteral(".vrsetup"));
        if (line.endsWith(QStringLiteral("setup")) && !dotSetup && !vrsetup)
            found[0] = line;
        else if (dotSetup)
            found[1] = line;
        else if (vrsetup && !dotVrsetup)
            found[2] = line;
        else if (dotVrsetup)
            found[3] = line;
    }
    // Priority beats listing order: with /opt/vrsetup and /opt/setup both listed, setup is
    // returned.
    for (int i = 0; i < 4; ++i) {
        if (!found[i].isEmpty()) {
            entryPointName = QString::fromLatin1(names[i]);
            entryPointLocation = found[i];
            return 0;
        }
    }
    INSTALL_LOG(CLogger::ERROR,
                QStringLiteral("Firmware RPM's entry point is missing in the package %1.")
                    .arg(packagePath));
    return 1;
}

int CInstall::findDebEntryPoint(const QString &packagePath, QString &entryPointName,
                                QString &entryPointLocation)
{
    const ToolCommand command{QStringLiteral("dpkg-deb"), QStringLiteral("--contents"), packagePath,
                              false};
    INSTALL_LOG(CLogger::ERROR, QStringLiteral("debCommand: %1").arg(command.text()));
    QStringList lines;
    if (!listPackage(command,
                     QStringLiteral("Firmware DEB's vrsetup determination has failed for the "
                                    "package %1"),
                     lines))
        return 1;
    for (const QString &line : lines) {
        // Cut at each single space, so padding yields empty fields that count too. Mode, owner,
        // size, date, time and path make six, the least that passes.
        const QStringList fields = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (fields.size() <= 5)
            continue;
        QString path = fields.last();
        // "./opt/a/setup" becomes "/opt/a/setup".
        if (path.startsWith(QLatin1Char('.')))
            path.remove(0, 1);
        // The whole file name must match, unlike the suffix test for rpm, and the first match is
        // returned.
        if (path.mid(path.lastIndexOf(QLatin1Char('/')) + 1) != QStringLiteral("setup"))
            continue;
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("setupPresent %1 and location is %2").arg(1).arg(path));
        entryPointName = QStringLiteral("setup");
        entryPointLocation = path;
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("entryPointName %1 and entryPointLocation is %2")
                                        .arg(entryPointName, entryPointLocation));
        return 0;
    }
    INSTALL_LOG(CLogger::ERROR,
                QStringLiteral("Firmware DEB's entry point is missing in the package %1.")
                    .arg(packagePath));
    return 1;
}

bool CInstall::isRpmRebootRequired(const QString &packagePath)
{
    // False covers both a package that asks for no reboot and one whose name could not be read.
    QString name;
    if (!queryPackageName(rpmCommand("-qpi", packagePath), true, QStringLiteral("Name"), name))
        return false;
    return KivInstallDetail::descriptionAsksReboot(name);
}

bool CInstall::isDebRebootRequired(const QString &packagePath)
{
    // The same steps as for rpm, but dpkg takes the path as an argument and its error output is
    // dropped.
    QString name;
    if (!queryPackageName({QStringLiteral("dpkg"), QStringLiteral("--info"), packagePath, false},
                          false, QStringLiteral("Package"), name))
        return false;
    INSTALL_LOG(CLogger::INFO, QStringLiteral("Package name is %1").arg(name));
    return KivInstallDetail::descriptionAsksReboot(name);
}

void CInstall::readRebootRequiredValue(const QString &directory, QString &value)
{
    QFile file(directory + QStringLiteral("/component.xml"));
    // value stays as the caller set it when the description cannot be opened.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Failed to open component.xml file"));
        return;
    }
    KivInstallDetail::readRebootRequiredValue(file, value);
}
