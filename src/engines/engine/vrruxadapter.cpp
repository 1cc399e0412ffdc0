// The engine's files: required files, release and version, database
// journals, install-details report and bundle description.
#include "vrruxadapter.h"

#include "global.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

const char *const kSource = "src/vrruxadapter";
const QString kProductName = QStringLiteral("Tidewell Manager");
const QString kDatabaseDirectory = QStringLiteral("/tmp/VRRUX/");
const QString kBundleMissing =
    QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid ZPK");
// The engine's database tree is a few levels deep; anything deeper is not
// the engine's and is not walked.
const int kMaxJournalDepth = 32;

#define ENGINE_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

bool isJournalName(const char *name)
{
    // The length is compared first, so memcmp cannot start before the name. Something must precede
    // the suffix: "a.pdb-wal" matches, while ".pdb-wal" alone does not. Letter case counts.
    const size_t n = strlen(name);
    auto endsWith = [&](const char *suffix) {
        const size_t s = strlen(suffix);
        return n > s && memcmp(name + n - s, suffix, s) == 0;
    };
    return endsWith(".pdb-wal") || endsWith(".pdb-shm");
}

// The directory's entries by name, letter case ignored, as a listing
// gives them.
QStringList sortedEntries(DIR *dir)
{
    // The stream stays open and remains the caller's to close. The whole listing is taken before
    // the caller removes anything, so removals cannot disturb readdir.
    QStringList names;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        names << QFile::decodeName(e->d_name);
    }
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

} // namespace

CVRRUXAdapter::CVRRUXAdapter(const QString &engineDirectory, const QString &sourcePath,
                             CKIVMetaDataInterface *metaDataInterface, bool offline,
                             bool isRUX8OrLater)
    : m_sourcePath(sourcePath), m_engineDirectory(engineDirectory),
      m_metaDataInterface(metaDataInterface), m_hasFailedDependencies(false),
      m_hasOmittedComponents(false), m_isOffline(offline), m_isRUX8OrLater(isRUX8OrLater),
      m_hasUnsafeInputValue(false)
{
    // The order matters: executablePath takes the entry at index 1, so a new name may go after it
    // but not before. The list has five names, or eight when isRUX8OrLater is set.
    m_requiredFiles << QStringLiteral("vroncfg")
                    << (isRUX8OrLater ? QStringLiteral("rux_bin_x64")
                                      : QStringLiteral("vrrux_bin_x64"))
                    << QStringLiteral("libvroncfg64.so")
                    << (isRUX8OrLater ? QStringLiteral("rux_service_x64")
                                      : QStringLiteral("vrrux_service_x64"))
                    << QStringLiteral("gatherlogs.sh");
    if (isRUX8OrLater)
        m_requiredFiles << QStringLiteral("oxarest") << QStringLiteral("oxarest_blif.so")
                        << QStringLiteral("redfish.conf");
}

CVRRUXAdapter::~CVRRUXAdapter() = default;

CRestAdapter *CVRRUXAdapter::restAdapter() const
{
    // Null when either the state interface or its REST interface is missing; callers have to test
    // for it.
    if (!m_metaDataInterface || !m_metaDataInterface->restInterface())
        return nullptr;
    return m_metaDataInterface->restInterface()->adapter();
}

// The engine's settings live in the local documents; a read the state
// interface refuses counts as an absent value.
QString CVRRUXAdapter::settingString(const QString &nameSpace, const QString &key) const
{
    if (!m_metaDataInterface)
        return QString();
    try {
        return m_metaDataInterface->getString(nameSpace, key);
    } catch (const std::runtime_error &) {
        return QString();
    }
}

bool CVRRUXAdapter::settingBool(const QString &nameSpace, const QString &key) const
{
    if (!m_metaDataInterface)
        return false;
    // A refused read and a stored false look the same to the caller. Exceptions other than
    // std::runtime_error pass through.
    try {
        return m_metaDataInterface->getBool(nameSpace, key);
    } catch (const std::runtime_error &) {
        return false;
    }
}

