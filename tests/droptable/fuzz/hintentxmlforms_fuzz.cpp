// The utility's plain-form XML reader on arbitrary bytes, with a class
// registered so that the typed conversions run; a record that was read
// is written back in both forms. Records built from the same bytes read
// as JSON (member names from any key) must give XML that parses.
#include "hintentinheritor.h"

#include <QString>
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class CFuzzTyped : public CHIntentInheritor
{
public:
    CFuzzTyped()
    {
        setClassName(QStringLiteral("CFuzzTyped"));
        setString(QStringLiteral("s"), QString());
        setLongLong(QStringLiteral("n"), 0);
        setDouble(QStringLiteral("d"), 0);
        setBool(QStringLiteral("f"), false);
        setIntList(QStringLiteral("il"), {});
        setBoolList(QStringLiteral("bl"), {});
        setDoubleList(QStringLiteral("dl"), {});
        setStringList(QStringLiteral("sl"), {});
        setHIntentList(QStringLiteral("l"), {});
        const CHIntent child(QStringLiteral("CFuzzTyped"));
        setHIntent(QStringLiteral("h"), &child);
        enablePersistence();
    }
    CHIntent *clone() const override { return new CFuzzTyped(*this); }
    CHIntent *newInstance() const override { return new CFuzzTyped(); }
};

const CHIntentRegistrar<CFuzzTyped> kRegistrar(QStringLiteral("CFuzzTyped"));

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const HSharedPtr record = CHIntent::fromXmlText(text);
    if (record) {
        (void)record->toXml(true);
        (void)record->toXml(false);
    }
    const HSharedPtr fromJson = CHIntent::fromJsonText(text);
    if (fromJson) {
        for (const bool plain : {true, false}) {
            QXmlStreamReader reader(fromJson->toXml(plain));
            while (!reader.atEnd())
                reader.readNext();
            if (reader.hasError())
                abort();
        }
    }
    return 0;
}
