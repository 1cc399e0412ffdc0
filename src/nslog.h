#pragma once

#include "global.h"
#include "logger.h"

// Entries of the namespace records carry their own source name.
#define NS_LOG(source, level, message) KIV_LOG_AS(source, level, message, 0)
