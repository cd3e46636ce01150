// The collector's own figures in the metrics file: what each value of
// cycle_stats() becomes (outside input: anything that is no sane number is 0
// and named), the counters the daemon sums, the families written only while
// the collector gives figures, and promtool's view of the text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "common/Metrics.h"
#include "support/MetricsSamples.h"

namespace {

using Values = CollectorStatValue[kStatKeyCount];

// A value the collector gave as a number. Whether it is plausible is not decided here, so NaN and
// infinity can be passed in as well.
CollectorStatValue Number(double number) {
    CollectorStatValue value;
    value.kind = CollectorStatValue::Number;
    value.number = number;
    return value;
}

CollectorStatValue NotANumber() {
    CollectorStatValue value;
    value.kind = CollectorStatValue::NotANumber;
    return value;
}

// A cycle as the shipped collector reports it.
void Sane(Values& v) {
    const double numbers[kStatKeyCount] = {12, 40960, 3.0, 0.75, 2, 1, 5, 20, 3, 1000, 1, 1000, 1000};
    for (int k = 0; k < kStatKeyCount; ++k) v[k] = Number(numbers[k]);
}

struct BadValueCase {
    // Becomes part of the test's name, so gtest wants it unique and made of letters, digits and
    // underscores.
    const char* name;
    CollectorStatKey key;
    CollectorStatValue value;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One case for each way a value can be unusable: wrong type, absent, negative, not finite or too
// large. 1e9 seconds are more than 31 years. 1e17 lies beyond 2 to the power of 53, from where a
// double no longer holds every whole number. The flag for the first read takes 0 or 1 only, so 2
// and 0.5 are both refused.
const BadValueCase kBadValues[] = {
    {"RequestsNotANumber", kStatRequests, NotANumber()},
    {"BytesNegative", kStatBytes, Number(-1)},
    {"ResponseTotalNaN", kStatResponseTotal, Number(kNaN)},
    {"ResponseMaxInfinite", kStatResponseMax, Number(kInf)},
    {"ResponseMaxBeyondAYear", kStatResponseMax, Number(1e9)},
    {"SessionsOpenedHuge", kStatSessionsOpened, Number(1e300)},
    {"SessionsClosedAbsent", kStatSessionsClosed, CollectorStatValue()},
    {"RereadDoneNegativeInfinite", kStatRereadDone, Number(-kInf)},
    {"EntriesKnownBeyondExactRange", kStatEntriesKnown, Number(1e17)},
    {"FirstReadDoneTwo", kStatFirstReadDone, Number(2)},
    {"FirstReadDoneHalf", kStatFirstReadDone, Number(0.5)},
};

class BadValue : public ::testing::TestWithParam<BadValueCase> {};

}  // namespace

// Two sets of metrics are built from the same figures, one of them with a single value replaced.
// Every sample that then differs must be 0, and the others must equal those of the good set.
TEST_P(BadValue, IsZeroAndNamedTheOthersStay) {
    const BadValueCase& c = GetParam();
    Values good;
    Sane(good);
    CollectorMetrics expected;
    EXPECT_EQ(ApplyCollectorStats(expected, good), "");
    Values bad;
    Sane(bad);
    bad[c.key] = c.value;
    CollectorMetrics m;
    // The result names the refused key, and only that one; for good figures it is empty.
    EXPECT_EQ(ApplyCollectorStats(m, bad), kCollectorStatKeys[c.key]);
    const std::map<std::string, std::string> have = MetricSamples(FormatCollectorMetrics(m));
    const std::map<std::string, std::string> want = MetricSamples(FormatCollectorMetrics(expected));
    // A bad value does not remove its sample, it shows as 0. With equal sizes, a name that differs
    // makes the lookup below throw and so fails the test.
    ASSERT_EQ(have.size(), want.size());
    int differ = 0;
    for (const auto& sample : want) {
        const std::string& value = have.at(sample.first);
        EXPECT_FALSE(value == "nan" || value == "NaN" || value.find("inf") != std::string::npos) << value;
        // One bad value can change several samples: a refused request count zeroes the figure of
        // the cycle, the total and the mean.
        if (value != sample.second) {
            ++differ;
            EXPECT_DOUBLE_EQ(std::stod(value), 0) << sample.first;
        }
    }
    EXPECT_GE(differ, 1) << "the bad value changes a sample";
}

INSTANTIATE_TEST_SUITE_P(CollectorMetrics, BadValue, ::testing::ValuesIn(kBadValues),
                         [](const ::testing::TestParamInfo<BadValueCase>& info) { return std::string(info.param.name); });

// Two cycles are applied to the same metrics. Requests add up to 12 + 2 = 14 and bytes to 40960 +
// 100 = 41060, while the last-cycle samples show the second cycle alone. The mean is 0.5 s / 2
// requests = 0.25 s.
TEST(CollectorMetrics, FiguresOfTheLastCycleAndSumsSinceTheStart) {
    CollectorMetrics m;
    EXPECT_EQ(FormatCollectorMetrics(m), "") << "no figures, no families";
    Values v;
    Sane(v);
    ApplyCollectorStats(m, v);
    v[kStatRequests] = Number(2);
    v[kStatBytes] = Number(100);
    v[kStatResponseTotal] = Number(0.5);
    v[kStatResponseMax] = Number(0.3);
    v[kStatSessionsOpened] = Number(3);
    ApplyCollectorStats(m, v);
    const std::map<std::string, std::string> s = MetricSamples(FormatCollectorMetrics(m));
    EXPECT_EQ(s.at("qmxsmsrv_collector_last_cycle_requests"), "2");
    EXPECT_EQ(s.at("qmxsmsrv_collector_last_cycle_bytes"), "100");
    EXPECT_EQ(s.at("qmxsmsrv_collector_requests_total"), "14");
    EXPECT_EQ(s.at("qmxsmsrv_collector_received_bytes_total"), "41060");
    EXPECT_EQ(s.at("qmxsmsrv_collector_last_cycle_response_seconds_mean"), "0.250000");
    EXPECT_EQ(s.at("qmxsmsrv_collector_last_cycle_response_seconds_max"), "0.300000");
    // Already a running count when the collector reports it, so it is replaced and not added: 3,
    // not 2 + 3 = 5. Closed sessions and reread rounds are treated the same way.
    EXPECT_EQ(s.at("qmxsmsrv_collector_sessions_opened_total"), "3") << "the collector's own count";
    EXPECT_EQ(s.at("qmxsmsrv_collector_sessions_closed_total"), "1");
    EXPECT_EQ(s.at("qmxsmsrv_collector_reread_done_pages"), "5");
    EXPECT_EQ(s.at("qmxsmsrv_collector_reread_round_pages"), "20");
    EXPECT_EQ(s.at("qmxsmsrv_collector_reread_rounds_total"), "3");
    EXPECT_EQ(s.at("qmxsmsrv_collector_entries_known"), "1000");
    EXPECT_EQ(s.at("qmxsmsrv_collector_first_read_done"), "1");

    // The response total is still 0.5 s, so dividing by the request count would give infinity.
    v[kStatRequests] = Number(0);
    ApplyCollectorStats(m, v);
    EXPECT_EQ(MetricSamples(FormatCollectorMetrics(m)).at("qmxsmsrv_collector_last_cycle_response_seconds_mean"),
              "0.000000")
        << "no requests, no mean (and no division by zero)";
}

// Works on the process-wide metrics, unlike the tests above, and so resets them before and after.
TEST(CollectorMetrics, InTheFileOnlyWhileTheCollectorGivesFigures) {
    ResetMetrics();
    EXPECT_EQ(FormatMetrics(MetricsSnapshot()).find("qmxsmsrv_collector_last_cycle_requests"), std::string::npos);
    Values v;
    Sane(v);
    EXPECT_EQ(NoteCollectorStats(v), "");
    EXPECT_NE(FormatMetrics(MetricsSnapshot()).find("# TYPE qmxsmsrv_collector_requests_total counter\n"),
              std::string::npos);
    // Takes the whole group of samples out again, instead of leaving the figures of an older cycle
    // in the file.
    NoteNoCollectorStats();
    EXPECT_EQ(FormatMetrics(MetricsSnapshot()).find("qmxsmsrv_collector_last_cycle_requests"), std::string::npos);
    ResetMetrics();
}

// A first read's progress: an older collector that gives no entries_read or
// entries_total is no fault and shows no progress; one that gives it shows
// entries read of the size (0: the size unknown).
TEST(CollectorMetrics, ReadProgressOnlyWhereTheCollectorGivesIt) {
    struct Case {
        const char* name;
        bool read, total;
        double readValue, totalValue;
        bool progress;
        const char* readSample;
        const char* totalSample;
    };
    const Case cases[] = {
        {"Neither", false, false, 0, 0, false, nullptr, nullptr},
        {"Both", true, true, 1800, 4000, true, "1800", "4000"},
        {"SizeUnknown", true, false, 2500, 0, true, "2500", "0"},
        {"SizeStatedZero", true, true, 30, 0, true, "30", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMetrics();
        Values v;
        Sane(v);
        v[kStatEntriesRead] = c.read ? Number(c.readValue) : CollectorStatValue();
        v[kStatEntriesTotal] = c.total ? Number(c.totalValue) : CollectorStatValue();
        EXPECT_EQ(NoteCollectorStats(v), "") << "absent progress keys are no unusable value";
        unsigned long long read = 7, total = 7;
        EXPECT_EQ(CollectorReadProgress(read, total), c.progress);
        const auto samples = MetricSamples(FormatMetrics(MetricsSnapshot()));
        EXPECT_EQ(samples.count("qmxsmsrv_collector_entries_read"), c.readSample ? 1u : 0u);
        if (c.readSample) {
            EXPECT_EQ(read, static_cast<unsigned long long>(c.readValue));
            EXPECT_EQ(total, static_cast<unsigned long long>(c.totalValue));
            EXPECT_EQ(samples.at("qmxsmsrv_collector_entries_read"), c.readSample);
            EXPECT_EQ(samples.at("qmxsmsrv_collector_log_size_entries"), c.totalSample);
        }
    }
    NoteNoCollectorStats();
    unsigned long long read = 0, total = 0;
    EXPECT_FALSE(CollectorReadProgress(read, total)) << "no figures, no progress";
    ResetMetrics();
}

TEST(CollectorMetrics, PromtoolAcceptsTheText) {
    if (::system("command -v promtool > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool not installed (scripts/deps.sh installs Debian's prometheus)";
    MetricsState state;
    Values v;
    Sane(v);
    // One third has no exact decimal form, so the text is also checked with a rounded number.
    v[kStatResponseTotal] = Number(1.0 / 3);
    ApplyCollectorStats(state.collector, v);
    // The process id keeps test runs at the same time from writing the same file.
    const std::string path = "/tmp/qmx-collector-metrics." + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(FormatMetrics(state).c_str(), f);
    // Closing writes out the buffered text; promtool, started next, could otherwise read an
    // incomplete file.
    std::fclose(f);
    // Joins the error output to the pipe, so that findings printed there are caught as well.
    FILE* p = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = ::pclose(p);
    ::unlink(path.c_str());
    // The exit status alone is not enough: any output also counts as a failure, and the text that
    // was checked is printed with it.
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << "lint findings:\n" << out << FormatMetrics(state);
}
