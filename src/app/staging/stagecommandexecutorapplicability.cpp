// Which of a bundle's packages this server needs: the bundle database,
// the agent's own package and the clean-up after the dry run.
#include "stagecommandexecutor.h"

#include "rest/kivmetadatainterface.h"

#include "engines/install/installpackagecopy.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>

#include <sqlite3.h>
#include <sys/stat.h>

#define STAGE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(CStageCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

constexpr int kSelectAuditKind = 7;

const QString kPathColumn = QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING");
const QString kNameColumn = QStringLiteral("[CComponent].component_file_name_h_STRING");

// The pattern goes between the quotes as it is, so it must not hold a single quote itself; the
// callers here pass built-in text.
QString pathLike(const QString &pattern)
{
    return kPathColumn + QStringLiteral(" like '") + pattern + QLatin1Char('\'');
}

bool sameTextCaseless(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool endsWithAny(const QString &name, std::initializer_list<const char *> endings)
{
    for (const char *ending : endings)
        if (name.endsWith(QLatin1String(ending), Qt::CaseInsensitive))
            return true;
    return false;
}

// What lstat sees: a link is never followed.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing path, a directory, a device and a symbolic link to a file all give false.
bool isRegularFile(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The agent's own package, as a file the stage may remove.
bool isAgentPackageFile(const QString &stagingDirectory, const QString &name)
{
    // The name is checked before it becomes part of a path: a name with a slash ends the test here
    // and lstat is never asked about it.
    return CStageCommandExecutor::isPlainComponentName(name) &&
           name.contains(QLatin1String("kiv"), Qt::CaseInsensitive) &&
           endsWithAny(name, {".rpm", ".deb"}) &&
           isRegularFile(stagingDirectory + QLatin1Char('/') + name);
}

// The bundle's database is outside data: each query on it has this long.
constexpr qint64 kBundleQueryMs = 60000;

// On the real clock: a query never waits for a clock someone else moves.
struct QueryBound {
    QElapsedTimer clock;
    qint64 limitMs = 0;
    bool passed = false;
};

// SQLite calls this while a query is running, and a non-zero return interrupts the query. The
// interrupted call then looks like any other error, so the passed flag is what lets collectNames
// answer 2 instead of 1.
int stopPastBound(void *context)
{
    QueryBound *bound = static_cast<QueryBound *>(context);
    if (bound->clock.elapsed() <= bound->limitMs)
        return 0;
    bound->passed = true;
    return 1;
}

// Runs one query of file names: 0 read, 1 failed, 2 stopped at its bound.
int collectNames(sqlite3 *db, const QString &query, QStringList &names)
{
    QueryBound bound;
    bound.limitMs = CGlobal::scaledTimeout(kBundleQueryMs);
    bound.clock.start();
    // The handler runs about every 1000 steps of SQLite's virtual machine. It keeps a pointer to
    // bound, which lives in this call only, so each return path has to unregister it first;
    // otherwise the next query on db would use a dead object.
    sqlite3_progress_handler(db, 1000, stopPastBound, &bound);
    sqlite3_stmt *statement = nullptr;
    const QByteArray sql = query.toUtf8();
    int rc = sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        STAGE_LOG(CLogger::ERROR, QStringLiteral("Unable to create query statement."), 0);
        return bound.passed ? 2 : 1;
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // The text is fetched before its size, because fetching may convert the value and the size
        // has to be that of the converted UTF-8. NULL and empty values are skipped.
        const unsigned char *text = sqlite3_column_text(statement, 0);
        const int bytes = sqlite3_column_bytes(statement, 0);
        if (text && bytes > 0)
            names << QString::fromUtf8(reinterpret_cast<const char *>(text), bytes);
    }
    sqlite3_finalize(statement);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    // The loop stops at any code other than a row, and only SQLITE_DONE means that the result was
    // read to its end. Names collected before an error stay in the list.
    if (rc != SQLITE_DONE) {
        STAGE_LOG(CLogger::ERROR, QStringLiteral("Unable to execute the statement: %1").arg(query),
                  0);
        return bound.passed ? 2 : 1;
    }
    return 0;
}

} // namespace

