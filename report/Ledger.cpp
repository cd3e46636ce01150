// Checked-entry ledger: which IML entries the report pass has handled, kept so
// that an entry is reported once and none is lost across cycles, stops,
// restarts, crashes and a failing disk.
//
// Terms
//   entry          one IML entry as listed (ImlInfo.h); its identity is number,
//                  created, updated, class, code and repaired flag.
//   checked entry  the last entry handled (g_tagCheckedIml); the next pass's
//                  new entries are the ones listed after it.
//   six values     ReadEventNumber, ReadCreated, ReadUpdated, ReadEventClass,
//                  ReadEventCode, ReadRepaired: the checked entry as stored.
//   CheckedTime    the controller time of the last complete pass.
//   record         the progress of the pass (LedgerRecord.h): state, checked
//                  entry, the last complete pass's time and done set, and the
//                  region of an interrupted pass. ReadRecord holds the last
//                  one written synced; ReadProgress is a log of the running
//                  pass's records, appended unsynced. Of the two, the intact
//                  one with the higher sequence counts.
//   region         the part of the list an interrupted pass examined, up to
//                  its mark entry: an entry there is handled again only when
//                  it changed after the region time and its state is not in
//                  the region set (or the extra states handled since).
//   done set       states at or after the last complete pass's time that it
//                  handled: a frozen clock must not report them again.
//   sets           fingerprint sets in ReadSeen1..3, named by slot and serial
//                  (LedgerSets.h); a set is stored before a record names it,
//                  never over a slot a stored record names.
//   unsaved        what memory holds and the store could not take: the
//                  progress of a pass that a failed save stopped, or a pass
//                  end whose writes failed (s_ledger.unsaved).
//   blocked pass   a pass after a failed save: it reports nothing more and
//                  its end writes nothing (ProgressState::blocked).
//
// States of the record, and the function that makes each
//   none  -> P  the first handled entry of a pass (NoteHandledEntry, then
//                SetCheckedImlInfo or SaveCheckedProgress), one P per entry,
//                after its report and before the next one
//   P     -> P  every further handled entry; a stop (StopCheckedPass) writes
//                the P record synced, then the six values
//   P/A   -> D  the end of a pass (EndCheckedPass, SavePassEnd): done set,
//                then D synced
//   D     -> A  once the six values and CheckedTime are written
//                (ApplyRecordCopies), never before: in state A the six values
//                win at the next load, so an A record must not claim copies
//                that are not on the disk
//   P/D   -> A  a load that finds a record newer than the six values
//                (GetCheckedImlInfo) copies it to them; D then becomes A.
//                A record that then disagrees with the six values (edited
//                from outside) is dropped: the operator's edit stands
// A pass that found nothing new writes CheckedTime alone (lazily) or
// nothing; its record stays A (DecidePassEndWrites).
//
// Rules (pure functions of LedgerRules.h; this unit does the store's reads
// and writes and the sequencing around them)
//   an entry of the list is handled     DecideUpdated (IsUpdatedEvent): new,
//                                        or changed at or after the checked
//                                        time and not in the done set
//   an entry of an interrupted region   DecideInRegion, FindMarkIndex
//                                        (IsUpdatedSinceInterruption)
//   a state counts as handled           CountsForFrozenClock, NotesHandled
//   the pass's listed states            ListedStates (BeginCheckedPass)
//   a pass's own region set             PassHandles, PassRegionSet
//                                        (NoteHandledEntry)
//   a complete pass's done set          PassDoneSet (EndCheckedPass)
//   which record a load uses            LastIntactRecord (the log's, in
//                                        LedgerRecord.h), then ChooseRecord:
//                                        ReadRecord or ReadProgress, the
//                                        higher sequence
//   what the load copies                RecordNewerThanValues, CopiesAtLoad,
//                                        and FitRecord: a record that does not
//                                        fit the six values is dropped
//   what a pass's end writes            DecidePassEndWrites
//
// Failed saves (a store write that failed after its attempts)
//   a P record      the pass is blocked before its next report; the next
//                   pass writes the record first (durable: its entry was
//                   reported before the last flush) and reports nothing
//                   until that works; the checked time stays
//   the pass end    the pass counts as complete in memory; the next pass
//                   makes the writes again first and reports nothing until
//                   they are made
//   the first-start flag (the monitor's): the end is held back as for a
//                   failed P record (HoldCheckedPass)
//   a load's copies the record stays newer on the disk and this process goes
//                   on from it (LoadedCheckedTime gives its time)
// So a failing disk costs at most the entry whose save failed, at the next
// start only, and the running process neither repeats nor skips one. An
// entry that changes while the pass is held back is reported in its new
// state.
//
// Crash and disk-failure points, and what the next load finds
//   1 during a pass, after an entry's report, before its P record: the
//     previous P record; the resumed pass reports that entry again (the one
//     in flight)
//   2 after a P append, before the cycle's flush, power loss: the log's tail
//     may be cut or damaged (its checksum shows it); the last intact record
//     counts, with ReadRecord behind it
//   3 a P record refused (disk full, EIO): as 1 for that entry; the blocked
//     pass writes nothing more
//   4 after the done set, before D: the previous record (the set's slot is
//     one it does not name)
//   5 after D, before or during the six values and CheckedTime (a crash or
//     a refused write): D is newer than the values; the load copies it
//   6 after the values, before A: as 5, the copies are made again
//   7 after A: the six values and the record agree
//   8 a load's copies refused: as 5 at the following load
//   9 a first-start flag refused: the P records of the first pass, with a
//     region, so the next start resumes it instead of starting over
#define QMX_TRACE_SOURCE "Setting"

