// New-event search and the report pass over the cycle's IML records.
//
// Pure logic over g_tagImlList / g_dwMaxIndex (filled by the collector run)
// and the checked-entry state; no interpreter involved. Every handled entry
// is reported first and saved (one progress record) after, so a crash
// repeats at most the entry in flight; a stop request ends the pass between
// entries and the next start continues it.
//
// Detection record (one line of the detection log per new or updated entry,
// every field followed by a comma):
//   number,repaired,severity,class,code,updated,created,message,action,
// number in decimal with at least two digits, class and code in upper-case
// hexadecimal with at least two digits, e.g.
//   05,0,Critical,0A,1B3,2021-07-15 08:09:10,2021-07-15 08:00:00,Fan failure,Replace the fan,
#include "monitor/Monitoring.h"

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Metrics.h"
#include "common/Process.h"
#include "common/SettingExt.h"
#include "common/StringOperation.h"
#include "monitor/CycleWait.h"
#include "report/Report.h"
#include "report/Setting.h"

#define QMX_TRACE_SOURCE "Monitoring"

namespace {

bool IsEmptyCheckedEntry(const IMLINFO& checked) {
    return checked.iEventNumber == 0 && checked.strCreated.empty() && checked.wEventClass == 0 &&
           checked.wEventCode == 0;
}

// number,repaired,severity,class,code
std::string EntrySummary(const IMLINFO& record) {
    std::string text = IntToString(record.iEventNumber, 10, 1);
    text += ',';
    text += IntToString(record.bRepaired, 10, 0);
    text += ',';
    text += record.strSeverity;
    text += ',';
    text += IntToString(record.wEventClass, 16, 1);
    text += ',';
    text += IntToString(record.wEventCode, 16, 1);
    return text;
}

std::string DetectionRecord(const std::string& summary, const IMLINFO& record) {
    std::string text;
    text.reserve(summary.size() + record.strUpdated.size() + record.strCreated.size() + record.strMessage.size() +
                 record.strRecommendedAction.size() + 5);
    text += summary;
    text += ',';
    text += record.strUpdated;
    text += ',';
    text += record.strCreated;
    text += ',';
    text += record.strMessage;
    text += ',';
    text += record.strRecommendedAction;
    text += ',';
    return text;
}

}  // namespace

int g_bPassStopped = 0;

int SearchNewEventNumber() {
    WriteLog("Start", "SearchNewEventNumber", LOG_LEVEL_DEBUG, 0);

    // An interrupted first start goes on after its saved entry.
    if (g_dwServiceStart == 0 && !g_bResumePass) {
        g_dwNewEventIndex = 0;
        QMX_TRACE(3, "<First start, NewEventIndex set to 0");
        return 1;
    }

    const IMLINFO& checked = g_tagCheckedIml;
    if (IsEmptyCheckedEntry(checked)) {
        g_dwNewEventIndex = 0;
        WriteLog("Checked Info Not Found", "SearchNewEventNumber", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "<Checked Info not found, NewEventIndex set to 0");
        return 1;
    }

    // Only the first entry with the saved number is compared: after the IML
    // was cleared and renumbered it may be a different entry.
    for (DWORD i = 0; i < g_dwMaxIndex && g_tagImlList; ++i) {
        const IMLINFO& record = g_tagImlList[i];
        if (record.iEventNumber != checked.iEventNumber) continue;
        if (record.strCreated == checked.strCreated && record.wEventClass == checked.wEventClass &&
            record.wEventCode == checked.wEventCode) {
            g_dwNewEventIndex = i + 1;
            QMX_TRACE(0, "<NewEventIndex : %u", g_dwNewEventIndex);
            return 1;
        }
        break;
    }

    WriteLog("Match Event Not Found", "SearchNewEventNumber", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "Match event not found,check the created time");

    if (g_strCheckedTime.empty()) {
        WriteLog("Checked Time Not Found", "SearchNewEventNumber", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "<Checked time not found");
        return 0;
    }

    for (DWORD i = 0; i < g_dwMaxIndex && g_tagImlList; ++i) {
        const IMLINFO& record = g_tagImlList[i];
        if (record.strCreated.empty()) continue;
        // Time texts share one fixed layout, so byte order is time order.
        if (record.strCreated.compare(g_strCheckedTime) >= 0) {
            g_dwNewEventIndex = i;
            QMX_TRACE(0, "<NewEventIndex : %u", g_dwNewEventIndex);
            return 1;
        }
    }

    g_dwNewEventIndex = g_dwMaxIndex;
    WriteLog("New Event Not Found", "SearchNewEventNumber", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "New event not found");
    return 1;
}

void CheckAndReportIml() {
    WriteLog("Start", "CheckAndReportIml", LOG_LEVEL_DEBUG, 0);
    g_bPassStopped = 0;

    for (DWORD i = 0; i < g_dwMaxIndex && g_tagImlList; ++i) {
        const IMLINFO& record = g_tagImlList[i];
        QMX_TRACE(0, "Report Loop. Index : %u, Number : %d", i, record.iEventNumber);
        const int bNew = i >= g_dwNewEventIndex ? 1 : 0;
        // Entries that an interrupted pass examined follow its rule.
        int iUpdated = IsUpdatedSinceInterruption(record, i, bNew);
        if (iUpdated < 0) iUpdated = IsUpdatedEvent(record, bNew);
        if (iUpdated != 1) {
            // A long run of old entries still notices a stop now and then.
            if ((i & 1023) == 1023 && i + 1 < g_dwMaxIndex && StopRequested()) {
                g_bPassStopped = 1;
                break;
            }
            continue;
        }

        const std::string summary = EntrySummary(record);
        WriteDat(DetectionRecord(summary, record));
        WriteLog(summary, "CheckAndReportIml", LOG_LEVEL_INFO, 0);

        std::string strEventText;
        if (IsTargetEvent(record, strEventText) == 1) {
            const int bPast = IsPastReport(record.strUpdated);
            const DWORD dwEventID = CreateReportEventID(bPast, record);
            if (dwEventID != 0 && ReportEventlog(dwEventID, CreateReportEventMessage(record, strEventText), summary,
                                                 1) == 1 &&
                g_SendIndication && FixedReportKind(dwEventID) == ReportKind::Count)
                NoteMetricsReport(bNew ? ReportKind::New : ReportKind::Updated);
        }

        // Saved after the report: a crash in between repeats this one entry,
        // never loses it.
        NoteHandledEntry(record, i, g_dwNewEventIndex);
        if (bNew || i + 1 == g_dwMaxIndex)
            SetCheckedImlInfo(record);
        else
            SaveCheckedProgress();
        if (i + 1 < g_dwMaxIndex && StopRequested()) {
            g_bPassStopped = 1;
            break;
        }
    }
    if (g_bPassStopped) QMX_TRACE(3, "Stop requested, the rest of the pass is left for the next start.");

    g_bCurrentReport = 1;
    WriteLog("End", "CheckAndReportIml", LOG_LEVEL_DEBUG, 0);
}
