// The report log of the alert library, durable line by line, with a spool
// for the lines it cannot write now.
//
// A line is written with one write() (O_APPEND places it whole) and then
// fdatasync: when Append returns without a spool, the line is on the disk.
// When the write, the fdatasync or the open fails (full disk, EIO, the
// log's directory gone, something planted in its place), the log is cut
// back to its length before the line where it can be, so no torn or
// doubtful line stays, and the line goes to the spool: kept in memory and
// appended to a spool file on another file system (<root>/run/libsorrel/
// indications.<pid>.spool; /run is a tmpfs that a full data disk does not
// fill). Later lines queue behind it: the log keeps the order of the calls.
// A retry thread writes the spool in order, once a second, and every call
// tries it first; each line written is dropped from the spool file.
//
// States:
//   writing   the spool is empty; each line is written and synced at once.
//   spooling  from the first line that could not be written: one notice
//             (system log and standard error) naming the log, the error
//             and the spool file; until the spool is written out: one
//             notice with the number of late lines and since when.
// The trade-off: the spool outlives the process, not the host: a reboot
// while lines are spooled loses them, which the first notice says. Blocking
// the caller instead would stop the daemon's pass (and its supervision)
// for as long as the disk fails.
// A process that ends (or crashes, or is killed) with lines spooled leaves
// its spool file; the next process that loads the library takes over the
// files of processes that are gone and writes them first, in order. Where
// the spool file itself cannot be written, the lines are held in memory
// only and the notice says that a crash loses them. A spool beyond
// kMaxSpoolBytes takes no more lines: each one refused is counted and the
// first of each episode told (never silently lost).
//
// Crash points: killed between a line's write and its removal from the spool
// file, the next start writes the line again (one repeat, never a loss);
// killed before the spool file got a line, that line is lost with the
// process, as any report in flight.
//
// Test seam: when LIBSORREL_FAULT_FILE names a file that exists, its first
// word says which call fails ("write" or "fdatasync") and its second the
// error ("EIO", "ENOSPC", "EDQUOT"); removing the file ends the fault.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class DurableLog {
public:
    static constexpr size_t kMaxSpoolBytes = 16 * 1024 * 1024;

    // `notice` receives each notice (the library: system log and standard
    // error); it is called without the log's lock held.
    DurableLog(std::string logPath, std::string spoolDir, std::function<void(int priority, const std::string&)> notice);
    // Stops the retry thread after a last try; spooled lines stay in the
    // spool file for the next process.
    ~DurableLog();
    DurableLog(const DurableLog&) = delete;
    DurableLog& operator=(const DurableLog&) = delete;

    // One line (with its line end).
    void Append(const std::string& line);

    struct Counts {
        uint64_t spooled = 0;  // lines that went to the spool
        uint64_t late = 0;     // spooled lines written since
        uint64_t refused = 0;  // lines the full spool could not take
        size_t pending = 0;    // lines in the spool now
    };
    Counts counts();

    // The spool files of processes that are gone, in `spoolDir`; true when
    // there is one (the library then loads at once to write them).
    static bool LeftoverSpool(const std::string& spoolDir);

private:
    struct Notice {
        int priority;
        std::string text;
    };
    // `loud`: a failure is also noted on standard error.
    bool WriteDurably(const std::string& line, int& error, bool loud);
    bool EnsureOpen(int& error, bool loud);
    void CloseLog();
    void Spool(const std::string& line, int error, std::deque<Notice>& notices);
    void Drain(std::deque<Notice>& notices, bool loud);
    void RewriteSpoolFile();
    void AdoptLeftovers();
    void StartRetryThread();
    void RetryLoop();
    void Tell(std::deque<Notice>& notices);

    const std::string m_logPath;
    const std::string m_spoolDir;
    const std::string m_spoolPath;
    std::function<void(int, const std::string&)> m_notice;
    const pid_t m_ownerPid;  // the process whose spool file this is

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_pending;
    size_t m_pendingBytes = 0;
    bool m_spoolFileOk = true;  // the spool file holds every pending line
    time_t m_since = 0;         // start of the current spooling
    bool m_refusing = false;    // the full spool refused a line this episode
    Counts m_counts;
    uint64_t m_lateAtStart = 0;

    int m_fd = -1;  // the log, open while it names the file at m_logPath
    dev_t m_dev = 0;
    ino_t m_ino = 0;

    std::thread* m_thread = nullptr;
    pid_t m_threadPid = 0;
    bool m_stop = false;
};
