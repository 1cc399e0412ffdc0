/*
 * Runs the provider registration and application account commands and reports through the print
 * function it is given. The adapter comes as a function, so oxa-type and app-account, which work
 * on a COxaSeven of their own, never ask for it. The other commands call it once and pass the work
 * to the adapter. isProviderCommand has to accept the words first, as runProviderCommand reads the
 * first one unchecked. register has its own path, since it alone of the adapter commands takes
 * arguments.
 */
#include "providercommands.h"

#include "global.h"
#include "hintent.h"
#include "rest/oxaseven.h"
#include "rest/zevadapter.h"

#include <QDir>
#include <QFile>

#include <cstdint>

namespace {

const QStringList &commandWords()
{
    static const QStringList words = {
        QStringLiteral("register"), QStringLiteral("deregister"), QStringLiteral("find-provider"),
        QStringLiteral("recover"),  QStringLiteral("oxa-type"),   QStringLiteral("app-account"),
    };
    return words;
}

// Runs one app-account verb. The caller has made sure that words holds a verb; a wrong verb or
// count returns -1 without a "result:" line.
int appAccount(const QString &user, const QStringList &words,
               const std::function<void(const QString &)> &print)
{
    // Without --user both stay null, as a caller without credentials.
    QString name;
    QString password;
    if (!user.isEmpty()) {
        name = user;
        // qEnvironmentVariable gives a null string when the variable is unset. With a user present
        // it is replaced by an empty, non-null one, so that a null password goes with a missing
        // user and nothing else.
        password = qEnvironmentVariable("KIV_REST_PASSWORD");
        if (password.isNull())
            password = QStringLiteral("");
    }
    const QString &verb = words.at(1);
    COxaSeven oxa;
    int code = -1;
    // "switch" is the only third word allowed; "app-account create" passes false and "app-account
    // create switch" passes true.
    if (verb == QLatin1String("create") && words.size() <= 3) {
        bool switchFlag = false;
        if (words.size() == 3) {
            if (words.at(2) != QLatin1String("switch"))
                return -1;
            switchFlag = true;
        }
        code = oxa.createAppAccount(name, password, switchFlag);
    } else if (verb == QLatin1String("remove") && words.size() == 2) {
        code = oxa.removeAppAccount();
    } else if (verb == QLatin1String("reactivate") && words.size() == 2) {
        code = oxa.reactivateAppAccount(name, password);
    } else {
        return -1;
    }
    print(QStringLiteral("result: %1").arg(code));
    return code;
}

// A record from a JSON text; false when it is none.
bool recordFrom(const QString &text, CHIntent &record)
{
    // When the text does not parse, record keeps its former content.
    const HSharedPtr parsed = CHIntent::fromJsonText(text);
    if (!parsed)
        return false;
    record = *parsed;
    return true;
}

// The first start's records: the local documents when present, else the
// shipped initial values, and an empty inventory.
bool defaultRecord(const CRestAdapter &adapter, const QString &local, const QString &initial,
                   CHIntent &record)
{
    // The shipped path is relative to the adapter's base directory: with the base "/opt/kiv/bin",
    // "../schemas/KIV.json" is cleaned to "/opt/kiv/schemas/KIV.json" before it is read.
    const QDir base(adapter.baseDir());
    for (const QString &path : {local, base.filePath(initial)}) {
        // The first file that exists decides. A local document that exists but cannot be read
        // makes the function return false; the shipped file is not tried after it.
        if (path.isEmpty() || !QFile::exists(path))
            continue;
        // The reader returns zero for success, hence the negation.
        return !CRestAdapter::getHIntentFromJSONFile(QDir::cleanPath(path), record);
    }
    return false;
}

// Takes either three JSON texts or none. A text that does not parse counts as a usage error and
// gives -1, while missing initial values give 1 with an error line and no "result:" line.
int registerProvider(CRestAdapter &adapter, const QStringList &words,
                     const std::function<void(const QString &)> &print)
{
    CHIntent product;
    CHIntent settings;
    CHIntent inventory;
    if (words.size() == 4) {
        if (!recordFrom(words.at(1), product) || !recordFrom(words.at(2), settings) ||
            !recordFrom(words.at(3), inventory))
            return -1;
    } else if (words.size() == 1) {
        // The adapter's kind chooses the shipped files only; the local documents are looked up
        // under the same names for both.
        const bool redfish = adapter.isRedfish();
        const QString productFile = redfish ? QStringLiteral("../schemas/KIV_Mk10.json")
                                            : QStringLiteral("../schemas/KIV.json");
        const QString settingsFile = redfish ? QStringLiteral("../schemas/KIVSettings_Mk10.json")
                                             : QStringLiteral("../schemas/KIVSettings.json");
        // The settings are not looked for once the product record has failed. The inventory is not
        // touched here and goes to the registration empty.
        if (!defaultRecord(adapter, CHIntent::metadataFilePath(QStringLiteral("CKIVData")),
                           productFile, product) ||
            !defaultRecord(adapter, CHIntent::metadataFilePath(QStringLiteral("CKIVSettingsData")),
                           settingsFile, settings)) {
            print(QStringLiteral("error: no initial values"));
            return 1;
        }
    } else {
        return -1;
    }
    const int code = adapter.ensureProviderRegistered(product, settings, inventory);
    print(QStringLiteral("result: %1").arg(code));
    return code;
}

} // namespace

