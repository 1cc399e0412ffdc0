#include "vrsrv/config.h"

namespace vrsrv {

namespace {
Config &current()
{
    static Config config;
    return config;
}
} // namespace

const Config &GetConfig()
{
    return current();
}

void SetConfig(const Config &config)
{
    current() = config;
}

void ResetConfig()
{
    current() = Config();
}

} // namespace vrsrv
