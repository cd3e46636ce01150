// Which cycle answers `qmxsmctl cycle --wait`, with the wall clock stepped
// back or forth between the request and the daemon's stamp of the cycle's
// start.
#include <gtest/gtest.h>

#include "tools/CycleWait.h"

namespace {

constexpr long long kHour = 3600 * 1000;
constexpr long long kRequest = 1765886430000;  // wall clock at the request

CycleStatus Started(long long startMs, time_t ended = 0) {
    CycleStatus status;
    status.cycleStartMs = startMs;
    status.lastCycle = ended;
    return status;
}

}  // namespace

TEST(CycleWait, WallClockStepsBackAreSeenAgainstTheMonotonicClock) {
    // (wall, monotonic) readings after a start at (kRequest, 5000).
    const struct {
        const char* name;
        long long wall, monotonic, back;
    } cases[] = {
        {"no step", kRequest + 2000, 7000, 0},
        {"stepped forward an hour", kRequest + kHour + 2000, 7000, 0},
        {"stepped back an hour", kRequest - kHour + 2000, 7000, -kHour},
    };
    for (const auto& c : cases) {
        WallClockWatch watch(kRequest, 5000);
        EXPECT_EQ(watch.note(c.wall, c.monotonic), c.back) << c.name;
        // The furthest step back is kept when the clock is set right again.
        EXPECT_EQ(watch.note(kRequest + 3000, 8000), c.back) << c.name;
    }
}

TEST(CycleWait, OnlyACycleThatBeganAfterTheRequestAnswers) {
    CycleStatus before = Started(kRequest - 30000, 1765886401);
    const struct {
        const char* name;
        CycleStatus now;
        bool haveBefore;
        long long back;
        bool answers;
    } cases[] = {
        {"the cycle running at the request", Started(kRequest - 200), true, 0, false},
        {"the cycle after it", Started(kRequest + 900), true, 0, true},
        // Stepped back an hour after the request: the next cycle's stamp is
        // an hour before it and still its answer.
        {"next cycle after a step back", Started(kRequest - kHour + 900), true, -kHour, true},
        {"next cycle after a step forward", Started(kRequest + kHour + 900), true, 0, true},
        // A daemon that stamps no starts: a cycle that ended later.
        {"older daemon, same cycle", Started(0, 1765886401), true, 0, false},
        {"older daemon, later cycle", Started(0, 1765886460), true, 0, true},
        {"older daemon, no status before", Started(0, 1765886401), false, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnswersRequest(c.now, before, c.haveBefore, kRequest, c.back), c.answers) << c.name;
}