HSharedPtr CVRRUXAdapter::settingHIntent(const QString &nameSpace, const QString &key) const
{
    if (!m_metaDataInterface)
        return HSharedPtr();
    try {
        return m_metaDataInterface->getHIntent(nameSpace, key);
    } catch (const std::runtime_error &) {
        return HSharedPtr();
    }
}

QString CVRRUXAdapter::timeOfDay() const
{
    // Never set, so the entry lines carry an empty text.
    return m_timeOfDay.toString(QStringLiteral("H:m:s"));
}

QString CVRRUXAdapter::executablePath() const
{
    // For the engine directory "/e" this gives "/e/x64/rux_bin_x64" or "/e/x64/vrrux_bin_x64",
    // depending on the flag given to the constructor.
    return m_engineDirectory + QStringLiteral("/x64/") + m_requiredFiles.at(1);
}

int CVRRUXAdapter::executionErrorStatus() const
{
    // getRUXVersion returns this both when the engine files do not match and when running the
    // engine fails.
    return m_isRUX8OrLater ? 101 : 46;
}

bool CVRRUXAdapter::isVersionAtLeast81() const
{
    // Works on the two-part text getRUXVersion stored: "8.3" gives true and "7.9" false. An empty
    // text converts to 0, so the answer is false until a version has been read.
    return m_ruxVersion.toDouble() >= 8.1;
}

int CVRRUXAdapter::compareVRRUXFiles()
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::compareVRRUXFiles():%1\n").arg(timeOfDay()), 0);
    QStringList names;
    const QDir::Filters filter =
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden;
    names << QDir(m_engineDirectory).entryList(filter);
    names << QDir(m_engineDirectory + QStringLiteral("/x64")).entryList(filter);
    names << QDir(m_engineDirectory + QStringLiteral("/rest")).entryList(filter);
    // The three listings are pooled, so a file counts as present in whichever of the directories
    // it lies. Only names are compared, not contents, and the first missing one ends the search
    // with 1.
    for (const QString &required : qAsConst(m_requiredFiles)) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX Files : %1\n").arg(required), 0);
        if (!names.contains(required, Qt::CaseInsensitive))
            return 1;
    }
    return 0;
}

int CVRRUXAdapter::getRUXVersion()
{
    QString problem;
    // Has to come before runProcess below, which executes a program from this very directory.
    if (!checkEngineFiles(problem)) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral(
                       "Engine files in %1 do not match the verified ones; the engine is not run")
                       .arg(m_engineDirectory),
                   0);
        ENGINE_LOG(CLogger::INFO, problem, 0);
        return executionErrorStatus();
    }
    const QString x64 = m_engineDirectory + QStringLiteral("/x64");
    QByteArray output;
    if (!CGlobal::runProcess(x64, executablePath(), {QStringLiteral("-v")}, output, 300000))
        return executionErrorStatus();

    const QString text = QString::fromUtf8(output);
    QString version;
    // The line "Tidewell Manager 8.3.1" gives "8.3.1", the parts 8, 3 and 1, and "8.3" to
    // remember. Without the product name version stays empty; splitting it gives one empty part,
    // which toInt turns into 0, and the result is 49.
    const int at = text.indexOf(kProductName, 0, Qt::CaseInsensitive);
    if (at >= 0) {
        version = text.mid(at + kProductName.size());
        // The rest of the product's line only; a later line is not the version.
        const int end = version.indexOf(QLatin1Char('\n'));
        if (end >= 0)
            version.truncate(end);
        version = version.trimmed();
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX version : %1").arg(version), 0);

    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.isEmpty())
        return 49;
    // Stored before the security check below, which reads it through isVersionAtLeast81. A later
    // call keeps the first value.
    if (parts.size() >= 2 && m_ruxVersion.isEmpty())
        m_ruxVersion = parts.at(0) + QLatin1Char('.') + parts.at(1);
    const int major = parts.at(0).toInt();
    const int minor = parts.size() >= 2 ? parts.at(1).toInt() : 0;
    // The lowest version accepted is 7.4: 7.3 fails, 7.4 and 8.0 pass. A part that is not a number
    // counts as 0, so "7.x" fails.
    const bool usable = major > 7 || (major == 7 && minor > 3);
    if (!usable)
        return 49;
    if (CGlobal::m_isMk10OrLater && !isSecurityStateSupported())
        return 108;
    return 0;
}

