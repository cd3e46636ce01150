// Checked-event store, target-event definitions and report event IDs.
//
// Checked-event store: the identity of the last checked IML entry is kept in
// the Parameters key as ReadEventNumber, ReadCreated, ReadUpdated,
// ReadEventClass, ReadEventCode and ReadRepaired, so it survives a restart.
//
// Definition file (<QmxDir>/data/qmxsmsrv.conf): lines of bytes ending at a
// line feed; every other byte, a carriage return too, belongs to the line.
// The first byte decides the kind of a line:
//   (empty) or '#'   ignored
//   '['              section header [0xCCCCDDDD]: class CCCC (1..7F), code DDDD (1..FFFF)
//   'f' 'w' 'i'      critical/warning/information text, "f=<bytes>", used for
//                    Japanese messages only
//   anything else    ignored inside a section, invalid before the first one
// At most QMX_MAX_TARGET_EVENTS sections.
//
// Report event ID: bits 31-30 severity (01 OK/repaired, 10 Warning,
// 11 Critical), 23-16 code high byte, 15 set, 14-8 class, 7-0 code low byte.
#define QMX_TRACE_SOURCE "Setting"

#include "report/Setting.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"
#include "report/Report.h"
#include "service/SettingExt.h"
#include "service/qmxsmsrv.h"

// Keeps the identity of the last checked entry in memory and in the registry, loads the target
// events from the definition file, and builds the ID an entry is reported under. GetCheckedImlInfo
// fills g_tagCheckedIml, IsUpdatedEvent compares entries with it and SetCheckedImlInfo moves it
// on, so the load has to come before the comparisons. GetTargetEventInfo fills g_tagTargetEvent
// through ConvertTargetEventInfo, and IsTargetEvent searches it. CreateReportEventID combines
// class, code and severity, and for past reports swaps in a fixed ID chosen with
// IsQmxCorvaneEvent.
IMLINFO g_tagCheckedIml;
// Filled from index 0 without gaps. The first entry with class 0 and code 0 ends the used part; a
// full table has no such entry and is bounded by the array size.
TARGETEVENTINFO g_tagTargetEvent[QMX_MAX_TARGET_EVENTS];

namespace {

// Bit 15 is clear here (low word 0x238D) but set in the IDs composed from class and code, so the
// two cannot collide.
constexpr DWORD kDefinitionFileEventID = 0xC000238D;
const char* const kDefinitionFile = "/data/qmxsmsrv.conf";
const char* const kDefinitionNotFound = "Definition File(qmxsmsrv.conf) Not Found";
const char* const kDefinitionInvalid = "Definition File(qmxsmsrv.conf) Invalid";

// Fixed IDs of past reports: [severity][corvane].
constexpr DWORD kPastInformation[2] = {0x40000581, 0x40000585};
// The corvane ID is the lower of the pair here and in kPastError but the higher one in
// kPastInformation, so it has to be looked up by index, not calculated.
constexpr DWORD kPastWarning[2] = {0x80000580, 0x80000579};
constexpr DWORD kPastError[2] = {0xC000057F, 0xC0000578};

// Number, repaired flag, class and code as the store's log line shows them.
std::string IdentityPrefix(const IMLINFO& iml) {
    return IntToString(iml.iEventNumber, 10, 1) + "," + IntToString(iml.bRepaired, 10, 0) + "," +
           IntToString(iml.wEventClass, 16, 1) + "," + IntToString(iml.wEventCode, 16, 1);
}

// Compares all six stored values. An entry that keeps its number but is repaired later, or gets a
// new update time, therefore counts as different; severity and message texts play no part.
bool SameIdentity(const IMLINFO& a, const IMLINFO& b) {
    return a.iEventNumber == b.iEventNumber && a.strCreated == b.strCreated && a.strUpdated == b.strUpdated &&
           a.wEventClass == b.wEventClass && a.wEventCode == b.wEventCode && a.bRepaired == b.bRepaired;
}

// A string value of the store; one byte more than the accessor fills, so the
// text is terminated whatever the store holds.
bool ReadStoredText(const char* name, std::string& text) {
    char buffer[QMX_REG_STRING_SIZE + 1] = {};
    // On failure the caller's text keeps its former content, so the result must be tested before
    // the text is used.
    if (!GetRegValue(QMX_PARAMETERS_KEY, name, buffer)) return false;
    text = buffer;
    return true;
}

std::string SectionIndexText(int index) { return IntToString(index, 10, 1); }

}  // namespace

