/*
 * Verifies staged packages, single packages and engine files by running rpm and sha512sum as child
 * processes and judging what they report, and brings signing keys into rpm's store. A staged rpm
 * passes when rpm verified its signature and the signer's key package stands in the trusted
 * record; failing that, its SHA-512 digest must match a list embedded in the build, which is the
 * sole way for an .nqexe file. The directory checks set m_stagingDirectory first, and the helpers
 * they call resolve names against it. The cached package listing and trusted keys serve a single
 * pass over the staged rpms and are dropped at its end.
 */
#include "securityutilitylinux.h"

#include "filelock.h"
#include "global.h"
#include "logger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One name serves twice: as the resource read from the build and as the file placed in the staging
// directory, so both sides must use this constant.
const QString kUnsignedList =
    QStringLiteral("zpk") + QStringLiteral("UnsignedComponents") + QStringLiteral(".sha512");
// The record is a run of key package names, each followed by ";", for example
// "gpg-pubkey-1a2b3c4d-5e6f7a8b;". appendImportedKey adds to it and readImportedKeyList splits it.
const QString kRecordPath = QStringLiteral("/opt/kiv/vital/.GPGimportkeys");
// Another process only holds the record for one append.
constexpr qint64 kRecordLockWaitMs = 60000;

// Every child gets the rpm query's bounds.
constexpr int kStartTimeoutMs = 30000;
// Five minutes before scaling, counted from the moment the child is known to have started. It
// covers the whole run, so a batch of packages shares it.
constexpr int kFinishTimeoutMs = 300000;
// rpm expands package arguments of a query like a shell would (quotes
// vanish), so a query reads the package from standard input: the file
// asked about is always the file queried.
// The same holds for rpm's signature check: it reads the package from
// standard input, and reports it as "-".
const QStringList kChecksigFromInput{QStringLiteral("--checksig"), QStringLiteral("-v"),
                                     QStringLiteral("-")};
// A batch run checks hard links of fixed names, so no staged name reaches
// rpm as an argument; its bound is per run, so runs stay short.
constexpr int kChecksigBatch = 100;

// StartFailed and TimedOut leave the exit code at -1, so a caller has to look at the outcome
// before it reads anything into the exit code.
enum class RunOutcome { Finished, StartFailed, TimedOut };

// A default-made result reads as a failed start. importKeysFromDirectory relies on that when it
// has no directory to unpack into.
struct ChildResult {
    RunOutcome outcome = RunOutcome::StartFailed;
    // Holds the error stream too when the run was merged. After a timeout it keeps whatever had
    // arrived by then, which may end in the middle of a line.
    QByteArray output;
    int exitCode = -1;
};

// Text for log messages. Nothing is quoted, so an argument with a space looks like two here; the
// child itself gets the argument vector.
QString commandText(const QString &program, const QStringList &arguments)
{
    return (QStringList(program) + arguments).join(QLatin1Char(' '));
}

// Runs one child with an argument vector in the working directory. Merged
// takes the error stream into the output, otherwise it is dropped.
// With inputBytes, those bytes are the child's standard input; else the
// file input (none: the null device).
ChildResult runChild(const QString &workingDir, const QString &program,
                     const QStringList &arguments, bool merged, const QString &input = QString(),
                     const QByteArray *inputBytes = nullptr)
{
    ChildResult result;
    QProcess process;
    process.setProcessChannelMode(merged ? QProcess::MergedChannels : QProcess::SeparateChannels);
    // With separate channels QProcess would store the error stream in memory although nobody reads
    // it; the null device discards it at the source.
    if (!merged)
        process.setStandardErrorFile(QProcess::nullDevice());
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    // The null device gives the child an immediate end of input, so a program that reads its
    // standard input cannot sit waiting until the deadline.
    if (!inputBytes)
        process.setStandardInputFile(input.isEmpty() ? QProcess::nullDevice() : input);
    process.setProgram(program);
    process.setArguments(arguments);
    CGlobal::prepareChild(process);
    // The write channel is opened just for input from memory. In the other case standard input is
    // the file set above.
    process.start(inputBytes ? QIODevice::ReadWrite : QIODevice::ReadOnly);
    if (!process.waitForStarted(int(CGlobal::scaledTimeout(kStartTimeoutMs)))) {
        // A start that is merely slow could still succeed after the wait ran out, so the process
        // is killed and waited for before the object goes away.
        process.kill();
        process.waitForFinished(-1);
        result.outcome = RunOutcome::StartFailed;
        return result;
    }
    if (inputBytes) {
        // write() only queues the bytes; they reach the child while the loop below waits. Closing
        // the channel takes effect once the queue is written and gives the child its end of input,
        // without which "sha512sum -c -" would keep reading until the deadline.
        process.write(*inputBytes);
        process.closeWriteChannel();
    }
    // One deadline for the whole run, however the output arrives; real
    // time, as the child's own.
    const qint64 bound = CGlobal::scaledTimeout(kFinishTimeoutMs);
    QElapsedTimer elapsed;
    elapsed.start();
    // The wait goes in slices of at most one second, and the output is drained after each. With
    // 400 ms left the slice is 400 ms, so the total stays within the bound.
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = bound - elapsed.elapsed();
        // This test must come before the wait: a negative time tells waitForFinished to wait
        // without limit.
        if (left <= 0)
            break;
        process.waitForFinished(int(qMin<qint64>(left, 1000)));
        result.output += process.readAllStandardOutput();
    }
    if (process.state() != QProcess::NotRunning) {
        // The child must be gone before the caller moves on, because callers next delete the
        // directories it worked in or start another run on the same files.
        process.kill();
        process.waitForFinished(-1);
        result.outcome = RunOutcome::TimedOut;
        return result;
    }
    // Picks up what came after the last drain. A very quick child may have ended before the loop
    // was entered, and then this is the only read.
    result.output += process.readAllStandardOutput();
    // A child killed by a signal has no usable exit code, so it counts as 1. The outcome is still
    // Finished, and callers that ask for exit code 0 see a failure.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 1;
    result.outcome = RunOutcome::Finished;
    return result;
}

// The child's output as text, up to its first NUL.
QString outputText(const QByteArray &output)
{
    const int nul = output.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? output : output.left(nul));
}

// The lines holding the needle, as "| grep" would pass them; true (grep's
// status 0) when one did.
bool filterLines(const QString &text, const QString &needle, Qt::CaseSensitivity cs,
                 QString &matched)
{
    QStringList lines;
    const QStringList all = text.split(QLatin1Char('\n'));
    for (const QString &line : all) {
        if (line.contains(needle, cs))
            lines << line;
    }
    // Several matching lines stay separated by newlines. installedPackage later joins them with
    // spaces, and the text then no longer fits its one-package pattern.
    matched = lines.join(QLatin1Char('\n'));
    return !lines.isEmpty();
}

// A list far above the maker's own (about 4,000 lines) is no list.
constexpr qint64 kMaxListBytes = 64 * 1024 * 1024;

// The check-file lines whose file name is one of names, in list order.
QByteArray linesNaming(const QByteArray &list, const QStringList &names)
{
    // An entry is 128 lower-case hex digits (the 64 bytes of a SHA-512 digest), a space, a second
    // space or "*" as the mode mark, and then the file name up to the end of the line.
    static const QRegularExpression line(QStringLiteral("^[0-9a-f]{128} [ *](.+)$"));
    const QSet<QString> wanted(names.cbegin(), names.cend());
    QByteArray kept;
    for (const QByteArray &raw : list.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        // The raw bytes are kept, not the decoded text, so sha512sum gets the entry exactly as the
        // list has it. A name without an entry adds no line, so the report will not mention it
        // either, and verifyByDigestList leaves it unverified.
        if (m.hasMatch() && wanted.contains(m.captured(1)))
            kept += raw + '\n';
    }
    return kept;
}

// Puts multi-line output on one log line. installedPackage also uses it to turn a single matched
// line into a bare package name; two matches become "a b".
QString joinedLine(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text.trimmed();
}

// The regular files (no links) directly in the directory whose names end
// with one of the suffixes, in any letter case, sorted by name.
QStringList regularFiles(const QString &directory, const QStringList &suffixes)
{
    QStringList names;
    QDir dir(directory);
    const QStringList entries =
        dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : entries) {
        bool match = false;
        for (const QString &suffix : suffixes)
            match = match || name.endsWith(suffix, Qt::CaseInsensitive);
        if (!match)
            continue;
        struct stat st;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        // QDir's file filter looks through a link to its target, so a link to a regular file is
        // among the entries. lstat looks at the entry itself, and that is what drops it.
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode))
            names << name;
    }
    return names;
}

