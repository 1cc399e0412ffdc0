// The identity an rpm file's header declares, over arbitrary bytes: no
// crash, no read past what the file holds, and a name whenever it answers.
#include "engines/install/installdetail.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace {

// One scratch file for the whole run, rewritten for every input and
// removed at exit.
struct Scratch {
    Scratch()
    {
        char name[] = "/tmp/rpmheader_fuzz.XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            std::abort();
        ::close(fd);
        path = QFile::decodeName(name);
    }
    ~Scratch() { QFile::remove(path); }
    QString path;
};

const QString &scratchFile()
{
    static const Scratch scratch;
    return scratch.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QFile file(scratchFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();
    KivInstallDetail::RpmIdentity identity;
    if (KivInstallDetail::readRpmIdentity(scratchFile(), identity) && identity.name.isEmpty())
        std::abort();
    return 0;
}
