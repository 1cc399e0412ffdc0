#pragma once

#include <QString>
#include <QVariant>

#include <map>

// The agent's settings file: one root-only INI file read once at
// start-up. Every key has a built-in default, so a missing file or key
// changes nothing; values are never logged (several are secrets).
class CKivSettings
{
public:
    static QString defaultPath();

    // Defaults only.
    CKivSettings();
    // Reads the file; a file that is not a root-owned regular file
    // writable only by its owner is ignored (with one warning).
    static CKivSettings load(const QString &path = defaultPath());

    QString text(const QString &key) const;
    qint64 number(const QString &key) const;
    bool flag(const QString &key) const;
    // True when the value came from the file.
    bool isSet(const QString &key) const;

    // The known keys with their defaults.
    static const std::map<QString, QVariant> &defaults();

private:
    std::map<QString, QVariant> m_values;
    std::map<QString, bool> m_fromFile;
};
