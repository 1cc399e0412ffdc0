// kiv-schemagen OUTDIR SOURCEDIR: writes the shipped data that follows from
// the code, so the BMC's copies and the agent never disagree:
//   - the initial values of the product and settings namespaces in both
//     forms, from the defaults of CKIVData and CKIVSettingsData;
//   - the message registries EN and JP in both forms, one message per key
//     of the status-id table;
//   - the four schemas in both forms from the members of the records
//     (the task settings from the committed "KIVTasksettings.json");
// registries and schemas gzip-compressed with a fixed header (no name, no
// time stamp), so two builds give the same bytes.
#include "global.h"
#include "kivdata.h"
#include "kivsettingsdata.h"
#include "messagekeys.h"
#include "systeminventory.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <zlib.h>

#include <cstdio>

namespace {

// The status ids the table is searched over.
const int MAX_STATUS_ID = 4096;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "kiv-schemagen: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// gzip with zlib's default header: mtime 0, no file name, OS byte fixed.
bool gzip(const QByteArray &in, QByteArray &out)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    gz_header header{};
    header.os = 3; // Unix, whatever the build host
    deflateSetHeader(&stream, &header);
    out.resize(int(deflateBound(&stream, uLong(in.size())) + 32));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const uLong total = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return false;
    out.resize(int(total));
    return true;
}

bool writeGzip(const QString &path, const QJsonObject &object)
{
    QByteArray compressed;
    if (!gzip(QJsonDocument(object).toJson(QJsonDocument::Indented), compressed)) {
        std::fprintf(stderr, "kiv-schemagen: cannot compress %s\n", qPrintable(path));
        return false;
    }
    return writeFile(path, compressed);
}

QJsonObject recordObject(const CHIntent &record)
{
    return QJsonDocument::fromJson(record.toJson().toUtf8()).object();
}

// Members the agent keeps for itself and never sends.
void dropLocalMembers(QJsonObject &object)
{
    object.remove(QStringLiteral("etag"));
    object.remove(QStringLiteral("isWriteSynced"));
}

QJsonObject initialValues(QJsonObject object, const QString &name, bool redfish)
{
    dropLocalMembers(object);
    if (redfish)
        object.insert(QStringLiteral("@odata.type"), QStringLiteral("#%1.v6_7_0.%1").arg(name));
    else
        object.insert(QStringLiteral("Type"), QStringLiteral("%1.6_7_0").arg(name));
    return object;
}

QString words(const QString &key)
{
    QString text;
    for (int i = 0; i < key.size(); ++i) {
        const QChar c = key.at(i);
        if (i > 0 && c.isUpper() && key.at(i - 1).isLower())
            text += QLatin1Char(' ');
        text += c;
    }
    return text;
}

QJsonObject registry(bool redfish, bool japanese)
{
    QJsonObject messages;
    for (int id = 0; id <= MAX_STATUS_ID; ++id) {
        const QString key = getMessageKey(id);
        if (key.isEmpty() || messages.contains(key))
            continue;
        QJsonObject message;
        message.insert(QStringLiteral("Description"), words(key));
        message.insert(QStringLiteral("Message"), words(key) + QLatin1Char('.'));
        message.insert(QStringLiteral("Severity"), QStringLiteral("OK"));
        message.insert(QStringLiteral("NumberOfArgs"), 0);
        message.insert(QStringLiteral("Resolution"), QStringLiteral("None."));
        message.insert(QStringLiteral("StatusId"), id);
        messages.insert(key, message);
    }
    QJsonObject object;
    const QString language = japanese ? QStringLiteral("jp") : QStringLiteral("en");
    if (redfish) {
        object.insert(QStringLiteral("@odata.type"),
                      QStringLiteral("#MessageRegistry.v1_0_0.MessageRegistry"));
        object.insert(QStringLiteral("Id"), QStringLiteral("kivreg.v6_7_0"));
    } else {
        object.insert(QStringLiteral("Type"), QStringLiteral("MessageRegistry.0.10.0"));
        object.insert(QStringLiteral("Id"), QStringLiteral("kivreg.6.7.0"));
    }
    object.insert(QStringLiteral("Name"), QStringLiteral("KIV Message Registry"));
    object.insert(QStringLiteral("Language"), language);
    object.insert(QStringLiteral("RegistryPrefix"), QStringLiteral("kivreg"));
    object.insert(QStringLiteral("RegistryVersion"), QStringLiteral("6.7.0"));
    object.insert(QStringLiteral("Messages"), messages);
    return object;
}

QString jsonType(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return QStringLiteral("boolean");
    case QJsonValue::Double:
        return QStringLiteral("integer");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    default:
        return QStringLiteral("string");
    }
}

