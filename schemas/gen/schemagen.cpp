// kiv-schemagen OUTDIR SOURCEDIR: writes the shipped data that follows from
// the code, so the BMC's copies and the agent never disagree:
//   - the initial values of the product and settings namespaces in both
//     forms, from the defaults of CKIVData and CKIVSettingsData;
//   - the message registries EN and JP in both forms, one message per key
//     of the status-id table, and the EN one of the Redfish form also
//     uncompressed for the report;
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

// The bytes go to a temporary file that takes the target's name only at commit, so a failed write
// leaves an earlier file as it was.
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
    // Zeroed members make zlib use its own allocation functions and leave the header below without
    // a name or a time.
    z_stream stream{};
    // 15 is the largest window, 32 KB, and the added 16 asks for a gzip wrapper in place of the
    // zlib one. Without it deflateSetHeader would fail.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    gz_header header{};
    header.os = 3; // Unix, whatever the build host
    // zlib keeps the pointer and reads it while deflating, so the header has to live until deflate
    // is done.
    deflateSetHeader(&stream, &header);
    // Asked after the header is set, so that the bound counts it. The output must fit whole,
    // because deflate is called just once.
    out.resize(int(deflateBound(&stream, uLong(in.size())) + 32));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // Z_FINISH with all input present ends in a single call; any result but Z_STREAM_END means the
    // data is incomplete.
    const int rc = deflate(&stream, Z_FINISH);
    // Read before deflateEnd, which frees the stream's state and has to run on the failing path as
    // well.
    const uLong total = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return false;
    // Cuts the buffer from the bound to the bytes really written.
    out.resize(int(total));
    return true;
}

// QJsonObject holds its keys in sorted order, so the text, and with it the compressed bytes, does
// not depend on the order of insertion.
bool writeGzip(const QString &path, const QJsonObject &object)
{
    QByteArray compressed;
    if (!gzip(QJsonDocument(object).toJson(QJsonDocument::Indented), compressed)) {
        std::fprintf(stderr, "kiv-schemagen: cannot compress %s\n", qPrintable(path));
        return false;
    }
    return writeFile(path, compressed);
}

// Goes through the record's own JSON text, so the members are those the record itself writes. Text
// that does not parse gives an empty object and no error.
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

// Works on its own copy, so the caller's object keeps its local members. For the name "KIV" the
// type is "#KIV.v6_7_0.KIV" in the Redfish form and "KIV.6_7_0" in the other.
QJsonObject initialValues(QJsonObject object, const QString &name, bool redfish)
{
    dropLocalMembers(object);
    if (redfish)
        object.insert(QStringLiteral("@odata.type"), QStringLiteral("#%1.v6_7_0.%1").arg(name));
    else
        object.insert(QStringLiteral("Type"), QStringLiteral("%1.6_7_0").arg(name));
    return object;
}

// Turns a message key into readable text by putting a space before a capital that follows a small
// letter. "StageFailed" becomes "Stage Failed", while "StageBMCFailed" becomes "Stage BMCFailed",
// since the F follows a capital.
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

