#include "report/LedgerRules.h"

#include <algorithm>
#include <functional>

uint64_t ImlFingerprint(const IMLINFO& iml) {
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](const void* data, size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            hash ^= p[i];
            hash *= 1099511628211ULL;
        }
        hash ^= 0xFF;  // field end: "ab","c" differs from "a","bc"
        hash *= 1099511628211ULL;
    };
    const int32_t repaired = iml.bRepaired != 0 ? 1 : 0;
    mix(&iml.iEventNumber, sizeof iml.iEventNumber);
    mix(iml.strCreated.data(), iml.strCreated.size());
    mix(iml.strUpdated.data(), iml.strUpdated.size());
    mix(&iml.wEventClass, sizeof iml.wEventClass);
    mix(&iml.wEventCode, sizeof iml.wEventCode);
    mix(&repaired, sizeof repaired);
    mix(iml.strSeverity.data(), iml.strSeverity.size());
    return hash;
}

bool SameIdentity(const IMLINFO& a, const IMLINFO& b) {
    return a.iEventNumber == b.iEventNumber && a.strCreated == b.strCreated && a.strUpdated == b.strUpdated &&
           a.wEventClass == b.wEventClass && a.wEventCode == b.wEventCode && a.bRepaired == b.bRepaired;
}

bool IsNoCheckedEntry(const IMLINFO& iml) {
    return iml.iEventNumber == 0 && iml.strCreated.empty() && iml.wEventClass == 0 && iml.wEventCode == 0;
}

uint64_t EntryFingerprint(const ProgressState& p, const IMLINFO& iml) {
    // Pointers into different objects compare only through std::less.
    const std::less<const IMLINFO*> before;
    if (p.list && !before(&iml, p.list) && before(&iml, p.list + p.count)) {
        const size_t index = static_cast<size_t>(&iml - p.list);
        if (index < p.listFps.size() && p.listFps[index] != 0) return p.listFps[index];
    }
    return ImlFingerprint(iml);
}

bool CheckedTimeRefuses(const std::string& checkedTime, const IMLINFO& iml) {
    return checkedTime.empty() || checkedTime.compare(0, 4, "1970") == 0 || checkedTime.compare(iml.strUpdated) > 0;
}

bool CountsForFrozenClock(const ProgressState& p, const IMLINFO& iml) {
    return p.inPass && !p.passTime.empty() && iml.strUpdated.compare(p.passTime) >= 0;
}

UpdatedVerdict DecideUpdated(const ProgressState& p, const CheckedView& checked, const IMLINFO& iml, bool bNewEvent) {
    if (p.blocked) return UpdatedVerdict::Blocked;
    if (SameIdentity(iml, checked.entry)) return UpdatedVerdict::Checked;
    if (bNewEvent) return UpdatedVerdict::New;
    if (checked.time.empty()) return UpdatedVerdict::NoCheckedTime;
    if (checked.time.compare(0, 4, "1970") == 0) return UpdatedVerdict::InvalidCheckedTime;
    // Time texts are fixed-width and date first, so byte order is time order
    // (std::string compares bytes unsigned; a prefix is the smaller).
    if (checked.time.compare(iml.strUpdated) > 0) return UpdatedVerdict::Older;
    // At or after the checked time, but in a state already handled (same
    // second as the last clock read, or a clock that stands still).
    if (checked.time == p.doneTime && Contains(p.done.fps, EntryFingerprint(p, iml)))
        return UpdatedVerdict::HandledState;
    return UpdatedVerdict::Updated;
}

RegionVerdict DecideInRegion(const ProgressState& p, const CheckedView& checked, const IMLINFO& iml, DWORD index,
                             bool bNewEvent) {
    if (p.inPass && p.blocked) return RegionVerdict::Blocked;
    if (!p.inPass || !p.region || p.resumeIndex < 0 || static_cast<long>(index) > p.resumeIndex)
        return RegionVerdict::Outside;
    if (SameIdentity(iml, checked.entry)) return RegionVerdict::Checked;
    if (iml.strUpdated.compare(p.regionTime) < 0) {
        // Counts for the frozen-clock set only when this pass's clock is
        // earlier than the interrupted one's (it stepped back). Which entries
        // that pass took as new is known only on a first start (all of them);
        // one it took as new and this pass does not counts as passed over:
        // the next cycle may report it once more rather than lose it.
        if (bNewEvent || checked.firstStart || !CheckedTimeRefuses(checked.time, iml)) return RegionVerdict::Examined;
        return RegionVerdict::PassedOver;
    }
    // The region set holds only states the interrupted pass handled or was
    // to handle: an unchanged entry outside it was passed over, and is
    // handled now, since the checked time that passed it over goes with
    // this pass and the next checked time may already lie after its update.
    const uint64_t fp = EntryFingerprint(p, iml);
    if (Contains(p.regionSet.fps, fp) || Contains(p.extra, fp)) return RegionVerdict::HandledState;
    return RegionVerdict::Changed;
}

bool NotesHandled(RegionVerdict verdict) {
    return verdict == RegionVerdict::Checked || verdict == RegionVerdict::Examined ||
           verdict == RegionVerdict::HandledState;
}

