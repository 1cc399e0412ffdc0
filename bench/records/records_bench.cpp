// A 1 MiB system inventory document (2,000 components) read and written
// through the record layer, against parsing and writing the same text
// with JsonCpp alone; and a typed read of one member.
#include "global.h"
#include "hintent.h"

#include <QFile>
#include <QTemporaryDir>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

// Times reading, writing, parsing and single-member access of one large JSON document, through
// CHIntent and through JsonCpp, in pairs whose second name ends in _Baseline. The first benchmark
// to call fixture() builds the document, saves it under two names and parses it into both forms;
// later callers share that state. The file writers replace the saved files, so the two sides use
// separate paths and neither rewrites what the other reads.
const QString kStem = QStringLiteral("CSystemInventory");
const QString kBaselineStem = QStringLiteral("Baseline");

// Values derive from the loop index instead of a clock or random source, so two runs measure the
// same text.
QString inventoryText()
{
    HSharedPtr doc(new CHIntent(QStringLiteral("CSystemInventory")));
    doc->setString(QStringLiteral("InventoryStatus"), QStringLiteral("Complete"));
    doc->setString(QStringLiteral("LastInventoryTime"), QStringLiteral("20240307140509"));
    // Keep this equal to the loop bound below, or the document contradicts its own list.
    doc->setInt(QStringLiteral("ComponentCount"), 2000);
    doc->setHIntentList(QStringLiteral("ComponentInventory"), {});
    doc->setHIntentList(QStringLiteral("FailedDependencyComponents"), {});
    for (int i = 0; i < 2000; ++i) {
        CHIntent c(QStringLiteral("CComponentInventory"));
        c.setString(QStringLiteral("ComponentName"), QStringLiteral("cp%1.rpm").arg(40000 + i));
        c.setString(QStringLiteral("ComponentType"), QStringLiteral("Firmware"));
        c.setString(QStringLiteral("DeviceClass"), QStringLiteral("NetworkController"));
        c.setString(
            QStringLiteral("Description"),
            QStringLiteral("Online firmware flash component for adapter family %1").arg(i % 17));
        c.setString(QStringLiteral("InstalledVersion"), QStringLiteral("1.%1.0").arg(i % 9));
        // Precedence makes this (i % 9) + 1: component 1000 gets installed version 1.1.0 and
        // available version 1.2.2, the latter being what the typed reads fetch.
        c.setString(QStringLiteral("AvailableVersion"), QStringLiteral("1.%1.2").arg(i % 9 + 1));
        c.setString(QStringLiteral("Action"), QStringLiteral("Install"));
        c.setString(QStringLiteral("Result"), QStringLiteral("Success"));
        c.setString(QStringLiteral("MessageId"), QStringLiteral("KIV.1.0.ComponentDeployed"));
        c.setBool(QStringLiteral("RebootRequired"), i % 3 == 0);
        c.setBool(QStringLiteral("Critical"), false);
        c.setInt(QStringLiteral("ExitCode"), 0);
        c.setLongLong(QStringLiteral("Size"), 1048576LL + i);
        // Dividing by 8.0 keeps the fraction, so i = 3 gives 12.875; an integer 8 would repeat
        // each value eight times.
        c.setDouble(QStringLiteral("Duration"), 12.5 + i / 8.0);
        // The index becomes at least four hex digits padded with zeros: i = 255 gives 0x00ff.
        c.setStringList(QStringLiteral("Targets"),
                        {QStringLiteral("0x%1").arg(i, 4, 16, QLatin1Char('0'))});
        doc->appendHIntent(QStringLiteral("ComponentInventory"), &c);
    }
    return doc->toJson();
}

// State shared by the benchmarks. Members are destroyed in reverse order, so the temporary
// directory goes last, at process exit.
struct Fixture {
    QTemporaryDir dir;
    QByteArray text;
    HSharedPtr record;
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader;
    std::unique_ptr<Json::StreamWriter> writer;
    QString baselinePath;
};

