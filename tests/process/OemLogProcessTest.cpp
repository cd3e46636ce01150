// The whole daemon on a maker's logs that keep no Resolved or Modified: the
// repair flag, the last occurrence and the count are below Oem, the class and
// code too (read without any oem_namespace setting). A repair and a repeat are
// reported again once each, as the simulator's own logs report a resolved or
// modified entry, across restarts of the daemon; so is a repeat whose time
// the controller left as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

// Two system-log entries (one event at two adapters: one pair), one
// manager-log entry that repeats; times are the maker's, in UTC.
const char* const kSeed = R"json([
 {"EntryType": "Oem", "Severity": "Critical", "Created": "2026-01-05T10:00:00Z",
  "Message": "Network Adapter Link Down (Slot 2, Port 1, NIC-A)",
  "Oem": {"Dravo": {"Class": 17, "Code": 10, "Repaired": false, "Updated": "2026-01-05T10:00:00Z", "Count": 1}}},
 {"EntryType": "Oem", "Severity": "Warning", "Created": "2026-01-06T10:00:00Z",
  "MessageId": "DravoEvents.1.4.FanFailure", "Message": "System Fan Failure (Fan 3)",
  "Oem": {"Dravo": {"Class": 19, "Code": 288, "Repaired": false, "Updated": "2026-01-06T11:00:00Z", "Count": 2}}},
 {"Log": "IEL", "EntryType": "Oem", "Severity": "Warning", "Created": "2026-01-07T10:00:00Z",
  "Message": "Login failure from host 10.0.4.17 for user operator.",
  "Oem": {"Dravo": {"Class": 35, "Code": 4, "Repaired": false, "Updated": "2026-01-07T10:05:00Z", "Count": 3}}}
])json";

class OemLogProcess : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"MonitorInterval", 600}, {"RecommendedAction", 1}, {"ServiceStart", 0}});
        WriteWholeFile(m_sandbox.qmxDir() + "/data/qmxsmsrv.conf", "[0x0011000A]\n[0x00130120]\n[0x00230004]\n");
        m_sim.reset(new SimulatedController(m_sandbox, kSeed));
        if (!m_sim->ready()) GTEST_SKIP() << m_sim->error();
        // The maker's own class and code, without oem_namespace; both logs.
        const std::string settings = m_sandbox.qmxDir() + "/etc/qmxsmsrv-collector.conf";
        std::string text = ReadWholeFile(settings);
        const size_t at = text.find("oem_namespace = Veq\n");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, std::string("oem_namespace = Veq\n").size(), "log_service = IML, IEL\n");
        WriteWholeFile(settings, text);
        const size_t ca = text.find("ca_file = ");
        m_ca = text.substr(ca + 10, text.find('\n', ca) - ca - 10);
    }

    // POSTs a test hook of the simulator.
    void control(const std::string& action, const std::string& json) {
        const std::string script =
            "import ssl,sys,urllib.request\n"
            "r=urllib.request.Request(sys.argv[1],data=sys.argv[3].encode(),method='POST',"
            "headers={'Content-Type':'application/json'})\n"
            "urllib.request.urlopen(r,context=ssl.create_default_context(cafile=sys.argv[2]),timeout=10).read()\n";
        const std::string command = "env -i /usr/bin/python3 -c " + QmxShellQuote(script) + " " +
                                    QmxShellQuote(m_sim->control() + "/" + action) + " " + QmxShellQuote(m_ca) + " " +
                                    QmxShellQuote(json);
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << action << " " << json;
    }

    // Starts the daemon, lets it run its first cycle and stops it. Returns the
    // reports that this run added.
    std::string runOnce() {
        const std::string before = indications();
        const size_t waits = Count(flowLog(), ",Wait\n");
        DaemonProcess daemon(m_sandbox);
        EXPECT_EQ(daemon.launch(), 0);
        EXPECT_GT(daemon.waitForPid(), 0);
        EXPECT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") > waits; }, 40000)) << flowLog();
        EXPECT_EQ(daemon.stop(5000), 0);
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        // Controller times have whole seconds, and an entry changed in the
        // second of a check is examined again at the next: keep changes a
        // second clear of the checks.
        ::sleep(1);
        return indications().substr(before.size());
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    std::string indications() const { return m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"); }

    Sandbox m_sandbox;
    std::unique_ptr<SimulatedController> m_sim;
    std::string m_ca;
};

}  // namespace

TEST_F(OemLogProcess, MakerRepairsAndRepeatsAreReportedOnceEachAcrossRestarts) {
    // First start: the logs are recorded, nothing older is reported.
    EXPECT_EQ(runOnce(), "");
    const std::string recorded = m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmsel.log");
    EXPECT_EQ(Count(recorded, "\n"), 3u) << recorded;

    // While the daemon is down: the fan is repaired (only the flag changes)
    // and the login failure happens once more (count and time).
    control("repair", R"({"Log": "IML", "Id": "2", "Repaired": true})");
    control("repeat", R"({"Log": "IEL", "Id": "1"})");
    ::sleep(1);
    std::string reports = runOnce();
    EXPECT_EQ(Count(reports, "\n"), 2u) << reports;
    EXPECT_TRUE(Contains(reports, "System Fan Failure (Fan 3)")) << reports;
    EXPECT_TRUE(Contains(reports, "Status : Repaired")) << reports;
    EXPECT_TRUE(Contains(reports, "Login failure from host 10.0.4.17 for user operator.")) << reports;
    EXPECT_FALSE(Contains(reports, "Network Adapter Link Down")) << reports;

    // Nothing changed: nothing is reported again.
    EXPECT_EQ(runOnce(), "");

    // A repeat that the controller counts without moving the time.
    control("repeat", R"({"Log": "IEL", "Id": "1", "Updated": "2026-01-07T10:05:00Z"})");
    reports = runOnce();
    EXPECT_EQ(Count(reports, "\n"), 1u) << reports;
    EXPECT_TRUE(Contains(reports, "Login failure from host 10.0.4.17 for user operator.")) << reports;

    // A new occurrence of the link event at another adapter: the same pair,
    // a target like the first.
    control("add", R"json({"EntryType": "Oem", "Severity": "Critical",
                       "Message": "Network Adapter Link Down (Slot 4, Port 2, FlexLOM-B)",
                       "Oem": {"Dravo": {"Class": 17, "Code": 10, "Repaired": false, "Count": 1}}})json");
    ::sleep(1);
    reports = runOnce();
    EXPECT_EQ(Count(reports, "\n"), 1u) << reports;
    EXPECT_TRUE(Contains(reports, "FlexLOM-B")) << reports;

    EXPECT_EQ(runOnce(), "");
}
