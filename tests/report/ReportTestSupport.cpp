/*
 * Gives the report tests a repeatable start and two ways to observe the code under test. SetUp
 * points the send pointer at CaptureIndication, which copies each indication into g_captured, and
 * directs the flow log to a file in the sandbox that the FlowText family reads back. Table tests
 * call TearDown and SetUp again between rows; this resets globals, log and recorder but leaves the
 * registry and files of the sandbox in place.
 */
#include "ReportTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "bridge/QmxDateTime.h"
#include "common/SettingExt.h"
#include "platform/testing.h"
#include "service/qmxsmsrv.h"

std::vector<CapturedIndication> g_captured;

void CaptureIndication(INDICATIONINFO info) {
    CapturedIndication c;
    c.dwHeaderZero = info.dwHeaderZero;
    c.dwHeaderTwo = info.dwHeaderTwo;
    // The strings are copied because the pointers are only relied on during the call.
    c.strSource = info.pszSource ? info.pszSource : "(null)";
    c.dwEventID = info.dwEventID;
    c.dwEventType = info.dwEventType;
    c.dwNumStrings = info.dwNumStrings;
    c.dwPadding = info.dwPadding;
    if (!info.ppszStrings) {
        c.bNullString = true;
    } else {
        // Five slots are read whatever dwNumStrings says, so a sender must supply five pointers. A
        // null slot still adds an empty string, which keeps the indexes aligned.
        for (int i = 0; i < 5; ++i) {
            if (!info.ppszStrings[i]) {
                c.bNullString = true;
                c.strings.emplace_back();
            } else {
                c.strings.emplace_back(info.ppszStrings[i]);
            }
        }
    }
    g_captured.push_back(c);
}

void ReportUnitTest::SetUp() {
    // Registry retries pause for real otherwise; the pause is not under test.
    QmxSetSleepHook([](DWORD) {});
    QmxRegClearFaults();
    g_captured.clear();
    g_strQmxDir = m_sandbox.qmxDir();
    g_strLogFilePath = m_sandbox.qmxDir() + "/log/qmxsmflw.log";
    ::unlink(g_strLogFilePath.c_str());
    g_dwLogLevel = 5;
    g_dwLogCurrentSize = 0;
    g_bLogBackup = 0;
    g_SendIndication = &CaptureIndication;
    g_bJapaneseMessage = 0;
    g_dwShowRecommendedAction = 0;
    g_dwServiceStart = 1;
    g_strCheckedTime.clear();
    g_bCurrentReport = 0;
    g_strServiceStartTime.clear();
    g_tagCheckedIml = IMLINFO();
    // Target lookup stops at the first empty entry, so leftovers from another test would otherwise
    // count as loaded.
    for (TARGETEVENTINFO& entry : g_tagTargetEvent) entry = TARGETEVENTINFO();
}

void ReportUnitTest::TearDown() {
    QmxRegClearFaults();
    QmxSetSleepHook(nullptr);
    g_SendIndication = nullptr;
    g_strLogFilePath.clear();
    g_dwLogLevel = 3;
}

std::string ReportUnitTest::FlowText() const { return ReadWholeFile(g_strLogFilePath); }

std::vector<std::string> ReportUnitTest::FlowLines() const {
    std::vector<std::string> out;
    std::stringstream in(FlowText());
    std::string line;
    while (std::getline(in, line)) {
        // Time stamp "YYYY-MM-DD hh:mm:ss," holds no comma of its own.
        auto comma = line.find(',');
        out.push_back(comma == std::string::npos ? line : line.substr(comma + 1));
    }
    return out;
}

bool ReportUnitTest::HasFlowLine(const std::string& line) const {
    auto lines = FlowLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void ReportUnitTest::WriteDefinitionFile(const std::string& content) const {
    WriteWholeFile(m_sandbox.qmxDir() + "/data/qmxsmsrv.conf", content);
}