// Returns 1 only when all six values were read. After a failure part way, g_tagCheckedIml holds
// the values read so far and the rest as IMLINFO() sets them.
int GetCheckedImlInfo() {
    QMX_TRACE(0, ">");
    WriteLog("Start", "GetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);

    // Reset first, so a failed load cannot mix values of an earlier identity with new ones.
    g_tagCheckedIml = IMLINFO();

    DWORD dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", dwValue)) {
        // Only a missing event number marks a first start; a failure on the other values leaves
        // this flag alone. While it is 0, CreateReportEventID drops past reports.
        g_dwServiceStart = 0;
        QMX_TRACE(1, "<Can't get checked iml's Number. Regard as first start.");
        return 0;
    }
    // SetCheckedImlInfo casts the other way, so negative numbers survive the round trip: -1 is
    // stored as 0xFFFFFFFF and comes back as -1.
    g_tagCheckedIml.iEventNumber = static_cast<int32_t>(dwValue);

    std::string strText;
    if (!ReadStoredText("ReadCreated", strText)) {
        QMX_TRACE(1, "<Can't get checked iml's Created");
        return 0;
    }
    g_tagCheckedIml.strCreated = strText;

    if (!ReadStoredText("ReadUpdated", strText)) {
        QMX_TRACE(1, "<Can't get checked iml's Updated");
        return 0;
    }
    g_tagCheckedIml.strUpdated = strText;

    dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadEventClass", dwValue)) {
        QMX_TRACE(1, "<Can't get checked iml's Class");
        return 0;
    }
    // Only the low 16 bits count: a stored 0x00010013 loads as 0x0013.
    g_tagCheckedIml.wEventClass = static_cast<WORD>(dwValue & 0xFFFF);

    dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadEventCode", dwValue)) {
        QMX_TRACE(1, "<Can't get checked iml's Code");
        return 0;
    }
    g_tagCheckedIml.wEventCode = static_cast<WORD>(dwValue & 0xFFFF);

    dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadRepaired", dwValue)) {
        QMX_TRACE(1, "<Can't get checked iml's Repaired");
        return 0;
    }
    // Normalised to 0 or 1 because SameIdentity compares the flag as a number and other methods
    // test for exactly 1.
    g_tagCheckedIml.bRepaired = dwValue != 0 ? 1 : 0;

    WriteLog(IdentityPrefix(g_tagCheckedIml) + "," + g_tagCheckedIml.strCreated + "," + g_tagCheckedIml.strUpdated,
             "GetCheckedImlInfo", LOG_LEVEL_INFO, 0);
    WriteLog("End", "GetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);

    QMX_TRACE(3, "Checked EventNumber : %d", g_tagCheckedIml.iEventNumber);
    QMX_TRACE(3, "Checked Repaired : %d", g_tagCheckedIml.bRepaired);
    QMX_TRACE(3, "Checked EventClass : 0x%04x", static_cast<unsigned>(g_tagCheckedIml.wEventClass));
    QMX_TRACE(3, "Checked EventCode : 0x%04x", static_cast<unsigned>(g_tagCheckedIml.wEventCode));
    QMX_TRACE(3, "Checked Created : %s", g_tagCheckedIml.strCreated.c_str());
    QMX_TRACE(3, "Checked Updated : %s", g_tagCheckedIml.strUpdated.c_str());
    QMX_TRACE(0, "<");
    return 1;
}