// Reads a whole resource; false when the build embeds none by that name.
bool readResource(const QString &name, QByteArray &bytes)
{
    // An embedded but empty resource still gives true, with no bytes. On false the caller's bytes
    // are left as they were.
    QFile file(QStringLiteral(":/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return true;
}

// Writes bytes to a new file (never through a link, never over a file).
bool writeNewFile(const QString &path, const QByteArray &bytes, mode_t mode)
{
    const QByteArray p = QFile::encodeName(path);
    // O_EXCL makes the call fail if anything has the name already, a dangling link included, so a
    // caller that wants to replace a file has to unlink it first. O_CLOEXEC keeps the descriptor
    // out of the children started elsewhere.
    const int fd =
        ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    qint64 done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than offered, so the loop goes on from the count already
        // written. Empty input skips the loop and leaves an empty file.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // On failure the partly written file is removed, so a cut-off list or key cannot be taken
        // for a whole one.
        if (n <= 0) {
            ::close(fd);
            ::unlink(p.constData());
            return false;
        }
        done += n;
    }
    // Some file systems report a failed write only at close, so the file counts as written just
    // when close succeeds too.
    if (::close(fd) != 0) {
        ::unlink(p.constData());
        return false;
    }
    return true;
}

// A fresh 0700 directory inside the agent's working directory.
QString makePrivateDirectory(const QString &prefix)
{
    // An empty return stands for failure, and callers test for it. The caller owns the directory
    // and has to remove it.
    const QString parent = CGlobal::m_workingDir.path();
    const QByteArray parentPath = QFile::encodeName(parent);
    struct stat st;
    if (::lstat(parentPath.constData(), &st) != 0) {
        if (::mkdir(parentPath.constData(), 0700) != 0 || ::lstat(parentPath.constData(), &st) != 0)
            return QString();
    }
    // The parent has to be a real directory of the effective user: whoever owns it can rename or
    // replace the entries inside, which would undo the 0700 of the new directory. lstat makes a
    // link in its place fail this test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return QString();
    // mkdtemp needs the six X at the very end and overwrites them in this buffer, so afterwards
    // templ holds the name that was really made.
    QByteArray templ =
        QFile::encodeName(parent + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(templ.data()))
        return QString();
    return QFile::decodeName(templ);
}

} // namespace

// ---- parsers ----

QString CSecurityUtilityLinux::checkListProblem(const QByteArray &text)
{
    static const QRegularExpression line(QStringLiteral("^([0-9a-f]{128}) [ *](.+)$"));
    // The digest first seen for each name. A repeated name with the same digest is accepted; a
    // different one makes the entry ambiguous, and the list is refused.
    QHash<QByteArray, QByteArray> seen;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &raw = lines.at(i);
        for (const char c : raw) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f)
                return QStringLiteral("line %1: %2")
                    .arg(i + 1)
                    .arg(u == '\r' ? QStringLiteral("carriage return")
                                   : QStringLiteral("control byte 0x%1")
                                         .arg(uint(u), 2, 16, QLatin1Char('0')));
        }
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        // A line that is no entry names no file, so it is passed over here and does not spoil the
        // list.
        if (!m.hasMatch())
            continue;
        const QByteArray name = m.captured(2).toUtf8();
        const QByteArray digest = m.captured(1).toLatin1();
        const auto it = seen.constFind(name);
        if (it != seen.constEnd() && it.value() != digest)
            return QStringLiteral("line %1: %2 listed again with another digest")
                .arg(i + 1)
                .arg(QString::fromUtf8(name));
        seen.insert(name, digest);
    }
    // An empty text means that nothing was found against the list; a caller must not read it as an
    // error.
    return QString();
}

// Maps file names to lower-case digests. A list that checkListProblem refuses gives an empty map,
// so every lookup in it misses and digestListed fails without a test of its own.
QHash<QString, QString> CSecurityUtilityLinux::parseCheckFile(const QByteArray &text)
{
    static const QRegularExpression line(QStringLiteral("^([0-9a-f]{128}) [ *](.+)$"));
    QHash<QString, QString> digests;
    if (!checkListProblem(text).isEmpty())
        return digests;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        const QString name = m.captured(2);
        // An entry counts just for a plain file name, so one with a path is dropped. For a
        // repeated name the first entry stays, and the check above made sure that the others carry
        // the same digest.
        if (name.contains(QLatin1Char('/')) || digests.contains(name))
            continue;
        digests.insert(name, m.captured(1));
    }
    return digests;
}

// Gives the eight-digit key id when each line under the "-:" header says OK and the signatures
// among them agree on one key. In any other case the result is empty, which callers take as no
// signer.
QString CSecurityUtilityLinux::verifiedSignerId(const QString &checksigReport)
{
    // For example "    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK" gives "1a2b3c4d". A
    // line ending in NOKEY or BAD fits neither this pattern nor the next one, and the whole report
    // is refused.
    static const QRegularExpression signature(
        QStringLiteral("^\\s+(?:Header )?V[34] [A-Za-z0-9]+/[A-Za-z0-9]+ Signature, key ID "
                       "([0-9a-f]{8}): OK$"));
    // Meant for digest lines such as "    MD5 digest: OK". The character set has no comma, so a
    // signature line of a form the first pattern does not know cannot slip through as a digest.
    static const QRegularExpression okLine(QStringLiteral("^\\s+[A-Za-z0-9 /]+: OK$"));
    QStringList lines = checksigReport.split(QLatin1Char('\n'));
    // The output ends with a newline, which the split turns into an empty last element; left in
    // place it would match neither pattern and refuse every report.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // The report of a package read from standard input starts "-:".
    if (lines.size() < 2 || lines.first() != QLatin1String("-:"))
        return QString();
    // Stays empty when the report holds nothing but good digests, so an unsigned package has no
    // signer even though all its lines say OK.
    QString id;
    for (int i = 1; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const QRegularExpressionMatch m = signature.match(line);
        if (m.hasMatch()) {
            // Header and payload may each carry a signature. Two different keys leave no single
            // signer to look up, so the package gets none.
            if (!id.isEmpty() && id != m.captured(1))
                return QString();
            id = m.captured(1);
        } else if (!okLine.match(line).hasMatch()) {
            return QString();
        }
    }
    return id;
}

// Cuts the report of a run over several packages into one report per argument, each in the form
// verifiedSignerId expects. Every argument gets an entry, and an empty one means that its part
// cannot be used.
QHash<QString, QString> CSecurityUtilityLinux::splitChecksigReport(const QString &report,
                                                                   const QStringList &arguments)
{
    // Looks up a whole line: "pkg-0.rpm:" leads to "pkg-0.rpm". The caller's fixed link names keep
    // such a header apart from the indented result lines.
    QHash<QString, QString> headers;
    for (const QString &argument : arguments)
        headers.insert(argument + QLatin1Char(':'), argument);
    QHash<QString, QStringList> blocks;
    QSet<QString> twice;
    QString current;
    const QStringList lines = report.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const auto header = headers.constFind(line);
        if (header != headers.constEnd()) {
            current = header.value();
            if (blocks.contains(current))
                twice.insert(current);
            // Each part starts with the header of a run from standard input, so one parser serves
            // both kinds of run.
            blocks[current] = QStringList{QStringLiteral("-:")};
        } else if (!current.isEmpty()) {
            // Lines before the first header belong to no package and are dropped, as current is
            // still empty then.
            blocks[current] << line;
        }
    }
    QHash<QString, QString> split;
    for (const QString &argument : arguments) {
        // An argument whose header came twice, or not at all, gets an empty report. Merging two
        // parts could credit one package with the result of another.
        split.insert(argument, twice.contains(argument) || !blocks.contains(argument)
                                   ? QString()
                                   : blocks.value(argument).join(QLatin1Char('\n')));
    }
    return split;
}

// All or nothing: one malformed line empties the result, so a damaged table gives no keys at all
// instead of a few.
std::vector<CSecurityUtilityLinux::KnownKey>
CSecurityUtilityLinux::parseKnownKeys(const QByteArray &table)
{
    // An entry looks like "1A2B3C4D gpg-pubkey-1a2b3c4d-5e6f7a8b": the id in capitals, then the
    // key package as rpm names it, with the same id in lower case.
    static const QRegularExpression line(
        QStringLiteral("^([0-9A-F]{8}) (gpg-pubkey-([0-9a-f]{8})-[0-9a-f]{8})$"));
    std::vector<KnownKey> keys;
    // A carriage return would pass the trimmed match but not other readers.
    for (const char c : table.trimmed()) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
            return {};
    }
    const QList<QByteArray> lines = table.trimmed().split('\n');
    for (const QByteArray &raw : lines) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(raw.trimmed()));
        // Both spellings must be the same id. Otherwise the key file, named after the first, and
        // the package looked for in rpm's store, named after the second, could be two different
        // keys.
        if (!m.hasMatch() || m.captured(3) != m.captured(1).toLower())
            return {};
        keys.push_back({m.captured(1), m.captured(3), m.captured(2)});
    }
    // The table has to hold exactly three entries. Adding or removing a key in the resource
    // without changing this number leaves the build with no known keys.
    if (keys.size() != 3)
        return {};
    return keys;
}

