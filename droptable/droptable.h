#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The utility's application object: the parsed command line and the one
// slot that does the run and ends the process.
class CDropTable : public QObject
{
    Q_OBJECT
public:
    CDropTable(int argc, char *argv[]);
    ~CDropTable() override;

    QString databasePath() const { return m_databasePath; }
    QStringList tableArguments() const { return m_tableArguments; }
    bool isValid() const { return m_isValid; }
    bool isColumnMode() const { return m_isColumnMode; }

public slots:
    // Never returns: ends the process with the run's exit status.
    void slot_start();

private:
    QString m_databasePath;
    QStringList m_tableArguments;
    bool m_isValid = false;
    bool m_isColumnMode = false;
};
