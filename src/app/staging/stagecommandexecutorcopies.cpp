// The stage's copies from the bundle into the staging directory: the
// deployment engine's files and the component packages.
#include "stagecommandexecutor.h"

#include "engines/verify/securityutilitylinux.h"
#include "rest/zevadapter.h"
#include "state/vrtoolssettingsns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Spells out the class name for the log source so that the free helpers of the anonymous
// namespace, which are not members, can log under the same source as the class's own methods.
#define STAGE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(CStageCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kStageFailed = QStringLiteral("StageFailed");
// A wildcard, not a file name: the pre-copy passes it on as a filter, while stagePackages resolves
// it to the first matching file and copies that one.
const QString kBundleDescription = QStringLiteral("bp*.xml");
// Appended to a package's stem, so the leading star lets anything stand between stem and ending:
// fan.rpm gives fan*.compsig, which matches both fan.compsig and fan_2.compsig.
const QString kCompsigSuffix = QStringLiteral("*.compsig");
// Links a package to its configuration tree by name alone: fan.rpm belongs with the directory
// fan_conf beside it.
const QString kConfSuffix = QStringLiteral("_conf");

// Message ids handed to setStageStateAndMessage. This one stands for a failed copy, and
// stagePackages also returns it directly when the bundle description could not be staged.
constexpr int kFileCopyErrorId = 45;
constexpr int kTimeOutId = 55;
// Also the result of a successful preCopyPackages, whose callers must therefore compare with this
// value and not with 0. The engine file copies and stagePackages do return 0 on success.
constexpr int kSuccessId = 34;
constexpr int kNoRoomId = 38;
// Goes out as the additional id beside kNoRoomId, with the staging directory and the required byte
// count as its arguments.
constexpr int kNoRoomDetailId = 39;
constexpr int kCopyingFilesStatus = 117;
constexpr int kStageComponentStatus = 121;
// Keep this a multiple of 1000: the message shown before the wait divides it by 1000 as an
// integer, so 10000 reads as 10 seconds but 1500 would read as 1.
constexpr int kBundleDescriptionWaitMs = 10000;

// Looked up under assets/signature of the bundle and placed straight in the staging root, not in a
// subdirectory of the same name.
const QStringList kEngineSignatureFiles = {
    QStringLiteral("rux_linux64.hash"), QStringLiteral("rux_linux64.compsig"),
    QStringLiteral("rux_aggr_linux64.hash"), QStringLiteral("rux_aggr_linux64.compsig")};

// Regular files only (a link of the bundle is never taken), sorted by
// name without regard to case; patterns match without regard to case.
QStringList listFiles(const QString &directory, const QStringList &patterns)
{
    // An empty pattern list sets no name filter, so every regular file is returned, hidden ones
    // included.
    QDir dir(directory);
    if (!patterns.isEmpty())
        dir.setNameFilters(patterns);
    return dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDir::Name | QDir::IgnoreCase);
}

QStringList listDirectories(const QString &directory, const QStringList &patterns)
{
    // Here the patterns are set without a check for an empty list, unlike in listFiles; the caller
    // in this file passes the single pattern *_conf.
    QDir dir(directory);
    dir.setNameFilters(patterns);
    return dir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDir::Name | QDir::IgnoreCase);
}

// One listing of a directory, as lstat sees its entries. On a mounted
// image every lookup of a name the directory lacks costs a scan of it, so
// the package copy asks this listing, not the file system, what the
// bundle holds.
class DirectoryListing
{
public:
    explicit DirectoryListing(const QString &directory)
    {
        // The descriptor stays open for the whole walk because fstatat resolves each entry name
        // against it. If the directory cannot be opened, the listing stays empty and every later
        // question is answered as for a missing name.
        const int fd =
            open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        // fdopendir takes over the descriptor it is given and closedir closes it. The walk
        // therefore runs on a duplicate, which leaves fd valid for fstatat and for its own close
        // at the end.
        const int walk = dup(fd);
        DIR *dir = walk >= 0 ? fdopendir(walk) : nullptr;
        // When fdopendir fails it has not taken ownership, so the duplicate has to be closed by
        // hand or it would leak.
        if (!dir && walk >= 0)
            close(walk);
        while (dir) {
            const struct dirent *d = readdir(dir);
            if (!d)
                break;
            if (qstrcmp(d->d_name, ".") == 0 || qstrcmp(d->d_name, "..") == 0)
                continue;
            struct stat st;
            // Not following links makes a link show up as a link, so it is neither a regular file
            // nor a directory to this class, whatever it points to. An entry that cannot be
            // examined is left out and counts as absent.
            if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // Decoded the way Qt decodes file names, so that the keys compare equal to the QString
            // names callers ask for.
            const QString name = QFile::decodeName(d->d_name);
            m_entries.insert(name, Entry{st.st_mode, quint64(st.st_size)});
            // Only regular files enter the pattern search; directories and links can be asked for
            // by exact name in m_entries but are not returned by files().
            if (S_ISREG(st.st_mode))
                m_files << name;
        }
        if (dir)
            closedir(dir);
        close(fd);
        // readdir gives no useful order. Sorting once here lets files() return sorted results by
        // walking the list, and makes the choice of the first match repeatable for names that
        // differ in more than letter case.
        std::sort(m_files.begin(), m_files.end(), [](const QString &a, const QString &b) {
            return a.compare(b, Qt::CaseInsensitive) < 0;
        });
    }

