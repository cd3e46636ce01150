/*
 * Sorts a result code by tests that do not overlap, keeping no state; only the catch-all must stay
 * last.
 */
#include "common/CycleResult.h"

#include "common/CollectorStatus.h"

CycleFailure CycleFailureOf(int32_t result) {
    if (result == kCollectorOk || result == kCollectorReadInProgress) return CycleFailure::None;
    if (result == 401 || (result >= 10010 && result <= 10012)) return CycleFailure::Login;
    if (result == 10004) return CycleFailure::Settings;
    // Gaps between the tested codes land here too, such as 201 or 10005 to 10009.
    return CycleFailure::Collector;
}