// What the user does about a message; "None" where the message alone says
// all (the report then shows the message without a resolution).
QString resolution(int id)
{
    // Ids with the same remedy share one text. An id that joins the status table without a case
    // here gets "None", so a new message that needs action needs a case too.
    switch (id) {
    case 7:
    case 48:
    case 103:
        return QStringLiteral(" Check the deployment results of the components and the engine's "
                              "logs, then run the deploy again.");
    case 8:
        return QStringLiteral(" Use an operating system the baseline supports.");
    case 17:
        return QStringLiteral(" Send the request again from the management appliance.");
    case 35:
        return QStringLiteral(" Make the staging directory writable and clear it again.");
    case 36:
    case 37:
    case 43:
    case 44:
        return QStringLiteral(" Set a baseline URI that names a reachable baseline image.");
    case 38:
    case 39:
        return QStringLiteral(" Free disk space in the staging directory's file system and stage "
                              "again.");
    case 40:
    case 41:
        return QStringLiteral(" Eject the virtual media in use on the BMC and stage again.");
    case 45:
        return QStringLiteral(" Check the staging directory and the baseline image, then stage "
                              "again.");
    case 46:
    case 47:
    case 101:
    case 102:
        return QStringLiteral(" Check the engine's logs and run the operation again.");
    case 49:
    case 77:
    case 78:
    case 108:
        return QStringLiteral(" Use a baseline whose deployment engine the agent supports.");
    case 50:
        return QStringLiteral(" Wait until the running engine ends, then run the operation "
                              "again.");
    case 51:
    case 52:
    case 53:
    case 54:
        return QStringLiteral(" Set a staging directory on a local file system owned by root and "
                              "stage again.");
    case 55:
        return QStringLiteral(" Stage again; check the speed of the connection to the baseline.");
    case 56:
    case 81:
    case 113:
    case 129:
        return QStringLiteral(" Restart the server to activate the components.");
    case 57:
        return QStringLiteral(" Run the stage command again.");
    case 58:
        return QStringLiteral(" Run the deploy command again.");
    case 59:
        return QStringLiteral(" Correct the server settings in the management appliance.");
    case 64:
        return QStringLiteral(" Set a new schedule time.");
    case 65:
        return QStringLiteral(" Change the mode to AutoDeploy or AutoDeployReboot before the "
                              "schedule time.");
    case 66:
        return QStringLiteral(" Set a schedule time in the future.");
    case 73:
    case 80:
        return QStringLiteral(" Download the baseline again from a trusted source and stage "
                              "again.");
    case 74:
    case 75:
    case 76:
        return QStringLiteral(" Check the activation results, then run the activate command "
                              "again.");
    case 79:
        return QStringLiteral(" Stage again so that the staging directory holds every component.");
    case 83:
        return QStringLiteral(" Upgrade the KIV mode to proceed.");
    case 86:
        return QStringLiteral("Queued updates are pending on the BMC; wait for the BMC to apply "
                              "them.");
    case 87:
        return QStringLiteral("Queued updates on the BMC need a reboot; reboot the server to "
                              "activate them.");
    case 88:
        return QStringLiteral("Queued updates are being applied by the BMC; wait for them to "
                              "complete.");
    case 89:
        return QStringLiteral("Queued updates are complete; no action is needed.");
    case 90:
        return QStringLiteral("Both a baseline update and queued updates were requested; withdraw "
                              "one of them in the management appliance.");
    case 91:
        return QStringLiteral("Queued updates are disabled; enable them in the settings to apply "
                              "the queued updates.");
    case 109:
        return QStringLiteral(" Put the system in maintenance mode and run the operation again.");
    default:
        return QStringLiteral("None");
    }
}

// Builds one registry from the status-id table. The form decides the type and id members; the
// language flag changes the "Language" member alone, and the message texts are the same for both.
QJsonObject registry(bool redfish, bool japanese)
{
    QJsonObject messages;
    // The upper bound is included. The ids may have gaps, since an id without a key is passed
    // over; an id above the bound would be left out without notice.
    for (int id = 0; id <= MAX_STATUS_ID; ++id) {
        const QString key = getMessageKey(id);
        // Where several ids share a key, the lowest one wins, and its resolution and status id are
        // the ones written.
        if (key.isEmpty() || messages.contains(key))
            continue;
        QJsonObject message;
        message.insert(QStringLiteral("Description"), words(key));
        // The text comes from the key alone: "StageFailed" gives the message "Stage Failed." It
        // has no places to fill, hence the zero arguments below.
        message.insert(QStringLiteral("Message"), words(key) + QLatin1Char('.'));
        message.insert(QStringLiteral("Severity"), QStringLiteral("OK"));
        message.insert(QStringLiteral("NumberOfArgs"), 0);
        message.insert(QStringLiteral("Resolution"), resolution(id));
        message.insert(QStringLiteral("StatusId"), id);
        messages.insert(key, message);
    }
    QJsonObject object;
    const QString language = japanese ? QStringLiteral("jp") : QStringLiteral("en");
    if (redfish) {
        object.insert(QStringLiteral("@odata.type"),
                      QStringLiteral("#MessageRegistry.v1_0_0.MessageRegistry"));
        // The two forms write the same version differently, with "v" and underscores here and with
        // dots below. A version change has to touch both, the "RegistryVersion" member, and the
        // type strings in initialValues and schema.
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

// Derives the schema type from a sample value. QJsonValue has one numeric type, so every number is
// called an integer, a fraction too; null falls to "string" with the real strings.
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
            // Annotations such as "@odata.type" and the "Type" member describe the object itself
            // and are no properties of the record.
            if (it.key().startsWith(QLatin1Char('@')) || it.key() == QLatin1String("Type"))
                continue;
            QJsonObject property;
            // The type follows the value the member has in the given object, so a default of
            // another JSON type changes the schema.
            property.insert(QStringLiteral("type"), jsonType(it.value()));
            property.insert(QStringLiteral("readonly"), false);
            properties.insert(it.key(), property);
        }
    }
    QJsonObject object;
    if (redfish) {
        object.insert(QStringLiteral("$schema"), QStringLiteral("/redfish/v1/Schemas/v1/"));
        // For "KIV" the title is "#KIV.v6_7_0.KIV" here, the same text as the "@odata.type" of the
        // initial values, and "KIV.6.7.0" in the other form.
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

// Reads a file whose top level must be an object. The output argument is set only on success, so
// on failure the caller keeps what it had.
bool readObject(const QString &path, QJsonObject &object)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kiv-schemagen: cannot read %s\n", qPrintable(path));
        return false;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Covers malformed text as well as a valid array, since a failed parse gives a null document,
    // which is no object.
    if (!document.isObject()) {
        std::fprintf(stderr, "kiv-schemagen: %s is no JSON object\n", qPrintable(path));
        return false;
    }
    object = document.object();
    return true;
}

} // namespace