// Reads and parses the table anew on each call. An empty result means that the table is not
// embedded or was refused; importKnownKeys then fails and verifyKnownSigner recognises no key.
std::vector<CSecurityUtilityLinux::KnownKey> CSecurityUtilityLinux::knownKeys()
{
    QByteArray table;
    if (!readResource(QStringLiteral("knownkeys.txt"), table))
        return {};
    return parseKnownKeys(table);
}

QString CSecurityUtilityLinux::importedKeyRecordPath()
{
    return kRecordPath;
}

// ---- lists in the directory ----

// Replaces whatever file of the name the directory holds by the embedded
// list, so only the build's list is ever checked against.
bool CSecurityUtilityLinux::placeEmbeddedList(const QString &name, const QString &directory)
{
    QByteArray bytes;
    // The read result is kept and judged at the end, so a file of this name is removed even when
    // the build has no such list to put in its place.
    const bool embedded = readResource(name, bytes);
    const QString target = directory + QLatin1Char('/') + name;
    const QByteArray t = QFile::encodeName(target);
    // unlink removes a link itself and not its target. A missing file is the normal case and no
    // error.
    if (::unlink(t.constData()) != 0 && errno != ENOENT)
        return false;
    return embedded && writeNewFile(target, bytes, 0644);
}

// ---- staged components ----

int CSecurityUtilityLinux::verifyStagedComponents(const QString &directory)
{
    const QStringList nqexe = regularFiles(directory, {QStringLiteral(".nqexe")});
    // Set before anything else is called, as placing the list, the digest check and the rpm check
    // all work on this member.
    m_stagingDirectory = directory;

    if (!placeEmbeddedList(kUnsignedList, m_stagingDirectory))
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 file=[%1] could not be copied to the "
                               "stagingDirectory=[%2]. Verification will fail.")
                    .arg(kUnsignedList, m_stagingDirectory),
                0);
    // A list that could name one file twice, or that another reader splits
    // otherwise than sha512sum does, vouches for nothing.
    QByteArray embedded;
    const QString listProblem =
        readResource(kUnsignedList, embedded) ? checkListProblem(embedded) : QString();
    // A refused list fails the whole check, even for a directory whose packages would all have
    // passed by signature.
    if (!listProblem.isEmpty()) {
        KIV_LOG(
            CLogger::ERROR,
            QStringLiteral("The SHA512 file=[%1] is refused: %2").arg(kUnsignedList, listProblem),
            0);
        return 1;
    }

    // A link, pipe or directory under a component's name is no package
    // this check can vouch for, and would otherwise be passed over.
    const QStringList entries = QDir(directory).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // The names that passed the lstat test. Both suffixes are compared without regard to case here
    // and in the loop below; if the two tests drifted apart, a good file could be refused or a bad
    // entry passed over.
    const QStringList regular =
        regularFiles(directory, {QStringLiteral(".nqexe"), QStringLiteral(".rpm")});
    // Example: a link "a.rpm" is among the entries but not among the regular files, so the check
    // ends with 1 before rpm or sha512sum has run.
    for (const QString &name : entries) {
        if ((name.endsWith(QStringLiteral(".nqexe"), Qt::CaseInsensitive) ||
             name.endsWith(QStringLiteral(".rpm"), Qt::CaseInsensitive)) &&
            !regular.contains(name)) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("The component [%1] is not a regular file.").arg(name), 0);
            return 1;
        }
    }

    // With no .nqexe files the digest check is skipped; it would otherwise fail a directory of
    // signed rpms when sha512sum or the list is not there.
    if (!nqexe.isEmpty() && !verifyByDigestList(nqexe)) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("SHA512SUM verification of NQEXEs has failed."), 0);
        return 1;
    }
    KIV_LOG(CLogger::INFO,
            QStringLiteral(
                "SHA512SUM verification of NQEXEs has succeeded. Proceeding to RPM verification."),
            0);
    if (verifyRpmPackages() == 1) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Checksig verification of RPMs has failed."), 0);
        return 1;
    }
    KIV_LOG(CLogger::INFO, QStringLiteral("Checksig verification of RPMs has succeeded."), 0);
    return 0;
}

// Takes its own copy of the names and strikes out each one that sha512sum reports as OK. The
// result is true when the run took place and no name is left, so a file the list does not name
// fails like one with a wrong digest.
bool CSecurityUtilityLinux::verifyByDigestList(QStringList names)
{
    const QString listPath = m_stagingDirectory + QLatin1Char('/') + kUnsignedList;
    // "-" makes sha512sum read the check lines from standard input. The names in them are
    // relative, so the child has to run in the staging directory.
    const QStringList arguments{QStringLiteral("-c"), QStringLiteral("-")};
    bool ran = false;
    QString report;
    QByteArray list;
    if (QFileInfo(listPath).isFile() &&
        CGlobal::readRegularFileBounded(listPath, kMaxListBytes, list)) {
        // Only the lines naming the files asked about: sha512sum gives the
        // same verdict for each of them, without a failed open for every
        // other package the list names.
        const QByteArray lines = linesNaming(list, names);
        const ChildResult r = runChild(m_stagingDirectory, QStringLiteral("sha512sum"), arguments,
                                       true, QString(), &lines);
        // The exit code is not consulted: it is non-zero as soon as one file fails, while the
        // report tells which ones did. The lines for each name decide.
        if (r.outcome == RunOutcome::Finished) {
            ran = true;
            report = outputText(r.output);
        } else if (r.outcome == RunOutcome::TimedOut) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("RPM query [%1] timed out")
                        .arg(commandText(QStringLiteral("sha512sum"), arguments)),
                    0);
        }
    }
    if (!ran) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("RPM verification failed to run. Staging will not proceed."), 0);
    } else {
        const QStringList lines = report.split(QLatin1Char('\n'));
        // The loop goes over a copy because names shrinks inside it.
        const QStringList wanted = names;
        for (const QString &name : wanted) {
            // removeAll strikes out every copy of a name, so a name given twice is settled by its
            // first turn.
            if (!names.contains(name))
                continue;
            const QString prefix = name + QLatin1Char(':');
            bool seen = false;
            bool ok = false;
            for (const QString &line : lines) {
                if (!line.startsWith(prefix))
                    continue;
                // Tells the two failures apart: a name with a line but no OK has a wrong or
                // unreadable file, while a name without a line is missing from the list and gets
                // its own message.
                seen = true;
                // From "a.rpm: OK" the prefix "a.rpm:" leaves " OK", which passes once trimmed.
                // "a.rpm: FAILED" leaves "FAILED", and the name stays on the list.
                if (line.mid(prefix.size())
                        .trimmed()
                        .startsWith(QStringLiteral("OK"), Qt::CaseInsensitive)) {
                    ok = true;
                    break;
                }
            }
            if (ok) {
                KIV_LOG(CLogger::INFO,
                        QStringLiteral("The verification of the component=[%1] succeeded. It has "
                                       "been removed from componentList.")
                            .arg(name),
                        0);
                names.removeAll(name);
            } else if (!seen) {
                KIV_LOG(CLogger::ERROR,
                        QStringLiteral("The component [%1] is not named in the digest list "
                                       "[%2]; it is not verified.")
                            .arg(name, kUnsignedList),
                        0);
            }
        }
    }
    // Both parts are needed: an empty name list alone would also pass if sha512sum had not run.
    if (ran && names.isEmpty()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("The verification of the entire component list has succeeded."), 0);
        return true;
    }
    KIV_LOG(CLogger::ERROR,
            QStringLiteral("The verification failed. The components not verified are=[%1].")
                .arg(names.join(QStringLiteral("##"))),
            0);
    return false;
}

