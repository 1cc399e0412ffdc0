#pragma once

// Reading the store's documents independently of the record layer.

#include "hintent.h"
#include "state/jsoninterface.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>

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

// The store's etag and isWriteSynced rules for typed writes, one write a
// row, each checked on the document as stored: run on any directory.
inline void expectTypedWriteRules(CJsonInterface &store)
{
    struct Row {
        const char *what;
        const char *key;
        bool value; // for "isWriteSynced"; the Mode rows write a text
        const char *mode;
        std::optional<QString> etag;
        bool synced;
        const char *storedEtag;
        bool storedSynced;
    };
    const Row rows[] = {
        {"a synced write stores its tag", "Mode", false, "autostage", QString("W/\"7\""), true,
         "W/\"7\"", true},
        {"an empty tag keeps the stored one", "Mode", false, "ondemand", QString(""), false,
         "W/\"7\"", true},
        // How the state interface clears the flag after a failed BMC write.
        {"the flag cleared by hand", "isWriteSynced", false, nullptr, std::nullopt, false,
         "W/\"7\"", false},
        {"unsynced writes keep it", "Mode", false, "autodeploy", std::nullopt, false, "W/\"7\"",
         false},
        {"a synced write sets it again", "Mode", false, "autodeploy", QString("W/\"8\""), true,
         "W/\"8\"", true},
    };
    const QString data = QStringLiteral("CKIVData");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const int result = row.mode ? store.setString(data, row.key, row.mode, row.etag, row.synced)
                                    : store.setBool(data, row.key, row.value, row.etag, row.synced);
        EXPECT_EQ(result, 0);
        const QJsonObject stored = documentObject(data);
        EXPECT_EQ(stored["etag"].toString(), QString::fromUtf8(row.storedEtag));
        EXPECT_EQ(stored["isWriteSynced"].toBool(!row.storedSynced), row.storedSynced);
        if (row.mode)
            EXPECT_EQ(stored["Mode"].toString(), QString::fromUtf8(row.mode));
    }
}
