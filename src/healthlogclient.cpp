/*
 * Gives the process one shared health log client with no log behind it. Callers see it only
 * through the abstract base, and its feeder, description and logging calls return -1.
 */
#include "healthlogclient.h"

CHealthLogClient::~CHealthLogClient() = default;

namespace {

// No health log: every start fails, every request fails.
class CUnavailableHealthLogClient : public CHealthLogClient
{
public:
    // Reports success, so a caller first meets the failure at AllocateLogvaultClass().
    int InitLogvaultLibrary() override { return 0; }
    void TerminateLogvaultLibrary() override {}
    int AllocateLogvaultClass(const char *) override { return -1; }
    int RegisterLogvaultFeeder(const char *, int, quint32, int, quint32 *) override { return -1; }
    int UnregisterLogvaultFeeder(quint32) override { return -1; }
    int SetLogvaultFeederCode(quint32, int, int) override { return -1; }
    int DescribeLogvaultCode(quint32, int, const unsigned char *) override { return -1; }
    int DescribeLogvaultField(quint32, int, const unsigned char *) override { return -1; }
    int LogLogvaultData(quint32, const unsigned char *, int) override { return -1; }
};

} // namespace

std::shared_ptr<CHealthLogClient> CHealthLogClient::processClient()
{
    // Built on the first call; the language makes this initialisation thread-safe.
    static const std::shared_ptr<CHealthLogClient> client =
        std::make_shared<CUnavailableHealthLogClient>();
    return client;
}