    // A name the listing lacks yields a default Entry with mode 0, which is no file type, so this
    // and isDirectory answer false without a separate lookup. The name must match in letter case,
    // unlike in files().
    bool isFile(const QString &name) const { return S_ISREG(m_entries.value(name).mode); }
    bool isDirectory(const QString &name) const { return S_ISDIR(m_entries.value(name).mode); }
    // A regular file's size; 0 for anything else or nothing.
    quint64 fileSize(const QString &name) const
    {
        const Entry e = m_entries.value(name);
        return S_ISREG(e.mode) ? e.size : 0;
    }
    // The regular files matching any of the patterns (letter case ignored),
    // sorted by name without regard to case.
    QStringList files(const QStringList &patterns) const
    {
        // The patterns are compiled once, before the walk over the names. The converted wildcard
        // is anchored at both ends, so bp*.xml matches BP7.xml but not old_bp7.xml.
        std::vector<QRegularExpression> expressions;
        for (const QString &pattern : patterns)
            expressions.emplace_back(QRegularExpression::wildcardToRegularExpression(pattern),
                                     QRegularExpression::CaseInsensitiveOption);
        QStringList matched;
        for (const QString &name : m_files) {
            for (const QRegularExpression &expression : expressions) {
                if (expression.match(name).hasMatch()) {
                    matched << name;
                    // Stops at the first pattern that matches, so a name covered by two patterns
                    // is returned once and copied once.
                    break;
                }
            }
        }
        return matched;
    }

private:
    struct Entry {
        // The zero default carries meaning: it is what marks an unknown name as neither file nor
        // directory.
        mode_t mode = 0;
        quint64 size = 0;
    };
    // Keyed by the exact name as found on disk and filled in the constructor only, so the object
    // is a snapshot: later changes to the directory do not show.
    QHash<QString, Entry> m_entries;
    QStringList m_files;
};

// Uses lstat so that a link to a directory does not pass for the directory itself. A missing path
// or a failed call also gives false.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The copier may stop at the budget and still report success: a copy
// that ends past it counts as failed.
bool copyWithinBudget(const QString &source, const QString &target, const QStringList &filters,
                      bool recursive, bool ownerExecutable)
{
    // The budget is measured on the shared stage timer, which this file does not restart between
    // copies. The time used by earlier steps thus shortens what is left for later ones.
    const bool copied =
        CGlobal::copyDirectoryFiles(source, target, filters, recursive, ownerExecutable, false,
                                    QStringList(), CStageCommandExecutor::STAGE_COPY_BUDGET_MS);
    return copied && !CStageCommandExecutor::isCopyBudgetSpent();
}

// ".rpm" and ".nqexe" files are checked with the staged set; any other
// kind only by the digest list that names it.
bool isSignedKind(const QString &name)
{
    return name.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(".nqexe"), Qt::CaseInsensitive);
}

// Keeps a staged component of another kind only when a digest list names
// it; otherwise removes it (logged). True when it stays.
bool keepListedComponent(const QSharedPointer<CSecurityUtility> &security,
                         const QString &stagingDirectory, const QString &fileName)
{
    const QString path = stagingDirectory + QLatin1Char('/') + fileName;
    // The digest check exists only on the Linux utility. A null pointer or a utility of another
    // class gives a null verifier, and then the component is refused rather than let through.
    const QSharedPointer<CSecurityUtilityLinux> verifier =
        security.dynamicCast<CSecurityUtilityLinux>();
    if (verifier && verifier->verifyListedFile(path))
        return true;
    STAGE_LOG(CLogger::WARN,
              QStringLiteral("Component %1 is named by no digest list; it is not staged")
                  .arg(CStageCommandExecutor::escapedName(fileName)),
              0);
    if (!QFile::remove(path))
        STAGE_LOG(CLogger::ERROR, QStringLiteral("Failed to delete %1.").arg(path), 0);
    // The answer is false even when the removal failed, so callers drop the component from their
    // lists in either case.
    return false;
}

