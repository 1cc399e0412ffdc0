#pragma once

#include "engines/framework/commandexecutor.h"

class CRestAdapter;

// "CLEARCERTIFICATE": forgets the client certificate, its private key and
// the key's password stored in the BMC connection record, unless an
// update is under way.
class CDeleteCertificateCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/deletecertificatecommandexecutor";

    CDeleteCertificateCommandExecutor(bool quietMode, bool secondQuiet,
                                      CKIVMetaDataInterface *state, CRestAdapter *adapter);
    ~CDeleteCertificateCommandExecutor() override;

    // 0 removed; 1 the removal failed; 15 refused.
    int execute() override;
    // Refuses while components are staged in, installed or activated.
    bool isCommandAllowed() override;

private:
    CKIVMetaDataInterface *mp_state;
    CRestAdapter *mp_restAdapter;
};
