#include "hintent.h"

#include <QTextCodec>

// Constant-initialised (null until the first registration), so
// registrations during static initialisation work in any order.
QHash<QString, HSharedPtr> *CHIntent::mp_registeredClasses = nullptr;

void CHIntent::registerClass(const QString &className, const HSharedPtr &prototype)
{
    if (!mp_registeredClasses) {
        // Never freed: prototypes live until the process ends.
        mp_registeredClasses = new QHash<QString, HSharedPtr>();
        ensureMetaTypes();
        if (QTextCodec *codec = QTextCodec::codecForName("UTF-8"))
            QTextCodec::setCodecForLocale(codec);
    }
    if (!prototype || mp_registeredClasses->contains(className))
        return;
    mp_registeredClasses->insert(className, prototype);
}

CHIntent *CHIntent::createInstance(const QString &className, bool plainIfUnknown)
{
    if (mp_registeredClasses) {
        const auto it = mp_registeredClasses->constFind(className);
        if (it != mp_registeredClasses->constEnd()) {
            CHIntent *record = it.value()->newInstance();
            record->setClassName(className);
            return record;
        }
    }
    if (plainIfUnknown)
        return new CHIntent(className);
    return nullptr;
}

bool CHIntent::isRegistered(const QString &className)
{
    return mp_registeredClasses && mp_registeredClasses->contains(className);
}

void CHIntent::addBookkeepingMembers()
{
    setInt(QStringLiteral("h_id"), -1);
    setInt(QStringLiteral("attachable_id"), -1);
    setString(QStringLiteral("attachable_type"), QString());
    setString(QStringLiteral("created_at"), QString());
    setString(QStringLiteral("update_at"), QString());
#if defined(KIV_VARIANT_UTILITY)
    // The utility's records carry a sixth one.
    setString(QStringLiteral("skunumber"), QString());
#endif
}

// The five names the JSON writer leaves out (also in the utility's build).
bool CHIntent::isBookkeepingName(const QString &name)
{
    switch (name.size()) {
    case 4:
        return name == QLatin1String("h_id");
    case 9:
        return name == QLatin1String("update_at");
    case 10:
        return name == QLatin1String("created_at");
    case 13:
        return name == QLatin1String("attachable_id");
    case 15:
        return name == QLatin1String("attachable_type");
    default:
        return false;
    }
}
