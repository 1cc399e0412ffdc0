/*
 * Imports public keys from a directory named in the command's parameters. isCommandAllowed() does
 * more than check: it also stores the directory in m_keysDirectory, so execute() has to call it
 * before handing that directory to the security utility.
 */
#include "importkeyscommandexecutor.h"

#include "engines/verify/securityutilitylinux.h"
#include "rest/kivmetadatainterface.h"

#include "kivconstants.h"

CImportKeysCommandExecutor::CImportKeysCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, CRestInterface *restInterface,
    const QSharedPointer<CSecurityUtilityLinux> &securityUtility, const HIntentList &parameters)
    : CCommandExecutor(quietMode, secondQuiet, state), m_restInterface(restInterface),
      m_metaDataInterface(state), m_parameterList(parameters), m_securityUtility(securityUtility)
{
}

CImportKeysCommandExecutor::~CImportKeysCommandExecutor() = default;

void CImportKeysCommandExecutor::show(const QString &text)
{
    displayMessage(text, true, true, Information, 0);
}

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    // Stays false for an empty list or one without a usable value, which refuses the command.
    bool allowed = false;
    for (const HSharedPtr &record : m_parameterList) {
        // Null records are skipped, as are missing or empty values. With several usable values the
        // last one wins, since each overwrites m_keysDirectory.
        if (!record)
            continue;
        bool ok = false;
        const QString value = record->getString(QStringLiteral("parameter_value"), ok);
        if (ok && !value.isEmpty()) {
            m_keysDirectory = value;
            allowed = true;
        }
    }
    // Read whether or not a directory was given; a state that cannot be
    // read does not refuse the import.
    const QString status = m_metaDataInterface
                               ? m_metaDataInterface->getString(QString(KIVConst::NS_SETTINGS),
                                                                QStringLiteral("RequestStatus"))
                               : QString();
    // Checked after the parameters so that it overrides a valid directory. An empty status, as
    // when there is no state, lets the import go on.
    if (status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0) {
        show(
            QStringLiteral("The Import of public keys has failed since the status is Installing."));
        allowed = false;
    }
    return allowed;
}

int CImportKeysCommandExecutor::execute()
{
    if (!isCommandAllowed()) {
        show(QStringLiteral(
            "The Import of public keys has failed. The command was not structured correctly."));
        return 1;
    }
    // Without a security utility the import counts as failed with 1. Otherwise the utility's own
    // code is returned unchanged, so callers should test for non-zero and not for 1.
    const int result = m_securityUtility ? m_securityUtility->importPublicKeys(m_keysDirectory) : 1;
    if (result == 0)
        show(QStringLiteral("The Import of the public keys has been successfully done."));
    else
        show(QStringLiteral("The Import of public keys has failed. Check Logs for more details."));
    return result;
}