// Selects package names whose expected path holds ":sd:", or holds "firmware" together with a
// colon followed by one of the kinds. SQLite's LIKE ignores the case of ASCII letters, so
// "firmware:nic:1" matches the kind "NIC". The colon ties the kind to the start of a path element,
// so "NIC" does not cover ":INTEL_NIC", which needs its own entry.
QString CStageCommandExecutor::selfDiscoveryQuery()
{
    static const char *const kinds[] = {"QLOGIC",     "EMULEX", "BROCADE", "NIC",   "INTEL_NIC",
                                        "NETXEN_NIC", "TAPE",   "SEP",     "BPM",   "broadcom",
                                        "sashba",     "lom",    "legacy",  "sactrl"};
    QString firmware = QStringLiteral("(") + pathLike(QStringLiteral("%firmware%")) +
                       QStringLiteral("\t\t\tAND (");
    bool first = true;
    for (const char *kind : kinds) {
        if (!first)
            firmware += QStringLiteral("\t\t\t\tOR ");
        first = false;
        firmware += pathLike(QStringLiteral("%:") + QLatin1String(kind) + QLatin1Char('%'));
    }
    firmware += QStringLiteral("\t\t\t\t)\t\t\t)\t\t");

    const QString what =
        QStringLiteral("DISTINCT ") + kNameColumn + QStringLiteral(" FROM CComponent,CSWKey");
    const QString joined =
        QStringLiteral("[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG");
    const QString packages = QStringLiteral("(") + kNameColumn +
                             QStringLiteral(" like '%.rpm' OR ") + kNameColumn +
                             QStringLiteral(" like '%.nqexe')");
    const QString storage = pathLike(QStringLiteral("%:sd:%"));
    // The brackets around the storage and firmware conditions matter: AND binds tighter than OR,
    // so without them a firmware row would be taken without the join and the package name test.
    return QStringLiteral("select ") + what + QStringLiteral(" where ") + joined +
           QStringLiteral(" AND ") + packages + QStringLiteral(" AND (") + storage +
           QStringLiteral(" OR ") + firmware + QLatin1Char(')');
}

// Takes the described packages whatever their expected path, so that readSelfDiscoveryComponents
// can tell which files of the directory the database does not mention.
QString CStageCommandExecutor::knownComponentsQuery()
{
    return QStringLiteral("select DISTINCT component_file_name_h_STRING FROM CComponent where "
                          "component_file_name_h_STRING like '%.rpm' OR "
                          "component_file_name_h_STRING like '%.nqexe'");
}

// Keeps the selected names that exist in the directory, then adds the package files the database
// does not describe. If the first query gives A.rpm and B.rpm, the database also knows C.rpm, and
// the directory holds A.rpm, C.rpm and D.rpm, the list becomes A.rpm, D.rpm. Names already in the
// list on entry pass through the same filter.
int CStageCommandExecutor::readSelfDiscoveryComponents(QStringList &list,
                                                       const QString &databasePath,
                                                       const QString &packageDirectory)
{
    // Read only, never through a link, and defensive: nothing the file
    // holds can write, and every query is bounded.
    sqlite3 *db = nullptr;
    const QByteArray path = QFile::encodeName(databasePath);
    if (!isRegularFile(databasePath) ||
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be closed. When the file test already
        // failed, db is null and closing it does nothing.
        sqlite3_close(db);
        STAGE_LOG(CLogger::ERROR, QStringLiteral("Unable to connect to Database."), 0);
        return 1;
    }
    const int first = collectNames(db, selfDiscoveryQuery(), list);
    QStringList known;
    // A timeout of the first query skips the second. After a plain failure the second still runs,
    // and its own timeout would turn the result into 2.
    const int second = first == 2 ? 2 : collectNames(db, knownComponentsQuery(), known);
    sqlite3_close(db);
    if (first == 2 || second == 2)
        return 2;
    if (first != 0 || second != 0)
        return 1;

    const QStringList files = QDir(packageDirectory)
                                  .entryList({QStringLiteral("*.rpm"), QStringLiteral("*.nqexe")},
                                             QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                                             QDir::Name | QDir::IgnoreCase);
    // Membership is exact in case, unlike the name filters above. With a row foo.rpm and a file
    // Foo.rpm, the row is dropped and the file is kept as one not described.
    const QSet<QString> present(files.begin(), files.end());
    const QSet<QString> described(known.begin(), known.end());
    QStringList kept;
    for (const QString &name : list)
        if (present.contains(name))
            kept << name;
    for (const QString &file : files)
        if (!described.contains(file))
            kept << file;
    list = kept;
    return 0;
}