// A schema of the record's members; a member source may give a
// "properties" object of its own, which is taken as it stands.
QJsonObject schema(const QString &name, const QJsonObject &members, bool redfish, bool japanese)
{
    QJsonObject properties;
    if (members.value(QStringLiteral("properties")).isObject()) {
        properties = members.value(QStringLiteral("properties")).toObject();
    } else {
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it.key().startsWith(QLatin1Char('@')) || it.key() == QLatin1String("Type"))
                continue;
            QJsonObject property;
            property.insert(QStringLiteral("type"), jsonType(it.value()));
            property.insert(QStringLiteral("readonly"), false);
            properties.insert(it.key(), property);
        }
    }
    QJsonObject object;
    if (redfish) {
        object.insert(QStringLiteral("$schema"), QStringLiteral("/redfish/v1/Schemas/v1/"));
        object.insert(QStringLiteral("title"), QStringLiteral("#%1.v6_7_0.%1").arg(name));
    } else {
        object.insert(QStringLiteral("$schema"), QStringLiteral("http://json-schema.org/schema#"));
        object.insert(QStringLiteral("title"), QStringLiteral("%1.6.7.0").arg(name));
    }
    object.insert(QStringLiteral("language"),
                  japanese ? QStringLiteral("jp") : QStringLiteral("en"));
    object.insert(QStringLiteral("type"), QStringLiteral("object"));
    object.insert(QStringLiteral("properties"), properties);
    return object;
}

bool readObject(const QString &path, QJsonObject &object)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kiv-schemagen: cannot read %s\n", qPrintable(path));
        return false;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        std::fprintf(stderr, "kiv-schemagen: %s is no JSON object\n", qPrintable(path));
        return false;
    }
    object = document.object();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kiv-schemagen OUTDIR SOURCEDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QDir source(QString::fromLocal8Bit(argv[2]));
    if (!QDir().mkpath(out.path()))
        return 1;
    bool ok = true;

    // Initial values: the Mk10 form is the Redfish one.
    for (const bool redfish : {true, false}) {
        CGlobal::m_isMk10OrLater = redfish;
        const QString suffix = redfish ? QStringLiteral("_Mk10") : QString();
        const QJsonObject product = recordObject(CKIVData());
        const QJsonObject settings = recordObject(CKIVSettingsData());
        ok &= writeFile(out.filePath(QStringLiteral("KIV%1.json").arg(suffix)),
                        QJsonDocument(initialValues(product, QStringLiteral("KIV"), redfish))
                            .toJson(QJsonDocument::Indented));
        ok &=
            writeFile(out.filePath(QStringLiteral("KIVSettings%1.json").arg(suffix)),
                      QJsonDocument(initialValues(settings, QStringLiteral("KIVSettings"), redfish))
                          .toJson(QJsonDocument::Indented));
    }

    QJsonObject taskSettings;
    ok &= readObject(source.filePath(QStringLiteral("KIVTasksettings.json")), taskSettings);
    if (!ok)
        return 1;
    CGlobal::m_isMk10OrLater = true;
    QJsonObject product = recordObject(CKIVData());
    QJsonObject settings = recordObject(CKIVSettingsData());
    dropLocalMembers(product);
    dropLocalMembers(settings);
    QJsonObject inventory = recordObject(CSystemInventory());
    dropLocalMembers(inventory);

    struct Schema {
        const char *file;
        const char *name;
        const QJsonObject &members;
    };
    const Schema schemas[] = {
        {"KIVSchema", "KIV", product},
        {"KIVSettingsSchema", "KIVSettings", settings},
        {"KIVTasksettings", "KIVTaskSettings", taskSettings},
        {"KIVSystemInventorySchema", "KIVSystemInventory", inventory},
    };
    for (const bool redfish : {true, false}) {
        const QString form = redfish ? QStringLiteral("Redfish") : QStringLiteral("Legacy");
        ok &= writeGzip(out.filePath(QStringLiteral("KIVRegistryEN_%1_zipped.json.gz").arg(form)),
                        registry(redfish, false));
        ok &= writeGzip(out.filePath(QStringLiteral("KIVRegistryJP_%1_zipped.json.gz").arg(form)),
                        registry(redfish, true));
        for (const Schema &s : schemas) {
            // One file per schema: the JP and EN uploads send the same file.
            ok &= writeGzip(
                out.filePath(
                    QStringLiteral("%1_%2_zipped.json.gz").arg(QLatin1String(s.file), form)),
                schema(QLatin1String(s.name), s.members, redfish, false));
        }
    }
    return ok ? 0 : 1;
}
