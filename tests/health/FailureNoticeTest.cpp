// Failure notices: the state machine over cycle outcomes (one line when a
// failure starts, one when it ends, none per cycle), the status file format,
// and the notices and status file a whole cycle sequence produces.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "common/CycleResult.h"
#include "common/Metrics.h"
#include "common/Notify.h"
#include "health/CycleStatus.h"
#include "health/FailureNotice.h"
#include "service/qmxsmsrv.h"
#include "support/Sandbox.h"

namespace {

// One cycle as the tracker sees it, with the notice it should cause. A false called stands for a
// cycle that was held back, whatever its result says. Zero can mark "no notice" because the
// expected priorities, LOG_ERR and LOG_NOTICE, are not zero; contains is ignored then.
struct Step {
    bool called;
    int32_t result;
    const char* error;
    int priority;          // 0: no notice
    const char* contains;  // part of the notice text
};

// The steps share one tracker and build on each other, so inserting or moving a step changes what
// the later ones must expect.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Feeds the steps to a new tracker, 30 seconds apart, and checks after each whether there was news
// and what it said. The ASSERT leaves this function only, so a broken scenario does not keep the
// following ones from running.
void RunScenario(const Scenario& scenario) {
    FailureTracker tracker;
    time_t now = 1765886400;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        Notice notice;
        // The clock moves before the call, so the first step already runs 30 seconds after the
        // start value.
        bool news = tracker.Update(step.called, step.result, step.error, now += 30, notice);
        SCOPED_TRACE(std::string(scenario.name) + ", cycle " + std::to_string(i + 1));
        if (step.priority == 0) {
            EXPECT_FALSE(news) << notice.text;
            continue;
        }
        ASSERT_TRUE(news);
        EXPECT_EQ(notice.priority, step.priority);
        EXPECT_NE(notice.text.find(step.contains), std::string::npos) << notice.text;
    }
}

}  // namespace

