// Fingerprint sets of the ledger: sorted entry-state fingerprints kept in
// the values ReadSeen1..3 as "serial:hex,hex,...". A record names a set by
// slot and serial; a slot whose serial differs holds another set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A frozen controller clock puts every entry at the checked time, so a set
// may hold the whole list; beyond this many states (1.7 MB) the oldest may
// be reported again.
constexpr size_t kMaxSeenStates = 100000;

struct SeenSet {
    std::vector<uint64_t> fps;  // sorted
    unsigned slot = 0;          // 0: not stored (empty or not yet written)
    unsigned long serial = 0;
};

bool Contains(const std::vector<uint64_t>& sorted, uint64_t fp);
// The set `serial` from `slot`; empty (slot 0) when the slot holds another.
SeenSet LoadSeenSet(unsigned slot, unsigned long serial);
// Stores a set not yet stored in the first slot that `busy` does not name
// (slots a record on the disk names must stay intact), under the next
// serial of `serials`. Durable at once: records appended to the log name
// the set, and an append is no rename that would reach the disk after it.
// True when stored now or before, or empty.
bool StoreSeenSet(SeenSet& set, const unsigned (&busy)[4], unsigned long& serials);
