// The shipped "../schemas/" data of the build: every compressed file is
// JSON, the registries hold every key of the status-id table, the initial
// values pass the namespace validators, the provider documents name the
// product namespace with a "Type", and the generator's output does not
// change between runs.
#include "global.h"
#include "hintent.h"
#include "messagekeys.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <zlib.h>

namespace {

const QString kDir = QStringLiteral(SCHEMA_DIR);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The gzip member decompressed; empty on any error.
QByteArray gunzip(const QByteArray &in)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return QByteArray();
    QByteArray out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : QByteArray();
}

QJsonObject jsonObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    return document.isObject() ? document.object() : QJsonObject();
}

QStringList statusKeys()
{
    QStringList keys;
    for (int id = 0; id <= 4096; ++id) {
        const QString key = getMessageKey(id);
        if (!key.isEmpty() && !keys.contains(key))
            keys << key;
    }
    return keys;
}

TEST(ShippedSchemas, EveryCompressedFileIsJsonAndRegistriesHoldEveryKey)
{
    const QStringList files = QDir(kDir).entryList({QStringLiteral("*.json.gz")}, QDir::Files);
    ASSERT_EQ(files.size(), 12) << qPrintable(files.join(','));
    const QStringList keys = statusKeys();
    ASSERT_FALSE(keys.isEmpty());
    for (const QString &name : files) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray compressed = readAll(kDir + QLatin1Char('/') + name);
        ASSERT_GT(compressed.size(), 18);
        // No time stamp, so rebuilds give the same bytes.
        EXPECT_EQ(compressed.mid(4, 4), QByteArray(4, '\0'));
        const QJsonObject object = jsonObject(gunzip(compressed));
        ASSERT_FALSE(object.isEmpty());
        if (!name.startsWith(QLatin1String("KIVRegistry")))
            continue;
        const QJsonObject messages = object.value(QStringLiteral("Messages")).toObject();
        for (const QString &key : keys)
            EXPECT_TRUE(messages.contains(key)) << qPrintable(key);
        EXPECT_EQ(messages.size(), keys.size());
    }
}

TEST(ShippedSchemas, InitialValuesPassTheValidatorsAndNameTheVersion)
{
    struct Case {
        const char *file;
        bool settings;
        const char *typeMember;
        const char *type;
    };
    const Case cases[] = {
        {"KIV_Mk10.json", false, "@odata.type", "#KIV.v6_7_0.KIV"},
        {"KIV.json", false, "Type", "KIV.6_7_0"},
        {"KIVSettings_Mk10.json", true, "@odata.type", "#KIVSettings.v6_7_0.KIVSettings"},
        {"KIVSettings.json", true, "Type", "KIVSettings.6_7_0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QByteArray bytes = readAll(kDir + QLatin1Char('/') + QLatin1String(c.file));
        const QJsonObject object = jsonObject(bytes);
        ASSERT_FALSE(object.isEmpty());
        EXPECT_EQ(object.value(QLatin1String(c.typeMember)).toString(), QLatin1String(c.type));
        const HSharedPtr record = CHIntent::fromJsonText(QString::fromUtf8(bytes));
        ASSERT_TRUE(record);
        EXPECT_TRUE(c.settings ? CVRToolsSettingsNS::validate(record)
                               : CVRToolsNS::validate(record));
    }
}

TEST(ShippedSchemas, ProviderDocumentsNameTheNamespacesWithTypes)
{
    struct Case {
        const char *file;
        const char *product;
    };
    const Case cases[] = {
        {"KIVProvider_Mk10.json", "/redfish/v1/systems/1/vrkiv/"},
        {"KIVProvider.json", "/rest/v1/systems/1/vrkiv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QJsonObject object =
            jsonObject(readAll(kDir + QLatin1Char('/') + QLatin1String(c.file)));
        const QJsonArray resources = object.value(QStringLiteral("Resources")).toArray();
        ASSERT_EQ(resources.size(), 4);
        EXPECT_EQ(resources.at(0).toObject().value(QStringLiteral("href")).toString(),
                  QLatin1String(c.product));
        for (const QJsonValue &r : resources) {
            EXPECT_TRUE(r.toObject()
                            .value(QStringLiteral("href"))
                            .toString()
                            .startsWith(QLatin1String(c.product)));
            EXPECT_FALSE(r.toObject().value(QStringLiteral("Type")).toString().isEmpty());
        }
    }
}

TEST(ShippedSchemas, GeneratorOutputIsByteIdenticalBetweenRuns)
{
    QTemporaryDir first, second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    for (const QTemporaryDir *dir : {&first, &second})
        ASSERT_EQ(QProcess::execute(QStringLiteral(SCHEMAGEN),
                                    {dir->path(), QStringLiteral(SCHEMA_SOURCE_DIR)}),
                  0);
    const QStringList names = QDir(first.path()).entryList(QDir::Files);
    ASSERT_EQ(names.size(), 17);
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray a = readAll(first.filePath(name));
        EXPECT_FALSE(a.isEmpty());
        EXPECT_EQ(a, readAll(second.filePath(name)));
        EXPECT_EQ(a, readAll(kDir + QLatin1Char('/') + name));
    }
}

} // namespace
