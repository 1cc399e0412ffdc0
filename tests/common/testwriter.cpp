// Rewrites one document over and over, alternating two contents, until
// killed: the atomic-write fault test kills it at random instants. With
// "once" it writes one version and exits.
#include "global.h"

#include <QString>

#include <cstring>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QString a(64 * 1024, QLatin1Char('A'));
    const QString b(96 * 1024, QLatin1Char('B'));
    if (argc > 2 && strcmp(argv[2], "once") == 0)
        return CGlobal::writeFile(a, path) ? 0 : 1;
    for (unsigned i = 0;; ++i) {
        if (!CGlobal::writeFile(i % 2 ? b : a, path))
            return 1;
    }
}