// Total of the sizes, doubled, saturating rather than wrapping; a name
// the listing lacks counts 0 bytes.
quint64 requiredBytes(const DirectoryListing &listing, const QString &sourceDirectory,
                      const QStringList &names)
{
    constexpr quint64 kMax = std::numeric_limits<quint64>::max();
    quint64 total = 0;
    for (const QString &name : names) {
        // A configuration tree counts with all its files.
        qint64 tree = 0;
        // Only a real directory in the listing is measured as a tree. For a plain file the tree
        // size stays 0 and the size comes from the listing, without another file system lookup.
        if (listing.isDirectory(name))
            CGlobal::getDirectorySize(sourceDirectory + QLatin1Char('/') + name, QStringList(),
                                      tree);
        const quint64 size = tree > 0 ? quint64(tree) : listing.fileSize(name);
        // Tests the space left before adding, since the sum itself could wrap to a small number
        // and make a huge set appear to fit. Once at the maximum, the total stays there.
        total = (kMax - total < size) ? kMax : total + size;
    }
    // The same guard for the doubling. Files of 300 and 200 bytes with a tree of 500 total 1000
    // and ask for 2000; a total above half the range gives the maximum instead.
    return total > kMax / 2 ? kMax : total * 2;
}

// The signature files of the packages: stem + "*.compsig" for each.
QStringList compsigPatterns(QStringList names)
{
    // The list was taken by value, so the names are rewritten in place without touching the
    // caller's list.
    for (QString &name : names)
        name = CStageCommandExecutor::componentStem(name) + kCompsigSuffix;
    return names;
}

// Resolves the patterns against the listing first and then copies the files by exact name. Finding
// none is a success, because a package need not have a signature file.
bool copyCompsigFilesListed(const DirectoryListing &listing, const QString &sourceDirectory,
                            const QString &targetDirectory, const QStringList &names)
{
    const QStringList files = listing.files(compsigPatterns(names));
    if (files.isEmpty()) {
        STAGE_LOG(CLogger::INFO, QStringLiteral("No components have compsig files"), 0);
        return true;
    }
    return CGlobal::copyNamedFiles(sourceDirectory, targetDirectory, files, false);
}

bool hasDiskSpaceForComponentsListed(const DirectoryListing &listing,
                                     const QString &sourceDirectory, const HIntentList &list,
                                     const QString &target)
{
    quint64 freeBytes = 0;
    // When the free space cannot be determined the check passes, and a real shortage then shows up
    // as a failed copy.
    if (!CGlobal::getFreeDiskSpace(target, freeBytes))
        return true;
    QStringList names;
    for (const HSharedPtr &record : list) {
        bool ok = false;
        // A null record leaves ok false, so it adds nothing to the total. The key read here is
        // filename, whereas the pre-copy reads InstallComponent from the records of the install
        // set.
        const QString name = record ? record->getString(QStringLiteral("filename"), ok) : QString();
        // Only plain names stand for files of the bundle root; each takes
        // its configuration tree along.
        if (ok && CStageCommandExecutor::isPlainComponentName(name))
            names << name << CStageCommandExecutor::componentStem(name) + kConfSuffix;
    }
    // Strictly less: free space exactly equal to the doubled total is enough.
    if (freeBytes < requiredBytes(listing, sourceDirectory, names)) {
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral(
                      "Insufficient available disk space to copy the components; Staging Failed"),
                  0);
        return false;
    }
    return true;
}

// What the operator waits for while many packages are copied.
QString copyingMessage(int count)
{
    return QStringLiteral("Copying %1 %2 to the staging directory...")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("component") : QStringLiteral("components"));
}

} // namespace

bool CStageCommandExecutor::isCopyBudgetSpent()
{
    // Strictly greater, so a copy that ends exactly on the budget still counts as in time. This is
    // both the check after each budgeted copy and the way preCopyPackages tells a time-out from
    // another copy error.
    return CGlobal::m_stageTimer.elapsed() > STAGE_COPY_BUDGET_MS;
}

