// kiv-updatetool: the verification service from a shell. Prints
// "result: N" and named lines; the log goes to the agent's log file.
//
//   kiv-updatetool verify staged DIR | rpm PATH | known PATH | rux DIR | package PATH
//   kiv-updatetool keys import-known | import DIR | list
//   kiv-updatetool mount iso|cycle URL TYPE | unmount TYPE | usb NAME... (mountcommands.cpp)
//   kiv-updatetool stage selfdiscovery DB PDIR | agent NAME DIR | select S AGENT|- NAME...
//                        | delete-inapplicable S NAME... | copy-engine|copy-remaining P S ENGINE8
//                        | precopy P S DIRECT ENGINE8 [NAME...]
//                        | packages S P AGENT|- SELFUPDATE NAME... | run (stagecommands.cpp)
//   kiv-updatetool configure [options=WORDS] [serversettings] (configurecommands.cpp)
//   kiv-updatetool complog prepare FILE | read CODE FLAG | write FILE TEXT (installcommands.cpp)
//   kiv-updatetool inspect entry PATH | reboot PATH (installcommands.cpp)
//   kiv-updatetool install DIR FILE [--self-update] [--timeout MS] [OPTION...]
//   (installcommands.cpp) kiv-updatetool report [--offline] [--file PATH] (reportcommand.cpp)
//   kiv-updatetool deploy complete [--offline] [--reboot] | timeout | run [--reboot]
//   (deploycommands.cpp)
//   kiv-updatetool deploy finish [kivreturncode=N] (deploycommands.cpp)
//   kiv-updatetool set OPTION=VALUE... [--import] [--self-update-flag] (setcommands.cpp)
//   kiv-updatetool schedule [--code N] [--runs N] (schedulecommands.cpp)
//   kiv-updatetool import FILE [importeverything] | import-zpk (importcommands.cpp)
//   kiv-updatetool verify-command [--force] [--after-deploy] (verifycommands.cpp)
//   kiv-updatetool help
#include "configurecommands.h"
#include "deploycommands.h"
#include "engines/verify/securityutilitylinux.h"
#include "importcommands.h"
#include "installcommands.h"
#include "mountcommands.h"
#include "reportcommand.h"
#include "schedulecommands.h"
#include "setcommands.h"
#include "stagecommands.h"
#include "verifycommands.h"

#include "global.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

