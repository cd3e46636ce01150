// The whole daemon on the simulated controller: a repair, an update or a
// repeat of an old entry is reported once, however many cycles pass before
// the collector's background re-read finds it, and when the daemon restarts
// between the change and its discovery; an unchanged entry never.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"

namespace {

const char* const kStatusFile = "/opt/veq/halvorn/log/QMXsmsrv.status";

// `count` target entries "Entry <Id>." a minute apart, each with a maker's
// count, repair flag and time and no Modified (the repeat and the flag-only
// repair need them; an update adds Modified).
std::string Seed(size_t count) {
    std::string json = "[";
    for (size_t id = 1; id <= count; ++id) {
        const time_t at = 1767225600 + static_cast<time_t>(id) * 60;  // from 2026-01-01
        struct tm utc;
        gmtime_r(&at, &utc);
        char created[32];
        std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
        char entry[320];
        std::snprintf(entry, sizeof entry,
                      "%s{\"Created\": \"%s\", \"Severity\": \"OK\", \"Message\": \"Entry %zu.\", \"Oem\": {\"Veq\": "
                      "{\"Class\": 19, \"Code\": 288, \"Count\": 1, \"Repaired\": false, \"Updated\": \"%s\"}}}\n",
                      id > 1 ? "," : "", created, id, created);
        json += entry;
    }
    return json + "]";
}

std::string Field(const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

struct Case {
    const char* name;
    const char* config;  // the simulator's settings
    int advance;         // seconds the controller's clock moves a cycle (0: it stands still)
    int grow;            // new entries a cycle
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// 1,000 entries; QMX_LATE_LONG=1 for 10,000 (about ten times as long).
size_t LogSize() {
    const char* longRun = std::getenv("QMX_LATE_LONG");
    return longRun && std::string(longRun) == "1" ? 10000 : 1000;
}

class LateChangeProcess : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"MonitorInterval", 600}});
        m_sim.reset(new SimulatedController(m_sandbox, Seed(LogSize()),
                                            {"--time", "2026-12-16T00:00:00+00:00", "--hold", "--config",
                                             GetParam().config}));
        if (!m_sim->ready()) GTEST_SKIP() << m_sim->error();
        WriteWholeFile(m_sandbox.qmxDir() + "/data/qmxsmsrv.conf", "[0x00130120]\n");
    }
    void TearDown() override {
        if (m_daemon && m_daemon->pid() > 0) {
            EXPECT_EQ(m_daemon->stop(10000), 0);
        }
        m_daemon.reset();
        m_sim.reset();
    }

    // The status file's last_cycle has whole seconds: a cycle is begun only
    // in a later second than the last one ended, so that its end shows.
    void nextSecond() const {
        const long long last = std::atoll(m_lastCycle.c_str());
        while (static_cast<long long>(::time(nullptr)) <= last) ::usleep(20000);
    }
    void start() {
        nextSecond();
        m_daemon.reset(new DaemonProcess(m_sandbox));
        ASSERT_EQ(m_daemon->launch(), 0);
        ASSERT_GT(m_daemon->waitForPid(), 0);
        waitForCycle();  // the cycle at the start
    }
    void stop() {
        ASSERT_EQ(m_daemon->stop(10000), 0);
        m_daemon.reset();
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
    }
    // Waits for a cycle that answers 200 (a first read may span calls).
    void waitForCycle() {
        for (int calls = 0; calls < 20; ++calls) {
            std::string status;
            ASSERT_TRUE(WaitUntil(
                [&] {
                    status = m_sandbox.readFile(kStatusFile);
                    const std::string now = Field(status, "last_cycle");
                    return !now.empty() && now != m_lastCycle;
                },
                60000))
                << status;
            m_lastCycle = Field(status, "last_cycle");
            if (Field(status, "result") == "200") return;
            nextSecond();
            ::kill(m_daemon->pid(), SIGUSR1);
        }
        FAIL() << "no cycle of 200 within 20 calls";
    }
    // The controller's clock 30 s on, then a cycle.
    void cycle() {
        for (int i = 0; i < GetParam().grow; ++i) {
            const int id = static_cast<int>(LogSize()) + ++m_added;
            change("add", "{\"Severity\": \"OK\", \"Message\": \"Entry " + std::to_string(id) +
                              ".\", \"Oem\": {\"Veq\": {\"Class\": 19, \"Code\": 288, \"Count\": 1, "
                              "\"Repaired\": false}}}");
        }
        m_clock += GetParam().advance;
        struct tm utc;
        gmtime_r(&m_clock, &utc);
        char at[64];
        std::strftime(at, sizeof at, "{\"time\": \"%Y-%m-%dT%H:%M:%S+00:00\", \"hold\": true}", &utc);
        m_sim->hook("clock", at);
        nextSecond();
        ::kill(m_daemon->pid(), SIGUSR1);
        waitForCycle();
    }
    void change(const char* hook, const std::string& json) {
        std::string error;
        m_sim->hook(hook, json, &error);
        ASSERT_EQ(error, "") << hook << " " << json;
    }
    std::map<int, int> reported() const {
        std::map<int, int> counts;
        for (int number : ReportedEntryNumbers(m_sandbox.readFile("/opt/veq/halvorn/log/indications.log")))
            ++counts[number];
        return counts;
    }

    Sandbox m_sandbox;
    std::unique_ptr<SimulatedController> m_sim;
    std::unique_ptr<DaemonProcess> m_daemon;
    std::string m_lastCycle;
    int m_added = 0;  // entries added since the seed
    time_t m_clock = 1797379200;  // 2026-12-16T00:00:00Z
};