// Builds the filter list by engine generation. The program, drop table, migration and service
// entries differ with engine8; the other entries are the same for both. The last one is a pattern,
// so the result must be used for matching and not as a list of exact paths.
QStringList CStageCommandExecutor::engineFileNames(bool engine8)
{
    QStringList names{KIVConst::ENGINE_GATHERLOGS, KIVConst::ENGINE_CONFIG_TOOL};
    names << (engine8 ? KIVConst::ENGINE_BIN : KIVConst::ENGINE_BIN_OLD)
          << KIVConst::ENGINE_CONFIG_LIBRARY;
    names << (engine8 ? KIVConst::ENGINE_DROP_TABLE : KIVConst::ENGINE_DROP_TABLE_OLD);
    names << (engine8 ? KIVConst::ENGINE_MIGRATION : KIVConst::ENGINE_MIGRATION_OLD);
    names << (engine8 ? QStringLiteral("rux_service_x64") : QStringLiteral("vrrux_service_x64"));
    names << KIVConst::ENGINE_BUILD_FILE_PATTERN;
    return names;
}

QStringList CStageCommandExecutor::restToolFileNames(bool engine8)
{
    // The older engine has no such tools, and copyEngineFiles looks at its list of them only when
    // engine8 is set.
    if (!engine8)
        return QStringList();
    return {QStringLiteral("oxarest_blif.so"), QStringLiteral("oxarest"),
            QStringLiteral("oxarest.conf"), QStringLiteral("redfish.conf")};
}

QStringList CStageCommandExecutor::remainingEngineFileNames()
{
    return {QStringLiteral("nupa_cn.qm"), QStringLiteral("nupa_en.qm"),
            QStringLiteral("nupa_ja.qm"), QStringLiteral("masterdependency.xml"),
            QStringLiteral("platformdependency.xml")};
}

// The fallback when there is neither an install set nor a self-discovery list. The newer engine
// takes every rpm; the older one adds names from a text resource built into the program, one per
// line.
QStringList CStageCommandExecutor::defaultPackageNames(bool engine8)
{
    QStringList names{QStringLiteral("*.rpm")};
    if (engine8)
        return names;
    QFile resource(QStringLiteral(":/defaultpackages.txt"));
    // An unreadable resource is not an error: the rpm pattern alone is still a usable default.
    if (!resource.open(QIODevice::ReadOnly))
        return names;
    const QList<QByteArray> lines = resource.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // Trimming also removes a carriage return left at the end of a line, which would otherwise
        // become part of the name and match no file.
        const QString name = QString::fromUtf8(line).trimmed();
        if (isPlainComponentName(name))
            names << name;
    }
    return names;
}

QString CStageCommandExecutor::componentStem(const QString &fileName)
{
    // At most one ending is removed and the rest keeps its letter case: Fan.RPM gives Fan,
    // a.rpm.nqexe gives a.rpm, and a name with neither ending comes back whole. Signature patterns
    // and configuration directories are both derived from this stem.
    for (const char *ending : {".rpm", ".nqexe"}) {
        const QLatin1String suffix(ending);
        if (fileName.endsWith(suffix, Qt::CaseInsensitive))
            return fileName.left(fileName.size() - suffix.size());
    }
    return fileName;
}

// Copies in order of need: the root files, the same filters under x64, the signature files, then
// for the newer engine the REST tools. A failure of the first two returns 1 with no stage state
// set, leaving that to the caller; a failure of the REST tools sets the failed state here and
// returns that call's result.
int CStageCommandExecutor::copyEngineFiles(const QString &packageDirectory,
                                           const QString &stagingDirectory, bool engine8,
                                           const QStringList &engineFiles,
                                           const QStringList &restFiles)
{
    displayMessage(QStringLiteral("Copying RUX files to %1...").arg(stagingDirectory), false, true,
                   Information, 0);
    setGranularStatus(kCopyingFilesStatus, QString(), true);

    const QString x64 = QStringLiteral("/x64");
    bool copied = copyWithinBudget(packageDirectory, stagingDirectory, engineFiles, false, true);
    // The x64 copy is tried only after the root copy succeeded in time, so a spent budget is not
    // followed by another large copy.
    if (copied)
        copied = copyWithinBudget(packageDirectory + x64, stagingDirectory + x64, engineFiles,
                                  false, true);
    if (!copied)
        return 1;
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Elapsed time = %1").arg(CGlobal::m_stageTimer.elapsed()), 0);

    // A bundle without these simply has none of them.
    (void)CGlobal::copyDirectoryFiles(packageDirectory + QStringLiteral("/assets/signature"),
                                      stagingDirectory, kEngineSignatureFiles, false, false, false,
                                      QStringList(), 0);

    if (engine8) {
        const QString rest = x64 + QStringLiteral("/rest");
        if (!copyWithinBudget(packageDirectory + rest, stagingDirectory + rest, restFiles, true,
                              true)) {
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("Copying oxarest files to staging directory failed"), 0);
            return setStageStateAndMessage(
                kStageFailed,
                QStringLiteral(
                    "oxarest files could not be copied to staging directory; Staging Failed"),
                kFileCopyErrorId, false, NO_ADDITIONAL_ID, QStringList());
        }
    }
    return 0;
}