// Returns 1 only when all six registry writes succeed.
int SetCheckedImlInfo(IMLINFO iml) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "SetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);

    // Memory holds the new identity even when a write below fails; the next
    // save writes all six values again.
    g_tagCheckedIml.iEventNumber = iml.iEventNumber;
    // Only the identity fields are copied; severity and texts in g_tagCheckedIml are not touched.
    g_tagCheckedIml.strCreated = iml.strCreated;
    g_tagCheckedIml.strUpdated = iml.strUpdated;
    g_tagCheckedIml.wEventClass = iml.wEventClass;
    g_tagCheckedIml.wEventCode = iml.wEventCode;
    g_tagCheckedIml.bRepaired = iml.bRepaired;

    const char* pszFailure = nullptr;
    // The chain stops at the first write that fails. pszFailure then names that value, and the
    // values after it keep their old content in the registry.
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", static_cast<DWORD>(iml.iEventNumber)))
        pszFailure = "<SetCheckedImlInfo : Event Number failed";
    else if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadEventClass", static_cast<DWORD>(iml.wEventClass)))
        pszFailure = "<SetCheckedImlInfo : Event Class failed";
    else if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadEventCode", static_cast<DWORD>(iml.wEventCode)))
        pszFailure = "<SetCheckedImlInfo : Event Code failed";
    else if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadCreated", iml.strCreated.c_str()))
        pszFailure = "<SetCheckedImlInfo : Created failed";
    else if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadUpdated", iml.strUpdated.c_str()))
        pszFailure = "<SetCheckedImlInfo : Updated failed";
    else if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadRepaired", static_cast<DWORD>(iml.bRepaired != 0 ? 1 : 0)))
        pszFailure = "<SetCheckedImlInfo : Repaired failed";

    if (pszFailure) {
        // Fetched before the logging below, whose own system calls could replace the error code.
        DWORD dwError = GetLastError();
        WriteLog("0x" + IntToString(static_cast<int32_t>(dwError), 16, 1), "SetCheckedImlInfo", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "%s", pszFailure);
        return 0;
    }

    WriteLog(IdentityPrefix(iml) + "," + iml.strUpdated + "," + iml.strCreated, "SetCheckedImlInfo", LOG_LEVEL_INFO,
             0);
    WriteLog("End", "SetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<SetCheckedImlInfo success.");
    return 1;
}

// Returns 1 when the entry needs handling. The identity test comes first, so an entry equal to the
// last checked one gives 0 even when the caller passes it as new.
int IsUpdatedEvent(IMLINFO iml, int bNewEvent) {
    QMX_TRACE(0, ">");
    if (SameIdentity(iml, g_tagCheckedIml)) {
        QMX_TRACE(0, "<Current IML's information = Last Checked IML's information");
        return 0;
    }
    // A new entry is accepted without looking at the times; the checks below decide only about
    // entries that were already known.
    if (bNewEvent) {
        QMX_TRACE(0, "New IML");
        QMX_TRACE(0, "<");
        return 1;
    }

    QMX_TRACE(0, "CheckTime: %s", g_strCheckedTime.c_str());
    QMX_TRACE(0, "IML's updated: %s", iml.strUpdated.c_str());

    if (g_strCheckedTime.empty()) {
        WriteLog("Checked Time Not Found", "IsUpdatedEvent", LOG_LEVEL_INFO, 0);
        QMX_TRACE(1, "<Checked time not found. IML is regard to not updated");
        return 0;
    }
    // 1970 is the year a zero Unix time falls in, so such a text does not stand for a real check.
    // A text shorter than four characters is compared as it is, without an exception.
    if (g_strCheckedTime.compare(0, 4, "1970") == 0) {
        WriteLog("Checked Time Invalid", "IsUpdatedEvent", LOG_LEVEL_INFO, 0);
        QMX_TRACE(1, "<Checked time Invalid. IML is regard to not updated");
        return 0;
    }
    // Time texts are fixed-width and date first, so byte order is time order
    // (std::string compares bytes unsigned; a prefix is the smaller).
    if (g_strCheckedTime.compare(iml.strUpdated) > 0) {
        QMX_TRACE(0, "<Update time is older, IML is not updated");
        return 0;
    }
    QMX_TRACE(0, "<IML is updated");
    return 1;
}