bool CVRRUXAdapter::isSecurityStateSupported()
{
    CRestAdapter *adapter = restAdapter();
    if (!adapter)
        return true;
    QString state;
    // A state that cannot be read does not hold the engine back, just as a missing adapter does
    // not. Only a state that was read and is neither of the two names below calls for version 8.1.
    if (adapter->getSecurityState(state) != 0)
        return true;
    // A type-7 BMC names its standard state "SecureStandard".
    if (state.compare(QStringLiteral("Production"), Qt::CaseInsensitive) == 0 ||
        state.compare(QStringLiteral("SecureStandard"), Qt::CaseInsensitive) == 0)
        return true;
    return isVersionAtLeast81();
}

bool CVRRUXAdapter::isRUXVersion8OrLater(const QString &directory)
{
    QStringList versions;
    return CGlobal::readRUXVersion(directory, versions) == 77;
}

bool CVRRUXAdapter::getRUXDatabaseDirectory(QString &directory)
{
    directory = kDatabaseDirectory;
    return true;
}

bool CVRRUXAdapter::removeDatabaseJournalFiles(const QString &directory)
{
    // The database directory lies in /tmp: only a directory that root owns
    // and no one else can change is walked as root.
    QString path = directory;
    // With a trailing slash, open would follow a link in the last component despite O_NOFOLLOW, so
    // "/tmp/VRRUX/" becomes "/tmp/VRRUX". The size test keeps "/" from turning into an empty path.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QByteArray native = QFile::encodeName(path);
    // Opened without following a link, then judged by what was opened.
    const int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // The tests run from left to right, so st is read only once fstat has filled it. The
    // descriptor may be open or not when one fails, hence the test before close.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        if (fd >= 0)
            close(fd);
        ENGINE_LOG(CLogger::WARN,
                   QStringLiteral("%1 is not a root-owned directory closed to other users; its "
                                  "journal files are not removed")
                       .arg(path),
                   0);
        return false;
    }
    // The descriptor passes to the callee, which closes it on success and failure alike; it must
    // not be closed again here.
    return removeJournalFilesBelow(fd, 0);
}

