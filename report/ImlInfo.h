// One IML entry as the collector lists it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

struct IMLINFO {
    int32_t iEventNumber = 0;
    std::string strCreated;
    std::string strUpdated;
    WORD wEventClass = 0;
    WORD wEventCode = 0;
    int32_t bRepaired = 0;
    std::string strSeverity;
    std::string strMessage;
    std::string strRecommendedAction;
};