TEST_P(LateChangeProcess, EachChangeOfAnOldEntryIsReportedOnce) {
    start();
    cycle();
    ASSERT_TRUE(reported().empty() || reported().begin()->first > static_cast<int>(LogSize()))
        << "the first read only records the log";
    // 20 pages of 50, 4 re-read a cycle: most of these are found several
    // cycles later, when their own times are older than the last check.
    change("update", R"({"Id": "101", "Resolved": true})");
    change("update", R"({"Id": "400", "Severity": "Critical"})");
    change("repeat", R"({"Id": "700"})");
    change("repair", R"({"Id": "900", "Repaired": true})");
    cycle();
    // Changed while the daemon is down, found by the next start's read.
    change("update", R"({"Id": "600", "Resolved": true})");
    change("repair", R"({"Id": "300", "Repaired": true})");
    stop();
    start();
    for (int i = 0; i < 7; ++i) cycle();
    // After a round and a restart, nothing is reported again.
    stop();
    start();
    cycle();
    cycle();
    std::map<int, int> once = {{101, 1}, {300, 1}, {400, 1}, {600, 1}, {700, 1}, {900, 1}};
    for (int i = 1; i <= m_added; ++i) once[static_cast<int>(LogSize()) + i] = 1;
    EXPECT_EQ(reported(), once);
}

// Realistic latency; both orders; $filter honoured, refused and ignored; a
// clock that stands still; a log that wraps while new entries come.
INSTANTIATE_TEST_SUITE_P(
    Logs, LateChangeProcess,
    ::testing::Values(Case{"OldestFirst", R"({"latency": 0.05})", 30, 0},
                      Case{"NewestFirst", R"({"latency": 0.05, "order": "newest"})", 30, 0},
                      Case{"FilterHonoured", R"({"latency": 0.05, "filter": "honour", "filter_advertised": true})",
                           30, 0},
                      Case{"FilterIgnored",
                           R"({"latency": 0.05, "order": "newest", "filter": "ignore", "filter_advertised": true})",
                           30, 0},
                      Case{"FilterRefused", R"({"latency": 0.05, "filter_advertised": true})", 30, 0},
                      Case{"ClockStandsStill", R"({"latency": 0.05})", 0, 0},
                      Case{"WrapsWhileGrowing", R"({"latency": 0.05, "max_records": 1000})", 30, 3},
                      Case{"NewestFirstWraps", R"({"latency": 0.05, "order": "newest", "max_records": 1000})", 30,
                           3}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