// Tries the signature first and the digest list second. Packages leave rpms when their signer is
// trusted; what remains goes to verifyByDigestList in one call. With five packages, three of them
// signed by trusted keys, the list has to vouch for the other two. A directory without rpms gives
// 0.
int CSecurityUtilityLinux::verifyRpmPackages()
{
    // Only regular files: the staged check refuses any other entry first.
    QStringList rpms = regularFiles(m_stagingDirectory, {QStringLiteral(".rpm")});

    const QString keys = m_stagingDirectory + QStringLiteral("/keys");
    if (QDir().mkpath(keys))
        KIV_LOG(CLogger::INFO,
                QStringLiteral("The Keys path is created. Public Keys will be stored at [%1]")
                    .arg(keys),
                0);

    std::optional<QString> keyPackages;
    if (!CGlobal::m_isUbuntu) {
        bool present = false;
        const int imported = importKnownKeys(present);
        // Taken right after the import, since the next importKnownKeys call clears it. It is set
        // only if all known keys were installed already; after a real import it is empty, and
        // signerTrusted asks rpm afresh.
        keyPackages = m_keyPackages;
        // A failed import does not end the check: packages can still pass through keys already in
        // the store or through the digest list.
        if (imported == 1)
            KIV_LOG(CLogger::ERROR, QStringLiteral("The import of the public keys has failed."), 0);
        else
            KIV_LOG(CLogger::INFO, QStringLiteral("The import of the public keys is successful."),
                    0);
    }

    if (!rpms.isEmpty()) {
        // Lets signerTrusted keep the listing and the trusted keys it reads, so neither is fetched
        // again for each package.
        m_cacheInstalledPackages = true;
        // Every package named "gpg-pubkey" is one rpm -qa lists, and only
        // such a package can match the key package a signer needs.
        m_installedPackages = keyPackages;
        m_trustedKeys.reset();
        const QStringList all = rpms;
        const QHash<QString, QString> signers = verifiedSigners(all);
        for (const QString &name : all) {
            const QString keyId = signers.value(name);
            // Without a verified signature the package just stays in rpms and is left to the
            // digest list. The reason was logged where rpm's report was judged.
            if (keyId.isEmpty())
                continue;
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("Checksig verification of %1 has been completed "
                                   "successfully. Proceeding to Signer verification.")
                        .arg(name),
                    0);
            if (signerTrusted(keyId, name))
                rpms.removeAll(name);
            else
                KIV_LOG(CLogger::WARN,
                        QStringLiteral("Signer could not be verified for %1").arg(name), 0);
        }
    }

    // The cache ends with this pass. Later calls for single packages may follow an import of new
    // keys and have to see the store and the record as they are then.
    m_cacheInstalledPackages = false;
    m_installedPackages.reset();
    m_trustedKeys.reset();
    if (!rpms.isEmpty()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("%1 components could not be verified through signature; verifying "
                               "them using checksum")
                    .arg(rpms.size()),
                0);
        return verifyByDigestList(rpms) ? 0 : 1;
    }
    return 0;
}

// Resolves the name in m_stagingDirectory, so one of the directory checks must have set that
// member before.
bool CSecurityUtilityLinux::verifySigner(const QString &fileName)
{
    return verifySignerIn(m_stagingDirectory, fileName, fileName);
}

// rpm checks the package against its own key store; only a signature it
// verified there names a signer.
QString CSecurityUtilityLinux::verifiedSigner(const QString &path, QString &report)
{
    // Wording for the log only. The command that runs reads the package from standard input and
    // does not have the path among its arguments.
    const QString command = QStringLiteral("rpm --checksig -v ") + path;
    const ChildResult r =
        runChild(QString(), QStringLiteral("rpm"), kChecksigFromInput, false, path);
    if (r.outcome != RunOutcome::Finished) {
        KIV_LOG(CLogger::ERROR,
                r.outcome == RunOutcome::TimedOut
                    ? QStringLiteral("RPM query [%1] timed out").arg(command)
                    : QStringLiteral("Process start failed with command : %1").arg(command),
                0);
        return QString();
    }
    // Handed back even when no signer is found, because callers put rpm's answer into their own
    // message. It stays untouched if the run did not finish.
    report = outputText(r.output).trimmed();
    // Both conditions must hold: rpm has to end with status 0 and the report has to name exactly
    // one signer.
    const QString id = r.exitCode == 0 ? verifiedSignerId(outputText(r.output)) : QString();
    if (id.isEmpty())
        KIV_LOG(
            CLogger::ERROR,
            QStringLiteral("rpm verified no signature of [%1]: [%2]").arg(path, joinedLine(report)),
            0);
    return id;
}

// The result holds an entry for each name asked about, with an empty id where no signer was
// verified.
QHash<QString, QString> CSecurityUtilityLinux::verifiedSigners(const QStringList &names)
{
    QHash<QString, QString> signers;
    // 250 names make runs of 100, 100 and 50; mid() stops at the end of the list by itself.
    for (int first = 0; first < names.size(); first += kChecksigBatch) {
        const QHash<QString, QString> part = verifiedSignersBatch(names.mid(first, kChecksigBatch));
        for (auto it = part.constBegin(); it != part.constEnd(); ++it)
            signers.insert(it.key(), it.value());
    }
    return signers;
}

// One rpm run over hard links of the packages in a private directory of
// the staging directory. rpm's exit status covers the whole run, so a
// failed run leaves each package it reported verified to a run of its own;
// a package the batch could not check is checked alone.
QHash<QString, QString> CSecurityUtilityLinux::verifiedSignersBatch(const QStringList &names)
{
    QHash<QString, QString> signers;
    QStringList alone;
    QStringList arguments;
    QHash<QString, QString> nameOf;
    // The scratch directory lies inside the staging directory because a hard link cannot cross
    // file systems.
    QByteArray templ = QFile::encodeName(m_stagingDirectory + QStringLiteral("/.checksig.XXXXXX"));
    // A single package gains nothing from links, so no directory is made for it. It goes straight
    // to a run of its own, as do all packages when the directory cannot be made.
    const bool scratch = names.size() > 1 && ::mkdtemp(templ.data()) != nullptr;
    const QString directory = scratch ? QFile::decodeName(templ) : QString();
    for (const QString &name : names) {
        // The number comes from the links accepted so far, so it does not advance when a link is
        // rejected, and the next package tries the same name.
        const QString link = QStringLiteral("pkg-%1.rpm").arg(arguments.size());
        const QByteArray source = QFile::encodeName(m_stagingDirectory + QLatin1Char('/') + name);
        const QByteArray target = QFile::encodeName(directory + QLatin1Char('/') + link);
        struct stat st;
        // link() takes a link itself, not what it points at: only a
        // regular file is checked here.
        if (scratch && ::link(source.constData(), target.constData()) == 0 &&
            ::lstat(target.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            arguments << link;
            nameOf.insert(link, name);
        } else {
            // The link may have been made and then found to be no regular file. It must go, or the
            // next package, which gets the same link name, could not be linked.
            if (scratch)
                (void)::unlink(target.constData());
            alone << name;
        }
    }
    if (!arguments.isEmpty()) {
        const QStringList checksig{QStringLiteral("--checksig"), QStringLiteral("-v")};
        KIV_LOG(CLogger::DEBUG,
                QStringLiteral("command : [rpm --checksig -v] over %1 packages of [%2]")
                    .arg(arguments.size())
                    .arg(m_stagingDirectory),
                0);
        // The child runs inside the scratch directory, so its arguments are bare names such as
        // "pkg-0.rpm" with nothing in them that rpm could expand.
        const ChildResult r =
            runChild(directory, QStringLiteral("rpm"), checksig + arguments, false);
        if (r.outcome != RunOutcome::Finished) {
            KIV_LOG(CLogger::ERROR,
                    r.outcome == RunOutcome::TimedOut
                        ? QStringLiteral("RPM query [rpm --checksig -v] over %1 packages timed out")
                              .arg(arguments.size())
                        : QStringLiteral("Process start failed with command : rpm --checksig -v"),
                    0);
            // A run that did not finish says nothing reliable about any of its packages, so each
            // one is checked again alone with its own time limit.
            for (const QString &link : arguments)
                alone << nameOf.value(link);
        } else {
            const QHash<QString, QString> reports =
                splitChecksigReport(outputText(r.output), arguments);
            for (const QString &link : arguments) {
                const QString name = nameOf.value(link);
                const QString report = reports.value(link);
                const QString id = verifiedSignerId(report);
                // Three cases follow. A signer and status 0 settle the package. A signer with a
                // failed run may owe its status to another package, so this one is checked alone.
                // No signer is final, and a second run is spared.
                if (!id.isEmpty() && r.exitCode == 0) {
                    signers.insert(name, id);
                } else if (!id.isEmpty()) {
                    alone << name;
                } else {
                    // The empty entry is stored so that the package counts as answered.
                    signers.insert(name, QString());
                    KIV_LOG(CLogger::ERROR,
                            QStringLiteral("rpm verified no signature of [%1]: [%2]")
                                .arg(m_stagingDirectory + QLatin1Char('/') + name,
                                     joinedLine(report.mid(2))),
                            0);
                }
            }
        }
    }
    // rmdir removes nothing but an empty directory, so the links go first. Deleting a link leaves
    // the package under its staged name untouched.
    if (scratch) {
        for (const QString &link : arguments)
            (void)::unlink(QFile::encodeName(directory + QLatin1Char('/') + link).constData());
        if (::rmdir(templ.constData()) != 0)
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("Failed to delete %1.").arg(QFile::decodeName(templ)), 0);
    }
    // These runs read the package under its staged name, so it makes no difference that the links
    // are already gone.
    for (const QString &name : alone) {
        QString report;
        signers.insert(name, verifiedSigner(m_stagingDirectory + QLatin1Char('/') + name, report));
    }
    return signers;
}

