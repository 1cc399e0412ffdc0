#pragma once

#include <QString>
#include <QStringList>

// What rpm and dpkg are handed. rpm runs its file arguments through its
// own pattern, brace, tilde and quote processing, so a package is
// installed only from a private copy under a generated plain name, and
// names that such processing could change are refused wherever they come
// from.
class CPackageCopy
{
public:
    // A component name that is itself wherever it goes: no "{ } ~ ' \" \\",
    // no pattern character, no blank or control byte, no "/", no leading
    // "-", not "." or "..".
    static bool isLiteralName(const QString &name);

    // Copies the regular file (never through a link) from its open
    // descriptor into a fresh 0700 directory under the agent's working
    // directory as "pkg-N" plus the source's ".rpm" or ".deb" ending.
    explicit CPackageCopy(const QString &source);
    ~CPackageCopy();
    CPackageCopy(const CPackageCopy &) = delete;
    CPackageCopy &operator=(const CPackageCopy &) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    // Why the copy failed, for the log.
    QString problem() const { return m_problem; }
    QString path() const { return m_path; }
    QString directory() const { return m_directory; }
    // Leaves the copy in place, for a run that outlives this object.
    void keep() { m_keep = true; }
    // Removes a kept copy's directory once its run is over: only a private
    // directory such a copy made, never a link or another directory.
    static bool removeKept(const QString &directory);
    // The directories such copies made that are still there, but spared
    // (a kept copy whose run goes on); with no agent process running,
    // each was left by one that died.
    static QStringList leftovers(const QString &spared);

private:
    QString m_directory;
    QString m_path;
    QString m_problem;
    bool m_keep = false;
};
