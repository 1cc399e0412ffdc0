#pragma once

#include <QtGlobal>

#include <memory>

// The BMC health-log client as the audit log uses it. Every call blocks
// until the BMC answered or the request failed; -61 is passed on as the
// BMC answered it.
class CHealthLogClient
{
public:
    virtual ~CHealthLogClient();

    // Non-zero when the health log can be used. Starts are counted.
    virtual int InitLogvaultLibrary() = 0;
    // Undoes one start.
    virtual void TerminateLogvaultLibrary() = 0;
    // The class number, -1 for a missing name or a failed request.
    virtual int AllocateLogvaultClass(const char *name) = 0;
    // The BMC's result (0 success), storing the handle; -1 for an invalid
    // parameter or a failed request.
    virtual int RegisterLogvaultFeeder(const char *name, int logClass, quint32 flags,
                                       int recordSize, quint32 *handle) = 0;
    virtual int UnregisterLogvaultFeeder(quint32 handle) = 0;
    virtual int SetLogvaultFeederCode(quint32 handle, int code, int logClass) = 0;
    // size: a non-zero multiple of 96 bytes of descriptors.
    virtual int DescribeLogvaultCode(quint32 handle, int size,
                                     const unsigned char *descriptors) = 0;
    virtual int DescribeLogvaultField(quint32 handle, int size,
                                      const unsigned char *descriptors) = 0;
    // One record of at most 976 bytes.
    virtual int LogLogvaultData(quint32 handle, const unsigned char *data, int size) = 0;

    // The process's client: the BMC access library's, on the road it
    // chooses (the channel until a session token is set).
    static std::shared_ptr<CHealthLogClient> processClient();
};