namespace {

// One OpenPGP packet's tag and body; false at the end or on a malformed
// or partial-length header.
bool nextPacket(const QByteArray &data, int &at, int &tag, QByteArray &body)
{
    // Leaves at, and with it the caller's place in the data, unchanged on every failure; it moves
    // on only after a whole packet was read.
    if (at >= data.size())
        return false;
    // The cast is needed where char is signed: 0x99 would otherwise be a negative number in the
    // tests and sums below.
    const auto byte = [&](int i) { return quint8(data.at(i)); };
    const quint8 head = byte(at);
    // The top bit is set in the first byte of every packet; without it the position is not at a
    // packet.
    if (!(head & 0x80))
        return false;
    int pos = at + 1;
    qint64 length = 0;
    // Bit 6 selects the newer header form, with the tag in the low six bits: 0xCE gives 0xCE &
    // 0x3f = 14.
    if (head & 0x40) {
        tag = head & 0x3f;
        if (pos >= data.size())
            return false;
        const quint8 first = byte(pos++);
        if (first < 192) {
            length = first;
        } else if (first < 224) {
            if (pos >= data.size())
                return false;
            // The two-byte form continues where one byte ends: first 192 and second 0 give 192,
            // first 193 and second 10 give 256 + 10 + 192 = 458, and the largest value is 8383.
            length = ((first - 192) << 8) + byte(pos++) + 192;
        } else if (first == 255) {
            if (pos + 4 > data.size())
                return false;
            // The top byte is widened before the shift; as an int, a value of 128 or more shifted
            // by 24 would not fit.
            length = (qint64(byte(pos)) << 24) | (byte(pos + 1) << 16) | (byte(pos + 2) << 8) |
                     byte(pos + 3);
            pos += 4;
        } else {
            // First bytes 224 to 254 announce a body in several parts, which this reader does not
            // put together.
            return false;
        }
    } else {
        // The older form has the tag in four bits and the size of the length field in the lowest
        // two: 0xB9 gives tag 14 and length type 1, which is a two-byte length.
        tag = (head >> 2) & 0x0f;
        const int lengthType = head & 0x03;
        // Type 3 gives no length at all, so the end of the packet cannot be known.
        if (lengthType == 3)
            return false;
        // Types 0, 1 and 2 give 1, 2 and 4 length bytes, most significant byte first.
        const int bytes = 1 << lengthType;
        if (pos + bytes > data.size())
            return false;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | byte(pos + i);
        pos += bytes;
    }
    // The body must lie wholly within the data. The test also guarantees that the length fits the
    // int casts that follow.
    if (length < 0 || length > data.size() - pos)
        return false;
    body = data.mid(pos, int(length));
    at = pos + int(length);
    return true;
}

} // namespace

// Computes the short ids of the public subkeys in an armored key, in the lower-case form rpm
// prints in its reports. Text without a key block gives an empty list, and a malformed packet ends
// the list with the ids found up to there.
QStringList CSecurityUtilityLinux::subkeyIds(const QByteArray &armoredKey)
{
    // The armor's body: after the header lines and the blank line, up to
    // the checksum line.
    QByteArray base64;
    // Two states lead through the armor: inBlock after the BEGIN line, inBody after the first
    // blank line. Header lines such as "Version:" fall between the two and must not get into the
    // base64 text.
    bool inBlock = false;
    bool inBody = false;
    for (const QByteArray &raw : armoredKey.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----")) {
            inBlock = true;
            continue;
        }
        if (!inBlock)
            continue;
        if (line.startsWith("-----END") || (inBody && line.startsWith('=')))
            break;
        // The blank line itself switches the state and is not added; the data starts with the line
        // after it.
        if (!inBody) {
            inBody = line.isEmpty();
            continue;
        }
        base64 += line;
    }
    const QByteArray data = QByteArray::fromBase64(base64);
    QStringList ids;
    int at = 0;
    int tag = 0;
    QByteArray body;
    while (nextPacket(data, at, tag, body)) {
        // Tag 14: a public subkey; only version 4 keys have these ids.
        if (tag != 14 || body.isEmpty() || body.at(0) != 4 || body.size() > 0xffff)
            continue;
        // A version 4 fingerprint is the SHA-1 of the byte 0x99, the body length in two bytes and
        // the body. A body of 269 bytes starts the hash with 99 01 0d. The two-byte field is why
        // longer bodies were left out above.
        QByteArray hashed(1, char(0x99));
        hashed += char((body.size() >> 8) & 0xff);
        hashed += char(body.size() & 0xff);
        hashed += body;
        const QByteArray fingerprint = QCryptographicHash::hash(hashed, QCryptographicHash::Sha1);
        // The short id is the last four bytes of the fingerprint, written as eight hex digits.
        ids << QString::fromLatin1(fingerprint.right(4).toHex());
    }
    return ids;
}

// Answers whether a verified key id belongs to a trusted key, in two steps: find the one installed
// key package that holds the id, then look for that package's full name in the record. The id must
// come from verifiedSignerId, whose eight hex digits can go into the pattern as they are.
bool CSecurityUtilityLinux::signerTrusted(const QString &keyId, const QString &displayName)
{
    // One listing serves every package of one check: the key store does
    // not change between its packages.
    QString listing;
    // The listing may have been supplied by verifyRpmPackages or kept from an earlier package of
    // the same pass; without one, rpm is asked.
    bool listed = m_installedPackages.has_value();
    if (listed) {
        listing = *m_installedPackages;
    } else {
        const ChildResult all =
            runChild(QString(), QStringLiteral("rpm"), {QStringLiteral("-qa")}, false);
        listed = all.outcome == RunOutcome::Finished;
        listing = outputText(all.output);
        // Kept during a staged pass only. A failed listing is not kept, so the next package asks
        // again.
        if (listed && m_cacheInstalledPackages)
            m_installedPackages = listing;
    }
    // The key package of exactly this id, never a line that merely holds it.
    const QRegularExpression exact(QStringLiteral("^gpg-pubkey-") + keyId +
                                   QStringLiteral("-[0-9a-f]{8}$"));
    static const QRegularExpression anyKey(QStringLiteral("^gpg-pubkey-[0-9a-f]{8}-[0-9a-f]{8}$"));
    QStringList packages;
    QStringList keyPackages;
    // Sorts the listing: a package of exactly this id goes to packages, and the other key packages
    // become candidates for the subkey search, which runs when the first list stays empty.
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        if (exact.match(line.trimmed()).hasMatch())
            packages << line.trimmed();
        else if (anyKey.match(line.trimmed()).hasMatch())
            keyPackages << line.trimmed();
    }
    // rpm names a signature by a subkey with the subkey's id; the signer is
    // the primary key whose package holds that subkey.
    for (int i = 0; listed && packages.isEmpty() && i < keyPackages.size(); ++i) {
        // The description of a key package holds the armored key itself, from which subkeyIds
        // works out the ids. This costs one rpm run per candidate and stops at the first one that
        // holds the id.
        const ChildResult key = runChild(QString(), QStringLiteral("rpm"),
                                         {QStringLiteral("-q"), QStringLiteral("--qf"),
                                          QStringLiteral("%{DESCRIPTION}"), keyPackages.at(i)},
                                         false);
        if (key.outcome == RunOutcome::Finished && key.exitCode == 0 &&
            subkeyIds(key.output).contains(keyId)) {
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("The signature of [%1] is by subkey %2 of the key %3")
                        .arg(displayName, keyId, keyPackages.at(i)),
                    0);
            packages << keyPackages.at(i);
        }
    }
    // Exactly one package has to remain. Two packages with the same id but different last parts
    // leave it open which key signed, so they fail like none at all.
    if (!listed || packages.size() != 1) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The command [%1] did not run correctly. The signer verification "
                               "for component [%2] might fail.")
                    .arg(QStringLiteral("rpm -qa | grep ") + keyId, displayName),
                0);
        return false;
    }
    QStringList trusted;
    if (m_trustedKeys) {
        trusted = *m_trustedKeys;
    } else {
        // This call does more than read: it also adds known keys that the record lacks.
        trusted = readImportedKeyList();
        if (m_cacheInstalledPackages)
            m_trustedKeys = trusted;
    }
    if (trusted.isEmpty()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("GPG key imported list was empty. Verification failed for [%1]")
                    .arg(displayName),
                0);
        return false;
    }
    // The full package name is compared, last part included, so another key package that merely
    // shares the id is not accepted.
    if (trusted.contains(packages.first())) {
        KIV_LOG(
            CLogger::INFO,
            QStringLiteral("Signer information for the component=[%1] verified.").arg(displayName),
            0);
        return true;
    }
    KIV_LOG(CLogger::ERROR,
            QStringLiteral("Signer information for the component=[%1] not available in the list "
                           "of verified VRN public keys. Verification failed.")
                .arg(displayName),
            0);
    return false;
}