namespace {

void line(const char *name, const QString &value)
{
    std::printf("%s: %s\n", name, value.toLocal8Bit().constData());
}

int usage()
{
    std::fprintf(stderr,
                 "usage: kiv-updatetool verify staged|rpm|known|rux|package ARG\n"
                 "       kiv-updatetool keys import-known|import DIR|list\n"
                 "       kiv-updatetool mount iso|cycle URL TYPE | unmount TYPE | usb NAME...\n"
                 "       kiv-updatetool stage selfdiscovery DB PDIR | agent NAME DIR\n"
                 "       kiv-updatetool stage select S AGENT|- NAME... | delete-inapplicable S "
                 "NAME...\n"
                 "       kiv-updatetool stage copy-engine|copy-remaining P S ENGINE8\n"
                 "       kiv-updatetool stage precopy P S DIRECT ENGINE8 [NAME...]\n"
                 "       kiv-updatetool stage packages S P AGENT|- SELFUPDATE NAME...\n"
                 "       kiv-updatetool stage run\n"
                 "       kiv-updatetool configure [options=WORDS] [serversettings]\n"
                 "       kiv-updatetool complog prepare FILE | read CODE FLAG | write FILE TEXT\n"
                 "       kiv-updatetool inspect entry PATH | reboot PATH\n"
                 "       kiv-updatetool install DIR FILE [--self-update] [--timeout MS] "
                 "[OPTION...]\n"
                 "       kiv-updatetool report [--offline] [--file PATH]\n"
                 "       kiv-updatetool deploy complete [--offline] [--reboot] | timeout\n"
                 "       kiv-updatetool deploy finish [kivreturncode=N]\n"
                 "       kiv-updatetool deploy run [--reboot]\n"
                 "       kiv-updatetool set OPTION=VALUE... [--import] [--self-update-flag]\n"
                 "       kiv-updatetool schedule [--code N] [--runs N]\n"
                 "       kiv-updatetool import FILE [importeverything] | import-zpk\n"
                 "       kiv-updatetool verify-command [--force] [--after-deploy]\n"
                 "       kiv-updatetool help\n");
    return 2;
}

// The host's issue text names Ubuntu: the known-key import is skipped.
bool issueNamesUbuntu()
{
    QString issue;
    return CGlobal::readFile(issue, QStringLiteral("/etc/issue")) &&
           issue.contains(QStringLiteral("Ubuntu"), Qt::CaseInsensitive);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QStringLiteral("help")) {
        std::printf("verify staged DIR\nverify rpm PATH\nverify known PATH\nverify rux DIR\n"
                    "verify package PATH\nkeys import-known\nkeys import DIR\nkeys list\n"
                    "mount iso URL TYPE\nmount cycle URL TYPE\nmount unmount TYPE\n"
                    "mount usb NAME...\nstage selfdiscovery DB PDIR\nstage agent NAME DIR\n"
                    "stage select S AGENT|- NAME...\nstage delete-inapplicable S NAME...\n"
                    "stage copy-engine P S ENGINE8\nstage copy-remaining P S ENGINE8\n"
                    "stage precopy P S DIRECT ENGINE8 [NAME...]\n"
                    "stage packages S P AGENT|- SELFUPDATE NAME...\n"
                    "stage run\n"
                    "configure [options=WORDS] [serversettings]\n"
                    "complog prepare FILE\ncomplog read CODE FLAG\n"
                    "complog write FILE TEXT\ninspect entry PATH\ninspect reboot PATH\n"
                    "install DIR FILE [--self-update] [--timeout MS] [OPTION...]\n"
                    "report [--offline] [--file PATH]\n"
                    "deploy complete [--offline] [--reboot]\ndeploy timeout\n"
                    "deploy finish [kivreturncode=N]\n"
                    "deploy run [--reboot]\n"
                    "set OPTION=VALUE... [--import] [--self-update-flag]\n"
                    "schedule [--code N] [--runs N]\n"
                    "import FILE [importeverything]\nimport-zpk\n"
                    "verify-command [--force] [--after-deploy]\n");
        return 0;
    }
    const QString group = args.value(0), what = args.value(1), arg = args.value(2);
    // The work lock where the installed agent holds it in this sandbox, not
    // in the build tree every sandbox shares: another test's lock there
    // refused a staging-directory move here.
    CGlobal::m_lockDir = QDir(QStringLiteral("/opt/kiv/bin"));
    if (group == QStringLiteral("configure")) {
        const int result = runConfigureCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 ? 0 : 1);
    }
    if (group == QStringLiteral("deploy")) {
        const int result = runDeployCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 || result == 34 ? 0 : 1);
    }
    if (group == QStringLiteral("report"))
        return runReportCommand(args.mid(1)) < 0 ? usage() : 0;
    if (group == QStringLiteral("set")) {
        const int result = runSetCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 ? 0 : 1);
    }
    if (group == QStringLiteral("schedule")) {
        const int result = runScheduleCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 || result == 34 ? 0 : 1);
    }
    if (group == QStringLiteral("import") || group == QStringLiteral("import-zpk")) {
        const int result = group == QStringLiteral("import")
                               ? runImportCommand(args.mid(1))
                               : runImportFromBundleCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 ? 0 : 1);
    }
    if (group == QStringLiteral("mount")) {
        const int result = runMountCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 ? 0 : 1);
    }
    if (group == QStringLiteral("stage")) {
        const int result = runStageCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 ? 0 : 1);
    }
    if (group == QStringLiteral("complog") || group == QStringLiteral("inspect")) {
        CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
        const int result = group == QStringLiteral("complog") ? runComplogCommand(args.mid(1))
                                                              : runInspectCommand(args.mid(1));
        if (result >= 0) {
            line("result", QString::number(result));
            if (!CGlobal::m_logFilePath.isEmpty())
                line("log", CGlobal::m_logFilePath);
        }
        CGlobal::closeLogger();
        return result < 0 ? usage() : (result == 0 ? 0 : 1);
    }
    if (group == QStringLiteral("install")) {
        CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
        CGlobal::m_isUbuntu = issueNamesUbuntu();
        const int status = runInstallCommand(args.mid(1));
        CGlobal::closeLogger();
        return status < 0 ? usage() : (status == 0 || status == 34 ? 0 : 1);
    }
    if (group == QStringLiteral("verify-command")) {
        const int result = runVerifyCommand(args.mid(1));
        return result < 0 ? usage() : (result == 0 || result == 34 ? 0 : 1);
    }
    const bool needsArg =
        !(group == QStringLiteral("keys") &&
          (what == QStringLiteral("import-known") || what == QStringLiteral("list")));
    if (args.size() != (needsArg ? 3 : 2))
        return usage();

    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
    CGlobal::m_isUbuntu = issueNamesUbuntu();
    CSecurityUtilityLinux service;
    int result = -1;
    if (group == QStringLiteral("verify")) {
        if (what == QStringLiteral("staged"))
            result = service.verifyStagedComponents(arg);
        else if (what == QStringLiteral("rpm"))
            result = service.verifyRpmSignature(arg) ? 1 : 0;
        else if (what == QStringLiteral("known"))
            result = service.verifyKnownSigner(arg) ? 1 : 0;
        else if (what == QStringLiteral("rux"))
            result = service.verifyRUXFiles(arg);
        else if (what == QStringLiteral("package"))
            result = service.verifyPackageFile(arg);
    } else if (group == QStringLiteral("keys")) {
        if (what == QStringLiteral("import-known")) {
            bool present = false;
            result = service.importKnownKeys(present);
            line("present", present ? QStringLiteral("1") : QStringLiteral("0"));
        } else if (what == QStringLiteral("import")) {
            result = service.importPublicKeys(arg);
        } else if (what == QStringLiteral("list")) {
            // rpm's key packages, then the ones the record trusts.
            QByteArray out, err;
            int exitCode = 1;
            const bool ran = CGlobal::runProcessWithExitCode(
                QString(), QStringLiteral("rpm"),
                {QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, out, err, exitCode, 300000);
            QStringList keys;
            for (const QString &name : QString::fromLocal8Bit(out).split(QLatin1Char('\n'))) {
                if (name.trimmed().startsWith(QStringLiteral("gpg-pubkey-")))
                    keys << name.trimmed();
            }
            line("list", keys.join(QLatin1Char(' ')));
            line("trusted", service.readImportedKeyList().join(QLatin1Char(' ')).simplified());
            result = ran ? 0 : 1;
        }
    }
    if (result < 0) {
        CGlobal::closeLogger();
        return usage();
    }
    line("result", QString::number(result));
    if (!CGlobal::m_logFilePath.isEmpty())
        line("log", CGlobal::m_logFilePath);
    CGlobal::closeLogger();
    return result == 0 ? 0 : 1;
}
