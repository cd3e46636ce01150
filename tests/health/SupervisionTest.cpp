// Stall and login supervision, driven cycle by cycle with a controlled clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "HealthTestSupport.h"
#include "bridge/QmxDateTime.h"
#include "health/FailureNotice.h"
#include "health/HealthClock.h"
#include "health/QmxStallMonitoring.h"
#include "health/SettingExt.h"
#include "report/Report.h"
#include "service/qmxsmsrv.h"

namespace {

const char* const kParams = Sandbox::kParameters;
const char* const kCheckedTime = "2024-05-06 07:08:09";
constexpr time_t kT0 = 1700000000;

// Time stands still unless a test assigns it, so the edge of a wait can be hit to the second.
time_t g_fakeNow = kT0;
time_t FakeTime(time_t* out) {
    if (out) *out = g_fakeNow;
    return g_fakeNow;
}

struct SentReport {
    DWORD id;
    std::string source;
    std::string message;
};
std::vector<SentReport> g_reports;
// Copies the texts into std::string, so a recorded report does not depend on the sender's buffers.
// Only the first insertion string is kept, the one with the last checked time.
void CaptureIndication(INDICATIONINFO info) {
    g_reports.push_back({info.dwEventID, info.pszSource, info.ppszStrings[0]});
}

// The state a fresh daemon process starts with.
void ResetHealthState() {
    // These globals are shared by all tests in the process, so each test resets them. Tests also
    // call this midway to imitate a restart: memory is lost while the values stored in the sandbox
    // stay.
    g_dwStallMonitoringCount = 100;
    g_dwStallErrorWaitTime = 600;
    g_dwStallErrorSupport = 0;
    g_dwStallErrorCount = 0;
    g_dwStallErrorReported = 0;
    g_dwLoginMonitoringCount = 100;
    g_dwLoginErrorWaitTime = 600;
    g_dwLoginErrorSupport = 0;
    g_dwLoginErrorCount = 0;
    g_strPreviousUserInfo0.clear();
    g_strPreviousUserInfo1.clear();
    g_StartTime = 0;
}

// Gives the login check the same signature as CheckStallInfo so that both fit Gate::check. The
// credentials read are dropped; tests that need them call CheckUserInfo directly.
int CheckLogin() {
    char user[256] = {0};
    char password[256] = {0};
    return CheckUserInfo(user, sizeof user, password, sizeof password);
}
// What the monitoring thread does after a successful cycle.
void StallSucceeded() {
    // The count is cleared whether or not support is on; only the report and the flag depend on
    // support.
    g_dwStallErrorCount = 0;
    if (g_dwStallErrorSupport) ReportStallRecoveredEvent();
}
void LoginSucceeded() {
    // Logins have no recovered report, so success just clears the stored flag, and only with
    // support on.
    g_dwLoginErrorCount = 0;
    if (g_dwLoginErrorSupport) SetLoginErrorReport(0);
}

// Describes one kind of supervision as data, so the same test body runs for stalls and logins. It
// holds the names of the stored settings, the event ids, the functions of one cycle and the flow
// log entries expected from them. check returns 1 when the cycle may try and 0 while it has to
// wait.
struct Gate {
    const char* name;
    const char* countValue;
    const char* waitValue;
    const char* supportValue;
    const char* reportValue;
    DWORD eventId;
    DWORD recoveredId;  // 0: none
    void (*init)();
    int (*check)();
    void (*fail)();
    void (*succeed)();
    // Points at the live global, so a test sees the count as it is after each call.
    DWORD* count;
    const char* retry;
    const char* standby;
    const char* restart;
};

const Gate kStall = {"stall",
                     "StallErrorCount",
                     "StallWaitTime",
                     "StallErrorSupport",
                     "StallErrorReport",
                     0x800023A3,
                     0x400023A4,
                     InitStallInfo,
                     CheckStallInfo,
                     ReportStallEvent,
                     StallSucceeded,
                     &g_dwStallErrorCount,
                     "RetryStall",
                     "StandbyStall",
                     "RestartStall"};
const Gate kLogin = {"login",
                     "LoginErrorCount",
                     "LoginWaitTime",
                     "LoginErrorSupport",
                     "LoginErrorReport",
                     0xC00023A0,
                     0,
                     InitLoginErrorInfo,
                     CheckLogin,
                     ReportLoginEvent,
                     LoginSucceeded,
                     &g_dwLoginErrorCount,
                     "RetryLogin",
                     "StandbyLogin",
                     "RestartLogin"};

// Puts clock, report sender and globals into a known state for each test. A cycle is then a check
// followed by fail or succeed, and its effects are read from g_reports, the stored flag and the
// flow log.
class SupervisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetHealthState();
        g_fakeNow = kT0;
        // The health code takes its time and sends its reports through these two pointers;
        // TearDown puts back the real clock and removes the capture.
        g_pfnHealthTime = FakeTime;
        g_reports.clear();
        g_SendIndication = CaptureIndication;
        g_strCheckedTime = kCheckedTime;
        // Every value present: an absent one costs the accessor's retries.
        for (const Gate* gate : {&kStall, &kLogin}) {
            box.setNumber(kParams, gate->countValue, 100);
            box.setNumber(kParams, gate->waitValue, 600);
            box.setNumber(kParams, gate->supportValue, 1);
            box.setNumber(kParams, gate->reportValue, 0);
        }
    }
    void TearDown() override {
        g_pfnHealthTime = ::time;
        g_SendIndication = nullptr;
        g_strCheckedTime.clear();
        // Both logs are searched after every test, so each path a test drives is also checked for
        // leaked credentials.
        for (const std::string& file : {box.trace(), box.flowLog()}) {
            EXPECT_FALSE(Contains(file, kTestUser)) << "user name leaked into a log";
            EXPECT_FALSE(Contains(file, kTestPassword)) << "password leaked into a log";
        }
    }

    std::string flag(const Gate& gate, bool* exists = nullptr) const {
        return box.value(kParams, gate.reportValue, exists);
    }
    // Compares whole entries, so "RetryStall" does not count an entry that merely contains that
    // text.
    size_t countEntries(const std::string& entry) const {
        auto entries = box.flowEntries();
        return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
    }
    // Walks back over the "Debug," entries to the newest other one, since start and end traces may
    // follow the entry of interest. Gives an empty string when there is none.
    std::string lastInfoEntry() const {
        for (auto entries = box.flowEntries(); !entries.empty(); entries.pop_back())
            if (entries.back().find("Debug,") == std::string::npos) return entries.back();
        return "";
    }

    HealthSandbox box;
};

