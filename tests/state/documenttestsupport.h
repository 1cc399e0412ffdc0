#pragma once

// Reading the store's documents independently of the record layer.

#include "hintent.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

inline QByteArray documentBytes(const QString &document)
{
    QFile f(CHIntent::metadataFilePath(document));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline bool documentExists(const QString &document)
{
    return QFile::exists(CHIntent::metadataFilePath(document));
}

// The document as a JSON object, parsed strictly; empty when it is not one.
inline QJsonObject documentObject(const QString &document)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(documentBytes(document), &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
}

inline void writeDocumentBytes(const QString &document, const QByteArray &bytes)
{
    QFile f(CHIntent::metadataFilePath(document));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// The JSON object of a default record of a class, as the store writes it.
inline QJsonObject defaultObject(const CHIntent &record)
{
    return QJsonDocument::fromJson(record.toJson().toUtf8()).object();
}