// The signer check of one package, resolved in the directory: true when
// rpm verified its signature and the key is a trusted one.
bool CSecurityUtilityLinux::verifySignerIn(const QString &directory, const QString &fileArgument,
                                           const QString &displayName)
{
    QString report;
    // filePath gives an absolute argument back unchanged, so the directory matters for relative
    // names only.
    const QString keyId = verifiedSigner(QDir(directory).filePath(fileArgument), report);
    if (keyId.isEmpty()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("Unable to determine Signer Information for component [%1].")
                    .arg(displayName),
                0);
        return false;
    }
    return signerTrusted(keyId, displayName);
}

// ---- single packages ----

bool CSecurityUtilityLinux::verifyRpmSignature(const QString &rpmPath)
{
    // "digests OK" of an unsigned package is no signature: only one that
    // rpm verified against its key store passes. The maker's keys belong
    // in that store whatever checked before.
    if (!CGlobal::m_isUbuntu) {
        bool present = false;
        (void)importKnownKeys(present);
    }
    QString report;
    // The answer is inverted, as the interface wants it: false means verified. Any key in rpm's
    // store is enough here; the trusted record is not asked.
    if (!verifiedSigner(rpmPath, report).isEmpty())
        return false;
    KIV_LOG(CLogger::ERROR,
            QStringLiteral("RPM Checksig verification failed for rpm : [%1] with output [%2]")
                .arg(rpmPath, joinedLine(report)),
            0);
    return true;
}

bool CSecurityUtilityLinux::verifyKnownSigner(const QString &rpmPath)
{
    KIV_LOG(CLogger::DEBUG, QStringLiteral("Checking the component for known key"), 0);
    if (!CGlobal::m_isUbuntu) {
        bool present = false;
        (void)importKnownKeys(present);
    }
    QString report;
    const QString keyId = verifiedSigner(rpmPath, report);
    if (!keyId.isEmpty()) {
        // The ids are compared in lower case, as rpm's report has them. With no known keys the
        // loop finds nothing, and every package is answered with true.
        for (const KnownKey &key : knownKeys()) {
            if (key.lowerId == keyId)
                return false;
        }
    }
    KIV_LOG(CLogger::ERROR,
            QStringLiteral("RPM %1 key is unknown, rpm query output is [%2]")
                .arg(rpmPath, joinedLine(report)),
            0);
    return true;
}

// Checks one file against the embedded list within this process. The list is read straight from
// the build, so nothing is written beside the file and sha512sum is not needed.
bool CSecurityUtilityLinux::digestListed(const QString &path, const QString &listedName)
{
    QByteArray list;
    if (!readResource(kUnsignedList, list)) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 file=[%1] could not be copied to the "
                               "stagingDirectory=[%2]. Verification will fail.")
                    .arg(kUnsignedList, QFileInfo(path).absolutePath()),
                0);
        return false;
    }
    // A caller may hold the package under another name than the one it is listed by; without such
    // a name the file's own name is looked up.
    const QString name = listedName.isEmpty() ? QFileInfo(path).fileName() : listedName;
    const QString problem = checkListProblem(list);
    // Logs the reason and goes on: parseCheckFile refuses the same list with an empty map, so the
    // lookup below fails.
    if (!problem.isEmpty())
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 file=[%1] is refused: %2").arg(kUnsignedList, problem),
                0);
    const QHash<QString, QString> digests = parseCheckFile(list);
    const auto it = digests.constFind(name);
    if (it == digests.constEnd()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The component [%1] is not named in the digest list [%2]; it is "
                               "not verified.")
                    .arg(name, kUnsignedList),
                0);
        return false;
    }
    const QByteArray p = QFile::encodeName(path);
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // hanging on a pipe without a writer. The type is then tested on the open descriptor, so the
    // test and the hash concern the same file.
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        KIV_LOG(CLogger::ERROR, QStringLiteral("Could not open the file : %1").arg(path), 0);
        return false;
    }
    QFile file;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // Once the open succeeds, the QFile owns the descriptor and closes it. A read error makes
    // addData return false, and the file is refused.
    bool read =
        file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) && hash.addData(&file);
    // When the open failed the descriptor still belongs to this function and has to be closed
    // here.
    if (!file.isOpen())
        ::close(fd);
    // toHex writes lower-case digits, and the list pattern accepts nothing else, so a plain
    // comparison is enough.
    if (!read || QString::fromLatin1(hash.result().toHex()) != it.value()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The verification failed. The components not verified are=[%1].")
                    .arg(name),
                0);
        return false;
    }
    KIV_LOG(CLogger::INFO,
            QStringLiteral("The verification of the component=[%1] succeeded. It has been "
                           "removed from componentList.")
                .arg(name),
            0);
    return true;
}

// The single-package form of the staged check: a trusted signature settles an .rpm, and anything
// else has to match the digest list. Returns 0 when verified and 1 otherwise.
int CSecurityUtilityLinux::verifyPackageFile(const QString &path, const QString &listedName)
{
    if (!CGlobal::m_isUbuntu) {
        bool present = false;
        if (importKnownKeys(present) == 1)
            KIV_LOG(CLogger::ERROR, QStringLiteral("The import of the public keys has failed."), 0);
    }
    const QFileInfo info(path);
    if (path.endsWith(QStringLiteral(".rpm"), Qt::CaseInsensitive)) {
        QString report;
        const QString keyId = verifiedSigner(info.absoluteFilePath(), report);
        // The name passed here just serves the log messages. The caches are off outside a staged
        // pass, so the key store and the record are read anew.
        if (!keyId.isEmpty() &&
            signerTrusted(keyId, listedName.isEmpty() ? info.fileName() : listedName))
            return 0;
        KIV_LOG(CLogger::INFO,
                QStringLiteral("1 components could not be verified through signature; verifying "
                               "them using checksum"),
                0);
    }
    return digestListed(info.absoluteFilePath(), listedName) ? 0 : 1;
}

// ---- engine files ----

int CSecurityUtilityLinux::verifyRUXFiles(const QString &directory)
{
    // Either of these two files in the directory refuses it at once, before any version or list is
    // looked at.
    if (QFileInfo::exists(directory + QStringLiteral("/rux_aggr_linux64.hash")) ||
        QFileInfo::exists(directory + QStringLiteral("/rux_linux64.hash")))
        return 1;
    QStringList buildFiles;
    const QStringList entries =
        QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    // Accepts names such as "vrrux12_b3.txt" in any letter case; the part between "rux" and the
    // first "_" becomes the version.
    static const QRegularExpression buildName(QStringLiteral("^.*rux.*_b.*\\.txt$"),
                                              QRegularExpression::CaseInsensitiveOption);
    for (const QString &name : entries) {
        if (buildName.match(name).hasMatch())
            buildFiles << name;
    }
    // Has to be set before the calls below, which use it in their messages and for the place of
    // the list.
    m_stagingDirectory = directory;
    const QStringList versions = readRUXBuildVersions(buildFiles);
    if (versions.isEmpty()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The VRRUX version cannot be determined at stagingDirectory=[%1]. "
                               "Staging will fail.")
                    .arg(m_stagingDirectory),
                0);
        return 1;
    }
    return verifyRUXVersions(versions);
}

QStringList CSecurityUtilityLinux::readRUXBuildVersions(const QStringList &buildFiles)
{
    QStringList versions;
    for (const QString &name : buildFiles) {
        if (!name.contains(QLatin1Char('_'))) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("The VRRUX build filename is not correctly formatted at "
                                   "stagingDirectory=[%1]. Staging will fail.")
                        .arg(m_stagingDirectory),
                    0);
            continue;
        }
        // "vrrux12_b3.txt" is cut at the first "_" to "vrrux12" and split at "rux" into "vr" and
        // "12", so the version is "12". A name with no "rux" before its first "_" gives one piece
        // and adds no version.
        const QStringList pieces =
            name.section(QLatin1Char('_'), 0, 0).split(QStringLiteral("rux"), Qt::KeepEmptyParts);
        // The piece can be empty, as for "rux_b1.txt"; verifyRUXVersion refuses that.
        if (pieces.size() >= 2)
            versions << pieces.at(1);
    }
    return versions;
}

