#pragma once

// The service-control executors in-process against the emulator inside
// sim/sandbox, with a scripted service manager: the documents seeded as
// another process left them, the queued-update decision set on the REST
// interface, the pauses taken from the frozen clock.
#include "scriptedservicemanager.h"
#include "statustestsupport.h"

#include <QJsonObject>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace svcctltest {

using namespace statustest;

// The service state seen by the executors.
struct Facts {
    QString requestStatus = QStringLiteral("Idle");
    bool selfUpdate = false;
    QString requestor = QStringLiteral("VRQuarry");
    QString mode = QStringLiteral("autostage");
    QString verify = QStringLiteral("autoVerify");
    // Undefined members are removed from the documents.
    bool dropRequestStatus = false;
    bool dropMode = false;
};

class ServiceControlTest : public StatusCommandTest
{
protected:
    void SetUp() override
    {
        StatusCommandTest::SetUp();
#ifdef SVCCTL_OLD_FIRMWARE
        // A generation-4 BMC below the minimum firmware: every gate is off.
        facts(R"({"generation":4,"firmware_major":2,"firmware_minor":29})");
#endif
    }

    static constexpr bool firmwareOk()
    {
#ifdef SVCCTL_OLD_FIRMWARE
        return false;
#else
        return true;
#endif
    }

    void apply(const Facts &f, int decision = 85)
    {
        QJsonObject data = documentObject(kData);
        data[QStringLiteral("IsSelfUpdate")] = f.selfUpdate;
        data[QStringLiteral("OperationRequestor")] = f.requestor;
        data[QStringLiteral("Verify")] = f.verify;
        if (f.dropMode)
            data.remove(QStringLiteral("Mode"));
        else
            data[QStringLiteral("Mode")] = f.mode;
        writeDocumentBytes(kData, QJsonDocument(data).toJson());
        QJsonObject settings = documentObject(kSettingsData);
        if (f.dropRequestStatus)
            settings.remove(QStringLiteral("RequestStatus"));
        else
            settings[QStringLiteral("RequestStatus")] = f.requestStatus;
        writeDocumentBytes(kSettingsData, QJsonDocument(settings).toJson());
        restart();
        m_rest->setQueuedUpdateDecision(decision);
    }

    QString serviceState()
    {
        return documentObject(kData).value("ServiceState").toString();
    }
    void setServiceState(const QString &value)
    {
        ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("ServiceState"), value), 0);
    }
    // The pauses since a mark of sleepsMs().
    std::vector<long> pausesSince(size_t mark) const
    {
        const std::vector<long> all = sleepsMs();
        return std::vector<long>(all.begin() + long(std::min(mark, all.size())), all.end());
    }

    static QSharedPointer<ScriptedServiceManager> manager(QList<int> statuses)
    {
        return QSharedPointer<ScriptedServiceManager>::create(std::move(statuses));
    }
};

// Standard output into a file for the life of the object: written() is
// what reached the file so far. Under ctest standard output is a pipe and
// so fully buffered: a line found there during a wait was flushed.
class OutputFile
{
public:
    OutputFile()
    {
        fflush(stdout);
        char name[] = "/tmp/console-XXXXXX";
        m_fd = mkstemp(name);
        m_path = name;
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }
    ~OutputFile()
    {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        close(m_fd);
        unlink(m_path.c_str());
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    std::string written() const
    {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(m_fd, buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            out.append(buffer, size_t(n));
            at += n;
        }
        return out;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_path;
};

} // namespace svcctltest
