// Test seams of the platform stand-in. Nothing here is used by the daemon;
// while no seam is set, the platform behaves exactly as in production.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/platform.h"

// Replaces the real pause of Sleep: the hook receives the milliseconds and
// Sleep returns at once. An empty function restores the real pause.
void QmxSetSleepHook(std::function<void(DWORD)> hook);

// Registry fault injection: the next `count` calls of the operation fail with
// `error` (and set it as the last error) before touching the store. Sync
// makes the store's next `count` fsyncs fail (EIO), in a write or a flush;
// SyncDirectory only those of key directories.
enum class QmxRegOp { Open, Query, Set, Sync, SyncDirectory };
void QmxRegFailNext(QmxRegOp op, unsigned count, LONG error = ERROR_FILE_NOT_FOUND);
// Clears every pending injected fault.
void QmxRegClearFaults();
// The registry store as a new process finds it: no writes since a flush, no
// key directory cleared of helper files yet.
void QmxRegForgetProcessState();

// One file-system operation of the registry store, reported after it
// succeeded: a test records them to rebuild what a crash or a power loss
// may leave at any point.
struct QmxRegFsOp {
    enum Kind {
        Create,    // empty file `name` created in `dir`
        Write,     // `data` written to `name` (the whole content)
        SyncFile,  // fsync of `name`
        Rename,    // `name` renamed over `target`
        Unlink,    // `name` removed
        SyncDir,   // fsync of `dir`
        Append,    // `data` appended to `name`
        Flushed,   // RegFlushKey made everything written below `dir` durable
    };
    Kind kind;
    std::string dir;  // absolute key directory
    std::string name;
    std::string target;
    std::string data;
};
// Called in the writing thread, so a recorder that blocks stalls the
// writer at that point. An empty function stops the recording.
void QmxRegSetRecorder(std::function<void(const QmxRegFsOp&)> recorder);

// Write fault injection for QmxWriteAll (flow and detection log lines, new
// registry value files): each of the next `count` calls stores at most `keep`
// bytes of its data, then fails with `error`, as a full disk does. Count 0
// clears it.
void QmxWriteFailNext(unsigned count, size_t keep = 0, int error = ENOSPC);

// Back to the state before TraceLogInit: TraceLog writes nothing until the
// next TraceLogInit.
void QmxTraceLogReset();

// Forgets a stop request remembered by the SIGTERM path.
void QmxResetStopRequest();