// One verified version is enough, and the search stops there. With none verified, or an empty
// list, the result is 1.
int CSecurityUtilityLinux::verifyRUXVersions(const QStringList &versions)
{
    int result = 1;
    for (const QString &version : versions) {
        if (verifyRUXVersion(version)) {
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("The verification of RUX Files for version=[%1] has succeeded.")
                        .arg(version),
                    0);
            return 0;
        }
        result = 1;
    }
    return result;
}

// Checks the directory against the list of one version: version "12" leads to "rux12.sha512".
// Unlike the staged check, which judges each name, this one needs the list to pass as a whole.
bool CSecurityUtilityLinux::verifyRUXVersion(const QString &version)
{
    if (version.isEmpty()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The version string is empty. verification will fail."), 0);
        return false;
    }
    const QString name = QStringLiteral("rux") + version + QStringLiteral(".sha512");
    const QString target = m_stagingDirectory + QLatin1Char('/') + name;
    // A version text comes from a file name: it names a list only when it
    // stays one plain name.
    const bool plain = !version.contains(QLatin1Char('/'));
    if (!plain || !placeEmbeddedList(name, m_stagingDirectory))
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 file=[%1] could not be copied").arg(name), 0);
    // The test for a plain name comes first, so a version text with a "/" is not used to look up a
    // path outside the directory.
    if (!plain || !QFileInfo(target).isFile()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 file=[%1] could not be located in "
                               "stagingDirectory=[%2]. verification will fail.")
                    .arg(name, target),
                0);
        return false;
    }
    QByteArray embedded;
    const QString problem = readResource(name, embedded) ? checkListProblem(embedded) : QString();
    if (!problem.isEmpty()) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 file=[%1] is refused: %2").arg(name, problem), 0);
        return false;
    }
    const QStringList arguments{QStringLiteral("-c"), name};
    // The list names its files relative to the staging directory, so sha512sum has to run there.
    const ChildResult r =
        runChild(m_stagingDirectory, QStringLiteral("sha512sum"), arguments, false);
    // Status 0 means that every file the list names was found and matched. A single missing or
    // changed file fails the version.
    if (r.outcome == RunOutcome::Finished && r.exitCode == 0) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("The SHA512 verification of version=[%1] has succeeded. Running "
                               "verified RUX.")
                    .arg(version),
                0);
        return true;
    }
    if (r.outcome == RunOutcome::Finished) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The SHA512 verification of version=[%1] has failed. RUX not "
                               "verified.")
                    .arg(version),
                0);
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The Output of the RUX verification command is [%1].")
                    .arg(outputText(r.output)),
                0);
    } else {
        if (r.outcome == RunOutcome::TimedOut)
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("RPM query [%1] timed out")
                        .arg(commandText(QStringLiteral("sha512sum"), arguments)),
                    0);
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("Reading of the SHA512SUM command output failed. verification "
                               "failed for RUX version =[%1].")
                    .arg(version),
                0);
    }
    return false;
}

// ---- keys ----

int CSecurityUtilityLinux::importKnownKeys(bool &knownKeyPresent)
{
    KIV_LOG(CLogger::DEBUG, QStringLiteral("Import the known keys"), 0);
    // The steps are: ask rpm which key packages are installed, find the known keys that are
    // missing, write those to a private directory and import them in one run. Returns 0 when
    // nothing is missing or the import succeeded, and 1 otherwise.
    const QStringList query{QStringLiteral("-q"), QStringLiteral("gpg-pubkey")};
    const QString queryText = commandText(QStringLiteral("rpm"), query);
    // The exit code is not judged: rpm ends with 1 when no key package is installed, and for this
    // method that just means that every known key is missing.
    auto runQuery = [&](QString &output) {
        const ChildResult r = runChild(QString(), QStringLiteral("rpm"), query, true);
        if (r.outcome == RunOutcome::StartFailed) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("Process start failed with command : %1").arg(queryText), 0);
            return false;
        }
        if (r.outcome == RunOutcome::TimedOut) {
            KIV_LOG(CLogger::ERROR, QStringLiteral("RPM query [%1] timed out").arg(queryText), 0);
            return false;
        }
        output = outputText(r.output);
        return true;
    };
    // Cleared first, so an early return cannot leave the listing of a previous call behind.
    m_keyPackages.reset();
    QString output;
    if (!runQuery(output))
        return 1;
    KIV_LOG(CLogger::DEBUG,
            QStringLiteral("command : [%1] output : [%2]").arg(queryText, output.trimmed()), 0);

    const std::vector<KnownKey> keys = knownKeys();
    // Set only after the query succeeded. If it fails the caller's flag keeps its value, so
    // callers start it as false.
    knownKeyPresent = false;
    QStringList missing;
    for (const KnownKey &key : keys) {
        // One installed key is enough for the flag, while each absent key is still collected: with
        // the second of three installed, the flag is true and the files of the first and third are
        // imported.
        const QRegularExpression installed(QStringLiteral("gpg-pubkey-") + key.lowerId +
                                           QStringLiteral("-[a-zA-Z0-9]{8}"));
        if (installed.match(output).hasMatch())
            knownKeyPresent = true;
        else
            missing << key.id + QStringLiteral(".pub");
    }
    if (keys.empty()) {
        // A build without the maker's keys: nothing can be imported.
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("Unable to copy source file [%1] to destnation [%2]")
                    .arg(QStringLiteral(":/knownkeys.txt"), CGlobal::m_workingDir.path()),
                0);
        return 1;
    }
    if (missing.isEmpty()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("All needed Keys are installed on the system, import not required."),
                0);
        // Kept only on this path. The listing was taken before any import, so after one it would
        // lack the new keys.
        m_keyPackages = output;
        return 0;
    }
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Keys [%1] are not installed on the system, will be imported.")
                .arg(missing.join(QStringLiteral(", "))),
            0);

    // rpm runs as a separate process and cannot open the resources of this one, so the keys have
    // to become real files first.
    const QString scratch = makePrivateDirectory(QStringLiteral("knownkeys."));
    QStringList copies;
    bool allCopied = !scratch.isEmpty();
    for (const QString &name : missing) {
        // Without a scratch directory nothing is written; the name then only fills in the error
        // message below.
        const QString target = scratch.isEmpty() ? CGlobal::m_workingDir.filePath(name)
                                                 : scratch + QLatin1Char('/') + name;
        QByteArray bytes;
        if (!scratch.isEmpty() && readResource(name, bytes) && writeNewFile(target, bytes, 0600)) {
            KIV_LOG(CLogger::DEBUG,
                    QStringLiteral("Copied source file [%1] to destnation [%2]")
                        .arg(QStringLiteral(":/") + name, target),
                    0);
            copies << target;
        } else {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to copy source file [%1] to destnation [%2]")
                        .arg(QStringLiteral(":/") + name, target),
                    0);
            allCopied = false;
        }
    }
    int result = 1;
    // The import runs with all missing keys or not at all, so one key that could not be copied
    // also holds back the others.
    if (allCopied) {
        const QStringList import = QStringList{QStringLiteral("--import")} + copies;
        const QString importText = commandText(QStringLiteral("rpm"), import);
        KIV_LOG(CLogger::DEBUG, QStringLiteral("command : [%1]").arg(importText), 0);
        const ChildResult r = runChild(QString(), QStringLiteral("rpm"), import, true);
        if (r.outcome == RunOutcome::StartFailed) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("Process start failed with command : %1").arg(importText), 0);
        } else if (r.outcome == RunOutcome::TimedOut) {
            KIV_LOG(CLogger::ERROR, QStringLiteral("RPM query [%1] timed out").arg(importText), 0);
        } else if (r.exitCode == 0) {
            // The flag is left alone here: it tells whether a known key was present before the
            // import, not after it.
            result = 0;
        } else {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("command : [%1] failed with output : [%2]")
                        .arg(importText, outputText(r.output).trimmed()),
                    0);
            // rpm may have taken some of the keys before it failed on another, so the store is
            // asked again if no known key had been seen. That can raise the flag, but the result
            // stays 1.
            if (!knownKeyPresent) {
                KIV_LOG(CLogger::INFO, QStringLiteral("command : [%1]").arg(queryText), 0);
                QString again;
                if (runQuery(again)) {
                    KIV_LOG(CLogger::INFO,
                            QStringLiteral("command : [%1] output : [%2]")
                                .arg(queryText, again.trimmed()),
                            0);
                    for (const KnownKey &key : keys) {
                        const QRegularExpression installed(QStringLiteral("gpg-pubkey-") +
                                                           key.lowerId +
                                                           QStringLiteral("-[a-zA-Z0-9]{8}"));
                        if (installed.match(again).hasMatch()) {
                            knownKeyPresent = true;
                            KIV_LOG(CLogger::INFO,
                                    QStringLiteral("known_key_present : [%1]").arg(1), 0);
                        }
                    }
                }
            }
        }
    }
    // Reached with and without a successful import, so the copied keys do not stay behind.
    if (!scratch.isEmpty())
        (void)CGlobal::removeDirectory(scratch);
    return result;
}

