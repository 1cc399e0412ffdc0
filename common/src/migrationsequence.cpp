/*
 * Looks under the install root for version directories that hold an earlier database or document,
 * picks one as the source, and brings its connection record into the current version's document.
 * Sources before 2.7 are read through the connection pool, later ones are copied as a JSON file;
 * both paths then stamp the current version into the record. With no usable source, a default
 * document is written. Earlier directories are deleted last, and only when the record was carried
 * over or a readable current document was there at the start.
 */
#include "migrationsequence.h"

#include "agentrecordclasses.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"
#include "kivconstants.h"
#include "kivoxadetails.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <array>

namespace {

const QString kStem = QStringLiteral("CKIVOxaDetails");
const QString kDatabaseFile = QStringLiteral("kiv.pdb");
const QString kVersionFile = QStringLiteral("kivversion.txt");
const int kAudit = 7;

void logInfo(const QString &message, int auditKind = 0)
{
    KIV_LOG(CLogger::INFO, message, auditKind);
}

QString underscored(QString version)
{
    return version.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// The first count components of a version text; a missing component or
// one that is no number counts 0.
std::array<int, 4> components(const QString &text, QChar separator, int count)
{
    // Places that are not read stay 0, so arrays made with the same count compare place by place
    // from the left: 2_6_x_1 with count 4 gives 2, 6, 0, 1. The count must not exceed 4, the size
    // of the array.
    std::array<int, 4> values{{0, 0, 0, 0}};
    const QStringList parts = text.split(separator);
    for (int i = 0; i < count && i < parts.size(); ++i) {
        bool ok = false;
        const int value = parts.at(i).toInt(&ok);
        values[size_t(i)] = ok ? value : 0;
    }
    return values;
}

HSharedPtr defaultOxaDetails()
{
    return HSharedPtr(new CKIVOxaDetails());
}

} // namespace

CMigrationSequence::CMigrationSequence()
{
    // The same types as the class registry registers; Qt adds the
    // sequential-iterable conversion of the list types itself.
    m_hsharedptrId = qRegisterMetaType<HSharedPtr>("HSharedPtr");
    m_hintentlistId = qRegisterMetaType<HIntentList>("HIntentList");
    m_intlistId = qRegisterMetaType<IntList>("IntList");
    m_doublelistId = qRegisterMetaType<DoubleList>("DoubleList");
    m_boollistId = qRegisterMetaType<BoolList>("BoolList");
}

bool CMigrationSequence::copyDocument(const QString &source, const QString &target)
{
    // An existing target is left alone, and the false result tells migrate that nothing was
    // copied.
    if (QFileInfo::exists(target))
        return false;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got even when a read failed, so the error state has to be
    // checked before the bytes are used.
    if (file.error() != QFileDevice::NoError)
        return false;
    // A damaged document is not carried over in place of a good default.
    if (!CHIntent::fromJsonText(QString::fromUtf8(bytes)))
        return false;
    return CGlobal::writeFileAtomic(bytes, target, 0600);
}

int CMigrationSequence::migrate()
{
    if (QTextCodec *codec = QTextCodec::codecForName("UTF-8"))
        QTextCodec::setCodecForLocale(codec);
    registerAgentRecordClasses();

    m_version = KIVConst::VERSION;
    m_installRoot = QDir(QDir::cleanPath(CGlobal::applicationDirPath() + QStringLiteral("/../")));
    const QString currentName = underscored(m_version);
    const QString currentDir = m_installRoot.absoluteFilePath(currentName);

    // A readable current document makes the earlier directories
    // redundant whatever happens below.
    bool readable = false;
    // Taken before anything is written, so a default document made further down cannot count as
    // one that already existed. Both a record and a true flag are required.
    const bool currentExisted = !CHIntent::readMetadataFile(kStem, readable).isNull() && readable;

    // Documents are looked for only when no directory holds the database. The resulting list also
    // limits what the removal loop at the end may delete.
    QStringList candidates = findVersionDirectories(m_installRoot.absolutePath(), kDatabaseFile);
    if (candidates.isEmpty())
        candidates =
            findVersionDirectories(m_installRoot.absolutePath(), kStem + QLatin1String(".json"));
    const QString earlierName =
        candidates.isEmpty() ? QString() : choosePreviousVersion(candidates);

    if (earlierName.isEmpty()) {
        // None at all, or only 0_0_0_0 directories.
        logInfo(QStringLiteral(
                    "No previous version of KIV detected to migrate, migration is not needed."),
                kAudit);
        // A directory that cannot be made fails the document write after it.
        (void)CGlobal::createVersionDirectory();
        bool ok = false;
        CHIntent::writeMetadataFile(defaultOxaDetails(), kStem, ok);
        logInfo(QStringLiteral("Created JSON file with default values."), kAudit);
        return 0;
    }

    const QString earlierDir = m_installRoot.absoluteFilePath(earlierName);
    QString earlierVersion = earlierName;
    earlierVersion.replace(QLatin1Char('_'), QLatin1Char('.'));

    if (!versionsDiffer(earlierVersion, m_version)) {
        logInfo(
            QStringLiteral("Migration not allowed from %1 to %2.").arg(earlierVersion, m_version),
            kAudit);
        return 0;
    }

    bool carriedOver = false;
    if (isBeforeVersion27(earlierVersion)) {
        logInfo(
            QStringLiteral("Migration will be done from %1 to %2").arg(earlierVersion, m_version),
            kAudit);
        const QString database = earlierDir + QLatin1Char('/') + kDatabaseFile;
        CDBConnectionPool *pool = CDBConnectionPool::getInstance();
        HSharedPtr record;
        // Opening a missing file would create it.
        if (QFileInfo(database).isFile()) {
            pool->setDatabasePath(database);
            // A directory that cannot be made fails the document write after it.
            (void)CGlobal::createVersionDirectory();
            bool ok = false;
            record = CHIntent::findFirst(kStem, ok, QStringLiteral("oxaname"),
                                         QStringLiteral("localoxa"));
        } else {
            // A directory that cannot be made fails the document write after it.
            (void)CGlobal::createVersionDirectory();
        }
        if (record) {
            if (record->setString(QStringLiteral("kivversionDB"), m_version))
                logInfo(QStringLiteral("Updated the version in the JSON file"), kAudit);
            bool written = false;
            CHIntent::writeMetadataFile(record, kStem, written);
            carriedOver = written;
        } else {
            // carriedOver stays false on this branch, so the earlier directories survive unless a
            // readable current document existed at the start.
            logInfo(QStringLiteral("No entry in the DB..adding default values"), kAudit);
            bool ok = false;
            // Defaults are written only when no document can be read, so a connection record
            // already in place is not overwritten.
            if (CHIntent::readMetadataFile(kStem, ok)) {
                logInfo(QStringLiteral("KIV DB already initialised"), kAudit);
            } else {
                CHIntent::writeMetadataFile(defaultOxaDetails(), kStem, ok);
                logInfo(QStringLiteral("updated the JSON file"), kAudit);
            }
        }
        // Done before the removal loop, which may delete the directory holding the database the
        // pool was pointed at.
        pool->reset();
    } else {
        logInfo(QStringLiteral("Version is greater than or equal to 270"), kAudit);
        const QString source = earlierDir + QLatin1Char('/') + kStem + QLatin1String(".json");
        const QString target = currentDir + QLatin1Char('/') + kStem + QLatin1String(".json");
        logInfo(QStringLiteral("Paths are %1 %2").arg(source, target));
        // A directory that cannot be made fails the document write after it.
        (void)CGlobal::createVersionDirectory();
        const bool copied = copyDocument(source, target);
        if (copied)
            logInfo(QStringLiteral("File copied successfully"));
        bool ok = false;
        // Reads whichever document is now in place, the fresh copy or one that was there before,
        // so the version is updated in both cases.
        const HSharedPtr record = CHIntent::readMetadataFile(kStem, ok);
        if (record) {
            record->setString(QStringLiteral("kivversionDB"), m_version);
            bool written = false;
            CHIntent::writeMetadataFile(record, kStem, written);
            // Both steps count: a copy that was refused because the target existed does not pass
            // as carried over, whatever the write returned.
            carriedOver = copied && written;
        }
    }

    // Without this return, a failed copy or write could be followed by deleting the last good
    // record.
    if (!carriedOver && !currentExisted) {
        logInfo(QStringLiteral("Earlier version directories are kept: the BMC connection record "
                               "was not carried over."));
        return 0;
    }
    // The candidates can include the current directory, which must survive; the others go,
    // including those not chosen as the source.
    for (const QString &name : candidates) {
        if (name == currentName)
            continue;
        const QString path = m_installRoot.absoluteFilePath(name);
        if (QFileInfo(path).isDir())
            (void)CGlobal::removeDirectory(path); // what stays of an old version is harmless
    }
    return 0;
}

QStringList CMigrationSequence::findVersionDirectories(const QString &directory,
                                                       const QString &fileName)
{
    const QDir dir(directory);
    QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    // A fixed order keeps the log numbering and ties repeatable: 02_6_0_0 sorts before 2_6_0_0,
    // and since both compare equal the first one wins.
    std::sort(entries.begin(), entries.end());
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d+_\\d+_\\d+_\\d+")));
    QStringList kept;
    for (const QString &entry : entries) {
        if (!pattern.match(entry).hasMatch() ||
            !QFileInfo::exists(dir.filePath(entry) + QLatin1Char('/') + fileName))
            continue;
        logInfo(QStringLiteral("Found a DB file in %1 directory.").arg(entry));
        kept << entry;
    }
    return kept;
}

QString CMigrationSequence::choosePreviousVersion(const QStringList &candidates)
{
    QString text;
    // Read whole and untrimmed: a version followed by a line end names no
    // candidate.
    if (CGlobal::readFile(text, kVersionFile) && !text.isEmpty()) {
        // The recorded version wins over a higher one, but only if its directory is among the
        // candidates.
        const QString name = underscored(text);
        if (candidates.contains(name))
            return name;
    }
    return findHighestVersion(candidates);
}

QString CMigrationSequence::findHighestVersion(const QStringList &candidates)
{
    std::array<int, 4> best{{0, 0, 0, 0}};
    QString result;
    for (int i = 0; i < candidates.size(); ++i) {
        const QString name = candidates.at(i).section(QLatin1Char('/'), -1);
        logInfo(QStringLiteral("%1. Version %2 exists.").arg(i + 1).arg(name));
        const std::array<int, 4> value = components(name, QLatin1Char('_'), 4);
        // Numbers are compared, not text, so 2_10_0_0 beats 2_9_5_0. The strict comparison against
        // a zero start leaves the result empty for an empty list or one with only 0_0_0_0.
        if (value > best) {
            best = value;
            result = name;
        }
    }
    return result;
}

bool CMigrationSequence::versionsDiffer(const QString &a, const QString &b)
{
    return components(a, QLatin1Char('.'), 3) != components(b, QLatin1Char('.'), 3);
}

bool CMigrationSequence::isBeforeVersion27(const QString &version)
{
    const std::array<int, 4> value = components(version, QLatin1Char('.'), 2);
    logInfo(QStringLiteral("major = %1 minor=%2").arg(value[0]).arg(value[1]));
    // 2.6 and 1.9 are before; 2.7, 2.10 and 3.0 are not, as the minor number matters only for
    // major 2.
    return value[0] < 2 || (value[0] == 2 && value[1] < 7);
}
