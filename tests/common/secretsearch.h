#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

// Whether a secret shows in a log. The logger wraps an entry at 100
// characters and trims each piece, so a secret cut across two lines would
// pass a search line by line: blanks and line ends are left out of both
// sides first, which also finds a password that holds blanks.
inline QByteArray withoutBlanks(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            out.append(c);
    return out;
}

inline bool holdsSecret(const QByteArray &log, const QString &secret)
{
    const QByteArray needle = withoutBlanks(secret.toUtf8());
    return log.contains(secret.toUtf8()) ||
           (!needle.isEmpty() && withoutBlanks(log).contains(needle));
}

inline bool holdsSecret(const QString &log, const QString &secret)
{
    return holdsSecret(log.toUtf8(), secret);
}

// Files below roots that hold the text (programs and files over 64 MiB
// left out, links not followed). The trees in skipped (the checkout and
// the build tree hold the test's own texts) are not walked, wherever they
// lie, even under /tmp.
inline void collectFilesHolding(const QString &dir, const QByteArray &text,
                                const QStringList &skipped, QStringList &found)
{
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                          QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : entries) {
        if (info.isSymLink())
            continue;
        const QString path = info.filePath();
        if (info.isDir()) {
            if (!skipped.contains(info.canonicalFilePath()))
                collectFilesHolding(path, text, skipped, found);
            continue;
        }
        if (!info.isFile() || info.size() > 64 * 1024 * 1024)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        if (!bytes.startsWith("\x7f"
                              "ELF") &&
            bytes.contains(text))
            found << path;
    }
}

inline QStringList filesHoldingText(const QStringList &roots, const QByteArray &text,
                                    const QStringList &skippedTrees)
{
    QStringList skipped;
    for (const QString &tree : skippedTrees) {
        const QString canonical = QFileInfo(tree).canonicalFilePath();
        if (!canonical.isEmpty())
            skipped << canonical;
    }
    QStringList found;
    for (const QString &root : roots)
        collectFilesHolding(root, text, skipped, found);
    return found;
}
