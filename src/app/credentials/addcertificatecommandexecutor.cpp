/*
 * Registers a client certificate: the certificate path comes from the command's first parameter,
 * the private key path and an optional password from the console. execute() first lets
 * isCommandAllowed() check the firmware, then tests both files and makes their paths absolute. The
 * credentials are saved only after a login with them has worked. The password stays in a member
 * just for that span and is overwritten by forgetPassword(), which the destructor calls again for
 * runs that ended early. The result is 15 when the command is not allowed, 1 for other failures
 * and 0 once the certificate is stored.
 */
#include "addcertificatecommandexecutor.h"

#include "rest/zevadapter.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>

#define CERT_LOG(level, message)                                                                   \
    KIV_LOG_AS(CAddCertificateCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

// A path typed relative to this command's working directory.
QString absolutePath(const QString &path)
{
    // An absolute path keeps its location; a relative one is joined to the current directory and
    // "." and ".." are resolved as text, so "../a.pem" typed in /tmp becomes "/a.pem".
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool fileExists(const QString &path)
{
    // A directory is refused as well as a missing path, while a link to a regular file is
    // accepted.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

CAddCertificateCommandExecutor::CAddCertificateCommandExecutor(bool quietMode, bool secondQuiet,
                                                               CKIVMetaDataInterface *state,
                                                               CRestAdapter *adapter,
                                                               const HIntentList &parameters)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_restAdapter(adapter),
      m_parameters(parameters)
{
}

CAddCertificateCommandExecutor::~CAddCertificateCommandExecutor()
{
    forgetPassword();
}

void CAddCertificateCommandExecutor::forgetPassword()
{
    // The characters are overwritten first because clear() alone would release the buffer with the
    // password still in it.
    m_privateKeyPassword.fill(QChar(0));
    m_privateKeyPassword.clear();
}

bool CAddCertificateCommandExecutor::isCommandAllowed()
{
    int type = 0;
    float version = 0;
    // Also guards execute(), which uses mp_restAdapter later without another null check.
    if (!mp_restAdapter || mp_restAdapter->getFirmwareVersion(type, version) != 0) {
        CERT_LOG(CLogger::ERROR, QStringLiteral("Failed to get Oxa version"));
        return false;
    }
    CERT_LOG(CLogger::INFO, QStringLiteral("Oxa version is %1, %2").arg(type).arg(version));
    // In hundredths: 2.10 read as a float lies just below 2.1.
    if ((type == 5 && qRound(double(version) * 100) >= 210) || type >= 6)
        return true;
    displayMessage(QStringLiteral("Adding certificates is supported only for Oxa 5 with version "
                                  "greater than or equal to 2.10"),
                   true, true, Information, 7);
    return false;
}

int CAddCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 15;

    m_certificatePath.clear();
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        // Only the first parameter is read. Under another name the path stays empty, and the file
        // test below then ends the command with 1.
        const QString name = m_parameters.first()->getString(QStringLiteral("parameter_name"), ok);
        if (ok && name == QLatin1String("FILENAME"))
            m_certificatePath =
                m_parameters.first()->getString(QStringLiteral("parameter_value"), ok);
        if (!ok)
            m_certificatePath.clear();
    }
    if (!fileExists(m_certificatePath)) {
        displayMessage(QStringLiteral("The file %1 is not present in the provided location")
                           .arg(m_certificatePath),
                       true, true, Error, 0);
        return 1;
    }

    m_privateKeyPath =
        CGlobal::readConsoleLine(QStringLiteral("Enter private key path :"), true).trimmed();
    if (!fileExists(m_privateKeyPath)) {
        displayMessage(QStringLiteral("The file %1 is not present in the provided location")
                           .arg(m_privateKeyPath),
                       true, true, Error, 0);
        return 1;
    }
    // The service and later commands run from other directories: what is
    // stored is what this command tested.
    m_certificatePath = absolutePath(m_certificatePath);
    m_privateKeyPath = absolutePath(m_privateKeyPath);

    const QString answer =
        CGlobal::readConsoleLine(
            QStringLiteral("Does private key has an associated password(yes/no) :"), true)
            .trimmed();
    // Drops a password left from an earlier run, so that answering no really passes an empty one.
    forgetPassword();
    // An answer that contains "yes" in upper or lower case counts; anything else, an empty line
    // included, means no password.
    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive)) {
        QString typed =
            CGlobal::readConsoleLine(QStringLiteral("Enter private key password :"), false);
        m_privateKeyPassword = typed.trimmed();
        // Overwrites the typed text too. If trimmed() shared its buffer with the member, fill()
        // detaches first, so the member keeps the password.
        typed.fill(QChar(0));
    }

    CERT_LOG(CLogger::INFO, QStringLiteral("Adding the certificate"));
    // Failure is the default; only a successful save changes it, and the two failures differ in
    // their text alone.
    int result = 1;
    QString text;
    // Only a login with this certificate proves it: a session the stored
    // password opened would pass for a certificate the BMC refused.
    if (mp_restAdapter->testCertificate(m_certificatePath, m_privateKeyPath,
                                        m_privateKeyPassword)) {
        if (mp_restAdapter->saveCertificate(m_certificatePath, m_privateKeyPath,
                                            m_privateKeyPassword) == 0) {
            text = QStringLiteral("Successfully connected to Oxa. Use the command kiv "
                                  "-clearcertificate to clear stored Oxa certificate.");
            result = 0;
        } else {
            text = QStringLiteral("Error while saving certificate to database.");
        }
    } else {
        text = QStringLiteral("Oxa connection was unsuccessful. Try again or verify Oxa is in CAC "
                              "mode and that this certificate has been imported");
    }
    // Both calls that need the password are finished by now, so it is wiped before any output.
    forgetPassword();
    CGlobal::print(text, true);
    CERT_LOG(CLogger::INFO, text);
    return result;
}