#include "report/Ledger.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Process.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "common/StringOperation.h"
#include "report/LedgerRecord.h"
#include "report/LedgerRules.h"
#include "report/LedgerSets.h"
#include "report/LedgerStore.h"
#include "report/Report.h"

IMLINFO g_tagCheckedIml;
int g_bResumePass = 0;

namespace {

// Number, repaired flag, class and code as the store's log line shows them.
std::string IdentityPrefix(const IMLINFO& iml) {
    return IntToString(iml.iEventNumber, 10, 1) + "," + IntToString(iml.bRepaired, 10, 0) + "," +
           IntToString(iml.wEventClass, 16, 1) + "," + IntToString(iml.wEventCode, 16, 1);
}

// ---- Progress record ----------------------------------------------------------

const char* const kRecordValue = "ReadRecord";
const char* const kProgressValue = "ReadProgress";

// What memory holds that the store does not: the progress of a pass that a
// failed save stopped, or a pass end whose writes failed. Written again at
// the next pass's start, which reports nothing until it is.
enum class Unsaved { Nothing, Progress, PassEnd };

// A log longer than this starts again after the next record in ReadRecord.
constexpr size_t kProgressLogLimit = 64 * 1024;

// Everything the ledger keeps between calls.
struct LedgerState {
    ProgressState progress;
    Unsaved unsaved = Unsaved::Nothing;
    // Set slots that the last record written or loaded names: a set is never
    // stored over one of them.
    unsigned namedSlots[2] = {0, 0};
    // Sequence of the last record written or loaded.
    unsigned long long recordSequence = 0;
    // The last record went to the log without an fsync.
    bool bRecordUnsynced = false;
    // Bytes in the log (it may hold records when unknown).
    size_t progressBytes = SIZE_MAX;
    // The log ends in a damaged record: appends would follow it, so the log
    // is written anew instead.
    bool bProgressDamaged = false;
    // Fields of the newest record when it is the one in ReadRecord, and the
    // checked time last stored with it; empty when unknown.
    std::string syncedFields;
    std::string syncedDoneTime;  // the checked time in syncedFields
    std::string storedTime;      // CheckedTime as last written
    // The entry last copied to the six values by this process: a cycle that
    // handled nothing leaves them alone.
    IMLINFO copiedEntry;
    bool bCopied = false;
    // The checked time of the record that the last load applied.
    bool bLoadedFromRecord = false;
    std::string loadedTime;
};
LedgerState s_ledger;

// An entry state at or after the pass's controller time that counts as
// handled: a frozen clock may refuse it in the following cycles.
void NoteHandledState(const IMLINFO& iml) {
    ProgressState& p = s_ledger.progress;
    if (CountsForFrozenClock(p, iml)) p.handled.push_back(EntryFingerprint(p, iml));
}

// The checked entry and time in force, for the pass rules.
CheckedView Checked() { return CheckedView{g_tagCheckedIml, g_strCheckedTime, g_dwServiceStart == 0}; }

// Stores a set in a slot that the current record does not name, so a crash
// before the next record leaves the named ones intact.
bool StoreSeenSet(SeenSet& set) {
    const ProgressState& p = s_ledger.progress;
    const unsigned busy[4] = {p.done.slot, p.region ? p.regionSet.slot : 0, s_ledger.namedSlots[0],
                              s_ledger.namedSlots[1]};
    return StoreSeenSet(set, busy, s_ledger.progress.serial);
}

std::string RecordText(char state) {
    const ProgressState& p = s_ledger.progress;
    const IMLINFO& e = g_tagCheckedIml;
    LedgerRecord r;
    r.state = state;
    r.serial = p.serial;
    r.number = e.iEventNumber;
    r.created = e.strCreated;
    r.updated = e.strUpdated;
    r.eventClass = e.wEventClass;
    r.eventCode = e.wEventCode;
    r.repaired = e.bRepaired;
    r.doneTime = p.doneTime;
    r.doneSlot = p.done.slot;
    r.doneSerial = p.done.serial;
    if (p.region) {
        r.region = true;
        r.regionTime = p.regionTime;
        r.markNumber = p.mark.iEventNumber;
        r.markCreated = p.mark.strCreated;
        r.markClass = p.mark.wEventClass;
        r.markCode = p.mark.wEventCode;
        r.regionSlot = p.regionSet.slot;
        r.regionSerial = p.regionSet.serial;
        r.extra = p.extra;
    }
    return EncodeLedgerRecord(r);
}

// durable: the directory synced too, so no power loss takes the record back.
bool WriteRecord(char state, bool synced, bool durable = false) {
    ProgressState& p = s_ledger.progress;
    // A record names only sets that are stored: one naming none where a set
    // belongs would bring its states back as due.
    if (!StoreSeenSet(p.done)) return false;
    if (p.region && !StoreSeenSet(p.regionSet)) return false;
    if (p.passRegionBuilt && p.passRegion.slot == 0 && p.passRegion.fps == p.regionSet.fps) p.passRegion = p.regionSet;
    const char* name = synced ? kRecordValue : kProgressValue;
    const std::string fields = RecordText(state);
    const std::string text = SealRecordText(fields, s_ledger.recordSequence + 1);
    const LedgerWrite how = durable                     ? LedgerWrite::Durable
                            : synced                    ? LedgerWrite::Synced
                            : s_ledger.bProgressDamaged ? LedgerWrite::Unsynced
                                                        : LedgerWrite::Append;
    const std::string written = synced ? text : "\n" + text;
    if (!WriteLedgerValue(name, written, how)) {
        QMX_TRACE(1, "<%s could not be written.", name);
        return false;
    }
    ++s_ledger.recordSequence;
    s_ledger.bRecordUnsynced = !synced;
    s_ledger.namedSlots[0] = p.done.slot;
    s_ledger.namedSlots[1] = p.region ? p.regionSet.slot : 0;
    if (synced) {
        s_ledger.syncedFields = fields;
        s_ledger.syncedDoneTime = s_ledger.progress.doneTime;
    } else {
        s_ledger.syncedFields.clear();
    }
    s_ledger.progress.state = state;
    // Older than the synced record now, a long log starts again (a power
    // loss that brings it back brings back lower sequences only).
    if (!synced) {
        s_ledger.progressBytes = how == LedgerWrite::Append && s_ledger.progressBytes != SIZE_MAX
                                     ? s_ledger.progressBytes + written.size()
                                     : written.size();
        s_ledger.bProgressDamaged = false;
    } else if (s_ledger.progressBytes > kProgressLogLimit &&
               WriteLedgerValue(kProgressValue, std::string(), LedgerWrite::Unsynced)) {
        s_ledger.progressBytes = 0;
    }
    return true;
}

bool WriteRecord(char state) { return WriteRecord(state, state != 'P'); }

// The record of ReadRecord, or the last intact one of the log ReadProgress.
bool OpenRecord(const char* name, std::string& text, unsigned long long& sequence) {
    std::string stored;
    if (!ReadLedgerValue(name, stored)) {
        if (name == kProgressValue) s_ledger.progressBytes = 0;
        return false;
    }
    if (name == kRecordValue) {
        if (UnsealRecordText(stored, text, sequence)) return true;
        QMX_TRACE(1, "%s is damaged (a power loss before its flush?), ignored.", name);
        return false;
    }
    s_ledger.progressBytes = stored.size();
    bool damaged = false;
    const bool found = LastIntactRecord(stored, text, sequence, damaged);
    s_ledger.bProgressDamaged = damaged;
    if (found && damaged) QMX_TRACE(1, "%s ends in a damaged record (a power loss before its flush?).", name);
    if (!found && damaged) QMX_TRACE(1, "%s holds no intact record, ignored.", name);
    return found;
}

// Parses the newer intact record of ReadRecord and ReadProgress into
// s_ledger.progress and `entry`; false when neither holds a record of this layout.
bool LoadRecord(IMLINFO& entry) {
    std::string text, progress;
    unsigned long long sequence = 0, progressSequence = 0;
    const bool bRecord = OpenRecord(kRecordValue, text, sequence);
    const bool bProgress = OpenRecord(kProgressValue, progress, progressSequence);
    const RecordChoice choice = ChooseRecord(bRecord, sequence, bProgress, progressSequence);
    s_ledger.recordSequence = choice.sequence;
    s_ledger.bRecordUnsynced = choice.source == RecordSource::Progress;
    if (s_ledger.bRecordUnsynced) text.swap(progress);
    s_ledger.syncedFields = s_ledger.bRecordUnsynced ? std::string() : text;
    if (choice.source == RecordSource::None) return false;
    LedgerRecord r;
    if (!DecodeLedgerRecord(text, r)) {
        QMX_TRACE(1, "%s is not a progress record, ignored.", kRecordValue);
        return false;
    }
    ProgressState p;
    p.state = r.state;
    p.serial = r.serial;
    entry = IMLINFO();
    entry.iEventNumber = r.number;
    entry.strCreated = r.created;
    entry.strUpdated = r.updated;
    entry.wEventClass = r.eventClass;
    entry.wEventCode = r.eventCode;
    entry.bRepaired = r.repaired;
    p.doneTime = r.doneTime;
    p.done = LoadSeenSet(r.doneSlot, r.doneSerial);
    if (r.region) {
        p.region = true;
        p.regionTime = r.regionTime;
        p.mark.iEventNumber = r.markNumber;
        p.mark.strCreated = r.markCreated;
        p.mark.wEventClass = r.markClass;
        p.mark.wEventCode = r.markCode;
        p.regionSet = LoadSeenSet(r.regionSlot, r.regionSerial);
        p.extra = r.extra;
    }
    s_ledger.progress = p;
    s_ledger.syncedDoneTime = p.doneTime;
    s_ledger.namedSlots[0] = p.done.slot;
    s_ledger.namedSlots[1] = p.region ? p.regionSet.slot : 0;
    return true;
}

// The six values, written in the order of the store's contract.
const char* WriteCheckedValues(const IMLINFO& iml) {
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", static_cast<DWORD>(iml.iEventNumber)))
        return "<SetCheckedImlInfo : Event Number failed";
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadEventClass", static_cast<DWORD>(iml.wEventClass)))
        return "<SetCheckedImlInfo : Event Class failed";
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadEventCode", static_cast<DWORD>(iml.wEventCode)))
        return "<SetCheckedImlInfo : Event Code failed";
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadCreated", iml.strCreated.c_str()))
        return "<SetCheckedImlInfo : Created failed";
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadUpdated", iml.strUpdated.c_str()))
        return "<SetCheckedImlInfo : Updated failed";
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ReadRepaired", static_cast<DWORD>(iml.bRepaired != 0 ? 1 : 0)))
        return "<SetCheckedImlInfo : Repaired failed";
    return nullptr;
}

// The state of the record that memory holds.
char MemoryState() { return s_ledger.unsaved == Unsaved::Progress ? 'P' : s_ledger.progress.state; }

// Copies the record's entry (and checked time) to the six values; the
// record itself stays unchanged. False when a write failed: then nothing
// may claim that the copies are made.
bool ApplyRecordCopies(const IMLINFO& entry, bool withTime) {
    // A pass that checked no entry (an empty first list) writes none: the
    // values stay absent and the next start is still a first start.
    if (IsNoCheckedEntry(entry)) {
        QMX_TRACE(3, "No entry checked yet, the checked values stay as they are.");
    } else if (!s_ledger.bCopied || !SameIdentity(entry, s_ledger.copiedEntry)) {
        // The copies may reach the disk only after a record that agrees
        // with them, or a power loss could pair them with an older one.
        if ((s_ledger.bRecordUnsynced || s_ledger.unsaved == Unsaved::Progress) && MemoryState() != 0) {
            if (!WriteRecord(MemoryState(), true)) return false;
            if (s_ledger.unsaved == Unsaved::Progress) s_ledger.unsaved = Unsaved::Nothing;
        }
        if (const char* failure = WriteCheckedValues(entry)) {
            WriteLog("0x" + IntToString(static_cast<int32_t>(GetLastError()), 16, 1), "SetCheckedImlInfo",
                     LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "%s", failure);
            s_ledger.bCopied = false;
            return false;
        }
        s_ledger.copiedEntry = entry;
        s_ledger.bCopied = true;
    }
    if (!withTime) return true;
    if (SetCheckedTime(s_ledger.progress.doneTime)) {
        s_ledger.storedTime = s_ledger.progress.doneTime;
        return true;
    }
    s_ledger.storedTime.clear();
    return false;
}

// The writes of a pass's end, in their order: the done set, a D record, the
// copies and CheckedTime, an A record. The A record only once everything
// before it is written: in state A the six values win at the next load.
bool SavePassEnd() {
    if (!WriteRecord('D')) return false;
    if (!ApplyRecordCopies(g_tagCheckedIml, true)) return false;
    return WriteRecord('A');
}

// Writes what memory holds and the store does not; false while it cannot.
bool SaveUnsaved() {
    const Unsaved what = s_ledger.unsaved;
    if (what == Unsaved::Nothing) return true;
    // Durable at once: the entry it covers was reported a cycle ago, before
    // the last flush, and a power loss must not bring it back.
    const bool ok = what == Unsaved::Progress ? WriteRecord('P', true, true) : SavePassEnd();
    if (ok) {
        s_ledger.unsaved = Unsaved::Nothing;
        QMX_TRACE(3, "Checked-entry progress saved again after a failed save.");
    }
    return ok;
}

// A save inside a pass failed: the pass reports nothing more, so no report
// follows one whose record is not on the disk.
void BlockPass() {
    if (!s_ledger.progress.blocked)
        QMX_TRACE(1, "Progress could not be saved: the pass reports nothing more until it is.");
    s_ledger.progress.blocked = true;
    if (s_ledger.unsaved == Unsaved::Nothing) s_ledger.unsaved = Unsaved::Progress;
}

PassEndWrites WritesAtPassEnd() {
    ProgressState& p = s_ledger.progress;
    PassEndFacts facts;
    facts.unsaved = s_ledger.unsaved != Unsaved::Nothing;
    facts.storedComplete = p.state == 'A' && !s_ledger.bRecordUnsynced && !s_ledger.syncedFields.empty();
    facts.copiesStored = s_ledger.bCopied && SameIdentity(g_tagCheckedIml, s_ledger.copiedEntry);
    if (facts.storedComplete && facts.copiesStored) {
        // The stored record as it would be with this pass's clock.
        const std::string doneTime = p.doneTime;
        p.doneTime = s_ledger.syncedDoneTime;
        facts.sameRecord = RecordText('A') == s_ledger.syncedFields;
        p.doneTime = doneTime;
    }
    facts.sameTime = s_ledger.syncedDoneTime == p.doneTime && s_ledger.storedTime == p.doneTime;
    facts.nothingToKeep = p.done.fps.empty() && !p.region;
    return DecidePassEndWrites(facts);
}

}  // namespace

