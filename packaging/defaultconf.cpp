// Writes the commented default settings file (SettingsReference) to the
// path given, or to standard output; the build installs its output as
// /opt/kiv/vital/kiv.conf.

#include "app/set/settingsreference.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    const QByteArray text = SettingsReference::defaultFile().toUtf8();
    if (argc < 2)
        return fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size()) ? 0
                                                                                               : 1;
    QFile file(QFile::decodeName(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() ||
        !file.flush()) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