// Returns 1 when the whole file was read and holds at least one section, all with valid headers.
// Each failure sends a report and returns 0, and the sections loaded before it stay in the table.
int GetTargetEventInfo() {
    QMX_TRACE(0, ">");
    WriteLog("Start", "GetTargetEventInfo", LOG_LEVEL_DEBUG, 0);

    // A reload must not leave entries of an earlier, longer file behind the
    // end marker.
    for (TARGETEVENTINFO& entry : g_tagTargetEvent) entry = TARGETEVENTINFO();

    const std::string strPath = g_strQmxDir + kDefinitionFile;
    // Binary mode keeps the bytes as they are, with no line-end translation on Windows.
    std::ifstream file(strPath, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        // Saved at once, because reporting and logging may change errno before it is printed.
        int iErrno = errno;
        ReportEventlog(kDefinitionFileEventID, kDefinitionNotFound, "", 0);
        WriteLog("File Open", "GetTargetEventInfo", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "open %s: %s", strPath.c_str(), std::strerror(iErrno));
        QMX_TRACE(1, "<open qmxsmsrv.conf failed.");
        return 0;
    }

    // Line lengths are unbounded: std::getline grows the string as needed.
    int iIndex = -1;
    std::string strLine;
    // Set when the loop is left by a break, while strLine still holds the offending line for the
    // error log.
    bool bLeftEarly = false;
    while (std::getline(file, strLine)) {
        // In a file with CRLF endings a blank line holds "\r" and is not empty: before the first
        // section it makes the file invalid, inside a section it is ignored.
        if (strLine.empty() || strLine[0] == '#') continue;

        if (strLine[0] == '[') {
            ++iIndex;
            // Tested before any write to the table. iIndex stays one past the last slot, which
            // sends the code after the loop to the invalid-file report.
            if (iIndex > QMX_MAX_TARGET_EVENTS - 1) {
                bLeftEarly = true;
                break;
            }
            std::string strTarget = GetEnclosedString(strLine, "[", "]");
            WORD wEventClass = 0;
            WORD wEventCode = 0;
            if (!ConvertTargetEventInfo(strTarget, wEventClass, wEventCode)) {
                ReportEventlog(kDefinitionFileEventID, kDefinitionInvalid, "", 0);
                WriteLog("Read=" + strTarget + " Index = " + SectionIndexText(iIndex), "GetTargetEventInfo",
                         LOG_LEVEL_ERROR, 0);
                QMX_TRACE(1, "<invalid ReadCode(%s)", strTarget.c_str());
                return 0;
            }
            g_tagTargetEvent[iIndex].wEventClass = wEventClass;
            g_tagTargetEvent[iIndex].wEventCode = wEventCode;
            continue;
        }

        // Text before the first section makes the file invalid.
        if (static_cast<unsigned>(iIndex) > static_cast<unsigned>(QMX_MAX_TARGET_EVENTS - 1)) {
            bLeftEarly = true;
            break;
        }
        // Placed after the check above, so stray text before the first section is refused in both
        // languages; outside Japanese mode the texts stay empty.
        if (!g_bJapaneseMessage) continue;
        TARGETEVENTINFO& entry = g_tagTargetEvent[iIndex];
        switch (strLine[0]) {
            // Only the first byte selects the text. A second line of the same kind in a section
            // replaces the first.
            case 'f':
                entry.strCriticalText = GetRightString(strLine, "=");
                break;
            case 'w':
                entry.strWarningText = GetRightString(strLine, "=");
                break;
            case 'i':
                entry.strInformationText = GetRightString(strLine, "=");
                break;
            default:
                break;
        }
    }
    if (file.bad()) {
        // A read error would otherwise pass a partly read file as complete.
        int iErrno = errno;
        ReportEventlog(kDefinitionFileEventID, kDefinitionNotFound, "", 0);
        WriteLog("File Open", "GetTargetEventInfo", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "<read %s failed: %s", strPath.c_str(), std::strerror(iErrno));
        return 0;
    }
    // When the last line has no line feed, the final getline fails without touching strLine.
    // Clearing it keeps that innocent line out of the error log.
    if (!bLeftEarly) strLine.clear();

    // The same unsigned comparison: -1, from an empty or comment-only file, and one section too
    // many both fall through to the report below. The logged value is the last index, so three
    // sections log 2.
    if (static_cast<unsigned>(iIndex) <= static_cast<unsigned>(QMX_MAX_TARGET_EVENTS - 1)) {
        WriteLog(SectionIndexText(iIndex), "GetTargetEventInfo", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "GetTargetEventInfo success.(iIndex:%d)", iIndex);
        WriteLog("End", "GetTargetEventInfo", LOG_LEVEL_DEBUG, 0);
        QMX_TRACE(0, "<");
        return 1;
    }

    ReportEventlog(kDefinitionFileEventID, kDefinitionInvalid, "", 0);
    WriteLog("Read=" + strLine + " Index = " + SectionIndexText(iIndex), "GetTargetEventInfo", LOG_LEVEL_ERROR, 0);
    QMX_TRACE(1, "<Index of conf(%d), error.", iIndex);
    return 0;
}

