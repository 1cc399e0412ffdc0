#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

// The installer's workers behind CInstall's fixed paths, for the
// benchmarks and fuzz targets that cannot use those paths.
namespace KivInstallDetail {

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

} // namespace KivInstallDetail
