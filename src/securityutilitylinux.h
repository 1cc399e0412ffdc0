#pragma once

#include "securityutility.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The verification service on Linux: digest checks with "sha512sum",
// signature and signer checks with "rpm", key imports, all run as child
// processes with argument vectors and bounded waits, against the lists
// and keys the build embeds at ":/". It never changes the process's
// current directory and writes no work files.
class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    // One of the maker's keys, from the embedded table.
    struct KnownKey {
        QString id;          // eight upper-case hex digits, the resource "<id>.pub"
        QString lowerId;     // as rpm prints it
        QString packageName; // "gpg-pubkey-<lowerId>-<stamp>"
    };

    CSecurityUtilityLinux() = default;
    ~CSecurityUtilityLinux() override = default;

    int verifyStagedComponents(const QString &directory) override;
    bool verifyRpmSignature(const QString &rpmPath) override;
    int verifyRUXFiles(const QString &directory) override;
    int importKnownKeys(bool &knownKeyPresent) override;
    bool verifyKnownSigner(const QString &rpmPath) override;

    // Imports every public key of the directory and records each as trusted.
    int importPublicKeys(const QString &directory);
    // The check for a package the agent installs itself: 0 verified.
    int verifyPackageFile(const QString &path);

    // The trusted key packages: the record's entries and the known ones.
    QStringList readImportedKeyList();
    // True when the name and ";" were appended to the record.
    bool appendImportedKey(const QString &keyPackageName);

    // Steps of the checks, on m_stagingDirectory.
    bool verifyByDigestList(QStringList names);
    int verifyRpmPackages();
    bool verifySigner(const QString &fileName);
    QStringList readRUXBuildVersions(const QStringList &buildFiles);
    int verifyRUXVersions(const QStringList &versions);
    bool verifyRUXVersion(const QString &version);
    int importKeysFromDirectory(const QString &directory);

    QString stagingDirectory() const { return m_stagingDirectory; }

    // Parsers of outside text, kept apart so they can be fuzzed.
    // A check file's lines as bare name -> digest; malformed lines skipped.
    static QHash<QString, QString> parseCheckFile(const QByteArray &text);
    // The signature lines of "rpm -qpi" output: only the header's, never
    // the package's own description text.
    static QString signatureLines(const QString &queryOutput);
    // The short key id the Part derives from a signature report, or empty.
    static QString signerShortId(const QString &signatureReport);
    // The embedded table of known keys, in its fixed order; empty when the
    // build embeds none or it does not parse.
    static std::vector<KnownKey> parseKnownKeys(const QByteArray &table);
    static std::vector<KnownKey> knownKeys();

    // The imported-key record.
    static QString importedKeyRecordPath();

private:
    bool verifySignerIn(const QString &directory, const QString &fileArgument,
                        const QString &displayName);
    bool placeEmbeddedList(const QString &name, const QString &directory);
    bool digestListed(const QString &path);

    QString m_stagingDirectory;
    // rpm's package listing, kept only while one rpm check runs.
    bool m_cacheInstalledPackages = false;
    std::optional<QString> m_installedPackages;
};