// The high half of the value is the class and the low half the code: 0x00130012 gives class 0x13
// and code 0x12. The outputs are set even when the result is 0, so the caller must test the result
// before using them.
int ConvertTargetEventInfo(std::string text, WORD& wEventClass, WORD& wEventCode) {
    QMX_TRACE(0, ">");
    int bResult = 0;
    DWORD dwTargetValue = static_cast<DWORD>(StringToInt(text, 16));
    if (dwTargetValue == 0) {
        QMX_TRACE(1, "Invalid dwTargetValue(%s)", text.c_str());
        wEventClass = 0;
        wEventCode = 0;
    } else {
        wEventClass = static_cast<WORD>(dwTargetValue >> 16);
        wEventCode = static_cast<WORD>(dwTargetValue & 0xFFFF);
        bResult = 1;
        // 127 is the largest class that fits bits 14-8 of the report ID; 0x00800001 gives class
        // 128 and is refused. Refusing class 0 also keeps the table's end marker distinct from
        // real entries.
        if (wEventClass < 1 || wEventClass > 127) {
            QMX_TRACE(1, "Invalid dwEventClass(0x%x)", static_cast<unsigned>(wEventClass));
            bResult = 0;
        }
        if (wEventCode == 0) {
            QMX_TRACE(1, "Invalid dwEventCode(0x%x)", static_cast<unsigned>(wEventCode));
            bResult = 0;
        }
    }
    QMX_TRACE(0, "<");
    return bResult;
}

// The first matching entry wins, so a duplicate section further down has no effect. strEventText
// is written only on a match in Japanese mode; otherwise the caller's value stays.
int IsTargetEvent(IMLINFO iml, std::string& strEventText) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "IsTargetEvent", LOG_LEVEL_DEBUG, 0);

    int bMatch = 0;
    for (const TARGETEVENTINFO& entry : g_tagTargetEvent) {
        if (entry.wEventClass == 0 && entry.wEventCode == 0) break;
        if (entry.wEventClass != iml.wEventClass || entry.wEventCode != iml.wEventCode) continue;
        bMatch = 1;
        if (g_bJapaneseMessage) {
            // Repaired is tested before severity, so a repaired Critical entry gets the
            // information text.
            if (iml.bRepaired == 1)
                strEventText = entry.strInformationText;
            else if (iml.strSeverity == "Critical")
                strEventText = entry.strCriticalText;
            else if (iml.strSeverity == "Warning")
                strEventText = entry.strWarningText;
            else
                strEventText = entry.strInformationText;
        }
        break;
    }

    WriteLog("End", "IsTargetEvent", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
    return bMatch;
}