// One rule names a cycle's failure; the notices, the service manager's
// status line and the metrics each follow it at every boundary value.
TEST(FailureNotice, ResultCodesMapToOneKindEverywhere) {
    // The four expectations are separate columns because the names differ: what CycleFailure and
    // the metrics call settings is Configuration for the notices.
    struct Case {
        int32_t result;
        CycleFailure failure;
        FailureKind notice;
        const char* metrics;
        const char* status;
    };
    // The codes sit on both sides of each border: 10003 and 10005 around the settings code 10004,
    // 10009 and 10013 around the login range 10010 to 10012, and 400 and 402 around 401. 202
    // counts as success with a status text of its own, and -1 and 0 fall to the collector like
    // other unlisted codes.
    const Case cases[] = {
        {200, CycleFailure::None, FailureKind::None, "none", " (ok)"},
        {202, CycleFailure::None, FailureKind::None, "none", " (first read of the controller's log in progress)"},
        {400, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {401, CycleFailure::Login, FailureKind::Login, "login", " (login refused)"},
        {402, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {10003, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {10004, CycleFailure::Settings, FailureKind::Configuration, "settings", " (collector settings unusable)"},
        {10005, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {10009, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {10010, CycleFailure::Login, FailureKind::Login, "login", " (login refused)"},
        {10011, CycleFailure::Login, FailureKind::Login, "login", " (login refused)"},
        {10012, CycleFailure::Login, FailureKind::Login, "login", " (login refused)"},
        {10013, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {-1, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
        {0, CycleFailure::Collector, FailureKind::Collector, "collector", " (collection failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result));
        EXPECT_EQ(CycleFailureOf(c.result), c.failure);
        EXPECT_EQ(FailureKindOf(c.result), c.notice);
        EXPECT_STREQ(FailureLabel(c.result), c.metrics);
        // A new state per code, so failing reflects this one cycle and nothing from the row
        // before.
        MetricsState state;
        ApplyCycle(state, true, c.result, 1765886400);
        EXPECT_EQ(state.failing, c.metrics);
        const std::string status = CycleStatusText(true, c.result, 1765886400);
        // Only the end of the line is compared, such as "result 401 (login refused)", which leaves
        // the wording before it free.
        const std::string tail = "result " + std::to_string(c.result) + c.status;
        // Guards the subtraction below: with a shorter status the unsigned difference would wrap
        // and substr would throw.
        ASSERT_GE(status.size(), tail.size()) << status;
        EXPECT_EQ(status.substr(status.size() - tail.size()), tail);
    }
}

TEST(FailureNotice, FirstReadProgressInTheStatusText) {
    struct Case {
        int32_t result;
        long long read, total;
        const char* tail;
    };
    const Case cases[] = {
        {202, 1800, 4000, "result 202 (first read of the controller's log in progress: 1,800 of 4,000 entries)"},
        {202, 1234567, 0, "result 202 (first read of the controller's log in progress: 1,234,567 entries so far)"},
        {202, 0, 500, "result 202 (first read of the controller's log in progress: 0 of 500 entries)"},
        {202, -1, -1, "result 202 (first read of the controller's log in progress)"},
        {200, 4000, 4000, "result 200 (ok)"},
    };
    for (const Case& c : cases) {
        const std::string text = CycleStatusText(true, c.result, 1765886400, c.read, c.total);
        const std::string tail = c.tail;
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

TEST(FailureNotice, OneLineWhenAFailureStartsAndOneWhenItEnds) {
    const char* refused = "status 10005: cannot connect to 192.0.2.1:443: Connection refused";
    const Scenario scenarios[] = {
        {"healthy cycles say nothing", {{true, 200, "", 0, ""}, {true, 200, "", 0, ""}}},
        {"controller down, alternating between two causes: one line per cause, then back",
         {{true, 200, "", 0, ""},
          {true, 10005, refused, LOG_ERR, "IML collection failed (status 10005): cannot connect to 192.0.2.1:443"},
          {true, 10006, "status 10006: timed out", LOG_ERR, "IML collection failed (status 10006): timed out"},
          {true, 10005, refused, 0, ""},
          {true, 10006, "status 10006: timed out", 0, ""},
          {true, 200, "", LOG_NOTICE, "works again (failing since"},
          {true, 200, "", 0, ""}}},
        {"a refused connection that turns into a certificate failure",
         {{true, 10005, refused, LOG_ERR, "(status 10005)"},
          {true, 10005, refused, 0, ""},
          {true, 10002, "status 10002: certificate verify failed", LOG_ERR,
           "IML collection failed (status 10002): certificate verify failed. Retrying every cycle."},
          {true, 10002, "status 10002: certificate verify failed", 0, ""},
          {true, 200, "", LOG_NOTICE, "4 failed cycles)"},
          {true, 10005, refused, LOG_ERR, "(status 10005)"}}},
        {"recovery counts the failed cycles",
         {{true, -1, "", LOG_ERR, "the collector module could not be called"},
          {true, -1, "", 0, ""},
          {true, 200, "", LOG_NOTICE, "2 failed cycles)"}}},
        {"a held-back cycle is no news either way",
         {{true, 401, "status 401: refused", LOG_ERR, "Controller login refused (status 401)"},
          {false, -1, "", 0, ""},
          {false, -1, "", 0, ""},
          {true, 200, "", LOG_NOTICE, "1 failed cycle)"}}},
        {"a different kind of failure is a new failure",
         {{true, 10004, "status 10004: base_url is missing", LOG_ERR, "Collector settings unusable (status 10004)"},
          {true, 10004, "status 10004: base_url is missing", 0, ""},
          {true, 401, "status 401: refused", LOG_ERR, "qmxsmctl credentials"},
          {true, 200, "", LOG_NOTICE, "3 failed cycles)"}}},
        {"the first cycle may fail", {{true, 10012, "", LOG_ERR, "login refused (status 10012)"}}},
        // The collector waits before its next login: the line says so once,
        // not also that every cycle retries.
        {"a full session table",
         {{true, 10009,
           "status 10009: POST /redfish/v1/SessionService/Sessions: the controller's session table is full "
           "(HTTP 503, Base.1.8.SessionLimitExceeded); no login is tried for 30 s",
           LOG_ERR, "no login is tried for 30 s. Retrying when that wait is over."}}},
    };
    for (const Scenario& scenario : scenarios) RunScenario(scenario);
}

TEST(FailureNotice, TextIsOnePrintableBoundedLine) {
    // The newline, escape and carriage return could split a log line or recolour a terminal that
    // shows it.
    std::string hostile = "status 10003: <html>\n\x1b[31mred\r";
    hostile += std::string(1000, 'x');
    std::string text = NoticeText(hostile);
    EXPECT_EQ(text.find_first_of("\n\r\x1b"), std::string::npos);
    // The input is longer than 1000 characters, so the limit can only be met by cutting it.
    EXPECT_LE(text.size(), 403u);
    // The cut takes the end: the first 20 characters, up to the newline, come through unchanged.
    EXPECT_EQ(text.compare(0, 20, "status 10003: <html>"), 0);
}

TEST(CycleStatusFile, FormatReadsBackAndGarbageIsRefused) {
    CycleStatus status;
    status.pid = 4711;
    status.state = "running";
    status.interval = 30;
    status.started = 1765886400;
    status.lastCycle = 1765886430;
    status.called = true;
    status.result = 10005;
    status.error = "status 10005: refused\nsecond line";
    status.failing = "collector";
    status.failingSince = 1765886400;
    status.failedCycles = 2;
    CycleStatus back;
    ASSERT_TRUE(ParseCycleStatus(FormatCycleStatus(status), back));
    EXPECT_EQ(back.entriesRead, -1) << "no progress written, none read";
    status.entriesRead = 1800;
    status.entriesTotal = 4000;
    ASSERT_TRUE(ParseCycleStatus(FormatCycleStatus(status), back));
    EXPECT_EQ(back.entriesRead, 1800);
    EXPECT_EQ(back.entriesTotal, 4000);
    EXPECT_EQ(back.pid, 4711);
    EXPECT_EQ(back.result, 10005);
    EXPECT_EQ(back.error, "status 10005: refused second line");
    EXPECT_EQ(back.lastCycle, 1765886430);
    EXPECT_EQ(back.failing, "collector");
    EXPECT_EQ(back.failedCycles, 2u);
    EXPECT_EQ(back.stream, "") << "no stream written, none read";
    status.stream = "down";
    status.streamEvents = 12;
    status.streamReconnects = 3;
    status.streamFallbacks = 4;
    status.lastEvent = 1765886425;
    ASSERT_TRUE(ParseCycleStatus(FormatCycleStatus(status), back));
    EXPECT_EQ(back.stream, "down");
    EXPECT_EQ(back.streamEvents, 12u);
    EXPECT_EQ(back.streamReconnects, 3u);
    EXPECT_EQ(back.streamFallbacks, 4u);
    EXPECT_EQ(back.lastEvent, 1765886425);

    const char* garbage[] = {
        "",
        "state=running\n",                        // no pid
        "pid=12\n",                               // no state
        "pid=12\nstate=running\nresult=abc\n",    // bad number
        "pid=12\nstate=running\nno equals sign\n",
        "pid=-4\nstate=running\n",
        "pid=12\nstate=running\nlast_cycle=99999999999999999999\n",
        "pid=12\nstate=running\nstream_events=-1\n",
        "\x7f" "ELF\x02\x01\x01",
    };
    for (const char* text : garbage) EXPECT_FALSE(ParseCycleStatus(text, back)) << text;
    EXPECT_TRUE(ParseCycleStatus("pid=12\nstate=running\nfuture_key=1\n", back)) << "unknown keys are skipped";
}

TEST(CycleStatusFile, CyclesWriteTheStatusAndSendNoticesThroughTheSink) {
    Sandbox sandbox;
    // Has to be set before the first Note call, since the status file is written below this
    // directory. It is a global, so it is cleared again at the end.
    g_strQmxDir = sandbox.qmxDir();
    std::vector<std::pair<int, std::string>> sent;
    SetNoticeSink([&](int priority, const std::string& text) { sent.emplace_back(priority, text); });
    // Reads the file anew on every call, so each check sees what the last Note call left on disk.
    // It uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
    auto status = [&] {
        CycleStatus s;
        EXPECT_TRUE(ParseCycleStatus(sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), s));
        return s;
    };

    NoteServiceStarted();
    EXPECT_EQ(status().state, "starting");
    NoteCycleOutcome(true, 401, "status 401: the controller refused the credentials");
    // The same failure twice: the count in the file goes to 2, but no second notice may follow.
    NoteCycleOutcome(true, 401, "status 401: the controller refused the credentials");
    CycleStatus failing = status();
    EXPECT_EQ(failing.state, "running");
    EXPECT_EQ(failing.result, 401);
    EXPECT_EQ(failing.failing, "login");
    EXPECT_EQ(failing.failedCycles, 2u);
    EXPECT_EQ(failing.error, "status 401: the controller refused the credentials");
    // One success clears the error text and the failing kind in the file and sends the recovery
    // notice.
    NoteCycleOutcome(true, 200, "");
    CycleStatus healthy = status();
    EXPECT_EQ(healthy.result, 200);
    EXPECT_EQ(healthy.error, "");
    EXPECT_EQ(healthy.failing, "none");
    NoteServiceStopped();
    EXPECT_EQ(status().state, "stopped");

    // Two notices for the whole run: the first 401 and the recovery. Start, repeated failure and
    // stop send none. It must be an ASSERT because the lines below index into the vector.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, LOG_ERR);
    EXPECT_EQ(sent[0].second,
              "Controller login refused (status 401): the controller refused the credentials. Check the "
              "credentials (qmxsmctl credentials); retrying every cycle.");
    EXPECT_EQ(sent[1].first, LOG_NOTICE);
    // The sink holds a reference to the local vector, so it has to be removed before the vector
    // goes out of scope.
    SetNoticeSink(nullptr);
    g_strQmxDir.clear();
}
