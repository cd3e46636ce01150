// Status codes of the collector's calls that are no failure.
#pragma once

#include <cstdint>

// The call worked.
constexpr int32_t kCollectorOk = 200;
// get_iml only: the controller's log is still being read (a first read, or
// a re-read after a wrap, a clear or a renumbering, that did not fit into
// one call's time). The list is empty; what was read is kept by the
// collector and the next call goes on. Neither a success (nothing may be
// reported or marked as checked) nor a failure (the controller answers and
// the read progresses).
constexpr int32_t kCollectorReadInProgress = 202;
