// Records from XML documents: no crash, no unbounded recursion, and the
// tree that comes back can be written and copied.
#include "hintent.h"

#include <QXmlStreamReader>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QXmlStreamReader reader(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    const HSharedPtr record = CHIntent::fromXmlStream(reader);
    if (record) {
        const CHIntent copy(*record);
        (void)copy.toJson();
    }
    return 0;
}
