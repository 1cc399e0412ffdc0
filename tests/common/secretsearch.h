#pragma once

#include <QByteArray>
#include <QString>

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
