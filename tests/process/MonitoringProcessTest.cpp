// The daemon end to end in a sandbox root with the scripted collector: first
// cycle reports, start-up failures that end the service with their reports,
// the restart after two 10001 results, stop on SIGTERM while it waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "health/CycleStatus.h"
#include "support/DaemonProcess.h"
#include "support/ProcessFixture.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;

// Each test gets a fresh sandbox, then scripts the collector's answers and changes settings before
// it launches the daemon, so that the first cycle already meets them.
class MonitoringProcess : public ProcessFixture {
protected:
    void SetUp() override {
        StartSandbox();
    }

    // Polls the flow log until the part has occurred at least count times since the log began, not
    // since the call. Tests wait for ",Wait\n", which the daemon logs when a cycle is over, before
    // they look at what that cycle left behind.
    bool waitFlow(const std::string& part, size_t count = 1, int timeoutMs = 15000) {
        return WaitUntil([&] { return Count(flowLog(), part) >= count; }, timeoutMs);
    }
};

}  // namespace

TEST_F(MonitoringProcess, FirstCycleReportsTargetsAndStopsWithinASecondOnSigterm) {
    Entry fan;
    fan.eventNumber = 7;
    fan.eventClass = 0x13;
    fan.eventCode = 0x0120;
    fan.severity = "Critical";
    fan.created = fan.updated = "2021-07-15T08:09:10Z";
    fan.message = "Fan failure";
    // The copy differs from the fan entry in number and class alone, so a single report shows that
    // the class decides. Class 0x13 with code 0x0120 is the pair 0x00130120.
    Entry other = fan;
    other.eventNumber = 8;
    other.eventClass = 0x21;  // not a target
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {fan, other})}));

    ASSERT_EQ(m_daemon.launch(), 0);
    pid_t pid = m_daemon.waitForPid();
    ASSERT_GT(pid, 0);
    // The comparison is exact, so even a line feed after the digits would fail it.
    EXPECT_EQ(m_sandbox.readFile("/var/run/QMXsmsrv.pid"), std::to_string(pid)) << "digits only";
    ASSERT_TRUE(waitFlow(",Wait\n")) << flowLog();

    std::string reports = indications();
    EXPECT_EQ(Count(reports, "\n"), 1u) << reports;
    EXPECT_TRUE(Contains(reports, "\"source\":\"QMXCommonService\",\"event_id\":\"0xC0019320\",\"event_type\":1,"
                                  "\"num_strings\":2"))
        << reports;
    EXPECT_TRUE(Contains(reports, "Description : Fan failure"));
    // The read position moves past entries that are no target: entry 7 is reported and entry 8 is
    // not, yet 8 is stored.
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "8");
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "CheckedTime"), "2021-07-15 08:09:10");
    // Both entries are recorded here, one line each, although one report went out.
    EXPECT_EQ(Count(m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmsel.log"), "\n"), 2u);

    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_daemon.stop(1000), 0) << "must end within a second of SIGTERM";
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    // Read again after the stop, since the closing lines are written while the daemon shuts down.
    std::string flow = flowLog();
    EXPECT_TRUE(Contains(flow, "[QmxMonitoringThread],End\n")) << flow;
    EXPECT_TRUE(Contains(flow, ",End\n\n")) << "release sequence ends the flow log";
}

// The installed layout with a site's own collector: the shipped Redfish
// package stays in bin/qmxredfish/ (and an upgrade may have left compiled
// copies of its earlier place bin/qmxsmsrv/), yet the module bin/qmxsmsrv.py
// is what the daemon calls. The shipped collector has no settings here and
// would fail every call.
TEST_F(MonitoringProcess, SiteModuleBesideTheShippedPackageIsTheOneCalled) {
    // Keeps the scripted module's text, because installing the shipped collector overwrites this
    // file.
    const std::string site = m_sandbox.readFile("/opt/veq/halvorn/bin/qmxsmsrv.py");
    InstallShippedCollector(m_sandbox.qmxDir());
    ASSERT_TRUE(m_sandbox.exists("/opt/veq/halvorn/bin/qmxredfish/__init__.py"));
    // Shows that the install did replace the module. Without this, writing the site's text back
    // below would prove nothing.
    ASSERT_NE(m_sandbox.readFile("/opt/veq/halvorn/bin/qmxsmsrv.py"), site);
    // A directory with the module's name but no __init__ file directly in it is no regular package
    // to Python, so the import should go on to the .py file beside it.
    m_sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv/__pycache__/__init__.cpython-311.pyc", "stale");
    m_sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py", site);

    Entry fan;
    fan.eventNumber = 41;
    fan.eventClass = 0x13;
    fan.eventCode = 0x0120;
    fan.severity = "Critical";
    fan.created = fan.updated = "2021-07-15T08:09:10Z";
    fan.message = "Fan failure reported by the site's collector";
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {fan})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(waitFlow(",Wait\n")) << flowLog();
    EXPECT_TRUE(Contains(indications(), "Description : Fan failure reported by the site's collector")) << indications();
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "41");
    bool calledIml = false;
    // Together with the message in the report, the scripted module's own call log shows which
    // collector answered.
    for (const auto& call : m_collector.calls()) calledIml |= call.function == "get_iml";
    EXPECT_TRUE(calledIml) << "the site's module answered no get_iml";
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(MonitoringProcess, SettingsAreLoggedWithDefaultsAndClamps) {
    // Three seconds is below the shortest interval. The flow log gives the value in use in
    // milliseconds, hence Cycle=10000 for 10 s.
    m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 3);
    m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 9);
    // With the value gone the daemon has to fall back on its default, logged as Action=00.
    m_sandbox.removeValue(Sandbox::kParameters, "RecommendedAction");
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));

    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(waitFlow(",Wait\n")) << flowLog();
    std::string flow = flowLog();
    EXPECT_TRUE(Contains(flow, ",Cycle=10000\n")) << flow;
    EXPECT_TRUE(Contains(flow, ",Action=00\n"));
    EXPECT_TRUE(Contains(flow, ",Debug,Start\n")) << "LogLevel 9 acts as 5";
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(MonitoringProcess, SecondInstanceInSysvModeExitsWithSeven) {
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);

    // Shares the sandbox with the first daemon, so both work on the same root and pid file.
    DaemonProcess second(m_sandbox);
    EXPECT_EQ(second.launch(), 7);
    // The refused start must leave the first instance alone.
    EXPECT_TRUE(m_daemon.running());
    EXPECT_EQ(m_daemon.stop(), 0);
}

