// The progress record's text: records as the previous release stored them
// read into the same named fields and are written back byte for byte;
// damaged or foreign texts are refused whole.
#include <gtest/gtest.h>

#include <string>

#include "report/LedgerRecord.h"

namespace {

struct Stored {
    const char* name;
    const char* fields;
    char state;
    int32_t number;
    const char* created;
    unsigned doneSlot;
    bool region;
    int32_t markNumber;
    const char* markCreated;
    unsigned regionSlot;
    size_t extra;
};

const Stored kStored[] = {
    {"DoneWithoutRegion", "R1|D|0|8|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0|2024-03-01 10:00:00|0|0|0||||||||",
     'D', 8, "2024-03-01 08:00:00", 0, false, 0, "", 0, 0},
    {"FirstStartNothingChecked", "R1|D|0|0|||0|0|0|2024-03-01 10:00:00|0|0|0||||||||", 'D', 0, "", 0, false, 0, "", 0,
     0},
    {"PassWithRegionAndExtras",
     "R1|P|4|9|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|1|2024-03-01 09:00:00|1|3|1|2024-03-01 10:00:00|9|"
     "2024-03-01 08:00:00|19|288|2|4|00000000000000ff,0123456789abcdef",
     'P', 9, "2024-03-01 08:00:00", 1, true, 9, "2024-03-01 08:00:00", 2, 2},
    {"EscapedTextsAndNegativeNumber", "R1|A|7|-5|a%7Cb%0Ac%25|x|127|65535|1||3|7|0||||||||", 'A', -5, "a|b\nc%", 3,
     false, 0, "", 0, 0},
};

TEST(LedgerRecordText, StoredRecordsReadIntoTheirFieldsAndWriteBackTheSame) {
    for (const Stored& c : kStored) {
        SCOPED_TRACE(c.name);
        LedgerRecord r;
        ASSERT_TRUE(DecodeLedgerRecord(c.fields, r));
        EXPECT_EQ(c.state, r.state);
        EXPECT_EQ(c.number, r.number);
        EXPECT_EQ(c.created, r.created);
        EXPECT_EQ(c.doneSlot, r.doneSlot);
        EXPECT_EQ(c.region, r.region);
        EXPECT_EQ(c.markNumber, r.markNumber);
        EXPECT_EQ(c.markCreated, r.markCreated);
        EXPECT_EQ(c.regionSlot, r.regionSlot);
        EXPECT_EQ(c.extra, r.extra.size());
        EXPECT_EQ(c.fields, EncodeLedgerRecord(r));
        // Sealed, the same record comes back with its sequence.
        std::string fields;
        unsigned long long sequence = 0;
        ASSERT_TRUE(UnsealRecordText(SealRecordText(c.fields, 42), fields, sequence));
        EXPECT_EQ(c.fields, fields);
        EXPECT_EQ(42u, sequence);
    }
    LedgerRecord r;
    ASSERT_TRUE(DecodeLedgerRecord(kStored[2].fields, r));
    EXPECT_EQ(0xffu, r.extra[0]);
    EXPECT_EQ(288, r.markCode);
    EXPECT_EQ(1, r.repaired);
    EXPECT_EQ("2024-03-01 09:00:00", r.doneTime);
    EXPECT_EQ("2024-03-01 10:00:00", r.regionTime);
}

TEST(LedgerRecordText, ForeignOrDamagedTextsAreRefusedWhole) {
    const std::string good = kStored[0].fields;
    const struct {
        const char* name;
        std::string fields;
    } refused[] = {
        {"other layout", "R2" + good.substr(2)},
        {"unknown state", "R1|X" + good.substr(4)},
        {"a NUL for the state", std::string("R1|\0", 4) + good.substr(4)},
        {"field missing", good.substr(0, good.rfind('|'))},
        {"field too many", good + "|"},
        {"number not a number", "R1|D|0|8x" + good.substr(7)},
        {"empty serial", "R1|D||8" + good.substr(7)},
        {"region flag 2", "R1|D|0|8|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0|t|0|0|2||||||||"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        LedgerRecord r;
        r.number = 77;
        EXPECT_FALSE(DecodeLedgerRecord(c.fields, r)) << c.name;
        EXPECT_EQ(77, r.number) << c.name << ": a refused text leaves the record alone";
    }
    // A region whose numbers do not read is dropped, the rest kept.
    LedgerRecord r;
    ASSERT_TRUE(DecodeLedgerRecord("R1|P|0|3|c|u|1|2|0|t|0|0|1|rt|x|mc|1|2|0|0|", r));
    EXPECT_FALSE(r.region);
    EXPECT_EQ(3, r.number);

    const std::string sealed = SealRecordText(good, 7);
    std::string fields;
    unsigned long long sequence = 0;
    for (const std::string& damaged : {sealed.substr(0, sealed.size() - 1), sealed.substr(1),
                                       std::string(sealed).replace(5, 1, "9"), sealed + "0", std::string()})
        EXPECT_FALSE(UnsealRecordText(damaged, fields, sequence)) << damaged;
}

TEST(LedgerRecordText, ALogOfRecordsCountsItsLastIntactOne) {
    const std::string a = SealRecordText(kStored[0].fields, 4), b = SealRecordText(kStored[2].fields, 5);
    const std::string torn = b.substr(0, b.size() - 3);
    const struct {
        const char* name;
        std::string log;
        bool found;
        unsigned long long sequence;
        bool damaged;
    } cases[] = {
        {"empty", "", false, 0, false},
        {"empty lines only", "\n\n", false, 0, false},
        {"appended records", "\n" + a + "\n" + b, true, 5, false},
        {"a torn tail", "\n" + a + "\n" + torn, true, 4, true},
        {"a torn tail after an empty line", "\n" + a + "\n\n" + torn + "\n", true, 4, true},
        {"damage before the last record", torn + "\n" + b, true, 5, false},
        {"nothing intact", "\n" + torn, false, 0, true},
        {"a record without a leading line end", a, true, 4, false},
    };
    for (const auto& c : cases) {
        std::string fields;
        unsigned long long sequence = 0;
        bool damaged = !c.damaged;
        EXPECT_EQ(c.found, LastIntactRecord(c.log, fields, sequence, damaged)) << c.name;
        EXPECT_EQ(c.damaged, damaged) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(c.sequence, sequence) << c.name;
        EXPECT_EQ(c.sequence == 4 ? kStored[0].fields : kStored[2].fields, fields) << c.name;
    }
}

}  // namespace
