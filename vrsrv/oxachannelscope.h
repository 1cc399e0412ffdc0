#pragma once

// The channel an operation uses when its caller gives none: the module is
// started, a channel of kind 0 opened for the call and both undone after.

#include "vrsrv/channel.h"

namespace vrsrv {

class OwnChannelScope
{
public:
    explicit OwnChannelScope(BLIF::Channel *given) : m_given(given)
    {
        if (!m_given) {
            BlifInitialize(nullptr);
            m_own = new BLIF::Channel(uint32_t(0));
        }
    }
    ~OwnChannelScope()
    {
        if (m_own) {
            (void)m_own->Close(); // clean-up after the operation, which has its result
            delete m_own;
            BlifTerminate();
        }
    }
    OwnChannelScope(const OwnChannelScope &) = delete;
    OwnChannelScope &operator=(const OwnChannelScope &) = delete;

    BLIF::Channel *holder() const { return m_given ? m_given : m_own; }

private:
    BLIF::Channel *m_given;
    BLIF::Channel *m_own = nullptr;
};

} // namespace vrsrv
