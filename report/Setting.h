// IML record, checked-event store, target-event definitions and report IDs.
#pragma once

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

struct TARGETEVENTINFO {
    WORD wEventClass = 0;
    WORD wEventCode = 0;
    std::string strCriticalText;
    std::string strWarningText;
    std::string strInformationText;
};

constexpr int QMX_MAX_TARGET_EVENTS = 2048;

extern IMLINFO g_tagCheckedIml;
extern TARGETEVENTINFO g_tagTargetEvent[QMX_MAX_TARGET_EVENTS];

// Checked-event store.
int GetCheckedImlInfo();
int SetCheckedImlInfo(IMLINFO iml);
int IsUpdatedEvent(IMLINFO iml, int bNewEvent);

// Definition file and event IDs.
int GetTargetEventInfo();
int ConvertTargetEventInfo(std::string text, WORD& wEventClass, WORD& wEventCode);
int IsTargetEvent(IMLINFO iml, std::string& strEventText);
DWORD CreateShortEventID(WORD wEventClass, WORD wEventCode);
DWORD CreateReportEventID(int bPastReport, IMLINFO iml);
