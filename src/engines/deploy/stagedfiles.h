#pragma once

#include <QString>

// The files a stage verified and kept in the staging directory, as it left
// them: their SHA-512 digests in a root-only record outside that directory.
// A deploy from the staging directory first compares every file there with
// the record, so it runs the engine or an installer only on what the stage
// verified.
class CStagedFiles
{
public:
    // The record: "StagedFiles.sha512" in the document directory.
    static QString recordPath();
    // Records every regular file under the staging directory; 0, or 1 when
    // the tree could not be read (a link, another file system, a device) or
    // the record not written, logged. No record is left then.
    static int record(const QString &stagingDirectory);
    // True when the staging directory holds exactly the recorded files with
    // their recorded digests; otherwise the problem names the first file
    // that was changed, added or is missing.
    static bool check(const QString &stagingDirectory, QString &problem);
    // Drops the record: what a new stage keeps is recorded again.
    static void forget();
    // Takes one file the agent itself removed from the staging directory
    // (the installed self-update package), or every file of a directory of
    // that name, out of the record; 0, or 1 when
    // the record could not be read or written, logged. The rest of the
    // record stands as it was.
    static int dropFile(const QString &stagingDirectory, const QString &fileName);
    // The staging directory's copy (a moved staging directory) holds exactly
    // the recorded files with their digests: the record vouches for the
    // copy too, from before the move is stored, so a crash on either side
    // of the move leaves a deployable tree. 0, or 1 logged: the record then
    // stands for the original alone.
    static int extendTo(const QString &stagingDirectory, const QString &copy);
};
