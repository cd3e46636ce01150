// The pass-end rule: what a pass's end writes, from what the store holds.
// Anything not known to be stored means all writes; a quiet cycle writes its
// checked time alone only when the record holds nothing the time would drop.
#include <gtest/gtest.h>

#include "report/Ledger.h"

namespace {

TEST(PassEndRule, DecisionTable) {
    const struct {
        const char* name;
        PassEndFacts facts;  // unsaved, storedComplete, copiesStored, sameRecord, sameTime, nothingToKeep
        PassEndWrites expected;
    } cases[] = {
        {"quiet cycle, same clock", {false, true, true, true, true, false}, PassEndWrites::Nothing},
        {"quiet cycle, new clock, nothing to keep", {false, true, true, true, false, true}, PassEndWrites::Time},
        {"quiet cycle, new clock, a done set to keep", {false, true, true, true, false, false}, PassEndWrites::All},
        {"a failed save still to make", {true, true, true, true, true, true}, PassEndWrites::All},
        {"newest record not a synced A", {false, false, true, true, true, true}, PassEndWrites::All},
        {"six values not written", {false, true, false, true, true, true}, PassEndWrites::All},
        {"entries handled (record changed)", {false, true, true, false, true, true}, PassEndWrites::All},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, DecidePassEndWrites(c.facts)) << c.name;
}

}  // namespace