int CSecurityUtilityLinux::importPublicKeys(const QString &directory)
{
    return importKeysFromDirectory(directory);
}

int CSecurityUtilityLinux::importKeysFromDirectory(const QString &directory)
{
    // Made absolute because tar runs in the unpack directory, where a relative path to the archive
    // would no longer lead to it.
    const QString dir = QFileInfo(directory).absoluteFilePath();
    // Collections unpack into a private directory, never into the key
    // directory the user named.
    QString unpacked;
    const QStringList collections = regularFiles(dir, {QStringLiteral(".gz")});
    if (collections.isEmpty()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("No collection of public keys found. Trying to update all "
                               "individual keys available in the location."),
                0);
    } else {
        unpacked = makePrivateDirectory(QStringLiteral("keyimport."));
        for (const QString &name : collections) {
            // --touch gives the unpacked files the current time, and the other two options ignore
            // the owner and modes stored in the archive, so the files belong to the running user
            // under its own umask.
            const QStringList arguments{
                QStringLiteral("-xvf"), dir + QLatin1Char('/') + name, QStringLiteral("--touch"),
                QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions")};
            const ChildResult r = unpacked.isEmpty()
                                      ? ChildResult()
                                      : runChild(unpacked, QStringLiteral("tar"), arguments, true);
            // An archive that fails is logged and the loop goes on; the loose keys and those from
            // other archives are still imported.
            if (r.outcome != RunOutcome::Finished || r.exitCode != 0)
                KIV_LOG(CLogger::ERROR,
                        QStringLiteral("Failed to open the TAR file to access the public keys. "
                                       "Verification of components might fail."),
                        0);
            else
                KIV_LOG(CLogger::INFO,
                        QStringLiteral("Successfully unzipped the %1 file").arg(name), 0);
        }
    }

    // (path, id) of every regular key file, loose ones first.
    struct KeyFile {
        QString path;
        QString name;
        // The file name without ".pub", in lower case. It is taken to be the key id, so
        // "1A2B3C4D.pub" is looked up as "gpg-pubkey-1a2b3c4d-" and the last part. A file named
        // otherwise can be imported but will not be recorded.
        QString id;
    };
    std::vector<KeyFile> keyFiles;
    auto collect = [&keyFiles](const QString &where) {
        // Looks directly in the directory only, so a key in a subdirectory of an archive is not
        // found.
        for (const QString &name : regularFiles(where, {QStringLiteral(".pub")})) {
            QString id = name;
            if (id.endsWith(QStringLiteral(".pub")))
                id.chop(4);
            keyFiles.push_back({where + QLatin1Char('/') + name, name, id.toLower()});
        }
    };
    collect(dir);
    if (!unpacked.isEmpty())
        collect(unpacked);

    int result = 1;
    if (keyFiles.empty()) {
        KIV_LOG(CLogger::WARN,
                QStringLiteral("No Keys to import. Verification of components might have a "
                               "problem."),
                0);
    } else {
        const QStringList trusted = readImportedKeyList();
        // The installed key package of this id: one "gpg-pubkey-<id>-<stamp>"
        // line, or empty. A looser match could record another key as trusted.
        auto installedPackage = [&](const KeyFile &key, QString &package) {
            // The store is listed anew on each call because the imports below change it between
            // calls.
            const ChildResult r =
                runChild(QString(), QStringLiteral("rpm"), {QStringLiteral("-qa")}, false);
            QString matched;
            if (key.id.isEmpty() || r.outcome != RunOutcome::Finished ||
                !filterLines(outputText(r.output), key.id, Qt::CaseSensitive, matched)) {
                KIV_LOG(CLogger::ERROR,
                        QStringLiteral("The command [%1] did not run correctly.")
                            .arg(QStringLiteral("rpm -qa | grep ") + key.id),
                        0);
                return false;
            }
            package = joinedLine(matched);
            // The id comes from a file name and may hold characters with a meaning in patterns,
            // hence the escape. If several lines held the id, the joined text has spaces in it and
            // does not match, so no package is named.
            const QRegularExpression exact(QStringLiteral("^gpg-pubkey-") +
                                           QRegularExpression::escape(key.id) +
                                           QStringLiteral("-[a-zA-Z0-9]{8}$"));
            if (!exact.match(package).hasMatch())
                package.clear();
            return true;
        };
        std::vector<KeyFile> pending;
        for (const KeyFile &key : keyFiles) {
            QString package;
            // A key is skipped only when it is both installed and recorded. One that is installed
            // but not yet recorded is imported again, and that is how it gets into the record.
            if (installedPackage(key, package) && !package.isEmpty() && trusted.contains(package)) {
                KIV_LOG(CLogger::INFO,
                        QStringLiteral("Removed the key=[%1] from the list").arg(key.name), 0);
                continue;
            }
            pending.push_back(key);
        }
        // Having nothing new to import counts as success.
        if (pending.empty()) {
            KIV_LOG(CLogger::WARN,
                    QStringLiteral("Found no new keys to import from the input set of public keys"),
                    0);
            result = 0;
        }
        for (const KeyFile &key : pending) {
            // One run per key, so a file that rpm refuses does not hold back the others.
            const ChildResult r =
                runChild(dir, QStringLiteral("rpm"), {QStringLiteral("--import"), key.path}, true);
            if (r.outcome != RunOutcome::Finished || r.exitCode != 0) {
                KIV_LOG(CLogger::WARN,
                        QStringLiteral("Failed to import the public key=[%1]. Verification of "
                                       "components might have a problem.")
                            .arg(key.name),
                        0);
                continue;
            }
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("Import of public key=[%1] has succeeded. Can proceed onto RPM "
                                   "verification using updated public keys.")
                        .arg(key.name),
                    0);
            // One imported key is enough for success; failures of the others show in the log
            // alone.
            result = 0;
            QString package;
            // The import stands, but without an exact package name nothing is recorded, and
            // signerTrusted will not accept the key.
            if (!installedPackage(key, package) || package.isEmpty())
                continue;
            if (appendImportedKey(package))
                KIV_LOG(
                    CLogger::INFO,
                    QStringLiteral("Successfully written key=[%1] into GPG key file").arg(package),
                    0);
            else
                KIV_LOG(
                    CLogger::WARN,
                    QStringLiteral("Failed to write the key=[%1] into GPG key file").arg(package),
                    0);
        }
    }
    if (!unpacked.isEmpty())
        (void)CGlobal::removeDirectory(unpacked);
    return result;
}

// Gives the key packages whose signatures are trusted: the entries of the record and the known
// keys. A missing or unreadable record is logged and treated as empty.
QStringList CSecurityUtilityLinux::readImportedKeyList()
{
    QStringList list;
    const QByteArray p = QFile::encodeName(kRecordPath);
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            // "a;b;" becomes "a", "b" and an empty last entry. That entry matches no signer,
            // because signerTrusted looks up full package names only.
            list = QString::fromLatin1(file.readAll()).split(QLatin1Char(';'), Qt::KeepEmptyParts);
        } else {
            ::close(fd);
        }
    } else {
        if (fd >= 0)
            ::close(fd);
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Reading Contents from GPG file:%1 failed").arg(kRecordPath), 0);
    }
    // The maker's keys are always trusted.
    for (const KnownKey &key : knownKeys()) {
        // The known key is trusted through the returned list even if the record cannot be written,
        // which is why the result of the append is dropped.
        if (!list.contains(key.packageName)) {
            list << key.packageName;
            (void)appendImportedKey(key.packageName);
        }
    }
    return list;
}

bool CSecurityUtilityLinux::appendImportedKey(const QString &keyPackageName)
{
    // A ";" would make two entries of one name.
    if (keyPackageName.isEmpty() || keyPackageName.contains(QLatin1Char(';')))
        return false;
    // Makes the last directory level only; if the level above is missing too, mkdir fails and
    // nothing is recorded.
    const QString parent = QFileInfo(kRecordPath).absolutePath();
    if (!QFileInfo(parent).isDir() && ::mkdir(QFile::encodeName(parent).constData(), 0700) != 0)
        return false;
    const QByteArray p = QFile::encodeName(kRecordPath);
    // O_APPEND puts each write at the current end of the file, so entries that another process
    // added in the meantime are not overwritten.
    const int fd = ::open(
        p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    // The order matters: the type is tested before the wait for the lock, which may take up to a
    // minute, so something that is no regular file is refused without waiting.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              lockFileWithin(fd, kRecordPath, kRecordLockWaitMs);
    // Name and separator go out together from one buffer, so the next entry starts cleanly after
    // the ";".
    const QByteArray bytes = keyPackageName.toLatin1() + ';';
    qint64 done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    return ok;
}
