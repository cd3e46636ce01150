// Report delivery, past-report and Corvane decisions, message composition.
//
// Indication record handed to the alert library's SendIndication by value
// (40 bytes, see INDICATIONINFO): header words 0 and 2, event source name,
// event ID, event type (1 error, 2 warning, 4 information, from bits 31-30 of
// the ID), string count (2, or 5 for a past-report ID), padding 0, and a
// pointer to exactly five NUL-terminated strings, none of them null. The
// message is string 0, or string 1 for a past-report ID. Everything the record
// points to lives only for the duration of the call.
//
// Report message: LF-separated lines, EUC-JP throughout (ASCII labels in the
// English layout, EUC-JP labels and the declared text in the Japanese one).
#define QMX_TRACE_SOURCE "Report"

#include "report/Report.h"

#include "bridge/QmxDateTime.h"

#include "common/LogFile.h"
#include "common/Metrics.h"
#include "common/Process.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "common/StringOperation.h"

// Turns an event ID and a text into one indication for the alert library, and holds the decisions
// around it: whether an entry is past, whether an ID is a corvane event, and how the message is
// laid out. ReportEventlog delivers through g_SendIndication, which starts as null, and asks
// IsPastEventID which string slot carries the message. IsPastReport depends on g_bCurrentReport
// and g_strServiceStartTime, so both must be set before its answer means anything.
// IsQmxCorvaneEvent folds the four results of IsCorvaneEvent into yes or no.
HMODULE g_hReportLib = nullptr;
SendIndicationFunc g_SendIndication = nullptr;
int32_t g_bCurrentReport = 0;
std::string g_strServiceStartTime;

namespace {

constexpr int kNumStrings = 5;
// The same six IDs as the fixed past-report tables in report/Setting.cpp. An ID added there but
// not here would go out with its message in string 0 and a count of 2.
constexpr DWORD kPastEventIDs[] = {0xC0000578, 0xC000057F, 0x80000579, 0x80000580, 0x40000585, 0x40000581};

const char* const kCommonServiceSource = "QMXCommonService";
const char* const kServiceSource = "QMXSystemManagementService";

// IsCorvaneEvent appends the ID text directly, so the trailing backslash has to stay.
const char* const kEventKeyBase = "SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\";

// Japanese labels, EUC-JP.
const char* const kJaDate = "\xC6\xFC\xBB\xFE : ";
const char* const kJaStatus = "\xBE\xF5\xC2\xD6 : ";
const char* const kJaDescription = "\xBE\xDC\xBA\xD9 : ";
const char* const kJaAction = "\xC2\xD0\xBD\xE8 : ";

// 0xC000238D >> 30 is 3 and gives 1, 0x80000580 gives 2; top-bit values 1 and 0 both fall to 4.
DWORD EventTypeOf(DWORD dwEventID) {
    switch (dwEventID >> 30) {
        case 3:
            return 1;
        case 2:
            return 2;
        default:
            return 4;
    }
}

}  // namespace

// Returns 0 for a zero ID or an empty message, otherwise 1. The 1 also comes back while
// g_SendIndication is null, so it means "accepted", not "delivered".
int ReportEventlog(DWORD dwEventID, std::string strEventMessage, std::string /*strDetail*/, int bCommonService) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "ReportEventlog", LOG_LEVEL_DEBUG, 0);

    // CreateReportEventID returns 0 for "do not report", so its result can be passed on here
    // without a test.
    if (dwEventID == 0) {
        QMX_TRACE(1, "<Invalid EventID, not report.");
        return 0;
    }
    if (strEventMessage.empty()) {
        QMX_TRACE(1, "<Messsage is NULL, not report");
        return 0;
    }

    const char* pszSource = bCommonService ? kCommonServiceSource : kServiceSource;

    // Unused slots stay empty strings because the record promises five non-null pointers. The
    // message slot borrows the buffer of strEventMessage, which must not change before the send.
    const char* ppszStrings[kNumStrings] = {"", "", "", "", ""};
    DWORD dwNumStrings = 2;
    if (IsPastEventID(dwEventID) == 1) {
        ppszStrings[1] = strEventMessage.c_str();
        dwNumStrings = 5;
    } else {
        ppszStrings[0] = strEventMessage.c_str();
    }

    INDICATIONINFO info{};
    info.dwHeaderZero = 0;
    info.dwHeaderTwo = 2;
    info.pszSource = pszSource;
    info.dwEventID = dwEventID;
    info.dwEventType = EventTypeOf(dwEventID);
    info.dwNumStrings = dwNumStrings;
    info.dwPadding = 0;
    info.ppszStrings = ppszStrings;

    QMX_TRACE(0, "Report Source : %s", pszSource);
    QMX_TRACE(0, "Report EventID : 0x%08x", dwEventID);

    // The metrics note sits inside the test so that it is made only for reports that were handed
    // over.
    if (g_SendIndication) {
        g_SendIndication(info);
        NoteMetricsReport(FixedReportKind(dwEventID));
    }

    WriteLog("End", "ReportEventlog", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
    return 1;
}

int IsPastEventID(DWORD dwEventID) {
    QMX_TRACE(0, ">");
    int bPast = 0;
    for (DWORD dwPast : kPastEventIDs) {
        if (dwPast == dwEventID) {
            bPast = 1;
            break;
        }
    }
    QMX_TRACE(0, "<");
    return bPast;
}