// The first parameter picks the gate, 0 for stall and 1 for login; the second is the number of
// failures that triggers the report.
class GateThresholdTest : public SupervisionTest, public ::testing::WithParamInterface<std::tuple<int, DWORD>> {
protected:
    const Gate& gate() const { return std::get<0>(GetParam()) == 0 ? kStall : kLogin; }
};

TEST_P(GateThresholdTest, ReportsOnceAtThresholdThenWaitsExactlyTheWaitTime) {
    const Gate& g = gate();
    const DWORD threshold = std::get<1>(GetParam());
    // Stored before init, which loads the settings into the globals; a later change would not
    // reach this run.
    box.setNumber(kParams, g.countValue, threshold);
    g.init();

    for (DWORD i = 1; i <= threshold; ++i) {
        ASSERT_EQ(1, g.check()) << "cycle " << i;
        g.fail();
        // The last cycle is exempt because its failure is the one that reports. With threshold
        // 100, cycles 1 to 99 must leave g_reports empty.
        ASSERT_TRUE(i == threshold || g_reports.empty()) << "reported early at cycle " << i;
    }
    // The first check sees a count of 0 and logs no retry, so threshold 100 gives 99 entries and
    // threshold 1 gives none.
    EXPECT_EQ(threshold - 1, countEntries(g.retry));
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_EQ(g.eventId, g_reports[0].id);
    EXPECT_EQ("QMXCommonService", g_reports[0].source);
    EXPECT_EQ(std::string("(Last Time:") + kCheckedTime + ")", g_reports[0].message);
    EXPECT_EQ("1", flag(g));

    // The wait lasts until more than 600 seconds have passed: at exactly 600 the gate still holds,
    // at 601 it opens.
    g_fakeNow = kT0 + 600;
    EXPECT_EQ(0, g.check());
    EXPECT_EQ(g.standby, lastInfoEntry());
    g_fakeNow = kT0 + 601;
    EXPECT_EQ(1, g.check());
    EXPECT_EQ(g.restart, lastInfoEntry());

    // The attempt fails again: counted, the wait restarts, no second report.
    g.fail();
    // The count goes on past the threshold, so the report must not depend on the count alone; the
    // flag set by the first report holds back a second one.
    EXPECT_EQ(threshold + 1, *g.count);
    EXPECT_EQ(1u, g_reports.size());
    // The clock still stands at kT0 + 601, where the failure just restarted the wait, so no time
    // has passed and the gate is closed again.
    EXPECT_EQ(0, g.check());
    EXPECT_TRUE(Contains(box.trace(), g.standby));

    // A clock set back before the start of the wait ends the wait.
    g_fakeNow = kT0 - 5;
    // Without this rule, a clock set back by hours would keep the daemon waiting for hours longer
    // than configured.
    EXPECT_EQ(1, g.check());
    EXPECT_EQ(g.restart, lastInfoEntry());
}

