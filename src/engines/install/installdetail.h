#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <unistd.h>

// The installer's workers behind CInstall's fixed paths, for the
// benchmarks and fuzz targets that cannot use those paths.
namespace KivInstallDetail {

// Closes a descriptor on every path.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// CInstall::prepareComponentLog on the component log at logPath.
int prepareComponentLogAt(const QString &logPath, const QString &fileName);
// CInstall::readComponentLog on the component log at logPath.
QString readComponentLogAt(const QString &logPath, int returnCode, bool addReturnCodeLine);
// Every character 0-31 but backspace, tab, line feed, vertical tab and
// carriage return, and every DEL, removed.
QString removeControlCharacters(const QString &text);
// The standard output of a package query; a null array when it did not
// run to a zero exit. inputFile, when given, is its standard input.
QByteArray queryOutput(const QString &program, const QStringList &arguments,
                       const QString &inputFile = QString());
// CInstall::readRebootRequiredValue over an open component description.
void readRebootRequiredValue(QIODevice &device, QString &value);

// What an rpm package file's header declares of it, as rpm's query tags
// print it: epoch "0" and arch "(none)" where the header has none.
struct RpmIdentity {
    QString name;
    QString epoch;
    QString version;
    QString release;
    QString arch;
};
// Reads the identity from the file's own header, in the process: the lead,
// the signature header and the tags of the main header, every length
// bounded as rpm bounds it. False for a file that is no readable package
// or whose name is empty.
bool readRpmIdentity(const QString &packagePath, RpmIdentity &identity);
// A package name that may name a directory under the component
// descriptions: not empty, no "/", not "." or "..".
bool isUsablePackageName(const QString &name);
// The reboot fact of the component description the named package
// installed (CInstall::readRebootRequiredValue, compared with "yes").
bool descriptionAsksReboot(const QString &name);

} // namespace KivInstallDetail