// Takes the directory's descriptor. Every step is relative to an open
// directory, so a name swapped for a link during the walk is not followed.
bool CVRRUXAdapter::removeJournalFilesBelow(int fd, int depth)
{
    // Depths 0 to 32 are walked. Once fdopendir succeeds, the stream owns fd, which stays usable
    // for the relative calls below until closedir ends both. If the depth is exceeded or fdopendir
    // fails, no stream has taken fd, so it is closed directly.
    DIR *dir = depth <= kMaxJournalDepth ? fdopendir(fd) : nullptr;
    if (!dir) {
        close(fd);
        return false;
    }
    const QStringList names = sortedEntries(dir);
    bool result = false;
    QStringList subdirectories;
    for (const QString &name : names) {
        const QByteArray entry = QFile::encodeName(name);
        struct stat st;
        // An entry that cannot be examined, for instance because it has vanished since the
        // listing, is passed over. A link shows up as neither directory nor regular file, so it is
        // left in place.
        if (fstatat(fd, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            subdirectories << name;
        } else if (S_ISREG(st.st_mode) && isJournalName(entry.constData())) {
            result = unlinkat(fd, entry.constData(), 0) == 0;
        }
    }
    for (const QString &name : qAsConst(subdirectories)) {
        const QByteArray entry = QFile::encodeName(name);
        // The recursive call closes child itself. A failed open gives -1 and stops at the test
        // before the call.
        const int child =
            openat(fd, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        result = child >= 0 && removeJournalFilesBelow(child, depth + 1);
    }
    closedir(dir);
    return result;
}

QString CVRRUXAdapter::getInstallDetailsDirectory(bool isRUX8OrLater)
{
    return isRUX8OrLater ? QStringLiteral("/var/log/rux/localhost")
                         : QStringLiteral("/var/vr/log/localhost");
}

QString CVRRUXAdapter::getInstallDetailsFilePath(bool isRUX8OrLater)
{
    return getInstallDetailsDirectory(isRUX8OrLater) + QLatin1Char('/') +
           (isRUX8OrLater ? QStringLiteral("RUX_InstallDetails.xml")
                          : QStringLiteral("VRRUX_InstallDetails.xml"));
}

bool CVRRUXAdapter::removeInstallDetailsFile(bool isRUX8OrLater)
{
    return !CGlobal::removeFile(getInstallDetailsFilePath(isRUX8OrLater));
}

bool CVRRUXAdapter::findBundleXmlFile(const QString &directory, QString &path)
{
    const QDir dir(directory);
    // QDir's name filters ignore letter case by default, so "BP001.XML" matches as well. Of
    // several matches the first by name is taken: bp001.xml before bp002.xml. path keeps its value
    // when nothing matches.
    const QStringList names =
        dir.entryList({QStringLiteral("bp*.xml")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (names.isEmpty())
        return false;
    path = dir.absoluteFilePath(names.first());
    return true;
}

// True means the directory is not a valid ZPK, the reverse of what findBundleXmlFile returns.
bool CVRRUXAdapter::validateZPKIso(const QString &directory)
{
    QString path;
    if (!findBundleXmlFile(directory, path)) {
        ENGINE_LOG(CLogger::ERROR, kBundleMissing, 0);
        return true;
    }
    return false;
}

// True means failure here too. version is assigned only at the very end, so after a failure the
// caller still has its earlier text.
bool CVRRUXAdapter::getZPKVersion(const QString &directory, QString &version)
{
    QString path;
    if (!findBundleXmlFile(directory, path)) {
        ENGINE_LOG(CLogger::ERROR, kBundleMissing, 0);
        return true;
    }
    const HSharedPtr bundle = CHIntent::fromXmlFile(path);
    if (!bundle) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to read the contents of file %1").arg(path), 0);
        return true;
    }
    bool ok = false;
    const HSharedPtr element = bundle->getHIntent(QStringLiteral("version"), ok);
    if (!ok || !element) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("version field is empty in xml file %1").arg(path),
                   0);
        return true;
    }
    QString text = element->getString(QStringLiteral("value__attr"), ok);
    // The revision follows a blank: value "2024.03" with revision "1" gives "2024.03 1", which is
    // 9 characters of the 64 allowed.
    const QString revision = element->getString(QStringLiteral("revision__attr"), ok);
    if (!revision.isEmpty())
        text += QLatin1Char(' ') + revision;
    // The text goes to the BMC, the inventory and an audited line: only a
    // short printable one is taken.
    bool printable = !text.isEmpty() && text.size() <= 64;
    // One unprintable character, such as a line break, rejects the whole text; nothing is cut out
    // or replaced.
    for (const QChar c : text)
        printable = printable && c.isPrint();
    if (!printable) {
        ENGINE_LOG(CLogger::WARN,
                   QStringLiteral("The ZPK version in %1 is not at most 64 printable characters; "
                                  "it is not used")
                       .arg(path),
                   0);
        return true;
    }
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("Bundle XML file is : %1 and ZPK version is : %2").arg(path, text),
               7);
    version = text;
    return false;
}

HIntentList CVRRUXAdapter::getFailedDependencyComponents() const
{
    // The caller's own records: a change to them leaves the report's.
    HIntentList copy;
    // Null entries are left out, so the copy can be shorter than the stored list.
    for (const HSharedPtr &component : m_failedDependencyComponents) {
        if (component)
            copy << HSharedPtr(component->clone());
    }
    return copy;
}