// Two gates times two thresholds give four tests, named like StallThreshold1 and
// LoginThreshold100.
INSTANTIATE_TEST_SUITE_P(Thresholds, GateThresholdTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1u, 100u)),
                         [](const ::testing::TestParamInfo<std::tuple<int, DWORD>>& info) {
                             return std::string(std::get<0>(info.param) == 0 ? "Stall" : "Login") + "Threshold" +
                                    std::to_string(std::get<1>(info.param));
                         });

class GateTest : public SupervisionTest, public ::testing::WithParamInterface<int> {
protected:
    const Gate& gate() const { return GetParam() == 0 ? kStall : kLogin; }
};

TEST_P(GateTest, PersistedFlagSurvivesARestart) {
    const Gate& g = gate();
    // With threshold 1 a single failure reports, so whether a second report follows depends on the
    // flag alone.
    box.setNumber(kParams, g.countValue, 1);
    g.init();
    g.fail();
    ASSERT_EQ(1u, g_reports.size());

    // The daemon restarts: counts and clock state are lost, the flag is not.
    ResetHealthState();
    g.init();
    // The count is 0 again after the restart, so the first cycle may try at once although the
    // stored flag says 1.
    EXPECT_EQ(1, g.check());
    g.fail();
    EXPECT_EQ(1u, g_reports.size()) << "a stall or login run across a restart is reported twice";
    EXPECT_EQ(0, g.check());

    g.succeed();
    EXPECT_EQ("0", flag(g));
    if (g.recoveredId) {
        ASSERT_EQ(2u, g_reports.size());
        EXPECT_EQ(g.recoveredId, g_reports[1].id);
        EXPECT_EQ(std::string("(Last Time:") + kCheckedTime + ")", g_reports[1].message);
    } else {
        EXPECT_EQ(1u, g_reports.size()) << "logins have no recovered report";
    }

    // Cleared: the next run is reported again.
    const size_t before = g_reports.size();
    // The success above cleared both count and flag, so this one failure reaches the threshold
    // again. The total goes from 2 to 3 for stalls and from 1 to 2 for logins.
    g.fail();
    ASSERT_EQ(before + 1, g_reports.size());
    EXPECT_EQ(g.eventId, g_reports.back().id);
}

TEST_P(GateTest, SupportOffReportsNothingButStillWaits) {
    const Gate& g = gate();
    box.setNumber(kParams, g.supportValue, 0);
    // Removed so that any write of the flag shows up as the value existing again; a stored 0 could
    // not be told from a written 0.
    box.removeValue(kParams, g.reportValue);
    box.setNumber(kParams, g.countValue, 1);
    g.init();

    g.fail();
    g_fakeNow = kT0 + 600;
    EXPECT_EQ(0, g.check());
    g_fakeNow = kT0 + 601;
    EXPECT_EQ(1, g.check());
    // Success is part of the check as well: with support off it must not write a cleared flag
    // either.
    g.succeed();

    EXPECT_TRUE(g_reports.empty());
    bool exists = true;
    flag(g, &exists);
    EXPECT_FALSE(exists) << "flag written with support off";
}

INSTANTIATE_TEST_SUITE_P(Gates, GateTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "Stall" : "Login");
                         });

