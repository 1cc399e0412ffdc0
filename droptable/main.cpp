// vrrux_drop_table_x64: drops tables of a database file with their
// "_polymorphic" link tables, or empties columns of tables in every row.
#include "droptable.h"
#include "global.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc <= 2) {
        CGlobal::print(QStringLiteral("\nThe number of arguments passed is not sufficient.\n"));
        const QString program = QString::fromUtf8(argv[0]);
        // Both markers filled in one pass: a "%2" in the program's own
        // name is not taken for a marker.
        CGlobal::print(
            QStringLiteral("Usage1: %1 <DB_File> <TableName> [<TableName> ...]\n"
                           "Usage2: %2 <DB_File> <TableName>:<Column1>,<Column2>,<ColumnN> "
                           "[<TableName>:<Column1>,<Column2>,<ColumnN> ...]\n")
                .arg(program, program));
        return 1;
    }
    CDropTable dropTable(argc, argv);
    // The slot runs as the loop's first event and ends the process.
    QTimer::singleShot(0, &dropTable, SLOT(slot_start()));
    return application.exec();
}
