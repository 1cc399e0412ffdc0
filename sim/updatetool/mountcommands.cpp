// The mounter from a shell:
//   mount iso URL TYPE     prints "result: N" and "list: ENTRY ..."
//   mount cycle URL TYPE   mounts, prints the list and the bundle root's
//                          entries ("root: DIR", "entries: NAME ..."), then
//                          unmounts with the same mounter ("unmount: N")
//   mount unmount TYPE     a fresh mounter: ejects only
//   mount usb NAME...      prints "result: N" and "path: DIR" (exit 0: the
//                          lookup ran; its 1 means USB mount points exist)
// The BMC account is KIV_REST_USER with KIV_REST_PASSWORD; without a user
// the stored credentials, as the agent starts.
#include "mountcommands.h"

#include "app/staging/isomounter.h"
#include "kivsettings.h"
#include "main/platformsetup.h"
#include "rest/zevadapter.h"

#include "global.h"

#include <QDir>

#include <cstdio>
#include <memory>

namespace {

void line(const char *name, const QString &value)
{
    std::printf("%s: %s\n", name, value.toLocal8Bit().constData());
}

std::unique_ptr<CRestAdapter> makeAdapter()
{
    auto adapter = std::make_unique<CRestAdapter>(QStringLiteral("/opt/kiv/bin"), false,
                                                  !qEnvironmentVariableIsSet("KIV_REST_LEGACY"));
    const QString user = qEnvironmentVariable("KIV_REST_USER");
    if (user.isEmpty())
        adapter->refreshStoredCredentials();
    else
        adapter->setCredentials(user, qEnvironmentVariable("KIV_REST_PASSWORD"));
    return adapter;
}

// The entry of the list that holds a bundle root, as the stage picks it.
void printBundleRoot(const QStringList &list)
{
    for (const QString &entry : list) {
        for (const QString &root :
             {QStringLiteral("/packages"), QStringLiteral("/vr/swpackages")}) {
            QDir dir(entry + root);
            if (!dir.exists())
                continue;
            line("root", dir.path());
            line("entries", dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)
                                .join(QLatin1Char(' ')));
            return;
        }
    }
    line("root", QString());
}

} // namespace

int runMountCommand(const QStringList &words)
{
    const QString what = words.value(0);
    const bool iso = what == QLatin1String("iso") || what == QLatin1String("cycle");
    if ((iso && words.size() != 3) || (what == QLatin1String("unmount") && words.size() != 2) ||
        (what == QLatin1String("usb") && words.size() < 2) ||
        (!iso && what != QLatin1String("unmount") && what != QLatin1String("usb")))
        return -1;

    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
    int result = 0;
    if (what == QLatin1String("usb")) {
        QString path;
        line("result", QString::number(CISOMounter::getUSBMountPoint(path, words.mid(1))));
        line("path", path);
    } else {
        const std::unique_ptr<CRestAdapter> adapter = makeAdapter();
        CISOMounter mounter(adapter.get());
        if (what == QLatin1String("unmount")) {
            result = mounter.unmountISO(words.at(1));
            line("result", QString::number(result));
        } else {
            QStringList list;
            result = mounter.mountISO(words.at(1), list, words.at(2));
            line("result", QString::number(result));
            line("list", list.join(QLatin1Char(' ')));
            if (what == QLatin1String("cycle") && result == 0) {
                printBundleRoot(list);
                line("unmount", QString::number(mounter.unmountISO(words.at(2))));
            }
        }
    }
    if (!CGlobal::m_logFilePath.isEmpty())
        line("log", CGlobal::m_logFilePath);
    CGlobal::closeLogger();
    return result;
}
