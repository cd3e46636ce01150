// The ledger's pass rules over plain state: which listed entry is handled,
// inside and outside an interrupted pass's region; which states enter the
// frozen-clock sets; which stored record a load uses and whether it fits the
// six values; what a pass's end writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report/LedgerRules.h"

namespace {

const char* const kEarly = "2024-03-01 08:00:00";
const char* const kClock = "2024-03-01 10:00:00";
const char* const kLate = "2024-03-01 11:00:00";

IMLINFO Entry(int32_t number, const char* updated, const char* severity = "Caution") {
    IMLINFO e;
    e.iEventNumber = number;
    e.strCreated = kEarly;
    e.strUpdated = updated;
    e.wEventClass = 0x13;
    e.wEventCode = 0x120;
    e.strSeverity = severity;
    return e;
}

std::vector<uint64_t> Sorted(std::vector<uint64_t> fps) {
    std::sort(fps.begin(), fps.end());
    return fps;
}

TEST(UpdatedRule, DecisionTable) {
    const IMLINFO checked = Entry(5, kEarly);
    const IMLINFO handled = Entry(7, kClock);  // handled by the last pass, at its clock
    ProgressState p;
    p.doneTime = kClock;
    p.done.fps = {ImlFingerprint(handled)};
    IMLINFO severityChanged = handled;
    severityChanged.strSeverity = "Critical";
    IMLINFO checkedRepaired = checked;
    checkedRepaired.bRepaired = 1;
    const struct {
        const char* name;
        IMLINFO entry;
        bool bNew;
        const char* time;
        const char* doneTime;
        bool blocked;
        UpdatedVerdict expected;
    } cases[] = {
        {"a blocked pass refuses even a new entry", Entry(9, kLate), true, kClock, kClock, true,
         UpdatedVerdict::Blocked},
        {"a blocked pass notes not even the checked entry", checked, false, kClock, kClock, true,
         UpdatedVerdict::Blocked},
        {"the checked entry", checked, false, kClock, kClock, false, UpdatedVerdict::Checked},
        {"the checked entry, repaired since (judged by its time)", checkedRepaired, false, kClock, kClock, false,
         UpdatedVerdict::Older},
        {"listed after the checked entry", Entry(9, kEarly), true, "", kClock, false, UpdatedVerdict::New},
        {"no checked time", Entry(6, kLate), false, "", kClock, false, UpdatedVerdict::NoCheckedTime},
        {"an unset clock's time", Entry(6, kLate), false, "1970-01-01 00:00:05", kClock, false,
         UpdatedVerdict::InvalidCheckedTime},
        {"updated before the checked time", Entry(6, kEarly), false, kClock, kClock, false, UpdatedVerdict::Older},
        {"a time cut short sorts before", Entry(6, "2024-03-01 10:00"), false, kClock, kClock, false,
         UpdatedVerdict::Older},
        {"at the clock, in the done set", handled, false, kClock, kClock, false, UpdatedVerdict::HandledState},
        {"at the clock, its severity changed", severityChanged, false, kClock, kClock, false, UpdatedVerdict::Updated},
        {"the set belongs to another clock", handled, false, kClock, kEarly, false, UpdatedVerdict::Updated},
        {"after the clock", Entry(6, kLate), false, kClock, kClock, false, UpdatedVerdict::Updated},
    };
    for (const auto& c : cases) {
        p.blocked = c.blocked;
        p.doneTime = c.doneTime;
        const std::string time = c.time;
        EXPECT_EQ(c.expected, DecideUpdated(p, CheckedView{checked, time, false}, c.entry, c.bNew)) << c.name;
    }
}

TEST(RegionRule, DecisionTable) {
    // An interrupted pass at kClock examined the list up to index 3; it
    // handled `inSet`, and this pass handled `extra` inside the region.
    const IMLINFO checked = Entry(5, kEarly);
    const IMLINFO inSet = Entry(6, kClock), extra = Entry(8, kLate), changed = Entry(9, kLate);
    ProgressState base;
    base.inPass = true;
    base.region = true;
    base.regionTime = kClock;
    base.resumeIndex = 3;
    base.regionSet.fps = {ImlFingerprint(inSet)};
    base.extra = {ImlFingerprint(extra)};
    enum Change { None, NotInPass, Blocked, NoRegion, MarkNotFound };
    const struct {
        const char* name;
        Change change;
        IMLINFO entry;
        DWORD index;
        bool bNew;
        bool firstStart;
        const char* time;  // checked time
        RegionVerdict expected;
    } cases[] = {
        {"outside a pass", NotInPass, changed, 1, false, false, kEarly, RegionVerdict::Outside},
        {"a blocked pass", Blocked, changed, 1, false, false, kEarly, RegionVerdict::Blocked},
        {"no region", NoRegion, changed, 1, false, false, kEarly, RegionVerdict::Outside},
        {"the mark not found", MarkNotFound, changed, 1, false, false, kEarly, RegionVerdict::Outside},
        {"after the mark", None, changed, 4, false, false, kEarly, RegionVerdict::Outside},
        {"at the mark", None, changed, 3, false, false, kEarly, RegionVerdict::Changed},
        {"the checked entry", None, checked, 0, false, false, kLate, RegionVerdict::Checked},
        {"before the region time, new", None, Entry(4, kEarly), 1, true, false, kLate, RegionVerdict::Examined},
        {"before the region time, first start", None, Entry(4, kEarly), 1, false, true, kLate, RegionVerdict::Examined},
        {"before the region time, due under the checked time", None, Entry(4, kEarly), 1, false, false, kEarly,
         RegionVerdict::Examined},
        {"before the region time, passed over", None, Entry(4, kEarly), 1, false, false, kLate,
         RegionVerdict::PassedOver},
        {"in the region set", None, inSet, 2, false, false, kEarly, RegionVerdict::HandledState},
        {"handled inside the region since", None, extra, 2, false, false, kEarly, RegionVerdict::HandledState},
        {"changed after the interruption", None, changed, 2, false, false, kEarly, RegionVerdict::Changed},
        {"in the set, but its severity changed", None, Entry(6, kClock, "Critical"), 2, false, false, kEarly,
         RegionVerdict::Changed},
    };
    for (const auto& c : cases) {
        ProgressState p = base;
        p.inPass = c.change != NotInPass;
        p.blocked = c.change == Blocked;
        p.region = c.change != NoRegion;
        if (c.change == MarkNotFound) p.resumeIndex = -1;
        const std::string time = c.time;
        EXPECT_EQ(c.expected, DecideInRegion(p, CheckedView{checked, time, c.firstStart}, c.entry, c.index, c.bNew))
            << c.name;
    }
    const struct {
        RegionVerdict verdict;
        bool notes;
    } notes[] = {
        {RegionVerdict::Blocked, false}, {RegionVerdict::Outside, false},    {RegionVerdict::Checked, true},
        {RegionVerdict::Examined, true}, {RegionVerdict::PassedOver, false}, {RegionVerdict::HandledState, true},
        {RegionVerdict::Changed, false},
    };
    for (const auto& n : notes) EXPECT_EQ(n.notes, NotesHandled(n.verdict)) << static_cast<int>(n.verdict);
}

TEST(RegionRule, MarkIsTheFirstEntryWithItsNumber) {
    IMLINFO otherCreated = Entry(2, kClock);
    otherCreated.strCreated = kClock;
    const IMLINFO list[] = {Entry(1, kClock), Entry(2, kClock), otherCreated, Entry(3, kClock)};
    IMLINFO otherCode = Entry(3, kLate);
    otherCode.wEventCode = 0x121;
    const struct {
        const char* name;
        IMLINFO mark;
        long expected;
    } cases[] = {
        {"first of its number", Entry(2, kLate), 1},  // the update time is no part of the mark
        {"a later one of the same number", otherCreated, -1},
        {"its code differs", otherCode, -1},
        {"not listed", Entry(4, kClock), -1},
        {"the last", Entry(3, kEarly), 3},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, FindMarkIndex(list, 4, c.mark)) << c.name;
    EXPECT_EQ(-1, FindMarkIndex(list, 0, Entry(1, kClock))) << "an empty list";
}

TEST(PassSets, RegionSetHoldsWhatThePassHandlesAndDoneSetWhatItHandled) {
    // A pass at kClock over: one entry before its clock, the checked entry,
    // one that the checked time passes over, and two new ones.
    const IMLINFO list[] = {Entry(1, kEarly), Entry(2, kClock), Entry(3, kClock), Entry(4, kLate), Entry(5, kLate)};
    ProgressState p;
    p.inPass = true;
    p.passTime = kClock;
    p.list = list;
    p.count = 5;
    for (DWORD i = 1; i < 5; ++i) p.passSet.fps.push_back(ImlFingerprint(list[i]));
    p.passSet.fps = Sorted(p.passSet.fps);
    p.passSet.slot = 2;
    SeenSet listed = ListedStates(list, 5, kClock, SeenSet(), p.listFps);
    EXPECT_EQ(p.passSet.fps, listed.fps);
    EXPECT_EQ(std::vector<uint64_t>({0, ImlFingerprint(list[1]), ImlFingerprint(list[2]), ImlFingerprint(list[3]),
                                     ImlFingerprint(list[4])}),
              p.listFps)
        << "fingerprints at or after the clock, by index";
    EXPECT_EQ(0u, listed.slot);
    EXPECT_EQ(3u, ListedStates(list, 5, kClock, SeenSet{p.passSet.fps, 3, 9}, p.listFps).slot)
        << "the done set it equals";
    EXPECT_TRUE(ListedStates(list, 5, "", SeenSet(), p.listFps).fps.empty()) << "a pass without a clock";
    const IMLINFO twice[] = {list[4], list[4], list[3]};
    std::vector<uint64_t> twiceFps;
    EXPECT_EQ(Sorted({ImlFingerprint(list[3]), ImlFingerprint(list[4])}),
              ListedStates(twice, 3, kClock, SeenSet(), twiceFps).fps);
    const std::string lateTime = kLate, clockTime = kClock;

    // The checked time refuses entry 3 and it is not new: passed over.
    SeenSet region = PassRegionSet(p, CheckedView{list[1], lateTime, false}, 3);
    EXPECT_EQ(Sorted({ImlFingerprint(list[1]), ImlFingerprint(list[3]), ImlFingerprint(list[4])}), region.fps);
    EXPECT_EQ(0u, region.slot) << "a set of its own is not stored yet";
    EXPECT_FALSE(PassHandles(p, CheckedView{list[1], lateTime, false}, 2, 3));
    // A checked time at entry 3's update, or entry 3 new: all listed states.
    for (const SeenSet& all : {PassRegionSet(p, CheckedView{list[1], clockTime, false}, 3),
                               PassRegionSet(p, CheckedView{list[1], lateTime, false}, 2)}) {
        EXPECT_EQ(p.passSet.fps, all.fps);
        EXPECT_EQ(2u, all.slot) << "the pass's own stored set is named";
    }
    // Inside a resumed region the region's rule decides: entry 3 at the
    // region time was handled there.
    ProgressState resumed = p;
    resumed.region = true;
    resumed.regionTime = kClock;
    resumed.resumeIndex = 2;
    const struct {
        const char* name;
        DWORD index, newEventIndex;
        bool firstStart;
        bool expected;
    } inRegion[] = {
        {"at the region time", 2, 3, false, true}, {"before it, passed over", 0, 3, false, false},
        {"before it, new", 0, 0, false, true},     {"before it, first start", 0, 3, true, true},
        {"the checked entry", 1, 3, false, true},
    };
    for (const auto& c : inRegion)
        EXPECT_EQ(c.expected,
                  PassHandles(resumed, CheckedView{list[1], lateTime, c.firstStart}, c.index, c.newEventIndex))
            << c.name;
    EXPECT_EQ(p.passSet.fps, PassRegionSet(resumed, CheckedView{list[1], lateTime, false}, 3).fps);

    // The done set: the listed states handled now or done before.
    p.handled = Sorted({ImlFingerprint(list[1]), ImlFingerprint(list[4])});
    p.done.fps = {ImlFingerprint(list[3])};
    p.done.slot = 1;
    SeenSet done = PassDoneSet(p);
    EXPECT_EQ(Sorted({ImlFingerprint(list[1]), ImlFingerprint(list[3]), ImlFingerprint(list[4])}), done.fps);
    EXPECT_EQ(0u, done.slot);
    p.passRegion.fps = done.fps;
    p.passRegion.slot = 3;
    EXPECT_EQ(3u, PassDoneSet(p).slot) << "the stored region set it equals";
    p.handled.clear();
    p.passRegion = SeenSet();
    EXPECT_EQ(p.done.fps, PassDoneSet(p).fps);
    EXPECT_EQ(1u, PassDoneSet(p).slot) << "the stored done set it equals";
    p.handled = {ImlFingerprint(list[0])};  // before the clock: no listed state of the pass
    EXPECT_EQ(p.done.fps, PassDoneSet(p).fps);
}

TEST(PassSets, OnlyStatesAtOrAfterThePassTimeCountForAFrozenClock) {
    ProgressState p;
    p.inPass = true;
    p.passTime = kClock;
    const struct {
        const char* name;
        bool inPass;
        const char* passTime;
        const char* updated;
        bool expected;
    } cases[] = {
        {"at the pass time", true, kClock, kClock, true},   {"after it", true, kClock, kLate, true},
        {"before it", true, kClock, kEarly, false},         {"outside a pass", false, kClock, kLate, false},
        {"a pass without a clock", true, "", kLate, false},
    };
    for (const auto& c : cases) {
        p.inPass = c.inPass;
        p.passTime = c.passTime;
        EXPECT_EQ(c.expected, CountsForFrozenClock(p, Entry(3, c.updated))) << c.name;
    }
}

TEST(LoadRule, RecordChoiceTable) {
    const struct {
        const char* name;
        bool record;
        unsigned long long recordSequence;
        bool progress;
        unsigned long long progressSequence;
        RecordSource source;
        unsigned long long sequence;
    } cases[] = {
        {"neither", false, 7, false, 9, RecordSource::None, 0},
        {"the synced record alone", true, 7, false, 9, RecordSource::Record, 7},
        {"the log alone", false, 9, true, 4, RecordSource::Progress, 4},
        {"the log ahead", true, 7, true, 9, RecordSource::Progress, 9},
        {"the log behind (a synced record after it)", true, 9, true, 7, RecordSource::Record, 9},
        {"the same sequence", true, 8, true, 8, RecordSource::Record, 8},
    };
    for (const auto& c : cases) {
        const RecordChoice choice = ChooseRecord(c.record, c.recordSequence, c.progress, c.progressSequence);
        EXPECT_EQ(c.source, choice.source) << c.name;
        EXPECT_EQ(c.sequence, choice.sequence) << c.name;
    }
}

TEST(LoadRule, CopiesAndFitTable) {
    const IMLINFO entry = Entry(5, kEarly);
    const struct {
        const char* name;
        char state;
        const char* storedTime;
        bool newer, withTime, completes;
    } copies[] = {
        {"a pass interrupted", 'P', kEarly, true, true, false},
        {"a pass interrupted, its time stored", 'P', kClock, true, false, false},
        {"a pass ended, copies not made", 'D', kEarly, true, true, true},
        {"a pass ended, CheckedTime made", 'D', kClock, true, false, true},
        {"copies made", 'A', kEarly, false, true, false},
    };
    for (const auto& c : copies) {
        ProgressState p;
        p.state = c.state;
        p.doneTime = kClock;
        EXPECT_EQ(c.newer, RecordNewerThanValues(c.state)) << c.name;
        const LoadCopies made = CopiesAtLoad(p, c.storedTime);
        EXPECT_EQ(c.withTime, made.withTime) << c.name;
        EXPECT_EQ(c.completes, made.completes) << c.name;
    }

    IMLINFO edited = entry;
    edited.iEventNumber = 4;
    const struct {
        const char* name;
        IMLINFO values;
        const char* storedTime;
        bool doneSet, region;
        RecordFit expected;
    } fits[] = {
        {"values and time agree", entry, kClock, true, false, RecordFit::Agrees},
        {"a quiet cycle's time after a record of nothing", entry, kLate, false, false, RecordFit::HoldsNothingMore},
        {"a quiet cycle's time after a record with a done set", entry, kLate, true, false, RecordFit::Differs},
        {"a quiet cycle's time after a record with a region", entry, kLate, false, true, RecordFit::Differs},
        {"values edited from outside", edited, kClock, false, false, RecordFit::Differs},
    };
    for (const auto& c : fits) {
        ProgressState p;
        p.doneTime = kClock;
        if (c.doneSet) p.done.fps = {ImlFingerprint(entry)};
        p.region = c.region;
        EXPECT_EQ(c.expected, FitRecord(p, entry, c.values, c.storedTime)) << c.name;
    }
}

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

TEST(FingerprintRule, EntryStatesDifferInEachFieldAndCachedOnesAreUsed) {
    const IMLINFO base = Entry(5, kClock);
    std::vector<IMLINFO> states(7, base);
    states[1].iEventNumber = 6;
    states[2].strCreated = kClock;
    states[3].strUpdated = kLate;
    states[4].wEventClass = 0x14;
    states[5].wEventCode = 0x121;
    states[6].strSeverity = "Critical";
    IMLINFO repaired = base;
    repaired.bRepaired = 1;
    states.push_back(repaired);
    std::vector<uint64_t> fps;
    for (const IMLINFO& s : states) fps.push_back(ImlFingerprint(s));
    std::vector<uint64_t> distinct = Sorted(fps);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(fps.size(), distinct.size()) << "every field takes part";
    IMLINFO repairedTwo = repaired;
    repairedTwo.bRepaired = 2;
    EXPECT_EQ(ImlFingerprint(repaired), ImlFingerprint(repairedTwo)) << "any repaired flag reads as one";
    IMLINFO message = base;
    message.strMessage = "other text";
    EXPECT_EQ(ImlFingerprint(base), ImlFingerprint(message)) << "the message is no part of the state";

    // The pass's cached fingerprint stands for its list's entry only.
    ProgressState p;
    p.list = states.data();
    p.count = 2;
    p.listFps = {0x1234, 0};
    EXPECT_EQ(0x1234u, EntryFingerprint(p, states[0]));
    EXPECT_EQ(fps[1], EntryFingerprint(p, states[1])) << "not computed at the start";
    const IMLINFO copy = states[0];
    EXPECT_EQ(fps[0], EntryFingerprint(p, copy)) << "an entry outside the list";
}

}  // namespace