const char *providerUsageText()
{
    return "provider: register [PRODUCT SETTINGS INVENTORY] | deregister | find-provider |\n"
           "          recover | oxa-type | app-account create [switch]|remove|reactivate\n";
}

bool isProviderCommand(const QStringList &words)
{
    return !words.isEmpty() && commandWords().contains(words.at(0));
}

// Returns the code that it prints, or -1 for wrong words.
int runProviderCommand(const std::function<CRestAdapter &()> &adapter, const QString &user,
                       const QStringList &words, const std::function<void(const QString &)> &print)
{
    const QString &command = words.at(0);
    if (command == QLatin1String("oxa-type")) {
        if (words.size() != 1)
            return -1;
        // A value detection never hands out, to see whether it was written.
        const uint32_t unset = 0xFFFFFFFFu;
        uint32_t type = unset;
        COxaSeven oxa;
        const int code = oxa.detectOxaType(type);
        print(QStringLiteral("result: %1").arg(code));
        // The type is judged by whether it was written and not by the code, so a failed detection
        // may still print a number.
        print(type == unset ? QStringLiteral("type: unset") : QStringLiteral("type: %1").arg(type));
        return code;
    }
    if (command == QLatin1String("app-account")) {
        if (words.size() < 2)
            return -1;
        return appAccount(user, words, print);
    }
    // This comes before the check for a single word because register may have three more. Its
    // count is checked in registerProvider, after the adapter has been asked for.
    if (command == QLatin1String("register"))
        return registerProvider(adapter(), words, print);
    if (words.size() != 1)
        return -1;
    // From here the commands stand alone, and the adapter is asked for only after the count was
    // found right.
    CRestAdapter &a = adapter();
    if (command == QLatin1String("deregister")) {
        QString etag;
        const int code = a.deregisterProvider(etag);
        print(QStringLiteral("result: %1").arg(code));
        return code;
    }
    if (command == QLatin1String("find-provider")) {
        QString url;
        const int code = a.findProviderEntry(url);
        print(QStringLiteral("result: %1").arg(code));
        print(QStringLiteral("provider: %1").arg(url));
        return code;
    }
    if (command == QLatin1String("recover")) {
        // The call's outcome is not reported, so the 0 below says no more than that it returned.
        a.recoverRegistration();
        print(QStringLiteral("result: 0"));
        return 0;
    }
    return -1;
}