// Follows the same return convention as copyEngineFiles: 1 without a stage state when the plain
// files fail, the result of setStageStateAndMessage when the driver tree fails, 0 on success.
int CStageCommandExecutor::copyRemainingEngineFiles(const QString &packageDirectory,
                                                    const QString &stagingDirectory, bool engine8,
                                                    const QStringList &remainingFiles)
{
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Copying remaining RUX files to %1\n").arg(stagingDirectory), 0);
    if (!copyWithinBudget(packageDirectory, stagingDirectory, remainingFiles, false, true))
        return 1;
    if (!engine8)
        return 0;
    const QString driver = QStringLiteral("/x64/blifdriver");
    // The older engine has returned by now, so a bundle for it needs no driver directory. The tree
    // is copied recursively with no name filter.
    if (copyWithinBudget(packageDirectory + driver, stagingDirectory + driver, QStringList(), true,
                         true))
        return 0;
    STAGE_LOG(CLogger::ERROR,
              QStringLiteral("Copying blif driver files to staging directory failed"), 0);
    return setStageStateAndMessage(
        kStageFailed,
        QStringLiteral("blif drivers could not be copied to staging directory; Staging Failed"),
        kFileCopyErrorId, false, NO_ADDITIONAL_ID, QStringList());
}

// Chooses the names by source, matches them against the bundle, checks room, copies, then drops
// what cannot be verified. neededList is filled only for a direct deploy. nothingToStage is set to
// true but not to false, so the caller must initialise it.
int CStageCommandExecutor::preCopyPackages(const QString &packageDirectory,
                                           const QString &stagingDirectory, HIntentList &neededList,
                                           const QStringList &selfDiscoveryList, bool directDeploy,
                                           bool engine8, bool &nothingToStage)
{
    QStringList names;
    if (directDeploy) {
        CVRToolsSettingsNS settings;
        QString etag;
        // A missing adapter counts as a failed read, so it takes the same error path as a failed
        // request.
        const int read = m_restAdapter ? m_restAdapter->getSettings(settings, etag) : 1;
        if (read != 0) {
            // Never "up-to-date" for an install set that could not be read.
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("The install set could not be read: %1").arg(read), 0);
            return setStageStateAndMessage(
                kStageFailed,
                QStringLiteral(
                    "Components could not be copied to staging directory/swpackages; Staging "
                    "Failed"),
                kFileCopyErrorId, false, NO_ADDITIONAL_ID, QStringList());
        }
        bool ok = false;
        neededList = settings.getHIntentList(QStringLiteral("InstallSet"), ok);
        // A missing InstallSet leaves no stale records of the caller's in the list.
        if (!ok)
            neededList.clear();
        if (!neededList.isEmpty())
            STAGE_LOG(CLogger::INFO,
                      QStringLiteral("There are %1 components in the install set.")
                          .arg(neededList.size()),
                      0);
        QSet<QString> taken;
        for (const HSharedPtr &record : neededList) {
            if (!record)
                continue;
            bool present = false;
            const QString name = record->getString(QStringLiteral("InstallComponent"), present);
            if (!present)
                continue;
            if (!isPlainComponentName(name)) {
                STAGE_LOG(CLogger::WARN,
                          QStringLiteral("Ignoring component name [%1]: not a plain file name")
                              .arg(escapedName(name)),
                          0);
                continue;
            }
            // Files are matched without regard to case, so Fan.rpm and FAN.rpm would select the
            // same file. Only the first is kept as a name; the records in neededList are left as
            // they are.
            const QString key = name.toLower();
            if (taken.contains(key))
                continue;
            taken.insert(key);
            names << name;
        }
    } else if (!selfDiscoveryList.isEmpty()) {
        names = selfDiscoveryList;
    } else {
        names = defaultPackageNames(engine8);
    }

    STAGE_LOG(CLogger::INFO, QStringLiteral("dir = :%1").arg(packageDirectory), 0);
    // From here on, matched holds the files really present in the bundle, while names holds the
    // filters given to the copy. The space check, the operator's count and the verification all
    // work on matched.
    QStringList matched = listFiles(packageDirectory, names);
    if (!directDeploy) {
        // A pattern or a list from the bundle's database matches whatever
        // the bundle holds: a name rpm would read as its own syntax is
        // refused here as it is from an install set, and the copy takes
        // the plain names found, literally.
        QStringList plain;
        for (const QString &name : matched) {
            if (isPlainComponentName(name)) {
                plain << name;
                continue;
            }
            STAGE_LOG(CLogger::WARN,
                      QStringLiteral("Ignoring component name [%1]: not a plain file name")
                          .arg(escapedName(name)),
                      0);
        }
        matched = plain;
        names = plain;
    }
    // Added after matched was taken, so the description travels with the packages but this pattern
    // does not by itself make a bundle count as having components.
    names << kBundleDescription;

    int result = kSuccessId;
    if (matched.isEmpty()) {
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("There are no components in the provided ZPK. Thus moving the "
                                 "state to activated"),
                  0);
        // Tells the caller that the early return is not a failure; the return value alone comes
        // from setStageStateAndMessage.
        nothingToStage = true;
        return setStageStateAndMessage(
            QStringLiteral("Activated"),
            QStringLiteral(
                "Moving the firmware Install state to activated as the server is up-to-date"),
            kSuccessId, true, NO_ADDITIONAL_ID, QStringList());
    }

    // Has to come before the space check and the copy, since both work on this path.
    if (!QDir(stagingDirectory).exists()) {
        STAGE_LOG(
            CLogger::INFO,
            QStringLiteral("swpackages directory not present in staging directory...creating it"),
            0);
        if (QDir().mkpath(stagingDirectory))
            STAGE_LOG(CLogger::INFO, QStringLiteral("swpackages directory successfully created"),
                      0);
    }

    // Takes every configuration directory of the bundle, not just those of the matched packages.
    // stagePackages relies on this when it finds a tree already staged and skips it.
    const QStringList configs =
        listDirectories(packageDirectory, QStringList{QLatin1Char('*') + kConfSuffix});
    quint64 required = 0;
    // required is written only when the room is short, which is the only case that reads it.
    const bool room =
        hasDiskSpaceForFiles(packageDirectory, matched + configs, stagingDirectory, required);
    if (room)
        displayMessage(copyingMessage(int(matched.size())), false, true, Information, 0);
    if (!room) {
        result = setStageStateAndMessage(
            kStageFailed,
            QStringLiteral("Insufficient available disk space to copy the components; Staging "
                           "Failed"),
            kNoRoomId, false, kNoRoomDetailId,
            QStringList{stagingDirectory, QString::number(required)});
    } else if (!copyWithinBudget(packageDirectory, stagingDirectory, names, false, false)) {
        STAGE_LOG(CLogger::ERROR, QStringLiteral("Copying failed"), 0);
        // Picks the reason by looking at the timer again, so any copy error noticed after the
        // budget has run out is reported as a time-out.
        if (isCopyBudgetSpent())
            result = setStageStateAndMessage(
                kStageFailed,
                QStringLiteral("Components could not be copied in the alloted time for staging"),
                kTimeOutId, false, NO_ADDITIONAL_ID, QStringList());
        else
            result = setStageStateAndMessage(
                kStageFailed,
                QStringLiteral("Components could not be copied to staging directory/swpackages; "
                               "Staging Failed"),
                kFileCopyErrorId, false, NO_ADDITIONAL_ID, QStringList());
    } else {
        // What no list vouches for leaves the directory, and the install set.
        for (const QString &name : matched) {
            // The order of the two tests matters: keepListedComponent deletes what it cannot
            // verify, so it must not run for the kinds that are checked later with the staged set.
            if (isSignedKind(name) ||
                keepListedComponent(m_securityUtility, stagingDirectory, name))
                continue;
            // Walks backwards because removeAt shifts the later entries down; going forwards would
            // skip the record after each removed one. The walk does not stop at the first hit, so
            // repeated records of the same name go too.
            for (int i = neededList.size() - 1; i >= 0; --i) {
                bool present = false;
                const HSharedPtr &record = neededList.at(i);
                if (record &&
                    record->getString(QStringLiteral("InstallComponent"), present) == name &&
                    present)
                    neededList.removeAt(i);
            }
        }
        if (directDeploy && engine8) {
            // Signature files are optional here: a failed copy is logged and leaves the result
            // unchanged.
            if (copyCompsigFiles(packageDirectory, stagingDirectory, matched))
                STAGE_LOG(CLogger::INFO, QStringLiteral("copied the compsig files"), 0);
            else
                STAGE_LOG(CLogger::ERROR, QStringLiteral("compsig files copying failed"), 0);
        }
        result = kSuccessId;
        for (const QString &config : configs) {
            if (CGlobal::copyDirectoryFiles(packageDirectory + QLatin1Char('/') + config,
                                            stagingDirectory + QLatin1Char('/') + config,
                                            QStringList(), true, false, false, QStringList(), 0)) {
                STAGE_LOG(CLogger::INFO, QStringLiteral("Copied config directory %1").arg(config),
                          0);
                continue;
            }
            // A tree copied in part is no configuration to deploy with.
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("Unable to copy config directory %1").arg(config), 0);
            result = setStageStateAndMessage(
                kStageFailed,
                QStringLiteral("Components could not be copied to staging directory/swpackages; "
                               "Staging Failed"),
                kFileCopyErrorId, false, NO_ADDITIONAL_ID, QStringList());
            // One incomplete tree already fails the stage, so the remaining trees are not tried.
            break;
        }
    }
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Elapsed time = %1").arg(CGlobal::m_stageTimer.elapsed()), 0);
    return result;
}

