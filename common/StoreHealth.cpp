#include "common/StoreHealth.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "common/Notify.h"
#include "common/StringOperation.h"

#define QMX_TRACE_SOURCE "StoreHealth"

namespace {

const char* const kCalls[] = {"open", "create", "write", "chmod", "fsync", "close", "rename", "directory sync"};

}  // namespace

std::string StoreFailureText(const char* call, const std::string& path, int error) {
    return std::string(call) + " of " + path + " failed: " + std::strerror(error);
}

bool StoreHealthTracker::Call(const char* call, const std::string& /*path*/, int /*error*/) {
    ++m_state.failedCalls[call];
    return !m_state.failing;
}

bool StoreHealthTracker::Write(bool ok, unsigned failedAttempts, const std::string& firstFailure, time_t now,
                               Notice& notice) {
    if (ok) {
        m_wroteSinceFlush = true;
        if (failedAttempts > 0) ++m_state.retriedWrites;
        return false;
    }
    ++m_state.failedWrites;
    m_failedSinceFlush = true;
    if (m_state.failing) return false;
    m_state.failing = true;
    m_state.since = now;
    m_state.error = firstFailure.empty() ? std::string("a write failed") : firstFailure;
    m_failedWritesAtStart = m_state.failedWrites - 1;
    notice.failing = true;
    notice.text = "Registry store cannot save: " + m_state.error +
                  ". What the daemon checked may not survive a restart until a save works again.";
    return true;
}

bool StoreHealthTracker::ProbeDue() const { return m_state.failing && !m_failedSinceFlush && !m_wroteSinceFlush; }

bool StoreHealthTracker::RootFlush(Notice& notice) {
    bool news = false;
    if (m_state.failing && !m_failedSinceFlush && m_wroteSinceFlush) {
        const uint64_t failed = m_state.failedWrites - m_failedWritesAtStart;
        notice.failing = false;
        notice.text = "Registry store saves again (it could not since " + LocalTimeText(m_state.since) + ", " +
                      std::to_string(failed) + (failed == 1 ? " failed write)." : " failed writes).");
        m_state.failing = false;
        m_state.since = 0;
        m_state.error.clear();
        news = true;
    }
    m_failedSinceFlush = false;
    m_wroteSinceFlush = false;
    return news;
}

std::string FormatStoreMetrics(const StoreHealthState& s) {
    std::string text;
    auto family = [&](const char* name, const char* type, const char* help) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    family("qmxsmsrv_store_failing", "gauge",
           "1 while the registry store cannot save: from a write that failed after its retries to a cycle whose "
           "writes work again.");
    text += std::string("qmxsmsrv_store_failing ") + (s.failing ? "1" : "0") + "\n";
    family("qmxsmsrv_store_failed_writes_total", "counter",
           "Writes and flushes of the registry store (probes too, while it cannot save) that failed after their "
           "retries.");
    text += "qmxsmsrv_store_failed_writes_total " + std::to_string(s.failedWrites) + "\n";
    family("qmxsmsrv_store_retried_writes_total", "counter",
           "Writes of the registry store that worked only on a retry.");
    text += "qmxsmsrv_store_retried_writes_total " + std::to_string(s.retriedWrites) + "\n";
    family("qmxsmsrv_store_failed_calls_total", "counter",
           "Failed system calls of the registry store's writes and flushes, by call.");
    for (const char* call : kCalls) {
        auto it = s.failedCalls.find(call);
        std::string label = call;
        for (char& c : label)
            if (c == ' ') c = '_';
        text += "qmxsmsrv_store_failed_calls_total{call=\"" + label + "\"} " +
                std::to_string(it == s.failedCalls.end() ? 0 : it->second) + "\n";
    }
    return text;
}

// ---- The process's store ------------------------------------------------------