// Without login supervision a wrong pair is tried every cycle until the
// count: the system log says so once per run of refusals, naming the risk
// of a controller that locks the account; with supervision it stays quiet
// (the login-error report covers it).
TEST_F(SupervisionTest, LoginRefusalsWithoutSupervisionWarnOncePerRun) {
    struct Case {
        DWORD support;
        size_t warnings;
    };
    for (const Case c : {Case{0, 2}, Case{1, 0}}) {
        SCOPED_TRACE("LoginErrorSupport " + std::to_string(c.support));
        std::vector<std::pair<int, std::string>> notices;
        SetNoticeSink([&](int priority, const std::string& text) { notices.emplace_back(priority, text); });
        box.setNumber(kParams, "LoginErrorSupport", c.support);
        box.setNumber(kParams, "LoginErrorCount", 5);
        InitLoginErrorInfo();
        g_dwLoginErrorCount = 0;
        for (int i = 0; i < 3; ++i) ReportLoginEvent();
        g_dwLoginErrorCount = 0;  // a login worked
        for (int i = 0; i < 2; ++i) ReportLoginEvent();
        SetNoticeSink(nullptr);
        ASSERT_EQ(notices.size(), c.warnings);
        for (const auto& n : notices) {
            EXPECT_EQ(n.first, LOG_WARNING);
            EXPECT_NE(n.second.find("LoginErrorSupport 0"), std::string::npos) << n.second;
            EXPECT_NE(n.second.find("until 5 refusals in a row"), std::string::npos) << n.second;
            EXPECT_NE(n.second.find("lock"), std::string::npos) << n.second;
        }
        g_dwLoginErrorCount = 0;
    }
}

TEST_F(SupervisionTest, SettingsDefaultWhenAbsentOrZero) {
    for (const Gate* gate : {&kStall, &kLogin}) {
        // A stored count of 0 is treated like an absent one and becomes 100, as 0 failures could
        // not serve as a threshold.
        box.setNumber(kParams, gate->countValue, 0);
        box.removeValue(kParams, gate->waitValue);
        box.removeValue(kParams, gate->supportValue);
        box.removeValue(kParams, gate->reportValue);
    }
    // A leftover value shows that InitStallInfo really sets this global when the stored flag is
    // absent.
    g_dwStallErrorReported = 7;
    InitStallInfo();
    InitLoginErrorInfo();
    EXPECT_EQ(100u, g_dwStallMonitoringCount);
    EXPECT_EQ(600u, g_dwStallErrorWaitTime);
    // The defaults differ: support is on for stalls and off for logins.
    EXPECT_EQ(1u, g_dwStallErrorSupport);
    EXPECT_EQ(0u, g_dwStallErrorReported);
    EXPECT_EQ(100u, g_dwLoginMonitoringCount);
    EXPECT_EQ(600u, g_dwLoginErrorWaitTime);
    EXPECT_EQ(0u, g_dwLoginErrorSupport);
    for (const char* entry : {"StallWaitTime=600", "StallErrorSupport=01", "StallErrorReport=00",
                              "StallMonitoringCount=100", "LoginWaitTime=600", "LoginErrorSupport=00",
                              "LoginMonitoringCount=100"})
        EXPECT_EQ(1u, countEntries(entry)) << entry;
}

TEST_F(SupervisionTest, StallEndedBeforeTheThresholdSendsNoRecoveredReport) {
    // Two failures stay below the threshold of 3, so nothing is reported and the success has
    // nothing to recover from.
    box.setNumber(kParams, "StallErrorCount", 3);
    InitStallInfo();
    ReportStallEvent();
    ReportStallEvent();
    StallSucceeded();
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(1, CheckStallInfo());
    // With the count still at 2, the check above would have logged a retry; no entry proves the
    // reset.
    EXPECT_EQ(0u, countEntries("RetryStall")) << "count was reset";
}

TEST_F(SupervisionTest, FailedFlagWriteStillLeadsToTheRecoveredReport) {
    box.setNumber(kParams, "StallErrorCount", 1);
    InitStallInfo();
    // A directory in place of the value file: reads and writes of the flag fail.
    box.removeValue(kParams, "StallErrorReport");
    // The flag is stored as a file named V_ plus the value name in upper case, so a directory of
    // that name blocks both reading and writing it.
    ASSERT_EQ(0, ::mkdir((box.keyDir(kParams) + "/V_STALLERRORREPORT").c_str(), 0755));
    ReportStallEvent();
    ASSERT_EQ(1u, g_reports.size()) << "an unreadable flag counts as 0";
    // The report is also remembered in memory. That copy is what lets the success below send the
    // recovered event although the stored flag was never written.
    EXPECT_EQ(1u, g_dwStallErrorReported);
    StallSucceeded();
    ASSERT_EQ(2u, g_reports.size());
    EXPECT_EQ(0x400023A4u, g_reports[1].id);
    EXPECT_EQ(0u, g_dwStallErrorReported);
}

