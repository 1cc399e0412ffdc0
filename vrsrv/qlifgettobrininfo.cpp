/*
 * Sets up a header-only command whose exchange may be repeated after a channel reset.
 */
#include "vrsrv/qlifgettobrininfo.h"

namespace QLIF {
namespace CMD {

GetTobrinInfo::GetTobrinInfo(BLIF::Channel *holder)
    : COMMAND(holder, m_request, kRequestLength, kCommand, m_response, kResponseLength, 0, true,
              true)
{
}

} // namespace CMD
} // namespace QLIF
