// Target events, from the definition file (<QmxDir>/data/qmxsmsrv.conf): lines of bytes ending at a
// line feed; every other byte, a carriage return too, belongs to the line.
// The first byte decides the kind of a line:
//   (empty) or '#'   ignored
//   '['              section header [0xCCCCDDDD]: class CCCC (1..7F), code DDDD (1..FFFF)
//   'f' 'w' 'i'      critical/warning/information text, "f=<bytes>", used for
//                    Japanese messages only
//   anything else    ignored inside a section, invalid before the first one
// At most QMX_MAX_TARGET_EVENTS sections.
#define QMX_TRACE_SOURCE "Setting"

#include "report/TargetEvents.h"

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

TARGETEVENTINFO g_tagTargetEvent[QMX_MAX_TARGET_EVENTS];

namespace {

constexpr DWORD kDefinitionFileEventID = 0xC000238D;
const char* const kDefinitionFile = "/data/qmxsmsrv.conf";
const char* const kDefinitionNotFound = "Definition File(qmxsmsrv.conf) Not Found";
const char* const kDefinitionInvalid = "Definition File(qmxsmsrv.conf) Invalid";

std::string SectionIndexText(int index) { return IntToString(index, 10, 1); }

}  // namespace

int GetTargetEventInfo() {
    QMX_TRACE(0, ">");
    WriteLog("Start", "GetTargetEventInfo", LOG_LEVEL_DEBUG, 0);

    // A reload must not leave entries of an earlier, longer file behind the
    // end marker.
    for (TARGETEVENTINFO& entry : g_tagTargetEvent) entry = TARGETEVENTINFO();

    const std::string strPath = g_strQmxDir + kDefinitionFile;
    std::ifstream file(strPath, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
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
    bool bLeftEarly = false;
    while (std::getline(file, strLine)) {
        if (strLine.empty() || strLine[0] == '#') continue;

        if (strLine[0] == '[') {
            ++iIndex;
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
        if (!g_bJapaneseMessage) continue;
        TARGETEVENTINFO& entry = g_tagTargetEvent[iIndex];
        switch (strLine[0]) {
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
    if (!bLeftEarly) strLine.clear();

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

// Blanks, an optional "0x", hexadecimal digits, blanks: nothing else. The
// conversion alone stops at the first other character and would load
// [0x0013012G] as 0x13012.
static bool IsHexSectionValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    const size_t digits = i;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits) return false;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i == text.size();
}

int ConvertTargetEventInfo(std::string text, WORD& wEventClass, WORD& wEventCode) {
    QMX_TRACE(0, ">");
    int bResult = 0;
    DWORD dwTargetValue = IsHexSectionValue(text) ? static_cast<DWORD>(StringToInt(text, 16)) : 0;
    if (dwTargetValue == 0) {
        QMX_TRACE(1, "Invalid dwTargetValue(%s)", text.c_str());
        wEventClass = 0;
        wEventCode = 0;
    } else {
        wEventClass = static_cast<WORD>(dwTargetValue >> 16);
        wEventCode = static_cast<WORD>(dwTargetValue & 0xFFFF);
        bResult = 1;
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

int IsTargetEvent(IMLINFO iml, std::string& strEventText) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "IsTargetEvent", LOG_LEVEL_DEBUG, 0);

    int bMatch = 0;
    for (const TARGETEVENTINFO& entry : g_tagTargetEvent) {
        if (entry.wEventClass == 0 && entry.wEventCode == 0) break;
        if (entry.wEventClass != iml.wEventClass || entry.wEventCode != iml.wEventCode) continue;
        bMatch = 1;
        if (g_bJapaneseMessage) {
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