TEST_F(SupervisionTest, CredentialChangeDuringStandbyGetsOneAttemptAtOnce) {
    box.setNumber(kParams, "LoginErrorCount", 1);
    InitLoginErrorInfo();
    // No credential files exist yet, so the pair read is empty, just like the previous one, and
    // this does not count as a change.
    EXPECT_EQ(1, CheckLogin()) << "unreadable credentials from the start compare empty with empty";
    EXPECT_EQ(0u, countEntries("RenewUserInfo"));
    ReportLoginEvent();
    ASSERT_EQ(1u, g_reports.size());
    // Ten seconds into a wait of 600, so an attempt allowed after this point can only come from
    // changed credentials.
    g_fakeNow = kT0 + 10;
    EXPECT_EQ(0, CheckLogin());

    box.writeCredentials(kTestUser, kTestPassword);
    char user[256] = {0};
    char password[256] = {0};
    EXPECT_EQ(1, CheckUserInfo(user, sizeof user, password, sizeof password));
    EXPECT_EQ("RenewUserInfo", lastInfoEntry());
    EXPECT_TRUE(std::string(kTestUser) == user && std::string(kTestPassword) == password)
        << "credentials not handed to the cycle";
    // The new credentials get one attempt, not a new series: a reset count would have to climb to
    // the threshold again before the next wait.
    EXPECT_EQ(1u, g_dwLoginErrorCount) << "a renew leaves the count alone";

    // The new credentials fail too: counted, the wait starts again, no second report.
    ReportLoginEvent();
    EXPECT_EQ(2u, g_dwLoginErrorCount);
    EXPECT_EQ(1u, g_reports.size());
    EXPECT_EQ(0, CheckLogin());
    EXPECT_EQ("StandbyLogin", lastInfoEntry());

    // Files removed: the empty pair differs from the previous one, one more attempt.
    ::unlink(box.path("/etc/.VEQiLO1").c_str());
    // Filling the buffer with a visible byte first shows that the call clears all 256 bytes, not
    // just the first one.
    std::memset(user, 0x41, sizeof user);
    EXPECT_EQ(1, CheckUserInfo(user, sizeof user, password, sizeof password));
    EXPECT_EQ("RenewUserInfo", lastInfoEntry());
    EXPECT_EQ(std::string(sizeof user, '\0'), std::string(user, sizeof user)) << "stale text left in the buffer";
    // The empty pair has become the previous one, so the same missing file does not open the gate
    // twice and the running wait applies again.
    EXPECT_EQ(0, CheckLogin());
}

TEST_F(SupervisionTest, CheckUserInfoRejectsMissingBuffers) {
    char buffer[256] = {0};
    // A null buffer and a size of 0 are both refused with 0, the same result as a wait, so the
    // caller makes no login attempt.
    EXPECT_EQ(0, CheckUserInfo(nullptr, 256, buffer, sizeof buffer));
    EXPECT_EQ(0, CheckUserInfo(buffer, sizeof buffer, buffer, 0));
    EXPECT_TRUE(Contains(box.trace(), "<Invalid parameter."));
    EXPECT_EQ(0u, countEntries("RenewUserInfo"));
}

TEST_F(SupervisionTest, ExistsUserInfoNeedsBothFilesNotEmpty) {
    struct Case {
        const char* first;   // nullptr: absent
        const char* second;  // nullptr: absent
        int expected;
    };
    // The 16 characters were not written by openssl, yet the expected result is 1: the check asks
    // for two files with content, not for ones that decrypt.
    const Case cases[] = {
        {"0123456789abcdef", "0123456789abcdef", 1},
        {"", "0123456789abcdef", 0},
        {"0123456789abcdef", "", 0},
        {"0123456789abcdef", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        ::unlink(box.path("/etc/.VEQiLO0").c_str());
        ::unlink(box.path("/etc/.VEQiLO1").c_str());
        // Both files are removed before each case, so a null entry really means an absent file and
        // not one left by the case before.
        if (c.first) box.writeFile("/etc/.VEQiLO0", c.first, 0600);
        if (c.second) box.writeFile("/etc/.VEQiLO1", c.second, 0600);
        EXPECT_EQ(c.expected, ExistsUserInfo()) << (c.first ? c.first : "(absent)") << " / "
                                                << (c.second ? c.second : "(absent)");
    }
}

}  // namespace
