// Pass rules of the checked-entry ledger: which listed entry a pass handles,
// which entry states count as handled for a frozen clock, which stored record
// a load uses and what it copies to the six values, and what a pass's end
// writes. Pure: they read the pass's state and the values given, never the
// store or a global, so each is tested by a table (terms and states at the
// top of Ledger.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/ImlInfo.h"
#include "report/LedgerSets.h"

// Fingerprint of an entry's state: number, times, class, code, repaired, severity.
uint64_t ImlFingerprint(const IMLINFO& iml);
// Number, created, updated, class, code and repaired flag agree.
bool SameIdentity(const IMLINFO& a, const IMLINFO& b);
// The identity that the new-event search takes for "no entry checked yet".
bool IsNoCheckedEntry(const IMLINFO& iml);

// The progress of the pass as memory holds it (record fields and the
// running pass's working data).
struct ProgressState {
    char state = 0;  // 0: no record
    unsigned long serial = 0;
    std::string doneTime;
    SeenSet done;
    bool region = false;
    std::string regionTime;
    IMLINFO mark;
    SeenSet regionSet;
    std::vector<uint64_t> extra;  // states handled inside the region since
    // Running pass.
    bool inPass = false;
    std::string passTime;
    SeenSet passSet;
    long resumeIndex = -1;
    // The cycle's list (valid during the pass) and the region set this pass
    // built when it first went past the examined part.
    const IMLINFO* list = nullptr;
    DWORD count = 0;
    // Fingerprints of the list's entries at or after passTime, by index (0:
    // not computed), so the pass computes none twice.
    std::vector<uint64_t> listFps;
    SeenSet passRegion;
    bool passRegionBuilt = false;
    // States at or after passTime that the pass handled or found handled
    // (unsorted); only these may enter the pass's frozen-clock set.
    std::vector<uint64_t> handled;
    // A save of this pass failed: it reports nothing more, and its end
    // writes nothing.
    bool blocked = false;
};

// What the rules read beside the pass: the checked entry and checked time in
// force, and whether this start is the first one.
struct CheckedView {
    const IMLINFO& entry;
    const std::string& time;
    bool firstStart;
};

// ImlFingerprint, taken from the pass's list when `iml` is one of its
// entries whose fingerprint the pass's start computed.
uint64_t EntryFingerprint(const ProgressState& p, const IMLINFO& iml);
// The checked time passes an older entry over: none, an unset clock's, or
// one after the entry's update.
bool CheckedTimeRefuses(const std::string& checkedTime, const IMLINFO& iml);
// An entry state at or after the pass's controller time: once handled, a
// frozen clock may refuse it in the following cycles.
bool CountsForFrozenClock(const ProgressState& p, const IMLINFO& iml);

// Whether an entry of the cycle's list is handled (IsUpdatedEvent), and why.
enum class UpdatedVerdict {
    Blocked,             // a failed save holds the pass back
    Checked,             // the checked entry itself (its state counts as handled)
    New,                 // listed after the checked entry
    NoCheckedTime,       // no checked time stored
    InvalidCheckedTime,  // the checked time of an unset clock (1970)
    Older,               // updated before the checked time
    HandledState,        // at the checked time, in a state the last pass handled
    Updated,             // changed at or after the checked time
};
UpdatedVerdict DecideUpdated(const ProgressState& p, const CheckedView& checked, const IMLINFO& iml, bool bNewEvent);

// Whether an entry of the part an interrupted pass examined is handled
// (IsUpdatedSinceInterruption), and why.
enum class RegionVerdict {
    Blocked,       // a failed save holds the pass back
    Outside,       // no region, its mark not found, or after the mark
    Checked,       // the checked entry itself (counts as handled)
    Examined,      // updated before the region time (counts as handled)
    PassedOver,    // as Examined, but the interrupted pass passed it over
    HandledState,  // in the region set or handled since (counts as handled)
    Changed,       // changed after the interruption
};
RegionVerdict DecideInRegion(const ProgressState& p, const CheckedView& checked, const IMLINFO& iml, DWORD index,
                             bool bNewEvent);
// The verdict's state counts as handled (for the frozen-clock set).
bool NotesHandled(RegionVerdict verdict);

// Index of the interrupted pass's mark in the list, -1 when absent: only
// the first entry with the mark's number counts, as in the search for the
// checked entry.
long FindMarkIndex(const IMLINFO* list, DWORD count, const IMLINFO& mark);
// The listed states at or after the pass's time (newest first up to the
// cap), or `done` when they are its states; `listFps` gets each entry's
// fingerprint by index, 0 for those not taken.
SeenSet ListedStates(const IMLINFO* list, DWORD count, const std::string& passTime, const SeenSet& done,
                     std::vector<uint64_t>& listFps);
// The pass handles (or handled) the list's entry at `index`, with the
// checked entry and new-event index it started with.
bool PassHandles(const ProgressState& p, const CheckedView& checked, DWORD index, DWORD newEventIndex);
// States of the list at or after the pass's time that the pass has handled
// or will handle: the region set of a pass that goes past the examined part.
SeenSet PassRegionSet(const ProgressState& p, const CheckedView& checked, DWORD newEventIndex);
// The frozen-clock set a complete pass leaves: its listed states at or after
// its time that it handled (p.handled, sorted) or that were done before;
// the stored set it equals, when one does.
SeenSet PassDoneSet(const ProgressState& p);

// Which stored record a load uses: of ReadRecord and the log ReadProgress,
// the intact one with the higher sequence.
enum class RecordSource { None, Record, Progress };
struct RecordChoice {
    RecordSource source = RecordSource::None;
    unsigned long long sequence = 0;  // the higher of the two intact ones
};
RecordChoice ChooseRecord(bool bRecord, unsigned long long recordSequence, bool bProgress,
                          unsigned long long progressSequence);
// A record in state P or D is newer than the six values: the load copies it.
bool RecordNewerThanValues(char state);
// What the load of a newer record writes.
struct LoadCopies {
    bool withTime = false;   // CheckedTime too: the stored one is not the record's
    bool completes = false;  // a D record becomes A once its copies are made
};
LoadCopies CopiesAtLoad(const ProgressState& p, const std::string& storedTime);
// How the loaded record fits the six values and CheckedTime read after it.
enum class RecordFit {
    Agrees,            // used
    HoldsNothingMore,  // a quiet cycle's checked time went past it: dropped, nothing lost
    Differs,           // the values were changed from outside: dropped
};
RecordFit FitRecord(const ProgressState& p, const IMLINFO& recordEntry, const IMLINFO& values,
                    const std::string& storedTime);

// What the end of a pass writes, decided from what the store holds.
enum class PassEndWrites {
    Nothing,  // no entry handled, the same clock and sets: all stored already
    Time,     // no entry handled, no set to keep: only the checked time
    All,      // record, copies, checked time, record
};
struct PassEndFacts {
    bool unsaved = false;         // a failed save is still to be made again
    bool storedComplete = false;  // the newest record is a synced A
    bool copiesStored = false;    // the six values hold the checked entry
    bool sameRecord = false;      // this pass's record equals the stored one but for its time
    bool sameTime = false;        // record and CheckedTime hold this pass's time already
    bool nothingToKeep = false;   // no done set, no region
};
PassEndWrites DecidePassEndWrites(const PassEndFacts& facts);
