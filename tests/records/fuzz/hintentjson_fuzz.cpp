// Records from JSON text. Whatever the reader accepts, the writer's text
// for it must be valid JSON that reads back.
#include "hintent.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const HSharedPtr record = CHIntent::fromJsonText(text);
    if (!record)
        return 0;
    const QByteArray written = record->toJson().toUtf8();

    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> strict(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!strict->parse(written.constData(), written.constData() + written.size(), &root, &errors))
        abort();
    // A record without members writes "{}", which reads as no record.
    if (!root.empty() && !CHIntent::fromJsonText(QString::fromUtf8(written)))
        abort();
    return 0;
}
