#include "providercommands.h"

#include "oxaseven.h"
#include "zevadapter.h"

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

int appAccount(const QString &user, const QStringList &words,
               const std::function<void(const QString &)> &print)
{
    // Without --user both stay null, as a caller without credentials.
    QString name;
    QString password;
    if (!user.isEmpty()) {
        name = user;
        password = qEnvironmentVariable("KIV_REST_PASSWORD");
        if (password.isNull())
            password = QStringLiteral("");
    }
    const QString &verb = words.at(1);
    COxaSeven oxa;
    int code = -1;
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
        print(type == unset ? QStringLiteral("type: unset") : QStringLiteral("type: %1").arg(type));
        return code;
    }
    if (command == QLatin1String("app-account")) {
        if (words.size() < 2)
            return -1;
        return appAccount(user, words, print);
    }
    (void)adapter;
    return -1;
}