// Returns 1 for past, 0 for current. An update time equal to the service start compares as 0 and
// is therefore current.
int IsPastReport(std::string strUpdated) {
    QMX_TRACE(0, ">");
    // This override comes before the blank test, so while it is 1 even an entry without an update
    // time is current.
    if (g_bCurrentReport == 1) {
        QMX_TRACE(0, "<Current Report.");
        return 0;
    }
    WriteLog("Start", "IsPastReport", LOG_LEVEL_DEBUG, 0);

    if (strUpdated.empty()) {
        QMX_TRACE(0, "<IML's Updated is blank. Regard as past report.");
        return 1;
    }
    // Byte order of the fixed-width time texts is time order.
    if (g_strServiceStartTime.compare(strUpdated) > 0) {
        QMX_TRACE(0, "<Past report, IML's Updated: %s", strUpdated.c_str());
        return 1;
    }
    QMX_TRACE(0, "Current Report.");
    QMX_TRACE(0, "<");
    return 0;
}

// Returns 1 for a corvane event, 0 for none, -1 when the ID has no registry key and -2 when
// AliveLevel cannot be read.
int IsCorvaneEvent(DWORD dwEventID) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "IsCorvaneEvent", LOG_LEVEL_DEBUG, 0);

    const std::string strIDText = IntToString(static_cast<int32_t>(dwEventID), 16, 1);
    const std::string strEventKey = kEventKeyBase + strIDText;
    const std::string strDestinationKey = strEventKey + "\\DESTINATIONSETTING\\ID_LIST\\CORVANEREPORT";
    const std::string strSettingKey = strEventKey + "\\EVENTSETTING";

    int iResult = 0;
    DWORD dwAliveLevel = 0;
    // The tests run from the outer key inwards. A missing event key is an error result, while a
    // missing CORVANEREPORT key is an ordinary "no", and AliveLevel is read only once both keys
    // exist.
    if (!CheckSubKey(strEventKey.c_str())) {
        QMX_TRACE(1, "EventID 0x%08x : not exist.", dwEventID);
        iResult = -1;
    } else if (!CheckSubKey(strDestinationKey.c_str())) {
        QMX_TRACE(0, "EventID 0x%08x : CORVANEREPORT not exist.", dwEventID);
        iResult = 0;
    } else if (!GetRegValue(strSettingKey.c_str(), "AliveLevel", dwAliveLevel)) {
        QMX_TRACE(1, "EventID 0x%08x : get AliveLevel failed.", dwEventID);
        iResult = -2;
    } else if (dwAliveLevel <= 3) {
        QMX_TRACE(0, "<EventID 0x%08x : corvane event.", dwEventID);
        // Levels 0 to 3 arrive here; level 4 already gives 0.
        iResult = 1;
    } else {
        QMX_TRACE(0, "<EventID 0x%08x : not corvane event.", dwEventID);
        iResult = 0;
    }

    WriteLog("ID = 0x" + strIDText + " Res = 0x" + IntToString(iResult, 16, 1), "IsCorvaneEvent", LOG_LEVEL_DEBUG,
             0);
    QMX_TRACE(0, "<");
    return iResult;
}

int IsQmxCorvaneEvent(DWORD dwEventID) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "IsQmxCorvaneEvent", LOG_LEVEL_DEBUG, 0);
    int iAnswer = IsCorvaneEvent(dwEventID);
    WriteLog("End", "IsQmxCorvaneEvent", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
    // The negative results would count as true in a plain test, so only an exact 1 passes.
    return iAnswer == 1 ? 1 : 0;
}

// g_bJapaneseMessage selects the layout. strEventText appears only in the Japanese one, as the
// first line, and is left out there when empty.
std::string CreateReportEventMessage(IMLINFO iml, std::string strEventText) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "CreateReportEventMessage", LOG_LEVEL_DEBUG, 0);

    std::string strDate = iml.strUpdated;
    if (strDate.empty()) {
        strDate = "(NOT SET)";
    } else if (strDate[0] != '2') {
        // A time starting "1970" fails the '2' test: the message shows "(NOT SET)" and the raw
        // text survives only in the log.
        WriteLog("IMLTime=" + iml.strUpdated, "CreateReportEventMessage", LOG_LEVEL_DEBUG, 0);
        strDate = "(NOT SET)";
    }
    const std::string strClass = "0x" + IntToString(iml.wEventClass, 16, 1);
    const std::string strCode = "0x" + IntToString(iml.wEventCode, 16, 1);
    const std::string strStatus = iml.bRepaired == 1 ? std::string("Repaired") : iml.strSeverity;
    // All three conditions must hold, so a repaired entry shows no action and an empty action
    // leaves no bare label.
    const bool bShowAction =
        g_dwShowRecommendedAction == 1 && iml.bRepaired == 0 && !iml.strRecommendedAction.empty();

    std::string strMessage;
    if (g_bJapaneseMessage == 1) {
        if (!strEventText.empty()) strMessage += strEventText + "\n";
        strMessage += kJaDate + strDate + "\n";
        strMessage += "Event Class : " + strClass + "\n";
        strMessage += "Event Code : " + strCode + "\n";
        strMessage += kJaStatus + strStatus + "\n";
        strMessage += kJaDescription + iml.strMessage + "\n";
        // The action line is last and has no line feed; without it the message ends with the line
        // feed of the description.
        if (bShowAction) strMessage += kJaAction + iml.strRecommendedAction;
    } else {
        strMessage += "Date : " + strDate + "\n";
        strMessage += "Event Class : " + strClass + "\n";
        strMessage += "Event Code : " + strCode + "\n";
        strMessage += "Status : " + strStatus + "\n";
        strMessage += "Description : " + iml.strMessage + "\n";
        if (bShowAction) strMessage += "Recommended Action : " + iml.strRecommendedAction;
    }

    WriteLog("End", "CreateReportEventMessage", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
    return strMessage;
}

// With an empty checked time the result is "(Last Time:)".
std::string LastTimeReportText() { return "(Last Time:" + g_strCheckedTime + ")"; }