// Copies each needed package with its signature files and configuration tree, then the bundle
// description. Returns 0 on success, 1 for lack of room or a failed package, and kFileCopyErrorId
// when the description could not be copied, which takes precedence over a failed package.
// neededList shrinks as components are refused.
int CStageCommandExecutor::stagePackages(HIntentList &neededList, const QString &stagingDirectory,
                                         const QString &packageDirectory, QString agentFile,
                                         bool &selfUpdate, bool &ownPackageKept)
{
    // One snapshot serves the space check, every package lookup and the description search, so the
    // source directory is read once for all of them.
    const DirectoryListing bundle(packageDirectory);
    if (!hasDiskSpaceForComponentsListed(bundle, packageDirectory, neededList, stagingDirectory))
        return 1;

    displayMessage(copyingMessage(int(neededList.size())), false, true, Information, 0);
    bool failed = false;
    QStringList staged;
    // The loop walks a copy because its body removes records from neededList and also hands that
    // list to selectAgentPackage; changing the list being iterated would invalidate the loop.
    const HIntentList records = neededList;
    for (const HSharedPtr &record : records) {
        if (!record)
            continue;
        // Outside names are plain file names; anything else is dropped
        // (with a warning) and the rest go on.
        const QString fileName = neededFileName(record);
        if (fileName.isEmpty())
            continue;
        bool ok = false;
        QString name = record->getString(QStringLiteral("name"), ok);
        if (!ok)
            name.clear();

        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("\tCopying %1 from %2 to %3 ")
                      .arg(fileName, packageDirectory, stagingDirectory),
                  0);
        const QString source = packageDirectory + QLatin1Char('/') + fileName;
        // A link in the bundle is never copied through.
        if (!bundle.isFile(fileName) ||
            !CGlobal::copyFile(source, stagingDirectory + QLatin1Char('/') + fileName, false)) {
            if (!name.isEmpty()) {
                displayMessage(QStringLiteral("Staging failed %1 : %2").arg(fileName, name), false,
                               true, Error, 0);
            } else {
                displayMessage(QStringLiteral("Staging failed %1\n").arg(fileName), false, true,
                               Error, 0);
            }
            failed = true;
            // Leaves the loop only: the status report, the wait and the copy of the description
            // below still take place.
            break;
        }

        // Runs after the copy because the verification reads the staged file. A refused component
        // is dropped from the needed list and is not a failure, so the other packages go on.
        if (!isSignedKind(fileName) &&
            !keepListedComponent(m_securityUtility, stagingDirectory, fileName)) {
            neededList.removeOne(record);
            continue;
        }

        // Recognises the agent's own package, ignoring letter case and surrounding blanks.
        const bool same = fileName.trimmed().compare(agentFile.trimmed(), Qt::CaseInsensitive) == 0;
        bool keep = false;
        if (selfUpdate && same)
            keep = selectAgentPackage(selfUpdate, agentFile, neededList, stagingDirectory,
                                      ownPackageKept);
        // The agent's package goes on only if selectAgentPackage chose to keep it; without
        // selfUpdate it is not asked and keep stays false. Skipping here means no entry in staged,
        // no signature files and no configuration tree from this loop.
        if (same && !keep)
            continue;

        if (!name.isEmpty())
            displayMessage(QStringLiteral("Staging %1 : %2").arg(fileName, name), false, true,
                           Information, 0);
        else
            displayMessage(QStringLiteral("Staging %1").arg(fileName), false, true, Information, 0);
        staged << fileName;

        // A missing signature file counts as success, and a failed copy is only a warning; neither
        // marks the package as failed.
        if (copyCompsigFilesListed(bundle, packageDirectory, stagingDirectory,
                                   QStringList{fileName}))
            STAGE_LOG(CLogger::INFO, QStringLiteral("Compsig file is copied successfully"), 0);
        else
            STAGE_LOG(CLogger::WARN, QStringLiteral("Copy of compsig file failed"), 0);

        const QString config = componentStem(fileName) + kConfSuffix;
        // Asks the listing, so a link with the right name is not taken for a configuration tree,
        // and a package without one passes on quietly.
        if (bundle.isDirectory(config)) {
            // The pre-copy took every configuration tree whole already.
            if (isRealDirectory(stagingDirectory + QLatin1Char('/') + config)) {
                STAGE_LOG(CLogger::INFO,
                          QStringLiteral("Config directory %1 is already staged\n").arg(config), 0);
            } else if (CGlobal::copyDirectoryFiles(packageDirectory + QLatin1Char('/') + config,
                                                   stagingDirectory + QLatin1Char('/') + config,
                                                   QStringList(), true, false, false, QStringList(),
                                                   0)) {
                STAGE_LOG(CLogger::INFO, QStringLiteral("Copied config directory %1\n").arg(config),
                          0);
            } else {
                // A tree copied in part is no configuration to deploy with.
                STAGE_LOG(CLogger::ERROR,
                          QStringLiteral("Unable to copy config directory %1\n").arg(config), 0);
                failed = true;
                break;
            }
        }
    }

    // After a failure this still reports the packages handled before it; with none there is no
    // status to send. A package whose configuration tree failed is already in the list.
    if (!staged.isEmpty())
        setGranularStatus(kStageComponentStatus, staged.join(QLatin1Char(',')), false);

    displayMessage(QStringLiteral("Waiting %1 seconds before copying the bundle description...")
                       .arg(kBundleDescriptionWaitMs / 1000),
                   false, true, Information, 0);
    CGlobal::msleep(kBundleDescriptionWaitMs);

    // The first match in name order is used if there are several. The order compares characters,
    // not numbers, so bp10.xml comes before bp2.xml.
    const QStringList descriptions = bundle.files(QStringList{kBundleDescription});
    const QString description = descriptions.isEmpty() ? QString() : descriptions.first();
    if (!description.isEmpty() &&
        CGlobal::copyFile(packageDirectory + QLatin1Char('/') + description,
                          stagingDirectory + QLatin1Char('/') + description, true)) {
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Successfully copied %1 file from swpackages to staging directory")
                      .arg(description),
                  0);
    } else {
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral("Could not copy the %1 file from swpackages to staging directory")
                      .arg(description.isEmpty() ? kBundleDescription : description),
                  0);
        // Returned whether the description was absent or its copy failed, and without regard to
        // failed.
        return kFileCopyErrorId;
    }
    return failed ? 1 : 0;
}