// "kiv-8.1.0-3.linux.x86_64.rpm" gives "8.1.0-3": the text after the first marker, cut at a
// further marker and then at ".linux". Without ".linux" the extension stays, so "kiv-8.1.rpm"
// gives "8.1.rpm".
QString CStageCommandExecutor::agentVersionText(const QString &lowerName)
{
    const QString marker = QStringLiteral("kiv-");
    const int at = lowerName.indexOf(marker);
    if (at < 0)
        return QString();
    QString version = lowerName.mid(at + marker.size());
    const int further = version.indexOf(marker);
    if (further >= 0)
        version.truncate(further);
    const int linux = version.indexOf(QLatin1String(".linux"));
    if (linux >= 0)
        version.truncate(linux);
    return version;
}

QString CStageCommandExecutor::escapedName(const QString &name)
{
    QString shown;
    for (const QChar c : name) {
        // A line feed becomes \x0a, so a name cannot spread over several log lines.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// The length is measured in UTF-8 bytes, not characters: 200 characters of two bytes each make 400
// and are refused.
bool CStageCommandExecutor::isPlainComponentName(const QString &name)
{
    // rpm would read braces, a tilde, quotes or a blank as its own syntax.
    if (!CPackageCopy::isLiteralName(name) || name.toUtf8().size() > MAX_COMPONENT_NAME_BYTES)
        return false;
    // A slash would lead into another directory, a null character would end the path early, and
    // wildcards could stand for other files.
    for (const QChar c : name) {
        switch (c.unicode()) {
        case '/':
        case '\0':
        case '\n':
        case '\r':
        case '*':
        case '?':
        case '[':
        case ']':
        case '\\':
            return false;
        default:
            break;
        }
    }
    return true;
}

QString CStageCommandExecutor::neededFileName(const HSharedPtr &record)
{
    if (!record)
        return QString();
    bool ok = false;
    QString name = record->getString(QStringLiteral("filename"), ok);
    // Only a failed lookup leads to the second key. A "filename" that is found but empty ends in
    // an empty result, without a look at "InstallComponent".
    if (!ok)
        name = record->getString(QStringLiteral("InstallComponent"), ok);
    if (!ok || name.isEmpty())
        return QString();
    if (!isPlainComponentName(name)) {
        STAGE_LOG(CLogger::WARN,
                  QStringLiteral("Ignoring component name [%1]: not a plain file name")
                      .arg(escapedName(name)),
                  0);
        return QString();
    }
    return name;
}

bool CStageCommandExecutor::isNewerAgentPackage(const QString &directory, QString &fileName,
                                                bool &isAgentPackage)
{
    // The path is built before the name is lower-cased, because file names are case-sensitive and
    // isSelfUpdateRequired gets the package under its real spelling.
    const QString path = directory + QLatin1Char('/') + fileName;
    fileName = fileName.toLower();
    QString version;
    if (fileName.contains(QLatin1String("kiv"))) {
        // Any name with "kiv" counts as an agent package, but without "kiv-" the version stays
        // empty and the package is never newer.
        isAgentPackage = true;
        version = agentVersionText(fileName);
    }
    STAGE_LOG(CLogger::INFO, QStringLiteral("product version is %1").arg(version), 0);
    bool newer = false;
    if (!version.isEmpty()) {
        // A higher version is enough by itself. An equal one counts only when isSelfUpdateRequired
        // asks for it, and a lower one gives false.
        if (CGlobal::isNewerThanCurrentVersion(version))
            newer = true;
        else if (CGlobal::isCurrentVersion(version))
            newer = CGlobal::isSelfUpdateRequired(path);
    }
    if (newer)
        STAGE_LOG(CLogger::INFO, QStringLiteral("Available KIV component is %1").arg(fileName), 0);
    return newer;
}

bool CStageCommandExecutor::findAgentPackage(const HIntentList &list, const QString &directory,
                                             QString &agentFile)
{
    bool result = false;
    for (const HSharedPtr &record : list) {
        const QString name = neededFileName(record);
        if (name.isEmpty())
            continue;
        // The check lower-cases its argument, so it works on a copy and agentFile receives the
        // name as the record spells it.
        QString lowered = name;
        bool isAgent = false;
        result = isNewerAgentPackage(directory, lowered, isAgent);
        if (isAgent) {
            agentFile = name;
            // The first agent package decides, newer or not, and later records are not examined.
            // Agent files aside, the version is empty and the result false, so a list without an
            // agent package returns false and leaves agentFile as it was.
            break;
        }
    }
    return result;
}

bool CStageCommandExecutor::selectAgentPackage(bool &selfUpdate, QString &agentFile,
                                               HIntentList &list, const QString &stagingDirectory,
                                               bool &ownPackageKept)
{
    if (!agentFile.isEmpty()) {
        // A name that cannot be a file of the staging directory is never
        // kept for a self-update.
        QString lowered = agentFile;
        bool isAgent = false;
        if (isPlainComponentName(agentFile) &&
            isNewerAgentPackage(stagingDirectory, lowered, isAgent))
            return true;
    } else {
        // A false result can still have filled agentFile, namely with an agent package that is not
        // newer. The code below then withdraws that package.
        if (findAgentPackage(HIntentList(list), stagingDirectory, agentFile))
            return true;
        ownPackageKept = false;
        STAGE_LOG(
            CLogger::INFO,
            QStringLiteral(
                "Unable to find the higher version of kiv component in the staging directory\n"),
            kSelectAuditKind);
    }

    // From here on the package is withdrawn. The caller's flag is cleared first, so it is right
    // even if the stored flag cannot be written, as that result is ignored.
    selfUpdate = false;
    if (m_stateInterface)
        (void)m_stateInterface->setBool(QString(KIVConst::NS_VRKIV), QStringLiteral("IsSelfUpdate"),
                                        false);
    if (agentFile.isEmpty())
        return false;

    if (!isAgentPackageFile(stagingDirectory, agentFile)) {
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral(
                      "Agent component name [%1] is not a package file in the staging directory")
                      .arg(escapedName(agentFile)),
                  0);
    } else if (!CGlobal::removeFile(stagingDirectory + QLatin1Char('/') + agentFile)) {
        STAGE_LOG(CLogger::INFO, QStringLiteral("Unable to delete KIV component %1").arg(agentFile),
                  0);
    }
    // The record goes even when the file was refused or could not be removed, so that later work
    // on the list does not take the package. Only the first match is dropped. agentFile is not
    // empty here, so records without a usable name cannot match.
    for (int i = 0; i < list.size(); ++i) {
        if (sameTextCaseless(neededFileName(list.at(i)), agentFile)) {
            list.removeAt(i);
            break;
        }
    }
    return false;
}

int CStageCommandExecutor::deleteInapplicableComponents(const QString &stagingDirectory,
                                                        const HIntentList &list)
{
    QStringList stems;
    for (const HSharedPtr &record : list) {
        const QString name = neededFileName(record);
        if (name.isEmpty())
            continue;
        // Cuts the 6 characters of ".nqexe" or the 4 of ".rpm": "foo-1.2.rpm" leaves "foo-1.2",
        // which also keeps "foo-1.2.compsig" and "foo-1.2_conf". A name of four characters or
        // fewer leaves an empty stem, which matches every entry, so nothing is deleted.
        const int cut = name.endsWith(QLatin1String(".nqexe"), Qt::CaseInsensitive) ? 6 : 4;
        stems << name.left(qMax(0, name.size() - cut));
    }
    // No keep pattern keeps everything.
    if (stems.isEmpty())
        return 0;

    // The System filter makes the listing include broken links, which would otherwise stay behind
    // unnoticed.
    const QStringList entries =
        QDir(stagingDirectory)
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDir::Name);
    int result = 0;
    for (const QString &entry : entries) {
        bool keep = false;
        // This is a prefix match, so the stem "foo-1.2" keeps "foo-1.20.rpm" as well.
        for (const QString &stem : stems)
            keep = keep || entry.startsWith(stem, Qt::CaseInsensitive);
        // Entries with other endings stay, since the staging directory also receives files that
        // are not packages.
        if (keep || !endsWithAny(entry, {".rpm", ".nqexe", ".compsig", "_conf"}))
            continue;
        const QString path = stagingDirectory + QLatin1Char('/') + entry;
        // A link goes as a link, whatever its name says.
        if (isRealDirectory(path)) {
            if (!CGlobal::removeDirectory(path)) {
                STAGE_LOG(CLogger::INFO, QStringLiteral("Unable to delete folder %1").arg(path), 0);
                // A failure is remembered and the loop goes on, so one entry that cannot be
                // removed does not keep the others in place.
                result = 1;
            }
        } else if (!CGlobal::removeFile(path)) {
            STAGE_LOG(CLogger::INFO, QStringLiteral("Unable to delete component %1").arg(path), 0);
            result = 1;
        }
    }
    return result;
}
