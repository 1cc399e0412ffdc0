#include "crashpoint.h"

#if defined(KIV_CRASH_POINTS)

#include <QByteArray>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

struct Seam {
    QByteArray listPath;
    QByteArray kind;
    QByteArray detail;
    bool armed = false;
    long at = 0;
    long seen = 0;
};

// Callers hold seamMutex, since cross changes the count. A call to active also triggers the
// one-time reading.
Seam &seam()
{
    static Seam s = [] {
        Seam made;
        if (const char *list = getenv("KIV_CRASH_LIST"))
            made.listPath = list;
        if (const char *at = getenv("KIV_CRASH_AT")) {
            const QByteArray spec(at);
            // Splits at the last @ and the first colon, so a detail may contain either: exec:rpm@3
            // means kind exec, detail rpm, third crossing. A missing, zero or malformed count
            // leaves the seam unarmed.
            const int sep = spec.lastIndexOf('@');
            bool ok = false;
            const long n = sep > 0 ? spec.mid(sep + 1).toLong(&ok) : 0;
            if (ok && n > 0) {
                const QByteArray point = spec.left(sep);
                const int colon = point.indexOf(':');
                made.kind = colon < 0 ? point : point.left(colon);
                made.detail = colon < 0 ? QByteArray() : point.mid(colon + 1);
                made.at = n;
                made.armed = true;
            }
        }
        // Children (the engine, rpm, a detached agent) never inherit them.
        unsetenv("KIV_CRASH_LIST");
        unsetenv("KIV_CRASH_AT");
        return made;
    }();
    return s;
}

void append(const QByteArray &path, const QByteArray &line)
{
    if (path.isEmpty())
        return;
    // Opened and closed for each line with no buffer in between, so lines already written outlast
    // the kill.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!write(fd, line.constData(), size_t(line.size()));
    close(fd);
}

std::mutex &seamMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool CrashPoint::active()
{
    std::lock_guard<std::mutex> hold(seamMutex());
    const Seam &s = seam();
    return !s.listPath.isEmpty() || s.armed;
}

void CrashPoint::cross(const char *kind, const QString &detail)
{
    std::lock_guard<std::mutex> hold(seamMutex());
    Seam &s = seam();
    if (s.listPath.isEmpty() && !s.armed)
        return;
    QByteArray clean = detail.toUtf8();
    clean.replace('\t', ' ').replace('\n', ' ');
    const QByteArray line = QByteArray(kind) + '\t' + clean + '\n';
    append(s.listPath, line);
    // An empty detail matches any crossing of that kind. Others are compared after tabs and
    // newlines became blanks.
    if (!s.armed || s.kind != kind || (!s.detail.isEmpty() && s.detail != clean))
        return;
    if (++s.seen < s.at)
        return;
    append(s.listPath, QByteArrayLiteral("killed\t") + line);
    (void)raise(SIGKILL);
    // Reached only if raise fails; 137 is 128 + 9, a shell's code for SIGKILL.
    _exit(137);
}

#else

bool CrashPoint::active()
{
    return false;
}

void CrashPoint::cross(const char *, const QString &) {}

#endif