int GetCheckedImlInfo() {
    QMX_TRACE(0, ">");
    WriteLog("Start", "GetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);

    // A record newer than the six values (a pass interrupted, or ended
    // before its copies were written) is copied to them first.
    ResetCheckedProgress();
    IMLINFO recordEntry;
    const bool bRecord = LoadRecord(recordEntry);
    if (bRecord && RecordNewerThanValues(s_ledger.progress.state)) {
        QMX_TRACE(3, "Progress record %c is newer than the checked values: applied.", s_ledger.progress.state);
        g_tagCheckedIml = recordEntry;
        std::string strStoredTime;
        ReadLedgerValue("CheckedTime", strStoredTime);  // absent reads as empty
        const LoadCopies copies = CopiesAtLoad(s_ledger.progress, strStoredTime);
        bool bApplied = ApplyRecordCopies(recordEntry, copies.withTime);
        if (bApplied && copies.completes) bApplied = WriteRecord('A');
        s_ledger.loadedTime = s_ledger.progress.doneTime;
        s_ledger.bLoadedFromRecord = true;
        if (!bApplied) {
            // The record stays the newer one on the disk, and the next load
            // applies it again; this process goes on from it.
            QMX_TRACE(1, "<Checked values could not be updated from the progress record: the record is used.");
            g_bResumePass = s_ledger.progress.region ? 1 : 0;
            WriteLog(
                IdentityPrefix(g_tagCheckedIml) + "," + g_tagCheckedIml.strCreated + "," + g_tagCheckedIml.strUpdated,
                "GetCheckedImlInfo", LOG_LEVEL_INFO, 0);
            WriteLog("End", "GetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);
            return 1;
        }
    }
    // Whatever way the load ends: progress that does not match the six
    // values (changed from outside) is dropped.
    struct Reconcile {
        bool bRecord;
        const IMLINFO& recordEntry;
        ~Reconcile() {
            std::string strStoredTime;
            if (bRecord) ReadLedgerValue("CheckedTime", strStoredTime);
            const RecordFit fit =
                bRecord ? FitRecord(s_ledger.progress, recordEntry, g_tagCheckedIml, strStoredTime) : RecordFit::Agrees;
            if (fit != RecordFit::Agrees) {
                if (fit == RecordFit::HoldsNothingMore)
                    QMX_TRACE(0, "Progress record of an earlier checked time holds nothing more: not used.");
                else
                    QMX_TRACE(3, "Checked values differ from the progress record: record not used.");
                unsigned long serial = s_ledger.progress.serial;
                s_ledger.progress = ProgressState();
                s_ledger.progress.serial = serial;
            }
            g_bResumePass = s_ledger.progress.region ? 1 : 0;
        }
    } reconcile{bRecord, recordEntry};

    g_tagCheckedIml = IMLINFO();

    DWORD dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", dwValue)) {
        g_dwServiceStart = 0;
        QMX_TRACE(1, "<Can't get checked iml's Number. Regard as first start.");
        return 0;
    }
    g_tagCheckedIml.iEventNumber = static_cast<int32_t>(dwValue);

    std::string strText;
    if (!ReadLedgerText("ReadCreated", strText)) {
        QMX_TRACE(1, "<Can't get checked iml's Created");
        return 0;
    }
    g_tagCheckedIml.strCreated = strText;

    if (!ReadLedgerText("ReadUpdated", strText)) {
        QMX_TRACE(1, "<Can't get checked iml's Updated");
        return 0;
    }
    g_tagCheckedIml.strUpdated = strText;

    dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadEventClass", dwValue)) {
        QMX_TRACE(1, "<Can't get checked iml's Class");
        return 0;
    }
    g_tagCheckedIml.wEventClass = static_cast<WORD>(dwValue & 0xFFFF);

    dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadEventCode", dwValue)) {
        QMX_TRACE(1, "<Can't get checked iml's Code");
        return 0;
    }
    g_tagCheckedIml.wEventCode = static_cast<WORD>(dwValue & 0xFFFF);

    dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "ReadRepaired", dwValue)) {
        QMX_TRACE(1, "<Can't get checked iml's Repaired");
        return 0;
    }
    g_tagCheckedIml.bRepaired = dwValue != 0 ? 1 : 0;

    WriteLog(IdentityPrefix(g_tagCheckedIml) + "," + g_tagCheckedIml.strCreated + "," + g_tagCheckedIml.strUpdated,
             "GetCheckedImlInfo", LOG_LEVEL_INFO, 0);
    WriteLog("End", "GetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);

    QMX_TRACE(3, "Checked EventNumber : %d", g_tagCheckedIml.iEventNumber);
    QMX_TRACE(3, "Checked Repaired : %d", g_tagCheckedIml.bRepaired);
    QMX_TRACE(3, "Checked EventClass : 0x%04x", static_cast<unsigned>(g_tagCheckedIml.wEventClass));
    QMX_TRACE(3, "Checked EventCode : 0x%04x", static_cast<unsigned>(g_tagCheckedIml.wEventCode));
    QMX_TRACE(3, "Checked Created : %s", g_tagCheckedIml.strCreated.c_str());
    QMX_TRACE(3, "Checked Updated : %s", g_tagCheckedIml.strUpdated.c_str());
    QMX_TRACE(0, "<");
    return 1;
}

