// Long runs of cycles must not grow the process: every cycle allocates the IML
// array, interpreter objects and texts, and must give them all back.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "MonitorFixture.h"
#include "monitor/Monitoring.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

long ResidentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

TEST_F(MonitorTest, ManyCyclesLeaveTheResidentSizeFlat) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "the leak checker covers this build; its quarantine grows RSS";
    // Every cycle: 200 entries, one new entry reported, texts in Japanese.
    Py("import itertools\n"
       "_n = itertools.count(1000)\n"
       "def _list():\n"
       "    last = next(_n)\n"
       "    return (200, [entry(i, '2024-03-01T09:00:00Z', '2024-03-01T09:00:00Z', "
       "message=u'\\u30d5\\u30a1\\u30f3\\u969c\\u5bb3 fan failure ' * 20, action=u'replace') "
       "for i in range(last - 199, last + 1)])\n");
    PlanIml("_list");
    ASSERT_EQ(1, InitMonitoring());
    for (int i = 0; i < 30; ++i) ASSERT_EQ(1, RunMonitoringCycle());
    const long before = ResidentKiB();
    ASSERT_GT(before, 0);
    const size_t reportsBefore = g_capturedReports.size();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(1, RunMonitoringCycle());
    const long after = ResidentKiB();
    EXPECT_EQ(g_capturedReports.size() - reportsBefore, 300u) << "each cycle reports its one new entry";
    // A leak of one entry's texts per cycle would add well over 1 MiB here.
    EXPECT_LT(after - before, 1024) << "resident size grew from " << before << " KiB to " << after << " KiB";
}
