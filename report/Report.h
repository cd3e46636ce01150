// Report delivery, past-report and Corvane decisions, message composition.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"
#include "report/Setting.h"

struct INDICATIONINFO {
    DWORD dwHeaderZero;
    DWORD dwHeaderTwo;
    const char* pszSource;
    DWORD dwEventID;
    DWORD dwEventType;
    DWORD dwNumStrings;
    DWORD dwPadding;
    const char** ppszStrings;
};
static_assert(sizeof(INDICATIONINFO) == 40, "indication record is 40 bytes");
static_assert(offsetof(INDICATIONINFO, pszSource) == 8, "pszSource at 8");
static_assert(offsetof(INDICATIONINFO, dwEventID) == 16, "dwEventID at 16");
static_assert(offsetof(INDICATIONINFO, dwEventType) == 20, "dwEventType at 20");
static_assert(offsetof(INDICATIONINFO, dwNumStrings) == 24, "dwNumStrings at 24");
static_assert(offsetof(INDICATIONINFO, ppszStrings) == 32, "ppszStrings at 32");

typedef void (*SendIndicationFunc)(INDICATIONINFO);

// The alert library and its SendIndication, bound by the service at start.
extern HMODULE g_hReportLib;
extern SendIndicationFunc g_SendIndication;

extern int32_t g_bCurrentReport;
extern std::string g_strServiceStartTime;

int ReportEventlog(DWORD dwEventID, std::string strEventMessage, std::string strDetail, int bCommonService);
int IsPastEventID(DWORD dwEventID);
int IsPastReport(std::string strUpdated);
int IsCorvaneEvent(DWORD dwEventID);
int IsQmxCorvaneEvent(DWORD dwEventID);
std::string CreateReportEventMessage(IMLINFO iml, std::string strEventText);

// Text of the start-up and supervision reports: "(Last Time:" + the checked
// controller time + ")".
std::string LastTimeReportText();
