#pragma once

#include "app/set/setcommandexecutor.h"
#include "configfile.h"
#include "engines/framework/commandexecutor.h"
#include "hintent.h"
#include "rest/kivmetadatainterface.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CRestAdapter;
class CRestInterface;

// During a self-update the new version takes its configuration from the
// bundle image the baseline names: the image is presented as a DVD
// through the BMC's virtual media, the agent's configuration directory is
// looked for beside the packages, and its "kiv_cfg.dat" is applied
// through the set executor. Everything but the value check's refusals
// goes to the log only.
class CImportConfigFromZPKCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/importconfigfromzpkcommandexecutor";
    static constexpr const char *MEDIA_TYPE = "DVD";
    static constexpr const char *CONFIG_DIRECTORY_PATTERN = "vrkiv-1.0.1-*.linux.x86_64_conf";
    static constexpr const char *CONFIG_FILE = "kiv_cfg.dat";
    // A larger "kiv_cfg.dat" is refused as unreadable.
    static constexpr qint64 MAX_CONFIG_BYTES = 1024 * 1024;

    // The REST interface is accepted for the factory's row and not used.
    CImportConfigFromZPKCommandExecutor(bool quietMode, bool secondQuiet,
                                        CKIVMetaDataInterface *state, CRestAdapter *adapter,
                                        CRestInterface *restInterface,
                                        const HIntentList &parameters,
                                        CSetCommandExecutorSharedPtr setExecutor);
    ~CImportConfigFromZPKCommandExecutor() override;

    // 1 when refused; the mounter's code when the image was not mounted
    // (29: the virtual media is busy); else the set executor's result, or
    // 1 when no usable configuration file was found or it was rejected.
    int execute() override;
    // Only while a self-update is installing.
    bool isCommandAllowed() override;

    bool readConfigFile(const QString &path, HIntentList &out) const;
    bool lookupOption(const QString &key, qint32 &index) const;
    bool checkOptionValue(qint32 index, const QString &value) const;

    // The packages directory of the first mount point that has one
    // ("packages", else "vr/swpackages"), a real directory, not a link;
    // empty when none has.
    static QString findPackagesDirectory(const QStringList &mountPoints);
    // The configuration file's path in the first real configuration
    // directory by name order; empty when there is none.
    static QString findConfigFile(const QString &packagesDirectory);

    CSetCommandExecutorSharedPtr setExecutor() const { return mp_setExecutor; }

private:
    CKIVMetaDataInterface m_state;
    CRestAdapter *mp_restAdapter;
    HIntentList m_parameters;
    CSetCommandExecutorSharedPtr mp_setExecutor;
    CConfigFile m_configFile;
};

typedef QSharedPointer<CImportConfigFromZPKCommandExecutor>
    CImportConfigFromZPKCommandExecutorSharedPtr;
