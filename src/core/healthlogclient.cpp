/*
 * Forwards the audit log's health-log calls to the BMC access library through an interface that
 * can be replaced. Sizes are signed in the interface and unsigned in the library, so the adapter
 * deals with negative ones before converting. It keeps no state of its own: handles and the
 * balance of starts and terminations are the caller's to track.
 */
#include "healthlogclient.h"

#include "vrsrv/logvault.h"

// Defined here because it is the only virtual that is not pure, which gives the class's vtable a
// single home.
CHealthLogClient::~CHealthLogClient() = default;

namespace {

// The BMC access library's health-log client.
class CLogvaultHealthLogClient : public CHealthLogClient
{
public:
    // Any non-zero library result becomes 1, so callers should test for non-zero and read no
    // further meaning into it.
    int InitLogvaultLibrary() override { return ::InitLogvaultLibrary() ? 1 : 0; }
    void TerminateLogvaultLibrary() override { ::TerminateLogvaultLibrary(); }
    int AllocateLogvaultClass(const char *name) override { return ::AllocateLogvaultClass(name); }
    int RegisterLogvaultFeeder(const char *name, int logClass, quint32 flags, int recordSize,
                               quint32 *handle) override
    {
        return ::RegisterLogvaultFeeder(name, logClass, flags, recordSize, handle);
    }
    int UnregisterLogvaultFeeder(quint32 handle) override
    {
        return ::UnregisterLogvaultFeeder(handle);
    }
    int SetLogvaultFeederCode(quint32 handle, int code, int logClass) override
    {
        return ::SetLogvaultFeederCode(handle, code, logClass);
    }
    int DescribeLogvaultCode(quint32 handle, int size, const unsigned char *descriptors) override
    {
        // A negative size is no size: the library refuses it.
        return ::DescribeLogvaultCode(handle, size < 0 ? 0u : quint32(size), descriptors);
    }
    int DescribeLogvaultField(quint32 handle, int size, const unsigned char *descriptors) override
    {
        return ::DescribeLogvaultField(handle, size < 0 ? 0u : quint32(size), descriptors);
    }
    int LogLogvaultData(quint32 handle, const unsigned char *data, int size) override
    {
        // Negative sizes are refused, never sent as huge ones.
        if (size < 0)
            return -1;
        // The size check has to come before this conversion, which would turn -1 into 4294967295.
        return ::LogLogvaultData(handle, data, quint32(size));
    }
};

} // namespace

std::shared_ptr<CHealthLogClient> CHealthLogClient::processClient()
{
    // Built on the first call, which the language makes thread-safe, and then shared by every
    // caller. Releasing the returned pointer does not terminate the library.
    static const std::shared_ptr<CHealthLogClient> client =
        std::make_shared<CLogvaultHealthLogClient>();
    return client;
}
