#pragma once

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>

// Carries the BMC connection record of an earlier installed version into
// the current version's document directory, then removes the earlier
// version directories.
class CMigrationSequence : public QObject
{
    Q_OBJECT

public:
    CMigrationSequence();

    // Always 0; the outcome is in the log and the files.
    int migrate();

    QStringList findVersionDirectories(const QString &directory, const QString &fileName);
    QString choosePreviousVersion(const QStringList &candidates);
    QString findHighestVersion(const QStringList &candidates);
    bool versionsDiffer(const QString &a, const QString &b);
    bool isBeforeVersion27(const QString &version);

    QString version() const { return m_version; }
    QDir installRoot() const { return m_installRoot; }

private:
    // Copies an earlier document to a target that does not exist yet,
    // owner-only from the first byte: it holds credentials.
    static bool copyDocument(const QString &source, const QString &target);

    QString m_version;
    QDir m_installRoot;
    int m_hsharedptrId = 0;
    int m_hintentlistId = 0;
    int m_intlistId = 0;
    int m_doublelistId = 0;
    int m_boollistId = 0;
};
