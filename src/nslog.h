#pragma once

#include "global.h"
#include "logger.h"

// Entries of the namespace records carry their own source name.
#define NS_LOG(source, level, message)                                                             \
    do {                                                                                           \
        if (CGlobal::mp_logger)                                                                    \
            CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, (level), (source), __LINE__,    \
                                           (message), 0);                                          \
    } while (0)
