#pragma once

#include "engines/framework/commandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CRestInterface;
class CSecurityUtilityLinux;

// "IMPORTKEYS dir=PATH": imports the public signing keys of a directory
// into the host's package key store and records them as trusted, so later
// signature checks accept packages signed with them. Refused while a
// deploy is installing. Writes no request state and nothing to the BMC.
class CImportKeysCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/importkeyscommandexecutor";

    CImportKeysCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                               CRestInterface *restInterface,
                               const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                               const HIntentList &parameters);
    ~CImportKeysCommandExecutor() override;

    // 0 imported, 1 refused, else the import's non-zero result.
    int execute() override;
    // True when a directory was given and the request is not installing.
    bool isCommandAllowed() override;

    QString keysDirectory() const { return m_keysDirectory; }
    // Handed in by the factory; the import does not use it.
    CRestInterface *restInterface() const { return m_restInterface; }

private:
    void show(const QString &text);

    CRestInterface *m_restInterface;
    CKIVMetaDataInterface *m_metaDataInterface;
    HIntentList m_parameterList;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    QString m_keysDirectory;
};