long FindMarkIndex(const IMLINFO* list, DWORD count, const IMLINFO& mark) {
    for (DWORD i = 0; i < count; ++i) {
        const IMLINFO& iml = list[i];
        if (iml.iEventNumber != mark.iEventNumber) continue;
        if (iml.strCreated == mark.strCreated && iml.wEventClass == mark.wEventClass &&
            iml.wEventCode == mark.wEventCode)
            return static_cast<long>(i);
        break;
    }
    return -1;
}

SeenSet ListedStates(const IMLINFO* list, DWORD count, const std::string& passTime, const SeenSet& done,
                     std::vector<uint64_t>& listFps) {
    SeenSet set;
    listFps.assign(count, 0);
    // Newest first, so a capped set keeps the entries most likely to repeat.
    for (DWORD i = count; i > 0 && set.fps.size() < kMaxSeenStates; --i) {
        const IMLINFO& iml = list[i - 1];
        if (!passTime.empty() && iml.strUpdated.compare(passTime) >= 0) {
            const uint64_t fp = ImlFingerprint(iml);
            listFps[i - 1] = fp;
            set.fps.push_back(fp);
        }
    }
    std::sort(set.fps.begin(), set.fps.end());
    set.fps.erase(std::unique(set.fps.begin(), set.fps.end()), set.fps.end());
    if (!set.fps.empty() && set.fps == done.fps) return done;
    return set;
}

bool PassHandles(const ProgressState& p, const CheckedView& checked, DWORD index, DWORD newEventIndex) {
    const IMLINFO& iml = p.list[index];
    const bool bNew = index >= newEventIndex;
    // Entries of an interrupted pass's region follow the region's rule,
    // which has run on all of them.
    if (p.region && p.resumeIndex >= 0 && static_cast<long>(index) <= p.resumeIndex)
        return SameIdentity(iml, checked.entry) || iml.strUpdated.compare(p.regionTime) >= 0 || bNew ||
               checked.firstStart || !CheckedTimeRefuses(checked.time, iml);
    return bNew || SameIdentity(iml, checked.entry) || !CheckedTimeRefuses(checked.time, iml);
}

SeenSet PassRegionSet(const ProgressState& p, const CheckedView& checked, DWORD newEventIndex) {
    // Usually nothing is passed over: the set of all listed states is it.
    DWORD firstPassedOver = p.count;
    for (DWORD i = 0; i < p.count && firstPassedOver == p.count; ++i)
        if (p.list[i].strUpdated.compare(p.passTime) >= 0 && !PassHandles(p, checked, i, newEventIndex))
            firstPassedOver = i;
    if (firstPassedOver == p.count) return p.passSet;

    SeenSet set;
    for (DWORD i = p.count; i > 0 && set.fps.size() < kMaxSeenStates; --i)
        if (p.list[i - 1].strUpdated.compare(p.passTime) >= 0 && PassHandles(p, checked, i - 1, newEventIndex))
            set.fps.push_back(EntryFingerprint(p, p.list[i - 1]));
    std::sort(set.fps.begin(), set.fps.end());
    set.fps.erase(std::unique(set.fps.begin(), set.fps.end()), set.fps.end());
    return set;
}

SeenSet PassDoneSet(const ProgressState& p) {
    // Of the listed states at or after the clock, only those handled now or
    // before: one passed over is due in the next cycle whose checked time is
    // at or before its update, and a frozen clock must not refuse it there.
    SeenSet done;
    done.fps.reserve(p.passSet.fps.size());
    for (uint64_t fp : p.passSet.fps)
        if (Contains(p.handled, fp) || Contains(p.done.fps, fp)) done.fps.push_back(fp);
    if (done.fps == p.passRegion.fps && p.passRegion.slot != 0) return p.passRegion;
    if (done.fps == p.done.fps) return p.done;
    return done;
}

RecordChoice ChooseRecord(bool bRecord, unsigned long long recordSequence, bool bProgress,
                          unsigned long long progressSequence) {
    RecordChoice choice;
    choice.sequence = std::max(bRecord ? recordSequence : 0, bProgress ? progressSequence : 0);
    if (bProgress && (!bRecord || progressSequence > recordSequence))
        choice.source = RecordSource::Progress;
    else if (bRecord)
        choice.source = RecordSource::Record;
    return choice;
}

bool RecordNewerThanValues(char state) { return state != 'A'; }

LoadCopies CopiesAtLoad(const ProgressState& p, const std::string& storedTime) {
    LoadCopies copies;
    copies.withTime = storedTime != p.doneTime;
    copies.completes = p.state == 'D';
    return copies;
}

RecordFit FitRecord(const ProgressState& p, const IMLINFO& recordEntry, const IMLINFO& values,
                    const std::string& storedTime) {
    const bool same = SameIdentity(recordEntry, values);
    if (same && storedTime == p.doneTime) return RecordFit::Agrees;
    // Quiet cycles store the checked time alone: a record that holds no set
    // falls behind it by design.
    if (same && p.done.fps.empty() && !p.region) return RecordFit::HoldsNothingMore;
    return RecordFit::Differs;
}

PassEndWrites DecidePassEndWrites(const PassEndFacts& f) {
    if (f.unsaved || !f.storedComplete || !f.copiesStored || !f.sameRecord) return PassEndWrites::All;
    if (f.sameTime) return PassEndWrites::Nothing;
    // A record whose time differs from the stored checked time is dropped at
    // the next start; with no set and no region it holds nothing to lose.
    return f.nothingToKeep ? PassEndWrites::Time : PassEndWrites::All;
}