namespace {

std::mutex g_mutex;
StoreHealthTracker g_tracker;
std::function<void(bool, const std::string&)> g_sink;

// The write running in this thread: a StoreWrite's attempts, or one call of
// the store.
struct ThreadWrite {
    int depth = 0;
    unsigned failedAttempts = 0;
    bool reachedStore = false;
    std::string firstFailure;
};
thread_local ThreadWrite t_write;

void Tell(const StoreHealthTracker::Notice& notice) {
    NotifyStatusNote(notice.failing ? "registry store cannot save since " + LocalTimeText(::time(nullptr)) : "");
    std::function<void(bool, const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (sink)
        sink(notice.failing, notice.text);
    else
        QMX_TRACE(notice.failing ? 1 : 3, "%s", notice.text.c_str());
}

// One write's end; the thread's write starts anew.
void EndWrite(bool ok) {
    ThreadWrite done = t_write;
    t_write.failedAttempts = 0;
    t_write.reachedStore = false;
    t_write.firstFailure.clear();
    StoreHealthTracker::Notice notice;
    bool news;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        news = g_tracker.Write(ok, done.failedAttempts, done.firstFailure, ::time(nullptr), notice);
    }
    if (ok && done.failedAttempts > 0)
        QMX_TRACE(1, "Registry store: a write worked on attempt %u, after %s.", done.failedAttempts + 1,
                  done.firstFailure.empty() ? "a failed one" : done.firstFailure.c_str());
    if (news) Tell(notice);
}

void RootFlushDone() {
    bool probe;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        probe = g_tracker.ProbeDue();
    }
    // The probe's own events reach the tracker like a write's.
    if (probe) QmxRegProbeWrite();
    StoreHealthTracker::Notice notice;
    bool news;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        news = g_tracker.RootFlush(notice);
    }
    if (news) Tell(notice);
}

void Observe(const QmxRegEvent& event) {
    switch (event.kind) {
        case QmxRegEvent::CallFailed: {
            const std::string text = StoreFailureText(event.call, event.path, event.error);
            bool trace;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                trace = g_tracker.Call(event.call, event.path, event.error);
            }
            if (trace) QMX_TRACE(1, "Registry store: %s", text.c_str());
            if (t_write.firstFailure.empty()) t_write.firstFailure = text;
            return;
        }
        case QmxRegEvent::WriteDone:
            if (t_write.depth > 0) {
                t_write.reachedStore = true;
                if (!event.ok) ++t_write.failedAttempts;
                return;
            }
            EndWrite(event.ok);
            return;
        case QmxRegEvent::FlushDone:
            // A flush is not retried: its own write, when it had work.
            if (event.synced || !event.ok) {
                if (t_write.depth > 0) {
                    t_write.reachedStore = true;
                    if (!event.ok) ++t_write.failedAttempts;
                } else {
                    EndWrite(event.ok);
                }
            }
            if (event.root) RootFlushDone();
            return;
    }
}

}  // namespace

void StartStoreHealth(std::function<void(bool failing, const std::string& text)> sink) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_tracker = StoreHealthTracker();
        g_sink = std::move(sink);
    }
    QmxRegSetObserver(Observe);
}

void StopStoreHealth() {
    QmxRegSetObserver(nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tracker = StoreHealthTracker();
    g_sink = nullptr;
}

StoreHealthState StoreHealthSnapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_tracker.state();
}

StoreWrite::StoreWrite() {
    if (t_write.depth++ == 0) {
        t_write.failedAttempts = 0;
        t_write.reachedStore = false;
        t_write.firstFailure.clear();
    }
}

StoreWrite::~StoreWrite() {
    if (!m_ended) --t_write.depth;
}

bool StoreWrite::End(bool ok) {
    if (m_ended) return ok;
    m_ended = true;
    if (--t_write.depth > 0) return ok;
    // Nothing reached the store (a bad argument, an injected fault): no
    // answer about the disk.
    if (!t_write.reachedStore && t_write.firstFailure.empty()) return ok;
    EndWrite(ok);
    return ok;
}
