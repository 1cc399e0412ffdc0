// kiv-updatetool complog prepare FILE | read CODE FLAG | write FILE TEXT
// kiv-updatetool inspect entry PATH | reboot PATH
#include "installcommands.h"

#include "install.h"

#include <QFileInfo>

#include <cstdio>

namespace {

void line(const char *name, const QString &value)
{
    std::printf("%s: %s\n", name, value.toLocal8Bit().constData());
}

bool isDeb(const QString &path)
{
    return path.endsWith(QStringLiteral(".deb"), Qt::CaseInsensitive);
}

} // namespace

int runComplogCommand(const QStringList &words)
{
    const QString what = words.value(0);
    if (what == QStringLiteral("prepare") && words.size() == 2)
        return CInstall::prepareComponentLog(words[1]);
    if (what == QStringLiteral("read") && words.size() == 3) {
        bool codeOk = false;
        const int code = words[1].toInt(&codeOk);
        if (!codeOk || (words[2] != QStringLiteral("0") && words[2] != QStringLiteral("1")))
            return -1;
        // The text itself, exactly as read, after its own marker line.
        std::printf(
            "text:\n%s",
            CInstall::readComponentLog(code, words[2] == QStringLiteral("1")).toUtf8().constData());
        std::printf("\n");
        return 0;
    }
    if (what == QStringLiteral("write") && words.size() == 3)
        return CInstall::writeComponentLog(words[1], words[2]) ? 1 : 0;
    return -1;
}

int runInspectCommand(const QStringList &words)
{
    if (words.size() != 2)
        return -1;
    const QString what = words[0], path = QFileInfo(words[1]).absoluteFilePath();
    if (what == QStringLiteral("entry")) {
        QString name, location;
        const int result = isDeb(path) ? CInstall::findDebEntryPoint(path, name, location)
                                       : CInstall::findRpmEntryPoint(path, name, location);
        line("name", name);
        line("location", location);
        return result;
    }
    if (what == QStringLiteral("reboot")) {
        const bool reboot =
            isDeb(path) ? CInstall::isDebRebootRequired(path) : CInstall::isRpmRebootRequired(path);
        line("reboot", reboot ? QStringLiteral("1") : QStringLiteral("0"));
        return 0;
    }
    return -1;
}
