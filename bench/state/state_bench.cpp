// The document store's typed read and write of one member, on a settings
// document with ten message records and on an inventory of 500
// components, against JsonCpp alone reading (and atomically rewriting)
// the same file.
#include "global.h"
#include "kivsettingsdata.h"
#include "state/jsoninterface.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

// A temporary metadata directory with both documents in it, and a store over them. The directory
// is set through a static function and not per store, so two fixtures must not be alive at once.
struct Fixture {
    QTemporaryDir dir;
    CJsonInterface store{false, true, nullptr};

    Fixture()
    {
        // Must come before the writes and the store's initialisation below, which name documents
        // and not paths.
        CHIntent::setMetadataDirectory(dir.path());
        // Settings: the defaults plus ten message records.
        HSharedPtr settings(new CKIVSettingsData());
        HIntentList messages;
        for (int i = 0; i < 10; ++i) {
            HSharedPtr m(new CHIntent(QStringLiteral("AdditionalMessageIDs")));
            // Only record 0 has an identifier; the other nine have an empty one, but each record
            // carries its own argument.
            m->setString(QStringLiteral("MessageID"),
                         i == 0 ? QStringLiteral("KIV.1.0.StageSuccess") : QString());
            m->setStringList(QStringLiteral("MessageArgs"), {QStringLiteral("arg%1").arg(i)});
            messages << m;
        }
        (void)settings->removeMember(QStringLiteral("AdditionalMessageIDs")); // absent is fine
        settings->setHIntentList(QStringLiteral("AdditionalMessageIDs"), messages, true);
        bool ok = false;
        CHIntent::writeMetadataFile(settings, QStringLiteral("CKIVSettingsData"), ok);
        // An inventory of 500 components.
        HSharedPtr inventory(new CHIntent(QStringLiteral("anonymous")));
        HIntentList components;
        for (int i = 0; i < 500; ++i) {
            HSharedPtr c(new CHIntent(QStringLiteral("ComponentInventory")));
            // Component 3, for example, is "Component 3 firmware" at version 2.3.0, of type
            // Firmware because 3 is odd, with RebootRequired true because 3 divides by 3.
            c->setString(QStringLiteral("Name"), QStringLiteral("Component %1 firmware").arg(i));
            c->setString(QStringLiteral("Version"), QStringLiteral("2.%1.0").arg(i));
            c->setString(QStringLiteral("ComponentType"),
                         i % 2 ? QStringLiteral("Firmware") : QStringLiteral("Software"));
            c->setBool(QStringLiteral("RebootRequired"), i % 3 == 0);
            c->setLongLong(QStringLiteral("Result"), 0);
            components << c;
        }
        inventory->setHIntentList(QStringLiteral("ComponentInventory"), components, true);
        // This is the member that the inventory rows read and replace, see keyFor.
        inventory->setString(QStringLiteral("NodeStatus"), QStringLiteral("Staged"));
        CHIntent::writeMetadataFile(inventory, QStringLiteral("CSystemInventory"), ok);
        // Both files are complete by now, so the store is initialised over finished documents.
        store.initDocument(QStringLiteral("CKIVSettingsData"));
        store.initDocument(QStringLiteral("CSystemInventory"));
    }
    // Runs before the members are destroyed, so the static setting no longer points at the
    // temporary directory when that is deleted.
    ~Fixture() { CHIntent::setMetadataDirectory(QString()); }
};

QString documentFor(int which)
{
    return which == 0 ? QStringLiteral("CKIVSettingsData") : QStringLiteral("CSystemInventory");
}

// Must name a member of the document that documentFor gives for the same argument. The results are
// string literals, so callers may keep the pointer.
const char *keyFor(int which)
{
    return which == 0 ? "RequestStatus" : "NodeStatus";
}

// Parses the whole file from memory. False means that the file could not be opened or is not valid
// JSON; the parser's error text is dropped.
bool parseFile(const QString &path, Json::Value &root)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = f.readAll();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &root, &errors);
}

// A whole-file replacement: temporary file, fsync, rename; durable also
// fsyncs the directory afterwards, as the store does so that the rename
// survives a power cut.
void writeFile(const QString &path, const std::string &text, bool durable = false)
{
    const QByteArray target = QFile::encodeName(path);
    // The temporary file lies beside the target, hence on the same file system, which rename needs
    // to replace the target in one step.
    const QByteArray tmp = target + ".tmp";
    const int fd = open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
    // Has to precede the rename: otherwise a power cut could leave the final name on a file whose
    // bytes never reached the disk.
    fsync(fd);
    close(fd);
    rename(tmp.constData(), target.constData());
    if (durable) {
        // The rename changes an entry of the directory, so it is the directory that has to be
        // synced, not the file again.
        const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
        const int dirFd = open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dirFd);
        close(dirFd);
    }
}

void BM_StoreGetString(benchmark::State &state)
{
    // Each call of the function builds new documents before the loop, so the set-up is untimed and
    // no row sees what another one wrote.
    Fixture f;
    const QString document = documentFor(int(state.range(0)));
    const QString key = QString::fromLatin1(keyFor(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.getString(document, key));
}

void BM_StoreGetString_Baseline(benchmark::State &state)
{
    Fixture f;
    const QString path = CHIntent::metadataFilePath(documentFor(int(state.range(0))));
    const char *key = keyFor(int(state.range(0)));
    for (auto _ : state) {
        // Declared inside the loop so that every pass parses into an empty value, with nothing
        // left from the last.
        Json::Value root;
        parseFile(path, root);
        benchmark::DoNotOptimize(root[key].asString());
    }
}

void BM_StoreSetString(benchmark::State &state)
{
    Fixture f;
    const QString document = documentFor(int(state.range(0)));
    const QString key = QString::fromLatin1(keyFor(int(state.range(0))));
    int i = 0;
    // The values run from Value0 to Value6 and start over. Two writes in a row thus never carry
    // the same value, and the constant length keeps the document's size steady.
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.setString(
            document, key, QStringLiteral("Value%1").arg(i++ % 7), std::nullopt, false));
}

// Body of both write baselines: parse the file, replace one member, write everything back. The
// flag only decides whether the directory is synced too.
void setStringDirectly(benchmark::State &state, bool durable)
{
    Fixture f;
    const QString path = CHIntent::metadataFilePath(documentFor(int(state.range(0))));
    const char *key = keyFor(int(state.range(0)));
    Json::StreamWriterBuilder writer;
    // An empty indentation makes JsonCpp write the document without line breaks or padding.
    writer["indentation"] = "";
    int i = 0;
    for (auto _ : state) {
        Json::Value root;
        parseFile(path, root);
        root[key] = "Value" + std::to_string(i++ % 7);
        writeFile(path, Json::writeString(writer, root), durable);
    }
}

void BM_StoreSetString_Baseline(benchmark::State &state)
{
    setStringDirectly(state, false);
}

// The same store write against a baseline that makes its rename durable
// too: the cost of the work beyond the two fsyncs.
void BM_StoreSetStringDurable(benchmark::State &state)
{
    // Same work as the plain row; the second name only pairs it with the durable baseline.
    BM_StoreSetString(state);
}

void BM_StoreSetStringDurable_Baseline(benchmark::State &state)
{
    setStringDirectly(state, true);
}

} // namespace

// Argument 0: the settings document; 1: the inventory of 500 components.
BENCHMARK(BM_StoreGetString)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreGetString_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSetString)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSetString_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSetStringDurable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSetStringDurable_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
