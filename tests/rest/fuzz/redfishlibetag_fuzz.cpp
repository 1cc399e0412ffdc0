// ETag capture and status judgement over arbitrary header lists and bodies.
// Input: a status (2 bytes), then lines "name:value" up to an empty line,
// then the body.
#include "rest/redfishlib.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int status = data[0] | (data[1] << 8);
    const QByteArray rest(reinterpret_cast<const char *>(data + 2), int(size - 2));
    const int split = rest.indexOf("\n\n");
    const QByteArray head = split < 0 ? rest : rest.left(split);
    const QByteArray body = split < 0 ? QByteArray() : rest.mid(split + 2);

    vrsrv::HeaderList headers;
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        headers.add(line.left(colon).constData(), line.mid(colon + 1).constData());
    }
    const QString etag = CRedfishLib::extractETag(headers);
    if (etag.contains(QLatin1Char('"')) && !etag.isEmpty()) {
        // A quoted tag is handed out without its quotes.
        const QString raw = QString::fromUtf8(headers.get("ETag").c_str());
        if (raw.count(QLatin1Char('"')) >= 2)
            __builtin_trap();
    }
    const QString text = QString::fromUtf8(body);
    for (const char *op : {"rawget", "RAWGET", "rawpost", "vrgooey", "other"}) {
        const int result = CRedfishLib::validateOutput(QLatin1String(op), status, text);
        if (result < 0)
            __builtin_trap();
    }
    CRedfishLib::redactBodyForLog(text);
    return 0;
}
