// Target events read from the definition file.
#pragma once

#include <string>

#include "platform/platform.h"
#include "report/ImlInfo.h"

struct TARGETEVENTINFO {
    WORD wEventClass = 0;
    WORD wEventCode = 0;
    std::string strCriticalText;
    std::string strWarningText;
    std::string strInformationText;
};

constexpr int QMX_MAX_TARGET_EVENTS = 2048;

extern TARGETEVENTINFO g_tagTargetEvent[QMX_MAX_TARGET_EVENTS];

// ServiceStart takes 0 as an unusable definition file: it records the failure, writes the metrics
// file and returns before the monitoring thread is created, so nothing is monitored.
int GetTargetEventInfo();
int ConvertTargetEventInfo(std::string text, WORD& wEventClass, WORD& wEventCode);
int IsTargetEvent(IMLINFO iml, std::string& strEventText);