// Returns 0 for a class or code out of range. A valid class is at least 1 and sets a bit in 14-8,
// so a real ID is never 0.
DWORD CreateShortEventID(WORD wEventClass, WORD wEventCode) {
    QMX_TRACE(0, ">");
    if (wEventClass < 1 || wEventClass > 127) {
        QMX_TRACE(1, "<Invalid wEventClass(0x%x).", static_cast<unsigned>(wEventClass));
        return 0;
    }
    if (wEventCode == 0) {
        QMX_TRACE(1, "<Invalid wEventCode(0x%x).", static_cast<unsigned>(wEventCode));
        return 0;
    }
    // The code is split around the class: class 0x13 with code 0x0112 gives 0x1300 | 0x12 |
    // 0x10000 = 0x00011312.
    DWORD dwShortEventID = (static_cast<DWORD>(wEventClass) << 8) | (static_cast<DWORD>(wEventCode) & 0xFF) |
                           ((static_cast<DWORD>(wEventCode) >> 8) << 16);
    QMX_TRACE(0, "dwShortEventID : 0x%08x", dwShortEventID);
    QMX_TRACE(0, "<");
    return dwShortEventID;
}

// Returns 0 for "do not report": an invalid class or code, a past report on a first start, or an
// unknown severity.
DWORD CreateReportEventID(int bPastReport, IMLINFO iml) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "CreateReportEventID", LOG_LEVEL_DEBUG, 0);

    DWORD dwShortEventID = CreateShortEventID(iml.wEventClass, iml.wEventCode);
    if (dwShortEventID == 0) {
        QMX_TRACE(1, "<Create Report Event ID failed. Class:0x%04x, Code:0x%04x",
                  static_cast<unsigned>(iml.wEventClass), static_cast<unsigned>(iml.wEventCode));
        return 0;
    }
    // On a first start there is no stored position, so entries from before the service started are
    // dropped instead of all being reported.
    if (bPastReport == 1 && g_dwServiceStart == 0) {
        QMX_TRACE(0, "<First start, no to report past report. EventID:0x%08x", dwShortEventID);
        return 0;
    }

    const DWORD* pdwPastIDs = nullptr;
    DWORD dwEventID = 0;
    // Repaired comes before severity here too: a repaired Critical entry with short ID 0x00011312
    // becomes 0x40019312, not 0xC0019312.
    if (iml.bRepaired == 1 || iml.strSeverity == "OK") {
        dwEventID = dwShortEventID | 0x40008000;
        pdwPastIDs = kPastInformation;
    } else if (iml.strSeverity == "Critical") {
        dwEventID = dwShortEventID | 0xC0008000;
        pdwPastIDs = kPastError;
    } else if (iml.strSeverity == "Warning") {
        dwEventID = dwShortEventID | 0x80008000;
        pdwPastIDs = kPastWarning;
    } else {
        QMX_TRACE(1, "<Invalide Severity(%s). Not to report.", iml.strSeverity.c_str());
        return 0;
    }

    if (bPastReport != 1) {
        QMX_TRACE(0, "<ReportEventID : 0x%08x", dwEventID);
        return dwEventID;
    }
    // The lookup takes the composed ID, so the registry decides for each event separately. A
    // missing key or an unreadable level counts as no and leads to the plain ID at index 0.
    if (IsQmxCorvaneEvent(dwEventID) == 1) {
        QMX_TRACE(0, "<Is Corvane Event. EventID:0x%08x", dwEventID);
        return pdwPastIDs[1];
    }
    QMX_TRACE(0, "<Not Corvane Event. EventID:0x%08x", dwEventID);
    return pdwPastIDs[0];
}
