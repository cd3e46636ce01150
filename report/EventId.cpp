// Report event ID: bits 31-30 severity (01 OK/repaired, 10 Warning,
// 11 Critical), 23-16 code high byte, 15 set, 14-8 class, 7-0 code low byte.
#define QMX_TRACE_SOURCE "Setting"

#include "report/EventId.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Process.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "common/StringOperation.h"
#include "report/Report.h"

namespace {

// Fixed IDs of past reports: [severity][corvane].
constexpr DWORD kPastInformation[2] = {0x40000581, 0x40000585};
// Every past ID in these tables has bit 15 clear, while CreateReportEventID sets it in each ID it
// composes, so the two kinds can't collide.
constexpr DWORD kPastWarning[2] = {0x80000580, 0x80000579};
constexpr DWORD kPastError[2] = {0xC000057F, 0xC0000578};

}  // namespace

// Returns 0 for invalid input; a valid class makes the result nonzero, so callers can test for 0
// alone.
DWORD CreateShortEventID(WORD wEventClass, WORD wEventCode) {
    QMX_TRACE(0, ">");
    // The class has seven bits, 14-8; 128 would spill into bit 15.
    if (wEventClass < 1 || wEventClass > 127) {
        QMX_TRACE(1, "<Invalid wEventClass(0x%x).", static_cast<unsigned>(wEventClass));
        return 0;
    }
    if (wEventCode == 0) {
        QMX_TRACE(1, "<Invalid wEventCode(0x%x).", static_cast<unsigned>(wEventCode));
        return 0;
    }
    // The code is split around the class: class 0x0A with code 0x0123 gives 0x00010A23.
    DWORD dwShortEventID = (static_cast<DWORD>(wEventClass) << 8) | (static_cast<DWORD>(wEventCode) & 0xFF) |
                           ((static_cast<DWORD>(wEventCode) >> 8) << 16);
    QMX_TRACE(0, "dwShortEventID : 0x%08x", dwShortEventID);
    QMX_TRACE(0, "<");
    return dwShortEventID;
}

// Returns 0 when nothing is to be reported. A current entry gets its composed ID, a past one a
// fixed ID of the same severity.
DWORD CreateReportEventID(int bPastReport, IMLINFO iml) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "CreateReportEventID", LOG_LEVEL_DEBUG, 0);

    DWORD dwShortEventID = CreateShortEventID(iml.wEventClass, iml.wEventCode);
    if (dwShortEventID == 0) {
        QMX_TRACE(1, "<Create Report Event ID failed. Class:0x%04x, Code:0x%04x",
                  static_cast<unsigned>(iml.wEventClass), static_cast<unsigned>(iml.wEventCode));
        return 0;
    }
    // GetCheckedImlInfo clears g_dwServiceStart when no checked number is stored, so it must run
    // before past entries come here.
    if (bPastReport == 1 && g_dwServiceStart == 0) {
        QMX_TRACE(0, "<First start, no to report past report. EventID:0x%08x", dwShortEventID);
        return 0;
    }

    const DWORD* pdwPastIDs = nullptr;
    DWORD dwEventID = 0;
    // Tested first, so a repaired entry counts as information even if its severity is Critical.
    if (iml.bRepaired == 1 || iml.strSeverity == "OK") {
        dwEventID = dwShortEventID | 0x40008000;
        pdwPastIDs = kPastInformation;
    } else if (iml.strSeverity == "Critical") {
        // Continuing the example, 0x00010A23 becomes 0xC0018A23.
        dwEventID = dwShortEventID | 0xC0008000;
        pdwPastIDs = kPastError;
    } else if (iml.strSeverity == "Warning") {
        dwEventID = dwShortEventID | 0x80008000;
        pdwPastIDs = kPastWarning;
    } else {
        // The match is exact, so an empty or differently cased severity ends here.
        QMX_TRACE(1, "<Invalide Severity(%s). Not to report.", iml.strSeverity.c_str());
        return 0;
    }

    if (bPastReport != 1) {
        QMX_TRACE(0, "<ReportEventID : 0x%08x", dwEventID);
        return dwEventID;
    }
    // The lookup takes the full ID, severity bits and bit 15 included, not the short one.
    if (IsQmxCorvaneEvent(dwEventID) == 1) {
        QMX_TRACE(0, "<Is Corvane Event. EventID:0x%08x", dwEventID);
        return pdwPastIDs[1];
    }
    QMX_TRACE(0, "<Not Corvane Event. EventID:0x%08x", dwEventID);
    return pdwPastIDs[0];
}
