// Metrics file: the cycle and report bookkeeping, the text format (checked
// by promtool where installed), the setting and the atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Metrics.h"
#include "common/Reg.h"
#include "support/MetricsSamples.h"
#include "support/Sandbox.h"
#include "support/Text.h"

namespace {

// Input goes through a file because popen connects only one direction, and error output is merged
// into the result. The command is handed to the shell as it stands, so it may carry arguments.
std::string RunShell(const std::string& command, const std::string& input, int& status) {
    // The process id keeps test programs running side by side from overwriting each other's input.
    std::string path = "/tmp/qmx-metrics-input." + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    FILE* p = ::popen((command + " < " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[512];
    size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // This is the raw wait status, not an exit code, and -1 when no process was started. Callers
    // should only compare it with 0.
    status = p ? ::pclose(p) : -1;
    ::unlink(path.c_str());
    return out;
}

MetricsState BusyState() {
    MetricsState s;
    s.version = "1.0.0";
    s.interpreter = "3.11.2";
    s.started = 1765886400;
    s.intervalSeconds = 30;
    ApplyCycle(s, true, 200, 1765886430);
    ApplyCycle(s, true, 10005, 1765886460);
    ApplyCycle(s, false, 0, 1765886490);
    ApplyCycle(s, true, 10005, 1765886520);
    for (ReportKind k : {ReportKind::New, ReportKind::New, ReportKind::Updated, ReportKind::Stall}) ApplyReport(s, k);
    s.listEntries = 42;
    s.collectorSeconds = 0.25;
    s.checkedEntry = 4711;
    s.stallCount = 3;
    s.phaseSeconds[static_cast<int>(CyclePhase::Collector)] = 0.004;
    s.phaseSeconds[static_cast<int>(CyclePhase::Store)] = 0.0005;
    s.stream.known = true;
    s.stream.up = true;
    s.stream.offered = 1;
    s.stream.events = 17;
    s.stream.reconnects = 2;
    s.stream.fallbacks = 3;
    s.stream.lastEvent = 1765886510;
    return s;
}

}  // namespace

TEST(Metrics, CyclesKeepResultFailureRunAndLastSuccess) {
    struct Step {
        bool called;
        int32_t result;
        unsigned long failed;
        const char* failing;
        time_t lastSuccess;
    };
    // The held step leaves the failure count at 1 and the failing kind at "collector". Results 401
    // and 10011 both count as login failures, and a change of kind does not restart the run. The
    // clock starts at 100 and moves by one each step, so the seventh step, a success, happens at
    // 106.
    const Step steps[] = {
        {true, 200, 0, "none", 100},  {true, -1, 1, "collector", 100},    {false, 0, 1, "collector", 100},
        {true, 401, 2, "login", 100}, {true, 10004, 3, "settings", 100},  {true, 10011, 4, "login", 100},
        {true, 200, 0, "none", 106},  {true, 10005, 1, "collector", 106},
    };
    MetricsState s;
    time_t now = 100;
    for (const Step& step : steps) {
        ApplyCycle(s, step.called, step.result, now);
        SCOPED_TRACE(std::to_string(now) + ": " + std::to_string(step.result));
        EXPECT_EQ(s.lastCycle, now);
        EXPECT_EQ(s.failedCycles, step.failed);
        EXPECT_EQ(s.failing, step.failing);
        EXPECT_EQ(s.lastSuccess, step.lastSuccess);
        ++now;
    }
    EXPECT_EQ(s.lastResult, 10005) << "a held cycle keeps the last called result";
    // Cycles are counted by the text of their result. A held one goes under "held", so its unused
    // result 0 gets no entry.
    std::map<std::string, uint64_t> expected = {{"200", 2},   {"-1", 1},    {"held", 1}, {"401", 1},
                                                {"10004", 1}, {"10011", 1}, {"10005", 1}};
    EXPECT_EQ(s.cycles, expected);
}

TEST(Metrics, ReportKindsAndOutstandingSupervisionReports) {
    // Ids with a kind of their own map to it. ReportKind::Count is the answer for the others,
    // whose kind the id alone does not decide.
    struct Case {
        uint32_t id;
        ReportKind kind;
    } cases[] = {{0xC000238D, ReportKind::StartFailure}, {0xC00023A1, ReportKind::StartFailure},
                 {0xC00023A2, ReportKind::StartFailure}, {0xC00023A0, ReportKind::Login},
                 {0x800023A3, ReportKind::Stall},        {0x400023A4, ReportKind::StallRecovered},
                 {0xC0000578, ReportKind::Past},         {0x40000581, ReportKind::Past},
                 {0xC0019320, ReportKind::Count},        {0x40008001, ReportKind::Count}};
    for (const Case& c : cases) EXPECT_EQ(FixedReportKind(c.id), c.kind) << std::hex << c.id;

    MetricsState s;
    ApplyReport(s, ReportKind::Stall);
    ApplyReport(s, ReportKind::Login);
    EXPECT_TRUE(s.stallReported);
    EXPECT_TRUE(s.loginReported);
    // A failed cycle is applied on purpose: the login report has to survive it.
    ApplyCycle(s, true, 10005, 1);
    EXPECT_TRUE(s.loginReported) << "only a success ends the login-error report";
    ApplyReport(s, ReportKind::StallRecovered);
    ApplyCycle(s, true, 200, 2);
    EXPECT_FALSE(s.stallReported);
    EXPECT_FALSE(s.loginReported);
    ApplyReport(s, ReportKind::Count);  // an entry report without its kind
    // The totals stay at 1 although both reports are over. Only the outstanding flags are cleared.
    EXPECT_EQ(s.reports[static_cast<int>(ReportKind::Stall)], 1u);
    EXPECT_EQ(s.reports[static_cast<int>(ReportKind::Login)], 1u);
}

TEST(Metrics, TextHasEveryFamilyTypedAndTheValues) {
    const std::string text = FormatMetrics(BusyState());
    auto samples = MetricSamples(text);
    const std::map<std::string, std::string> expected = {
        {"qmxsmsrv_build_info{version=\"1.0.0\",interpreter=\"3.11.2\"}", "1"},
        {"qmxsmsrv_start_time_seconds", "1765886400"},
        {"qmxsmsrv_monitor_interval_seconds", "30"},
        {"qmxsmsrv_last_cycle_timestamp_seconds", "1765886520"},
        {"qmxsmsrv_last_cycle_called", "1"},
        {"qmxsmsrv_last_cycle_result", "10005"},
        {"qmxsmsrv_last_success_timestamp_seconds", "1765886430"},
        {"qmxsmsrv_consecutive_failed_cycles", "2"},
        {"qmxsmsrv_failing{kind=\"collector\"}", "1"},
        {"qmxsmsrv_failing{kind=\"login\"}", "0"},
        {"qmxsmsrv_failing{kind=\"settings\"}", "0"},
        {"qmxsmsrv_cycles_total{result=\"200\"}", "1"},
        {"qmxsmsrv_cycles_total{result=\"10005\"}", "2"},
        {"qmxsmsrv_cycles_total{result=\"held\"}", "1"},
        {"qmxsmsrv_reports_total{kind=\"new\"}", "2"},
        {"qmxsmsrv_reports_total{kind=\"updated\"}", "1"},
        {"qmxsmsrv_reports_total{kind=\"past\"}", "0"},
        {"qmxsmsrv_reports_total{kind=\"stall\"}", "1"},
        {"qmxsmsrv_reports_total{kind=\"login\"}", "0"},
        {"qmxsmsrv_reports_total{kind=\"start_failure\"}", "0"},
        {"qmxsmsrv_last_list_entries", "42"},
        {"qmxsmsrv_collector_call_duration_seconds", "0.250000"},
        {"qmxsmsrv_checked_entry_number", "4711"},
        {"qmxsmsrv_last_cycle_cpu_seconds{phase=\"credentials\"}", "0.000000"},
        {"qmxsmsrv_last_cycle_cpu_seconds{phase=\"collector\"}", "0.004000"},
        {"qmxsmsrv_last_cycle_cpu_seconds{phase=\"conversion\"}", "0.000000"},
        {"qmxsmsrv_last_cycle_cpu_seconds{phase=\"pass\"}", "0.000000"},
        {"qmxsmsrv_last_cycle_cpu_seconds{phase=\"store\"}", "0.000500"},
        {"qmxsmsrv_last_cycle_cpu_seconds{phase=\"other\"}", "0.000000"},
        {"qmxsmsrv_supervision_failed_attempts{kind=\"stall\"}", "3"},
        {"qmxsmsrv_supervision_report_outstanding{kind=\"stall\"}", "1"},
        {"qmxsmsrv_supervision_report_outstanding{kind=\"login\"}", "0"},
        {"qmxsmsrv_stream_up", "1"},
        {"qmxsmsrv_stream_offered", "1"},
        {"qmxsmsrv_stream_events_total", "17"},
        {"qmxsmsrv_stream_reconnects_total", "2"},
        {"qmxsmsrv_stream_fallbacks_total", "3"},
        {"qmxsmsrv_stream_last_event_timestamp_seconds", "1765886510"},
    };
    for (const auto& e : expected) EXPECT_EQ(samples[e.first], e.second) << e.first << "\n" << text;

    // Every sample belongs to a family announced with HELP and TYPE before it;
    // counters end in _total.
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second, name, type;
        words >> first;
        if (first == "#") {
            words >> second >> name >> type;
            if (second == "HELP") helped.insert(name);
            if (second == "TYPE") types[name] = type;
            continue;
        }
        std::string family = first.substr(0, first.find('{'));
        EXPECT_EQ(family.compare(0, 9, "qmxsmsrv_"), 0) << line;
        ASSERT_TRUE(types.count(family)) << "no TYPE before " << line;
        EXPECT_TRUE(helped.count(family)) << "no HELP before " << line;
        if (types[family] == "counter") {
            EXPECT_EQ(family.substr(family.size() - 6), "_total") << line;
        }
    }
}

TEST(Metrics, LabelValuesAreEscapedAndAFreshStateHasTheSuccessSeries) {
    MetricsState s;
    s.version = "1.0 \"rc\"\\x";
    s.interpreter = "2.7.18\nplus";
    const std::string text = FormatMetrics(s);
    EXPECT_TRUE(
        Contains(text, "qmxsmsrv_build_info{version=\"1.0 \\\"rc\\\"\\\\x\",interpreter=\"2.7.18\\nplus\"} 1\n"))
        << text;
    EXPECT_TRUE(Contains(text, "qmxsmsrv_cycles_total{result=\"200\"} 0\n"))
        << "rate() needs the series from the start";
    EXPECT_FALSE(Contains(text, "qmxsmsrv_stream_")) << "no stream families before the collector tells of one";
}

TEST(Metrics, PromtoolAcceptsTheText) {
    int status = 0;
    RunShell("command -v promtool", "", status);
    if (status != 0) GTEST_SKIP() << "promtool not installed (scripts/deps.sh installs Debian's prometheus)";
    // A fresh state and a busy one are both checked, so the text has to be valid before the first
    // cycle too.
    for (const MetricsState& s : {MetricsState(), BusyState()}) {
        std::string out = RunShell("promtool check metrics", FormatMetrics(s), status);
        EXPECT_EQ(status, 0) << out << FormatMetrics(s);
        // Asks for silence as well, so a finding that left the status at 0 would still fail the
        // test.
        EXPECT_EQ(out, "") << "lint findings:\n" << out;
    }
}

TEST(Metrics, FileIsReplacedWholeAndReadableByOthers) {
    Sandbox box;
    const std::string dir = box.path("/var/lib/prometheus/node-exporter");
    ASSERT_EQ(::system(("mkdir -p " + dir).c_str()), 0);
    // This mask would reduce a new file to 0600. The expected 0644 is reached only when the mode
    // is set apart from creation, which the exporter needs to read the file under another account.
    mode_t old = ::umask(077);
    std::string error;
    EXPECT_TRUE(ReplaceMetricsFile(dir, "a 1\n", error)) << error;
    // The second call has to replace the first content, not add to it.
    EXPECT_TRUE(ReplaceMetricsFile(dir, "b 2\n", error)) << error;
    ::umask(old);
    EXPECT_EQ(ReadWholeFile(dir + "/qmxsmsrv.prom"), "b 2\n");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/qmxsmsrv.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(box.exists("/var/lib/prometheus/node-exporter/qmxsmsrv.prom.tmp"));

    // The missing directory is not created. The error names the temporary file, because that is
    // the first thing to be opened.
    EXPECT_FALSE(ReplaceMetricsFile(box.path("/nowhere"), "a 1\n", error));
    EXPECT_TRUE(Contains(error, box.path("/nowhere/qmxsmsrv.prom.tmp"))) << error;
    EXPECT_TRUE(Contains(error, "No such file or directory")) << error;
}

TEST(Metrics, SettingPicksTheDirectoryAndEmptyTurnsThemOff) {
    Sandbox box;
    const std::string dflt = box.path("/var/lib/prometheus/node-exporter");
    ResetMetrics();

    box.removeValue(Sandbox::kParameters, "MetricsDirectory");
    LoadMetricsSettings();
    EXPECT_EQ(MetricsDirectory(), dflt) << "absent: the default below the root";
    EXPECT_FALSE(WriteMetricsFile()) << "a missing directory is no error, just no file";
    ASSERT_EQ(::system(("mkdir -p " + dflt).c_str()), 0);
    // Start values noted before the write have to appear in the file even though no cycle has run.
    NoteMetricsStart("1.0.0", "3.11.2", 30);
    EXPECT_TRUE(WriteMetricsFile());
    EXPECT_TRUE(Contains(box.readFile("/var/lib/prometheus/node-exporter/qmxsmsrv.prom"),
                         "qmxsmsrv_monitor_interval_seconds 30\n"));

    box.setValue(Sandbox::kParameters, "MetricsDirectory", box.path("/srv/metrics"));
    LoadMetricsSettings();
    EXPECT_EQ(MetricsDirectory(), box.path("/srv/metrics"));

    // An empty value is not treated like an absent one: it switches the file off instead of
    // choosing the default directory.
    box.setValue(Sandbox::kParameters, "MetricsDirectory", "");
    LoadMetricsSettings();
    EXPECT_EQ(MetricsDirectory(), "");
    EXPECT_FALSE(WriteMetricsFile());
    // Leaves the shared state switched off and empty for whichever test runs next in this process.
    SetMetricsDirectory("");
    ResetMetrics();
}
