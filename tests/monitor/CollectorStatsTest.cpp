// The collector's cycle_stats() at the end of every cycle: called once a
// cycle when the module has it, its figures in the metrics; whatever it does
// instead (missing, raising, no dictionary, values that are no numbers) costs
// the collector metrics at most, never the cycle.
#include <Python.h>

#include <string>

#include "MonitorFixture.h"
#include "common/Metrics.h"
#include "monitor/Monitoring.h"

namespace {

struct StatsCase {
    const char* name;
    const char* function;  // Python expression bound to qmxsmsrv.cycle_stats; "" for none
    bool available;        // collector metrics written
    double requests;       // qmxsmsrv_collector_last_cycle_requests
    double entriesKnown;
};

// OutsideInput shows where the line is drawn: it is a dictionary, so the metrics are written, and
// a value that cannot be used counts as 0 on its own. The text '3' gives requests 0, not 3, while
// 7.9 is a number and is cut to 7 known entries.
const StatsCase kStatsCases[] = {
    {"Absent", "", false, 0, 0},
    {"Raises", "lambda: fail()", false, 0, 0},
    {"NoDictionary", "lambda: [('requests', 3)]", false, 0, 0},
    {"Sane",
     "lambda: {'requests': 3, 'bytes': 2048, 'response_seconds_total': 0.75, 'response_seconds_max': 0.5, "
     "'sessions_opened': 1, 'sessions_closed': 0, 'reread_pages_done': 2, 'reread_pages_total': 20, "
     "'reread_rounds': 0, 'entries_known': 1000, 'first_read_done': True}",
     true, 3, 1000},
    {"OutsideInput",
     "lambda: {'requests': '3', 'bytes': float('nan'), 'response_seconds_total': -1.0, "
     "'response_seconds_max': float('inf'), 'sessions_opened': 10 ** 400, 'entries_known': 7.9, "
     "'first_read_done': 5, None: 1}",
     true, 0, 7},
};

class CollectorStats : public MonitorTest, public ::testing::WithParamInterface<StatsCase> {
protected:
    // The module stays loaded between tests and its reset() does not touch these two names, so a
    // cycle_stats left here would be called in later tests. hasattr() is needed because the Absent
    // case binds neither name.
    void TearDown() override {
        Py("for _name in ('cycle_stats', 'stats_calls'):\n"
           "    if hasattr(qmxsmsrv, _name): delattr(qmxsmsrv, _name)\n");
        ResetMetrics();
        MonitorTest::TearDown();
    }
};

}  // namespace

TEST_P(CollectorStats, OnceEveryCycleAndNeverFailsIt) {
    const StatsCase& c = GetParam();
    ResetMetrics();
    // The expression is wrapped in a counter that is raised before f() runs, so that a cycle_stats
    // that raises is counted too. fail is found because the fixture imports it into __main__.
    if (*c.function) {
        Py("qmxsmsrv.stats_calls = [0]\n"
           "def _counted(f):\n"
           "    def stats():\n"
           "        qmxsmsrv.stats_calls[0] += 1\n"
           "        return f()\n"
           "    return stats\n"
           "qmxsmsrv.cycle_stats = _counted(" + std::string(c.function) + ")");
    }
    PlanIml("(200, [entry(1, '2024-03-01T09:00:00Z', '2024-03-01T09:00:00Z')])");
    ASSERT_EQ(1, InitMonitoring());
    // Three cycles must give three calls: this tells once a cycle from once a run.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, RunMonitoringCycle());
        EXPECT_EQ(200, g_iPreviousErrorCode);
    }
    if (*c.function) {
        EXPECT_EQ(3, PyInt("qmxsmsrv.stats_calls[0]"));
    }
    const MetricsState state = MetricsSnapshot();
    EXPECT_EQ(c.available, state.collector.available);
    EXPECT_EQ(c.requests, state.collector.requests);
    EXPECT_EQ(c.entriesKnown, state.collector.entriesKnown);
    const std::string text = FormatMetrics(state);
    EXPECT_EQ(c.available, text.find("qmxsmsrv_collector_entries_known") != std::string::npos) << text;
    // A sample's value ends its line in the text, so a NaN or infinity passed through from
    // OutsideInput would appear between a blank and the line feed.
    for (const char* bad : {" nan\n", " -nan\n", " inf\n", " -inf\n"})
        EXPECT_EQ(std::string::npos, text.find(bad)) << text;
}

INSTANTIATE_TEST_SUITE_P(Monitor, CollectorStats, ::testing::ValuesIn(kStatsCases),
                         [](const ::testing::TestParamInfo<StatsCase>& info) { return std::string(info.param.name); });
