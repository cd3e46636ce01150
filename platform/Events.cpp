// Events of the platform stand-in on eventfd descriptors. A handle is the
// address of a slot in a fixed table, so SetEvent (called from a signal
// handler) needs no lock and no allocation, and a value that is not a slot,
// such as a joined thread's identifier, is recognised and ignored.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace {

struct EventSlot {
    std::atomic<int> fd{-1};
    std::atomic<bool> manualReset{true};
    // A manual-reset event, once set, stays set (there is no reset): a look
    // at it without waiting needs no system call.
    std::atomic<bool> signaled{false};
};

constexpr size_t kMaxEvents = 1024;
constexpr DWORD kMaxWaitObjects = 64;

EventSlot g_events[kMaxEvents];
std::mutex g_eventsMutex;  // create and close only; SetEvent never takes it
size_t g_nextSlot = 0;

static_assert(std::atomic<int>::is_always_lock_free, "SetEvent must stay lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "SetEvent must stay lock-free");

EventSlot* SlotOf(HANDLE handle) {
    uintptr_t p = reinterpret_cast<uintptr_t>(handle);
    uintptr_t base = reinterpret_cast<uintptr_t>(&g_events[0]);
    if (p < base || p >= base + sizeof(g_events)) return nullptr;
    if ((p - base) % sizeof(EventSlot) != 0) return nullptr;
    return &g_events[(p - base) / sizeof(EventSlot)];
}

// Consumes the signal of an auto-reset event; false when another waiter was
// faster.
bool Consume(int fd) {
    uint64_t value;
    for (;;) {
        ssize_t n = ::read(fd, &value, sizeof(value));
        if (n == static_cast<ssize_t>(sizeof(value))) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int64_t MonotonicMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Polls until one descriptor is readable and, for auto-reset events, its
// signal was taken. Returns the index, -1 on time-out, -2 on failure.
int WaitAny(const std::vector<EventSlot*>& slots, DWORD ms) {
    std::vector<struct pollfd> fds(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        fds[i].fd = slots[i]->fd.load();
        fds[i].events = POLLIN;
        if (fds[i].fd < 0) return -2;
    }
    const int64_t deadline = MonotonicMs() + ms;
    for (;;) {
        struct timespec timeout;
        struct timespec* timeoutPtr = nullptr;
        if (ms != INFINITE) {
            int64_t left = deadline - MonotonicMs();
            if (left < 0) left = 0;
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            timeoutPtr = &timeout;
        }
        int rc = ::ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;  // resume with the time left
            return -2;
        }
        if (rc == 0) return -1;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) return -2;
            if (!(fds[i].revents & POLLIN)) continue;
            if (slots[i]->manualReset.load() || Consume(fds[i].fd)) return static_cast<int>(i);
        }
    }
}

}  // namespace

HANDLE CreateEvent(void* /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState, LPCSTR /*lpName*/) {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    for (size_t n = 0; n < kMaxEvents; ++n) {
        size_t index = (g_nextSlot + n) % kMaxEvents;
        EventSlot& slot = g_events[index];
        if (slot.fd.load() >= 0) continue;
        int fd = ::eventfd(bInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            SetLastError(QmxErrorFromErrno(errno));
            return nullptr;
        }
        slot.manualReset.store(bManualReset != FALSE);
        slot.signaled.store(bInitialState != FALSE);
        slot.fd.store(fd);
        // Round robin, so a stale handle of a closed event is unlikely to
        // name a new one.
        g_nextSlot = index + 1;
        return &slot;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

BOOL SetEvent(HANDLE hEvent) {
    // Async-signal-safe: no lock, no allocation, errno preserved.
    EventSlot* slot = SlotOf(hEvent);
    if (!slot) return FALSE;
    int fd = slot->fd.load();
    if (fd < 0) return FALSE;
    int savedErrno = errno;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is at its limit: the event is set anyway.
    BOOL ok = (n == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN) ? TRUE : FALSE;
    if (ok) slot->signaled.store(true);
    errno = savedErrno;
    return ok;
}

BOOL CloseHandle(HANDLE hObject) {
    EventSlot* slot = SlotOf(hObject);
    if (!slot) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd;
    {
        std::lock_guard<std::mutex> lock(g_eventsMutex);
        fd = slot->fd.exchange(-1);
    }
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ::close(fd);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    EventSlot* slot = SlotOf(hHandle);
    if (!slot || slot->fd.load() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The report pass looks at the stop event after every entry.
    if (dwMilliseconds == 0 && slot->manualReset.load())
        return slot->signaled.load() ? WAIT_OBJECT_0 : WAIT_TIMEOUT_QMX;
    int rc = WaitAny({slot}, dwMilliseconds);
    if (rc == 0) return WAIT_OBJECT_0;
    if (rc == -1) return WAIT_TIMEOUT_QMX;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    // Waiting for all objects is not offered: nothing here needs it.
    if (!lpHandles || nCount == 0 || nCount > kMaxWaitObjects || bWaitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<EventSlot*> slots;
    for (DWORD i = 0; i < nCount; ++i) {
        EventSlot* slot = SlotOf(lpHandles[i]);
        if (!slot || slot->fd.load() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        slots.push_back(slot);
    }
    int rc = WaitAny(slots, dwMilliseconds);
    if (rc >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(rc);
    if (rc == -1) return WAIT_TIMEOUT_MULTI;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

int EventDescriptor(HANDLE hEvent) {
    EventSlot* slot = SlotOf(hEvent);
    return slot ? slot->fd.load() : -1;
}
