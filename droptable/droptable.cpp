/*
 * Turns the command line into a database path and table arguments, then carries out the run and
 * ends the process with its status. The constructor only parses; slot_start needs a valid parse
 * and hands the database path to the connection pool before any table is touched.
 */
#include "droptable.h"

#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

CDropTable::CDropTable(int argc, char *argv[])
{
    if (argc <= 2) {
        CGlobal::print(QStringLiteral(
            "\nThe number of arguments passed is less. Please provide sufficient arguments\n"));
        return;
    }
    // A leading "--debuglogdir" only shifts the database path by one.
    int first = 1;
    if (QString::fromUtf8(argv[1]).compare(QLatin1String("--debuglogdir"), Qt::CaseInsensitive) ==
        0)
        first = 2;
    m_databasePath = QString::fromUtf8(argv[first]);
    for (int i = first + 1; i < argc; ++i) {
        const QString argument = QString::fromUtf8(argv[i]);
        // One colon in any argument puts the whole run in column mode: "A B:x" goes to
        // resetColumns with both arguments.
        if (argument.contains(QLatin1Char(':')))
            m_isColumnMode = true;
        m_tableArguments << argument;
    }
    m_isValid = true;
}

CDropTable::~CDropTable() = default;

void CDropTable::slot_start()
{
    if (!m_isValid)
        exit(1);
    // A mistyped path is no new, empty database.
    struct stat st;
    // Only a missing path stops here; other errors are left to the opening of the database. A link
    // counts as present even if its target is gone.
    if (lstat(QFile::encodeName(m_databasePath).constData(), &st) != 0 && errno == ENOENT) {
        CGlobal::print(QStringLiteral("Unable to open the database file %1: it does not exist")
                           .arg(m_databasePath));
        exit(1);
    }
    CDBConnectionPool::getInstance()->setDatabasePath(m_databasePath);
    const bool done = m_isColumnMode ? CHIntent::resetColumns(m_tableArguments)
                                     : CHIntent::dropTables(m_tableArguments);
    if (done) {
        CGlobal::print(QStringLiteral("All the tables are dropped successfully.\n"));
        exit(0);
    }
    CGlobal::print(QStringLiteral("Error during dropping one or more tables.\n"));
    exit(1);
}
