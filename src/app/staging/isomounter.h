#pragma once

#include <QString>
#include <QStringList>

class CRestAdapter;

// Makes an image on a web server visible as a directory on the host: the
// BMC's virtual media fetches it, the host sees a new mount point (the
// operating system mounted it) or a new virtual DVD-ROM drive, which the
// mounter then mounts itself at "/media/vrkivvmediaiso". Also finds the
// USB mount point (the virtual floppy is one) that holds given files.
class CISOMounter
{
public:
    explicit CISOMounter(CRestAdapter *restAdapter);
    ~CISOMounter();

    // 0 when the image is reachable through an entry of the list, 29 when
    // the BMC's virtual media is busy, 1 otherwise.
    int mountISO(const QString &imageUrl, QStringList &resultList, const QString &mediaType);
    // Callers that pass a mode flag: it is not used.
    int mountISO(const QString &imageUrl, QStringList &resultList, bool mode,
                 const QString &mediaType);
    // The eject's result; the fixed mount point is unmounted first when
    // this mounter mounted the device there.
    int unmountISO(const QString &mediaType);
    int unmountISO(bool mode, const QString &mediaType);
    // What a killed stage left: unmounts the fixed mount point when it is
    // mounted and ejects an image this agent inserted and never ejected.
    // 0 when nothing is left, 1 when some of it stayed.
    int clearLeftovers();
    // True when a stage left the fixed mount point mounted or an image
    // inserted (its marker), as clearLeftovers would find them; runs nothing.
    static bool leftoversPresent();

    // 1 when some USB mount point exists, 0 when none does; the path is the
    // first one holding a file matching a filter, else empty.
    static int getUSBMountPoint(QString &path, const QStringList &nameFilters);

    // The mount points that "mount" lists, in its order.
    static void getMountPoints(int &count, QStringList &list);
    // The first directory holding a file that matches a filter.
    static QString findPathHoldingFiles(const QStringList &paths, const QStringList &nameFilters);
    // The USB mount points, each followed by a blank.
    static QString getFloppyDeviceLocations();

    bool isVirtualDeviceMounted() const { return m_isVirtualDeviceMounted; }
    // Why the last mountISO failed, as one printable line; empty after one
    // that worked.
    const QString &failureReason() const { return m_failureReason; }

private:
    int mountFromNewDevice(const QStringList &devicesBefore, QStringList &resultList,
                           const QString &mediaType);

    CRestAdapter *mp_restAdapter;
    qint32 m_driveCountBeforeMount = 0;
    qint32 m_driveCountAfterMount = 0;
    QStringList m_drivesBeforeMount;
    QStringList m_drivesAfterMount;
    bool m_isVirtualDeviceMounted = false;
    QString m_failureReason;
};
