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
    // The check for a package the agent installs itself: 0 verified. The
    // digest list is looked up under listedName (the file's own name when
    // empty), so a private copy under another name is checked as itself.
    int verifyPackageFile(const QString &path, const QString &listedName = QString());
    // True when the embedded digest list names the file with its digest:
    // the only check for components of no signed kind.
    bool verifyListedFile(const QString &path) { return digestListed(path); }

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
    // A check file's lines as bare name -> digest; malformed lines skipped,
    // and nothing at all from a list that checkListProblem refuses.
    static QHash<QString, QString> parseCheckFile(const QByteArray &text);
    // Why a digest list cannot be trusted as a whole ("line N: ..."), or
    // empty: a carriage return or other control byte, or one name listed
    // twice with two digests.
    static QString checkListProblem(const QByteArray &text);
    // The key id (eight lower-case hex digits) of the signature rpm itself
    // verified in a "rpm --checksig -v -" report, or empty: every line of
    // the report must say OK, at least one must be a signature, and all
    // signatures must be by one key. Header text never reaches this
    // report, so nothing a packager writes can name a signer.
    static QString verifiedSignerId(const QString &checksigReport);
    // The short ids (eight lower-case hex digits) of the version 4 subkeys
    // of an armored public key block, as rpm names a signature by one;
    // empty for anything else.
    static QStringList subkeyIds(const QByteArray &armoredKey);
    // A "rpm --checksig -v A B ..." report cut into one report per
    // argument, each in the form verifiedSignerId reads ("-:" first). An
    // argument whose block is missing or appears twice gets an empty one.
    static QHash<QString, QString> splitChecksigReport(const QString &report,
                                                       const QStringList &arguments);
    // The embedded table of known keys, in its fixed order; empty when the
    // build embeds none or it does not parse.
    static std::vector<KnownKey> parseKnownKeys(const QByteArray &table);
    static std::vector<KnownKey> knownKeys();

    // The imported-key record.
    static QString importedKeyRecordPath();

private:
    // rpm's verdict on one package file: the verified signer's key id, or
    // empty when rpm verified no signature of it.
    QString verifiedSigner(const QString &path, QString &report);
    // The same verdicts for staged packages of m_stagingDirectory, name ->
    // key id, from as few rpm runs as the rule allows.
    QHash<QString, QString> verifiedSigners(const QStringList &names);
    QHash<QString, QString> verifiedSignersBatch(const QStringList &names);
    // True when the key of that id is installed and trusted.
    bool signerTrusted(const QString &keyId, const QString &displayName);
    bool verifySignerIn(const QString &directory, const QString &fileArgument,
                        const QString &displayName);
    bool placeEmbeddedList(const QString &name, const QString &directory);
    bool digestListed(const QString &path, const QString &listedName = QString());

    QString m_stagingDirectory;
    // rpm's package listing, kept only while one rpm check runs.
    bool m_cacheInstalledPackages = false;
    std::optional<QString> m_installedPackages;
    std::optional<QStringList> m_trustedKeys;
    // The key packages the last importKnownKeys found, when it imported
    // none: every installed key package, so the signer check needs no
    // listing of all packages.
    std::optional<QString> m_keyPackages;
};
