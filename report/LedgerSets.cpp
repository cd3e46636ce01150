// Fingerprint sets of the ledger (LedgerSets.h).
#define QMX_TRACE_SOURCE "Setting"

#include "report/LedgerSets.h"

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "report/LedgerRecord.h"
#include "report/LedgerStore.h"

namespace {

const char* const kSeenValues[4] = {"", "ReadSeen1", "ReadSeen2", "ReadSeen3"};

}  // namespace

bool Contains(const std::vector<uint64_t>& sorted, uint64_t fp) {
    return std::binary_search(sorted.begin(), sorted.end(), fp);
}

SeenSet LoadSeenSet(unsigned slot, unsigned long serial) {
    SeenSet set;
    if (slot < 1 || slot > 3) return set;
    std::string text;
    if (!ReadLedgerValue(kSeenValues[slot], text)) return set;
    size_t colon = text.find(':');
    unsigned long long stored = 0;
    if (colon == std::string::npos || !ParseLedgerNumber(text.substr(0, colon), stored) || stored != serial) {
        QMX_TRACE(1, "%s does not hold the set %lu, taken as empty.", kSeenValues[slot], serial);
        return set;
    }
    set.fps = ParseFingerprintList(text.substr(colon + 1));
    set.slot = slot;
    set.serial = serial;
    return set;
}

bool StoreSeenSet(SeenSet& set, const unsigned (&busy)[4], unsigned long& serials) {
    if (set.slot != 0 || set.fps.empty()) return true;
    unsigned slot = 1;
    while (slot <= 3 && std::find(std::begin(busy), std::end(busy), slot) != std::end(busy)) ++slot;
    if (slot > 3) return false;
    unsigned long serial = ++serials;
    if (!WriteLedgerValue(kSeenValues[slot], std::to_string(serial) + ":" + FingerprintListText(set.fps),
                          LedgerWrite::Durable)) {
        QMX_TRACE(1, "<%s could not be written.", kSeenValues[slot]);
        return false;
    }
    set.slot = slot;
    set.serial = serial;
    return true;
}