// The three delayed retries wait 60 s each; a stop during them is the
// operator's, not a failure: no report, no failure notice.
TEST_F(MonitoringProcess, StopDuringTheGenerationRetriesIsNoFailure) {
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", "2021-07-01 00:00:00");
    m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(10005, "")}));
    // The notice checked below quotes this error text.
    m_collector.setAnswers("last_error", "[\"status 10005: Connection refused\"]");
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(waitFlow("[GetProdGen],GetSrc=07\n"));
    const std::string statusFile = "/opt/veq/halvorn/log/QMXsmsrv.status";
    CycleStatus status;
    // A status file that parses is not enough, as it may date from before the retry was planned. A
    // nextTry other than 0 shows that the wait has begun.
    ASSERT_TRUE(WaitUntil([&] { return ParseCycleStatus(m_sandbox.readFile(statusFile), status) && status.nextTry != 0; },
                          5000))
        << m_sandbox.readFile(statusFile);
    EXPECT_EQ(status.state, "starting");
    // The first check has failed, but it does not count as one of the three retries.
    EXPECT_EQ(status.triesLeft, 3u);
    EXPECT_EQ(status.retryWait, 60u);
    EXPECT_EQ(status.lastCycle, 0) << "no cycle has run";
    // The notice follows the status file's rewrite.
    EXPECT_TRUE(WaitUntil([&] { return Contains(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"),
                                                "Connection refused. The start tries again in 60 s (3 tries left), "
                                                "then the service ends."); },
                          5000))
        << m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log");
    // Two seconds against a 60 s wait: a daemon that slept through the signal would fail here.
    EXPECT_EQ(m_daemon.stop(2000), 0) << "a stop during the retry wait ends it at once";
    std::string flow = flowLog();
    EXPECT_TRUE(Contains(flow, "[GetProdGenMain],iLO=00\n")) << flow;
    // This is the report that a start without a collector module sends for an unknown generation.
    EXPECT_FALSE(Contains(indications(), "0xC00023A1")) << indications();
    EXPECT_FALSE(Contains(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"), "; the service ends."));
    // Parsed anew, since the daemon rewrites the file when it stops.
    ASSERT_TRUE(ParseCycleStatus(m_sandbox.readFile(statusFile), status));
    EXPECT_EQ(status.state, "stopped");
    EXPECT_TRUE(status.stoppedBy.empty()) << status.stoppedBy;
}

TEST_F(MonitoringProcess, GenerationSevenWithoutCredentialFilesEndsTheService) {
    // The generation check itself succeeds, so what ends the service is the lack of credential
    // files.
    m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 7")}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    // The exit code is 0 even for this failed start, so the failure shows in the report instead.
    EXPECT_EQ(m_daemon.waitExit(15000), 0) << "the service ends by itself";
    std::string reports = indications();
    EXPECT_TRUE(Contains(reports, "\"event_id\":\"0xC00023A2\"")) << reports;
    // The bracket closes right after the colon: no last time is given, and this test stores no
    // CheckedTime.
    EXPECT_TRUE(Contains(reports, "(Last Time:)"));
    EXPECT_FALSE(Contains(flowLog(), ",Check\n")) << "no cycle runs";
}

TEST_F(MonitoringProcess, MissingCollectorEndsTheServiceWithUnknownGeneration) {
    ::unlink((m_collector.moduleDir() + "/qmxsmsrv.py").c_str());
    // The launch still succeeds, as the missing module is noticed later, in the running daemon.
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    // The limit is far below one 60 s retry wait, so a daemon that retried would not end in time.
    EXPECT_EQ(m_daemon.waitExit(15000), 0) << "no retries without a module";
    EXPECT_TRUE(Contains(flowLog(), "[PyImport_ImportModule],Error,NULL\n")) << flowLog();
    EXPECT_TRUE(Contains(indications(), "\"event_id\":\"0xC00023A1\"")) << indications();
}