// Benchmarks call this before their timed loop, so the setup stays out of the figures. The
// call_once body runs a single time, and the lambda needs no capture because f is static.
Fixture &fixture()
{
    static Fixture f;
    static std::once_flag once;
    std::call_once(once, [] {
        // Comes first because the paths and the metadata read below are requested from CHIntent
        // after it.
        CHIntent::setMetadataDirectory(f.dir.path());
        f.text = inventoryText().toUtf8();
        f.baselinePath = CHIntent::metadataFilePath(kBaselineStem);
        // Without both files the read benchmarks would have no input, so the process stops here.
        if (!CGlobal::writeFileAtomic(f.text, CHIntent::metadataFilePath(kStem)) ||
            !CGlobal::writeFileAtomic(f.text, f.baselinePath))
            std::abort();
        bool ok = false;
        f.record = CHIntent::readMetadataFile(kStem, ok);
        Json::CharReaderBuilder rb;
        // The builder hands over a heap object that the unique_ptr then owns. Reusing one reader
        // keeps its construction out of the baseline loops.
        f.reader.reset(rb.newCharReader());
        std::string errors;
        f.reader->parse(f.text.constData(), f.text.constData() + f.text.size(), &f.value, &errors);
        Json::StreamWriterBuilder wb;
        wb["indentation"] = "";
        f.writer.reset(wb.newStreamWriter());
    });
    return f;
}

void BM_ReadDocument(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        bool ok = false;
        // The record is released at the end of the iteration, so its destruction is timed along
        // with the read.
        HSharedPtr r = CHIntent::readMetadataFile(kStem, ok);
        benchmark::DoNotOptimize(r.data());
    }
    // Throughput is based on the size of the source text in all the benchmarks that report it,
    // which keeps their rates comparable.
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

void BM_ReadDocument_Baseline(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        QFile file(f.baselinePath);
        file.open(QIODevice::ReadOnly);
        const QByteArray bytes = file.readAll();
        // A new value per pass means its allocation and destruction are timed, as they are for the
        // record.
        Json::Value root;
        std::string errors;
        f.reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &root, &errors);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

// Both write through the same atomic file replacement (with its fsync).
void BM_WriteDocument(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        bool ok = false;
        // This replaces the file BM_ReadDocument reads, one reason the read pair is registered
        // ahead of the write pair.
        CHIntent::writeMetadataFile(f.record, kStem, ok);
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

void BM_WriteDocument_Baseline(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        std::ostringstream out;
        f.writer->write(f.value, &out);
        const std::string s = out.str();
        // fromRawData wraps the string's buffer without copying, so s must stay alive and
        // unchanged until the write returns.
        benchmark::DoNotOptimize(CGlobal::writeFileAtomic(
            QByteArray::fromRawData(s.data(), int(s.size())), f.baselinePath));
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

// The text forms alone, without the file system.
void BM_ParseText(benchmark::State &state)
{
    Fixture &f = fixture();
    // Converted once outside the loop, as both parse benchmarks start from a QString.
    const QString text = QString::fromUtf8(f.text);
    for (auto _ : state) {
        HSharedPtr r = CHIntent::fromJsonText(text);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

void BM_ParseText_Baseline(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString text = QString::fromUtf8(f.text);
    for (auto _ : state) {
        // JsonCpp parses bytes, so the conversion from QString is part of the baseline's cost and
        // stays inside the loop.
        const QByteArray utf8 = text.toUtf8();
        Json::Value root;
        std::string errors;
        f.reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, &errors);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

void BM_WriteText(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        QString s = f.record->toJson();
        benchmark::DoNotOptimize(s.constData());
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

void BM_WriteText_Baseline(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        std::ostringstream out;
        f.writer->write(f.value, &out);
        // Converting back to QString makes the baseline end with the same type that toJson()
        // returns.
        QString s = QString::fromStdString(out.str());
        benchmark::DoNotOptimize(s.constData());
    }
    state.SetBytesProcessed(state.iterations() * f.text.size());
}

// One member of one component of the read document.
void BM_TypedRead(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString list = QStringLiteral("ComponentInventory");
    const QString member = QStringLiteral("AvailableVersion");
    for (auto _ : state) {
        bool ok = false;
        // Index 1000 lies in the middle of the valid range 0 to 1999.
        const HSharedPtr c = f.record->getHIntentListItem(list, 1000, ok);
        QString v = c->getString(member, ok);
        benchmark::DoNotOptimize(v.constData());
    }
}

void BM_TypedRead_Baseline(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        // Binding a reference avoids copying the component. f.value is not const, so operator[]
        // would insert a null for a missing key or index; both exist in this document.
        const Json::Value &c = f.value["ComponentInventory"][1000];
        QString v = QString::fromStdString(c["AvailableVersion"].asString());
        benchmark::DoNotOptimize(v.constData());
    }
}

} // namespace

BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDocument_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDocument_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseText_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteText_Baseline)->Unit(benchmark::kMillisecond);
// The typed reads keep the default time unit, since a single member access would be a tiny
// fraction of a millisecond.
BENCHMARK(BM_TypedRead);
BENCHMARK(BM_TypedRead_Baseline);

BENCHMARK_MAIN();
