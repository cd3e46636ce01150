// Test seams of the platform stand-in. Nothing here is used by the daemon;
// while no seam is set, the platform behaves exactly as in production.
#pragma once

#include <functional>

#include "platform/platform.h"

// Replaces the real pause of Sleep: the hook receives the milliseconds and
// Sleep returns at once. An empty function restores the real pause.
void QmxSetSleepHook(std::function<void(DWORD)> hook);

// Registry fault injection: the next `count` calls of the operation fail with
// `error` (and set it as the last error) before touching the store.
enum class QmxRegOp { Open, Query, Set };
void QmxRegFailNext(QmxRegOp op, unsigned count, LONG error = ERROR_FILE_NOT_FOUND);
// Clears every pending injected fault.
void QmxRegClearFaults();

// Back to the state before TraceLogInit: TraceLog writes nothing until the
// next TraceLogInit.
void QmxTraceLogReset();

// Forgets a stop request remembered by the SIGTERM path.
void QmxResetStopRequest();