// Writes the initial values first, then reads the task settings, and only then writes registries
// and schemas. Ends with 2 for a wrong call, 1 for a failed step and 0 when everything is written.
int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kiv-schemagen OUTDIR SOURCEDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QDir source(QString::fromLocal8Bit(argv[2]));
    // Creates missing parents too and succeeds when the directory is already there.
    if (!QDir().mkpath(out.path()))
        return 1;
    // Gathers the results with "&=", which runs its right side even after a failure, unlike "&&".
    // So one file that cannot be written does not keep the others of the same stage from being
    // tried and reported.
    bool ok = true;

    // Initial values: the Mk10 form is the Redfish one.
    for (const bool redfish : {true, false}) {
        // A process-wide flag, so it is set before the records are made and read out for this
        // form.
        CGlobal::m_isMk10OrLater = redfish;
        // The Redfish pass writes "KIV_Mk10.json" and "KIVSettings_Mk10.json"; the other pass
        // writes the same names without the suffix.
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
    // Also catches a failed write from the loop above: no registry or schema is written after any
    // earlier failure.
    if (!ok)
        return 1;
    // The loop above ends with the flag false. Setting it again makes the schemas of both forms
    // describe the members the records have with the flag true.
    CGlobal::m_isMk10OrLater = true;
    QJsonObject product = recordObject(CKIVData());
    QJsonObject settings = recordObject(CKIVSettingsData());
    // The schema must not list members that are never sent. Here the objects are changed in place,
    // because initialValues, which drops them from its copy, is not used for schemas.
    dropLocalMembers(product);
    dropLocalMembers(settings);
    QJsonObject inventory = recordObject(CSystemInventory());
    dropLocalMembers(inventory);

    struct Schema {
        const char *file;
        const char *name;
        // Refers to the objects above without copying them, so they have to outlive the table and
        // be complete before it is used.
        const QJsonObject &members;
    };
    // The first text names the output file and the second goes into the schema's title, so the two
    // may differ, as the case of "KIVTaskSettings" does. Task settings are the one source read
    // from a file, which may bring its own "properties".
    const Schema schemas[] = {
        {"KIVSchema", "KIV", product},
        {"KIVSettingsSchema", "KIVSettings", settings},
        {"KIVTasksettings", "KIVTaskSettings", taskSettings},
        {"KIVSystemInventorySchema", "KIVSystemInventory", inventory},
    };
    // Each pass writes six compressed files, two registries and four schemas, with names such as
    // "KIVSchema_Redfish_zipped.json.gz" and "KIVSchema_Legacy_zipped.json.gz".
    for (const bool redfish : {true, false}) {
        const QString form = redfish ? QStringLiteral("Redfish") : QStringLiteral("Legacy");
        ok &= writeGzip(out.filePath(QStringLiteral("KIVRegistryEN_%1_zipped.json.gz").arg(form)),
                        registry(redfish, false));
        // The report reads the EN registry as it is, beside the program.
        if (redfish)
            ok &= writeFile(out.filePath(QStringLiteral("KIVRegistryEN_Redfish.json")),
                            QJsonDocument(registry(true, false)).toJson(QJsonDocument::Indented));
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
