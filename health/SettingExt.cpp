// Login supervision: hands the decrypted credentials to each cycle and slows
// the logins down after a run of failures. g_StartTime and the clock are
// shared with the stall supervision (QmxStallMonitoring.cpp).
#include "health/SettingExt.h"

#include <syslog.h>

#include <cstring>
#include <string>

#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"
#include "health/FailureNotice.h"
#include "health/HealthClock.h"
#include "health/SupervisionValue.h"
#include "health/QmxStallMonitoring.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "report/Report.h"

// Fetches the credentials for a cycle and decides whether a login may be tried with them.
// CheckUserInfo lets a changed pair through at once; an unchanged one is judged by the failure
// count and the time since g_StartTime. ReportLoginEvent feeds both: it raises the count and, from
// the limit on, restarts the wait and reports the error once. InitLoginErrorInfo has to run before
// them, or the built-in limits apply and no report is sent.
#define QMX_TRACE_SOURCE "SettingExt"

namespace {

constexpr DWORD kLoginErrorEventID = 0xC00023A0;
constexpr DWORD kDefaultCount = 100;
constexpr DWORD kDefaultWaitTime = 600;

// Byte for byte, lengths included, without another copy of the credential.
bool SameText(const std::string& previous, const char* text, size_t len) {
    // The length test comes first, so memcmp stays within both texts. Two empty texts count as
    // equal.
    return previous.size() == len && std::memcmp(previous.data(), text, len) == 0;
}

}  // namespace

DWORD g_dwLoginMonitoringCount = kDefaultCount;
DWORD g_dwLoginErrorWaitTime = kDefaultWaitTime;
DWORD g_dwLoginErrorSupport = 0;
DWORD g_dwLoginErrorCount = 0;
std::string g_strPreviousUserInfo0;
std::string g_strPreviousUserInfo1;