bool CStageCommandExecutor::copyCompsigFiles(const QString &sourceDirectory,
                                             const QString &targetDirectory, QStringList names)
{
    // Takes a fresh listing for callers that have none; stagePackages uses the helper directly to
    // avoid a new scan for each package.
    return copyCompsigFilesListed(DirectoryListing(sourceDirectory), sourceDirectory,
                                  targetDirectory, names);
}

bool CStageCommandExecutor::hasDiskSpaceForFiles(const QString &sourceDirectory,
                                                 const QStringList &names, const QString &target,
                                                 quint64 &required)
{
    quint64 freeBytes = 0;
    // As in the check for records, unknown free space does not stop the stage. required is left
    // untouched on both successful paths, so read it only after a false result.
    if (!CGlobal::getFreeDiskSpace(target, freeBytes))
        return true;
    const quint64 needed = requiredBytes(DirectoryListing(sourceDirectory), sourceDirectory, names);
    if (freeBytes < needed) {
        required = needed;
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral(
                      "Insufficient available disk space to copy the components; Staging Failed"),
                  0);
        return false;
    }
    return true;
}

bool CStageCommandExecutor::hasDiskSpaceForComponents(const QString &sourceDirectory,
                                                      const HIntentList &list,
                                                      const QString &target)
{
    // Lists the directory for this one call, for callers that hold no listing of their own.
    return hasDiskSpaceForComponentsListed(DirectoryListing(sourceDirectory), sourceDirectory, list,
                                           target);
}