int SetCheckedImlInfo(IMLINFO iml) {
    QMX_TRACE(0, ">");
    WriteLog("Start", "SetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);

    // Memory holds the new identity even when a write below fails; the next
    // save writes all six values again.
    g_tagCheckedIml.iEventNumber = iml.iEventNumber;
    g_tagCheckedIml.strCreated = iml.strCreated;
    g_tagCheckedIml.strUpdated = iml.strUpdated;
    g_tagCheckedIml.wEventClass = iml.wEventClass;
    g_tagCheckedIml.wEventCode = iml.wEventCode;
    g_tagCheckedIml.bRepaired = iml.bRepaired;

    // Inside a pass the one record value is written (the six follow at its
    // end); outside one, the six values directly.
    const char* pszFailure = nullptr;
    if (s_ledger.progress.inPass) {
        if (s_ledger.progress.blocked || !WriteRecord('P')) {
            BlockPass();
            pszFailure = "<SetCheckedImlInfo : Record failed";
        }
    } else {
        s_ledger.bCopied = false;
        pszFailure = WriteCheckedValues(iml);
    }

    if (pszFailure) {
        DWORD dwError = GetLastError();
        WriteLog("0x" + IntToString(static_cast<int32_t>(dwError), 16, 1), "SetCheckedImlInfo", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "%s", pszFailure);
        return 0;
    }

    WriteLog(IdentityPrefix(iml) + "," + iml.strUpdated + "," + iml.strCreated, "SetCheckedImlInfo", LOG_LEVEL_INFO, 0);
    WriteLog("End", "SetCheckedImlInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<SetCheckedImlInfo success.");
    return 1;
}

int IsUpdatedEvent(const IMLINFO& iml, int bNewEvent) {
    QMX_TRACE(0, ">");
    const UpdatedVerdict verdict = DecideUpdated(s_ledger.progress, Checked(), iml, bNewEvent != 0);
    switch (verdict) {
        case UpdatedVerdict::Blocked:
            QMX_TRACE(0, "<Progress not saved, IML is left for a later pass");
            return 0;
        case UpdatedVerdict::Checked:
            NoteHandledState(iml);
            QMX_TRACE(0, "<Current IML's information = Last Checked IML's information");
            return 0;
        case UpdatedVerdict::New:
            QMX_TRACE(0, "New IML");
            QMX_TRACE(0, "<");
            return 1;
        default:
            break;
    }

    QMX_TRACE(0, "CheckTime: %s", g_strCheckedTime.c_str());
    QMX_TRACE(0, "IML's updated: %s", iml.strUpdated.c_str());
    switch (verdict) {
        case UpdatedVerdict::NoCheckedTime:
            WriteLog("Checked Time Not Found", "IsUpdatedEvent", LOG_LEVEL_INFO, 0);
            QMX_TRACE(1, "<Checked time not found. IML is regard to not updated");
            return 0;
        case UpdatedVerdict::InvalidCheckedTime:
            WriteLog("Checked Time Invalid", "IsUpdatedEvent", LOG_LEVEL_INFO, 0);
            QMX_TRACE(1, "<Checked time Invalid. IML is regard to not updated");
            return 0;
        case UpdatedVerdict::Older:
            QMX_TRACE(0, "<Update time is older, IML is not updated");
            return 0;
        case UpdatedVerdict::HandledState:
            QMX_TRACE(0, "<IML was handled in this state, not updated");
            return 0;
        default:
            QMX_TRACE(0, "<IML is updated");
            return 1;
    }
}

// ---- Pass progress -------------------------------------------------------------

void ResetCheckedProgress() {
    CloseLedgerAppendKey();
    s_ledger.progress = ProgressState();
    s_ledger.unsaved = Unsaved::Nothing;
    s_ledger.namedSlots[0] = s_ledger.namedSlots[1] = 0;
    s_ledger.loadedTime.clear();
    s_ledger.bLoadedFromRecord = false;
    s_ledger.bCopied = false;
    s_ledger.syncedFields.clear();
    s_ledger.syncedDoneTime.clear();
    s_ledger.storedTime.clear();
    g_bResumePass = 0;
}

void BeginCheckedPass(const std::string& strPassTime, const IMLINFO* pList, DWORD dwCount) {
    ProgressState& p = s_ledger.progress;
    // What a failed save left in memory goes to the store first; while it
    // cannot, the pass reports nothing.
    p.blocked = !SaveUnsaved();
    p.inPass = true;
    p.passTime = strPassTime;
    p.passSet = SeenSet();
    p.resumeIndex = -1;
    p.handled.clear();
    p.passRegion = SeenSet();
    p.passRegionBuilt = false;
    if (!pList) dwCount = 0;
    p.list = pList;
    p.count = dwCount;
    p.passSet = ListedStates(pList, dwCount, strPassTime, p.done, p.listFps);

    if (!p.region) return;
    p.resumeIndex = FindMarkIndex(pList, dwCount, p.mark);
    if (p.resumeIndex >= 0)
        QMX_TRACE(3, "Interrupted pass examined the entries up to index %ld.", p.resumeIndex);
    else
        QMX_TRACE(3, "Last entry of the interrupted pass not found.");
}

int IsUpdatedSinceInterruption(const IMLINFO& iml, DWORD dwIndex, int bNewEvent) {
    const RegionVerdict verdict = DecideInRegion(s_ledger.progress, Checked(), iml, dwIndex, bNewEvent != 0);
    if (NotesHandled(verdict)) NoteHandledState(iml);
    switch (verdict) {
        case RegionVerdict::Blocked:
            return 0;
        case RegionVerdict::Outside:
            return -1;
        case RegionVerdict::Checked:
            QMX_TRACE(0, "<Current IML's information = Last Checked IML's information");
            return 0;
        case RegionVerdict::Examined:
        case RegionVerdict::PassedOver:
            QMX_TRACE(0, "<Examined before the interruption, IML is not updated");
            return 0;
        case RegionVerdict::HandledState:
            QMX_TRACE(0, "<IML was handled in this state, not updated");
            return 0;
        case RegionVerdict::Changed:
            break;
    }
    QMX_TRACE(0, "<IML changed after the interruption");
    return 1;
}

void NoteHandledEntry(const IMLINFO& iml, DWORD dwIndex, DWORD dwNewEventIndex) {
    ProgressState& p = s_ledger.progress;
    if (!p.inPass) return;
    NoteHandledState(iml);
    if (p.region && p.resumeIndex >= 0 && static_cast<long>(dwIndex) <= p.resumeIndex) {
        // Inside the part examined before: that part's rule goes on.
        const uint64_t fp = EntryFingerprint(p, iml);
        p.extra.insert(std::upper_bound(p.extra.begin(), p.extra.end(), fp), fp);
        return;
    }
    // Past it: this pass has examined everything up to here itself.
    if (!p.passRegionBuilt) {
        p.passRegion = PassRegionSet(p, Checked(), dwNewEventIndex);
        p.passRegionBuilt = true;
        if (!p.passRegion.fps.empty() && p.passRegion.fps == p.done.fps) p.passRegion = p.done;
        StoreSeenSet(p.passRegion);
    }
    p.region = true;
    p.regionTime = p.passTime;
    p.mark = IMLINFO();
    p.mark.iEventNumber = iml.iEventNumber;
    p.mark.strCreated = iml.strCreated;
    p.mark.wEventClass = iml.wEventClass;
    p.mark.wEventCode = iml.wEventCode;
    p.regionSet = p.passRegion;
    p.extra.clear();
    p.resumeIndex = -1;
}

void HoldCheckedPass() {
    if (!s_ledger.progress.inPass) return;
    QMX_TRACE(1, "Pass end held back: the next pass completes it.");
    s_ledger.progress.blocked = true;
}

int SaveCheckedProgress() {
    if (!s_ledger.progress.inPass) return 1;
    if (!s_ledger.progress.blocked && WriteRecord('P')) return 1;
    BlockPass();
    return 0;
}

int EndCheckedPass(const std::string& strPassTime) {
    ProgressState& p = s_ledger.progress;
    if (!p.inPass) BeginCheckedPass(strPassTime, nullptr, 0);
    if (p.blocked) {
        // As after a stop, without its writes: the next pass continues
        // after the last handled entry, under the same checked time.
        CloseLedgerAppendKey();
        p.inPass = false;
        p.blocked = false;
        p.list = nullptr;
        p.count = 0;
        p.listFps.clear();
        p.handled.clear();
        p.resumeIndex = -1;
        g_bResumePass = p.region ? 1 : 0;
        QMX_TRACE(1, "<Pass not complete: the store could not save its progress.");
        return 0;
    }
    std::sort(p.handled.begin(), p.handled.end());
    SeenSet done = PassDoneSet(p);
    StoreSeenSet(done);
    p.done = std::move(done);
    p.handled.clear();
    p.list = nullptr;
    p.count = 0;
    p.listFps.clear();
    p.doneTime = strPassTime;
    p.region = false;
    p.extra.clear();
    p.inPass = false;
    p.resumeIndex = -1;
    g_bResumePass = 0;
    CloseLedgerAppendKey();
    // A cycle that found nothing new writes what changed only.
    switch (WritesAtPassEnd()) {
        case PassEndWrites::Nothing:
            // The store holds this time already; the flow log still shows
            // every cycle's checked time, as operators read it.
            WriteLog(strPassTime, "SetCheckedTime", LOG_LEVEL_DEBUG, 0);
            return 1;
        case PassEndWrites::Time:
            // No flush waits for it: a power loss that takes it back leaves
            // an earlier checked time of quiet cycles, under which a start
            // finds nothing this pass did not find either.
            WriteLog(strPassTime, "SetCheckedTime", LOG_LEVEL_DEBUG, 0);
            if (s_ledger.storedTime != strPassTime) {
                if (WriteLedgerValue("CheckedTime", strPassTime, LedgerWrite::Lazy)) {
                    s_ledger.storedTime = strPassTime;
                } else {
                    s_ledger.storedTime.clear();
                    WriteLog("0x" + IntToString(static_cast<int32_t>(GetLastError()), 16, 1), "SetCheckedTime",
                             LOG_LEVEL_ERROR, 0);
                    QMX_TRACE(1, "<SetCheckedTime failed");
                }
            }
            return 1;
        case PassEndWrites::All:
            break;
    }
    // The record first: a crash before the copies are written is repaired
    // from it at the next load. Writes that fail are made again at the next
    // pass's start, which reports nothing before they are.
    if (!SavePassEnd()) {
        s_ledger.unsaved = Unsaved::PassEnd;
        QMX_TRACE(1, "<Pass end could not be saved: saved again at the next pass.");
    }
    return 1;
}

std::string LoadedCheckedTime() { return s_ledger.bLoadedFromRecord ? s_ledger.loadedTime : GetCheckedTime(); }

void StopCheckedPass() {
    CloseLedgerAppendKey();
    if (!s_ledger.progress.inPass) return;
    s_ledger.progress.inPass = false;
    s_ledger.progress.blocked = false;
    s_ledger.progress.list = nullptr;
    s_ledger.progress.count = 0;
    s_ledger.progress.listFps.clear();
    s_ledger.progress.resumeIndex = -1;
    ApplyRecordCopies(g_tagCheckedIml, false);
}