void InitLoginErrorInfo() {
    WriteLog("Start", "InitLoginErrorInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, ">");
    GetLoginErrorWaitTime();
    g_dwLoginErrorSupport = GetLoginErrorSupport();
    g_dwLoginMonitoringCount = GetLoginMonitoringCount();
    WriteLog("End", "InitLoginErrorInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
}

void GetLoginErrorWaitTime() {
    g_dwLoginErrorWaitTime = ReadSupervisionValue(
        {QMX_TRACE_SOURCE, "GetLoginErrorWaitTime", "LoginWaitTime", "LoginWaitTime", kDefaultWaitTime, false, true});
}

// Defaults to 0, unlike the stall counterpart: without the setting, login failures are counted and
// slowed but not reported.
DWORD GetLoginErrorSupport() {
    return ReadSupervisionValue(
        {QMX_TRACE_SOURCE, "GetLoginErrorSupport", "LoginErrorSupport", "LoginErrorSupport", 0, false, false});
}

// A stored 0 becomes 100, since a limit of 0 would apply the wait before any login had failed.
DWORD GetLoginMonitoringCount() {
    return ReadSupervisionValue({QMX_TRACE_SOURCE, "GetLoginMonitoringCount", "LoginErrorCount",
                                 "LoginMonitoringCount", kDefaultCount, true, true});
}

DWORD GetLoginErrorReport() {
    return ReadSupervisionValue(
        {QMX_TRACE_SOURCE, "GetLoginErrorReport", "LoginErrorReport", "LoginErrorReport", 0, false, false});
}

int IsLoginErrorReport() {
    if (g_dwLoginErrorSupport == 0) return 0;
    return GetLoginErrorReport() == 0 ? 1 : 0;
}

// There is no copy in memory: the stored value alone decides. Once it is 1, ReportLoginEvent sends
// nothing more until 0 is stored again.
int SetLoginErrorReport(DWORD dwFlag) {
    WriteLog("Start", "SetLoginErrorReport", LOG_LEVEL_DEBUG, 0);
    int result = SetRegValue(QMX_PARAMETERS_KEY, "LoginErrorReport", dwFlag);
    WriteLog("End", "SetLoginErrorReport", LOG_LEVEL_DEBUG, 0);
    return result;
}

// Returns 1 when the login may be tried and 0 when it is held back or a parameter is invalid. A 1
// does not mean the credentials were read, as a failed read leaves both buffers empty and is still
// judged below. On standby the buffers do hold the pair, so the caller has plaintext to wipe in
// either case.
int CheckUserInfo(char* lpUserInfo0, DWORD dwSize0, char* lpUserInfo1, DWORD dwSize1) {
    WriteLog("Start", "CheckUserInfo", LOG_LEVEL_DEBUG, 0);
    if (!lpUserInfo0 || !lpUserInfo1 || dwSize0 == 0 || dwSize1 == 0) {
        QMX_TRACE(1, "<Invalid parameter.");
        return 0;
    }
    if (ReadUserInfo(lpUserInfo0, dwSize0, lpUserInfo1, dwSize1) != 0) {
        // A half-read pair is discarded whole, without leaving text behind.
        QmxSecureZero(lpUserInfo0, dwSize0);
        QmxSecureZero(lpUserInfo1, dwSize1);
    }
    const size_t dwLen0 = ::strnlen(lpUserInfo0, dwSize0);
    const size_t dwLen1 = ::strnlen(lpUserInfo1, dwSize1);
    int result = 1;
    // The first pair read differs from the empty start values and so counts as renewed. So does
    // the first failed read after a good one; further failed reads compare equal and fall under
    // the count.
    if (!SameText(g_strPreviousUserInfo0, lpUserInfo0, dwLen0) ||
        !SameText(g_strPreviousUserInfo1, lpUserInfo1, dwLen1)) {
        WriteLog("RenewUserInfo", "", LOG_LEVEL_INFO, 0);
        // The previous pair is kept only to notice a change; wipe it before reuse.
        QmxSecureZero(&g_strPreviousUserInfo0[0], g_strPreviousUserInfo0.size());
        QmxSecureZero(&g_strPreviousUserInfo1[0], g_strPreviousUserInfo1.size());
        // assign may move to new storage and release the old, or leave the tail of a longer text
        // behind, so the wipe has to come before it. The failure count is not reset: the same pair
        // is subject to the wait again on the next call.
        g_strPreviousUserInfo0.assign(lpUserInfo0, dwLen0);
        g_strPreviousUserInfo1.assign(lpUserInfo1, dwLen1);
        QMX_TRACE(3, "RenewUserInfo");
    } else if (g_dwLoginErrorCount < g_dwLoginMonitoringCount) {
        if (g_dwLoginErrorCount > 0) {
            WriteLog("RetryLogin", "", LOG_LEVEL_INFO, 0);
            QMX_TRACE(3, "RetryLogin");
        }
    } else if (HealthElapsed(g_StartTime) > g_dwLoginErrorWaitTime) {
        WriteLog("RestartLogin", "", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "RestartLogin");
    } else {
        WriteLog("StandbyLogin", "", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "StandbyLogin");
        // With wait 600, second 600 still ends here and second 601 takes the restart branch.
        result = 0;
    }
    WriteLog("End", "CheckUserInfo", LOG_LEVEL_DEBUG, 0);
    return result;
}

namespace {

std::string LoginRetriesUnreportedText() {
    return "Login refused with LoginErrorSupport 0: no login-error report (0xC00023A0) is sent, and the login is "
           "tried every cycle until " +
           std::to_string(g_dwLoginMonitoringCount) + " refusals in a row, then once every " +
           std::to_string(g_dwLoginErrorWaitTime) +
           " s. A controller that locks an account after repeated failed logins may lock this one; set "
           "LoginErrorSupport 1 and LoginErrorCount below its limit, or store the right credentials (qmxsmctl "
           "credentials).";
}

}  // namespace

void ReportLoginEvent() {
    WriteLog("Start", "ReportLoginEvent", LOG_LEVEL_DEBUG, 0);
    // Without login supervision nothing else warns that the wrong pair is
    // tried on and on: once at the first refusal of each run.
    if (g_dwLoginErrorCount == 0 && g_dwLoginErrorSupport == 0) {
        Notice notice;
        notice.priority = LOG_WARNING;
        notice.text = LoginRetriesUnreportedText();
        SendNotice(notice);
        QMX_TRACE(1, "%s", notice.text.c_str());
    }
    ++g_dwLoginErrorCount;
    if (g_dwLoginErrorCount >= g_dwLoginMonitoringCount) {
        if (IsLoginErrorReport() == 1) {
            ReportEventlog(kLoginErrorEventID, LastTimeReportText(), "", 1);
            SetLoginErrorReport(1);
        }
        g_StartTime = HealthNow();
    }
    WriteLog("End", "ReportLoginEvent", LOG_LEVEL_DEBUG, 0);
}

int ExistsUserInfo() {
    // Looks at the sizes alone: 1 means neither file has size 0, not that they can be decrypted.
    if (GetLogFileSize(QmxRootPath(g_ilofile[0])) == 0) return 0;
    return GetLogFileSize(QmxRootPath(g_ilofile[1])) != 0 ? 1 : 0;
}
