// Crash states of the registry store, recorded and replayed. A run of the
// daemon's cycles (a first start with reports, a later pass, a steady cycle, a
// pass stopped half-way, the start that completes it) records every
// file-system operation of the store and every report. Then, for every point
// between two of them, each on-disk state that a kill -9 or a power loss may
// leave there is built, the daemon's start and cycles run on it, and the
// reports before the crash and after it are checked.
//
// Power loss, conservatively: namespace operations (create, rename, unlink)
// reach the disk in the order they were made, all of them up to an fsync of
// their directory, any later prefix of them; a file's data is on the disk
// only when it was fsynced before the crash, otherwise it may come back
// empty or torn. A kill -9 loses nothing the process had done. Without the
// order (a file system without a journal), any subset of the namespace
// operations since their directory's last fsync may persist: the store's
// own writes hold under that too, the daemon's deferred directory syncs do
// not (see the tests at the end).
//
// QMX_CRASH_LONG=1 runs a longer workload (more entries per cycle, every way
// of damaging unsynced data).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "monitor/MonitorFixture.h"
#include "monitor/Monitoring.h"
#include "platform/testing.h"
#include "report/Setting.h"
#include "StoreRun.h"
#include "support/NewProcess.h"
#include "service/qmxsmsrv.h"

namespace {

using namespace storerun;
const bool kOnTmpfs = (UseTmpfs(), true);
bool LongRun() { return storerun::LongRun("QMX_CRASH_LONG"); }

// One event of the recorded run: a store operation, a report, or the start
// of a cycle (crashes after it resume with that cycle).
struct Event {
    enum Kind { Op, Report, CycleStart } kind;
    QmxRegFsOp op;
    std::string report;
    int cycle = 0;
};

// The recorded run's full disk: from store operation `op` of cycle `cycle`
// (-1: none) to that cycle's end.
struct DiskFull {
    int cycle;
    size_t op;
    bool fsync;  // fsyncs fail with EIO, else value writes are refused
};

class CrashStates;
class CrashStates : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        m_storeRoot = m_sandbox.path("/opt/veq/halvorn/registry");
        m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 0);
        g_dwLogLevel = 1;
    }
    void TearDown() override {
        QmxRegSetRecorder(nullptr);
        MonitorTest::TearDown();
    }

    // A new process (its directory-sync state too), then its start.
    void Start() {
        QmxRegForgetProcessState();
        ASSERT_EQ(1, StartAsNewProcess());
        if (!m_deferDirectorySync) QmxRegDeferDirectorySync(false);
    }
    void RunCycle(const Cycle& cycle, bool mayStop) {
        PlanTime("(200, '" + cycle.time + "')");
        PlanIml("(200, " + cycle.list + ")");
        s_stopLeft = mayStop ? cycle.stopAfter : 0;
        g_onReport = [](const CapturedReport& r) {
            if (s_events) s_events->push_back(Event{Event::Report, QmxRegFsOp(), ReportKey(r), 0});
            if (s_stopLeft > 0 && --s_stopLeft == 0) SetEvent(g_hServerStopEvent);
        };
        RunMonitoringCycle();
        g_onReport = nullptr;
        // The monitoring thread's end flushes too.
        if (WaitForSingleObject(g_hServerStopEvent, 0) != WAIT_TIMEOUT_QMX) RegFlushKey(HKEY_LOCAL_MACHINE);
    }
    static int s_stopLeft;
    static std::vector<Event>* s_events;
    // Runs the cycles from `first` on as a new process; a cycle that stops
    // is followed by a new start. Returns the reports.
    std::vector<std::string> Run(size_t first, bool mayStop, std::vector<Event>* events) {
        std::vector<std::string> reports;
        auto collect = [&] {
            for (const CapturedReport& r : g_capturedReports) {
                reports.push_back(ReportKey(r));
            }
            g_capturedReports.clear();
        };
        s_events = events;
        Start();
        for (size_t i = first; i < m_cycles.size(); ++i) {
            if (events) events->push_back(Event{Event::CycleStart, QmxRegFsOp(), std::string(), static_cast<int>(i)});
            m_opsInCycle = 0;
            m_cycleNow = static_cast<int>(i);
            RunCycle(m_cycles[i], mayStop);
            // A full disk lasts until its cycle ends.
            QmxRegClearFaults();
            QmxWriteFailNext(0);
            m_cycleNow = -1;
            collect();
            if (WaitForSingleObject(g_hServerStopEvent, 0) != WAIT_TIMEOUT_QMX) {
                // Resumed with the same controller answers.
                if (events) events->push_back(Event{Event::CycleStart, QmxRegFsOp(), std::string(), static_cast<int>(i)});
                Start();
                RunCycle(m_cycles[i], false);
                collect();
            }
        }
        s_events = nullptr;
        return reports;
    }

    void WriteStore(const Files& files) {
        Files now;
        std::set<std::string> dirs;
        ListStore(m_storeRoot, now, dirs);
        for (const auto& f : now)
            if (!files.count(f.first)) ::unlink(f.first.c_str());
        for (const auto& f : files) {
            auto it = now.find(f.first);
            if (it == now.end() || it->second != f.second) WriteWholeFile(f.first, f.second);
        }
    }

    // Records the cycles' run, then checks every crash state; `unordered`:
    // renames after a directory's last fsync reach the disk in any subset.
    void CheckEveryState(bool unordered);

    void NoteOp() {
        if (m_cycleNow < 0 || m_cycleNow != m_full.cycle || ++m_opsInCycle != m_full.op) return;
        if (m_full.fsync)
            QmxRegFailNext(QmxRegOp::Sync, 1000000);
        else
            QmxRegFailNext(QmxRegOp::Set, 1000000, ERROR_WRITE_FAULT);
        m_faultHit = true;
    }
    DiskFull m_full{-1, 0, false};
    bool m_mustHit = true;  // a full disk that the run never reaches fails
    int m_cycleNow = -1;
    size_t m_opsInCycle = 0;
    bool m_faultHit = false;

    std::string m_storeRoot;
    std::vector<Cycle> m_cycles;
    // false: each synced write syncs its directory before it returns, as
    // without QmxRegDeferDirectorySync.
    bool m_deferDirectorySync = true;
};

int CrashStates::s_stopLeft = 0;
std::vector<Event>* CrashStates::s_events = nullptr;

// A file of the replayed store.
struct Inode {
    std::string data;
    size_t durable;  // bytes on the disk whatever happens
    int version;  // index of the event that renamed it into place; -1: before the run
};

// The run's store after each event, as far as a crash can tell.
class Replay {
public:
    Replay(const Files& initial, const std::vector<Event>& events) : m_events(events) {
        for (const auto& f : initial) {
            m_inodes.push_back(Inode{f.second, f.second.size(), -1});
            m_names[f.first] = m_inodes.size() - 1;
        }
        m_snapshots.push_back(m_names);
    }

    // Applies event `i`.
    void apply(size_t i) {
        const Event& e = m_events[i];
        if (e.kind != Event::Op) return;
        const QmxRegFsOp& op = e.op;
        const std::string path = op.dir + "/" + op.name;
        switch (op.kind) {
            case QmxRegFsOp::Create:
                m_inodes.push_back(Inode{std::string(), 0, -1});
                m_names[path] = m_inodes.size() - 1;
                break;
            case QmxRegFsOp::Write:
                m_inodes[m_names.at(path)].data = op.data;
                m_inodes[m_names.at(path)].durable = 0;
                break;
            case QmxRegFsOp::Append:
                m_inodes[m_names.at(path)].data += op.data;
                break;
            case QmxRegFsOp::SyncFile:
                m_inodes[m_names.at(path)].durable = m_inodes[m_names.at(path)].data.size();
                break;
            case QmxRegFsOp::Rename: {
                const size_t inode = m_names.at(path);
                m_names.erase(path);
                m_names[op.dir + "/" + op.target] = inode;
                m_inodes[inode].version = static_cast<int>(i);
                break;
            }
            case QmxRegFsOp::Unlink:
                m_names.erase(path);
                break;
            case QmxRegFsOp::SyncDir:
                m_dirSynced[op.dir] = m_namespaceOps.size();
                // In order: every namespace operation up to the last one in
                // this directory is on the disk.
                for (size_t k = m_namespaceOps.size(); k > 0; --k) {
                    if (m_namespaceOps[k - 1] == op.dir) {
                        m_durablePrefix = std::max(m_durablePrefix, k);
                        break;
                    }
                }
                return;
            case QmxRegFsOp::Flushed:
                m_ackedNames = m_names;
                return;
        }
        if (op.kind == QmxRegFsOp::Create || op.kind == QmxRegFsOp::Rename || op.kind == QmxRegFsOp::Unlink) {
            m_namespaceOps.push_back(op.dir);
            m_snapshots.push_back(m_names);
            m_touched.push_back({path});
            if (op.kind == QmxRegFsOp::Rename) m_touched.back().push_back(op.dir + "/" + op.target);
        }
    }

    // Out of order: what each name may hold after a power loss when any
    // subset of the namespace operations since its directory's last fsync
    // reached the disk: the file it named then, or the one any later
    // operation on it left (SIZE_MAX: no file).
    std::map<std::string, std::vector<size_t>> unorderedNames() const {
        std::map<std::string, std::vector<size_t>> out;
        auto add = [&](const std::string& path, size_t prefix) {
            auto it = m_snapshots[prefix].find(path);
            const size_t inode = it == m_snapshots[prefix].end() ? SIZE_MAX : it->second;
            std::vector<size_t>& choices = out[path];
            if (std::find(choices.begin(), choices.end(), inode) == choices.end()) choices.push_back(inode);
        };
        auto synced = [&](const std::string& path) {
            auto it = m_dirSynced.find(path.substr(0, path.rfind('/')));
            return it == m_dirSynced.end() ? size_t(0) : it->second;
        };
        for (const auto& n : m_snapshots[0]) add(n.first, synced(n.first));
        for (const auto& touched : m_touched)
            for (const std::string& path : touched)
                if (!out.count(path)) add(path, synced(path));
        for (size_t k = 1; k < m_snapshots.size(); ++k)
            for (const std::string& path : m_touched[k - 1])
                if (k > synced(path)) add(path, k);
        return out;
    }

    size_t durablePrefix() const { return m_durablePrefix; }
    size_t prefixes() const { return m_snapshots.size() - 1; }
    const std::map<std::string, size_t>& names(size_t prefix) const { return m_snapshots[prefix]; }
    const Inode& inode(size_t i) const { return m_inodes[i]; }
    // Version of each file at the last acknowledged flush.
    std::map<std::string, int> ackedVersions() const {
        std::map<std::string, int> out;
        for (const auto& n : m_ackedNames) out[n.first] = m_inodes[n.second].version;
        return out;
    }

private:
    const std::vector<Event>& m_events;
    std::vector<Inode> m_inodes;
    std::map<std::string, size_t> m_names;
    std::vector<std::string> m_namespaceOps;  // directory of each
    std::vector<std::map<std::string, size_t>> m_snapshots;  // names after each namespace operation
    std::vector<std::vector<std::string>> m_touched;         // names each changed
    std::map<std::string, size_t> m_dirSynced;               // namespace operations before its last fsync
    size_t m_durablePrefix = 0;
    std::map<std::string, size_t> m_ackedNames;
};

bool IsValue(const std::string& path) {
    const size_t slash = path.rfind('/');
    return path.compare(slash + 1, 2, "V_") == 0;
}

// Contents a power loss may leave of a file whose first `durable` bytes
// were synced: the rest intact, missing, cut half-way or zeroed; or, in the
// last record's place, one of the right shape whose checksum does not match
// its fields (its entry number moved ahead: a reader that trusted the shape
// would skip entries).
std::vector<std::pair<std::string, std::string>> Damaged(const std::string& data, size_t durable, bool all) {
    std::vector<std::pair<std::string, std::string>> out = {{"intact", data}, {"cut", data.substr(0, durable)}};
    const size_t rest = data.size() - durable;
    if (rest > 1) out.push_back({"torn", data.substr(0, durable + rest / 2)});
    if (all && rest > 0) out.push_back({"zeroed", data.substr(0, durable) + std::string(rest, '\0')});
    const size_t line = data.rfind('\n');
    const size_t from = line == std::string::npos ? 0 : line + 1;
    size_t number = from;
    for (int field = 0; field < 3 && number != std::string::npos; ++field) number = data.find('|', number + 1);
    if (from >= durable && data.compare(from, 3, "R1|") == 0 && number != std::string::npos) {
        const size_t end = data.find('|', number + 1);
        const std::string ahead = std::to_string(std::atol(data.c_str() + number + 1) + 3);
        if (end != std::string::npos)
            out.push_back({"badsum", data.substr(0, number + 1) + ahead + data.substr(end)});
    }
    return out;
}

void CrashStates::CheckEveryState(bool unordered) {
    const bool longRun = LongRun();
    const int batch = longRun ? 16 : 6;
    const std::string first = EntriesAt(1, batch + 1, MinuteTime(0));
    // Entry 2 repaired in the second cycle: a changed state of an old entry.
    const std::string second = "[e if e['EventNumber'] != 2 else entry(2, '" + MinuteTime(0) + "', '" + MinuteTime(1) +
                               "', repaired=1, message=u'Entry 2') for e in " + first + "] + " +
                               EntriesAt(batch + 1, 2 * batch + 1, MinuteTime(1));
    // The controller clock stands still: a new entry at the checked time.
    const std::string frozen = second + " + " + EntriesAt(2 * batch + 1, 2 * batch + 2, MinuteTime(2));
    const std::string third = frozen + " + " + EntriesAt(2 * batch + 2, 3 * batch + 3, MinuteTime(3));
    m_cycles = {
        {MinuteTime(0), first, 0},   // first start
        {MinuteTime(1), second, 0},  // a later pass
        {"2024-03-01T10:01:30Z", second, 0},  // nothing new, the clock moves on
        {MinuteTime(2), second, 0},  // steady: nothing new, only the checked time stored
        {MinuteTime(2), frozen, 0},  // same controller time, one more entry
        {MinuteTime(3), third, 2},   // stopped after two reports, resumed by a new start
    };
    if (longRun)
        m_cycles.push_back({MinuteTime(4), third + " + " + EntriesAt(3 * batch + 3, 4 * batch + 3, MinuteTime(4)), 0});
    // After a full disk, one more cycle reports what its pass held back.
    if (m_full.cycle >= 0) m_cycles.push_back({"2024-03-01T10:05:00Z", m_cycles.back().list, 0});

    Files initial;
    std::set<std::string> dirs;
    ListStore(m_storeRoot, initial, dirs);

    // The recorded run.
    std::vector<Event> events;
    size_t faultEvent = SIZE_MAX;
    QmxRegSetRecorder([&](const QmxRegFsOp& op) {
        events.push_back(Event{Event::Op, op, std::string(), 0});
        NoteOp();
        if (m_faultHit && faultEvent == SIZE_MAX) faultEvent = events.size();
    });
    const std::vector<std::string> all = Run(0, true, &events);
    QmxRegSetRecorder(nullptr);
    ASSERT_FALSE(HasFatalFailure());
    if (m_full.cycle >= 0 && !m_faultHit) {
        ASSERT_FALSE(m_mustHit) << "the disk never filled in cycle " << m_full.cycle;
        return;
    }
    if (std::getenv("QMX_CRASH_EVENTS")) {
        static const char* const kinds[] = {"create", "write",  "sync",   "rename",
                                            "unlink", "syncdir", "append", "flushed"};
        for (size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (e.kind == Event::Op)
                std::printf("%zu %s %s %s %.60s\n", i + 1, kinds[e.op.kind], e.op.name.c_str(), e.op.target.c_str(),
                            e.op.data.c_str());
            else
                std::printf("%zu %s %s %d\n", i + 1, e.kind == Event::Report ? "report" : "cycle", e.report.c_str(),
                            e.cycle);
        }
    }
    const std::set<std::string> due(all.begin(), all.end());
    // With a full disk, the start after the stop may repeat the entry whose
    // save failed.
    if (m_full.cycle < 0) {
        ASSERT_EQ(all.size(), due.size()) << "the run without a crash repeats nothing";
    } else {
        ASSERT_LE(all.size(), due.size() + 1) << "the run with a full disk repeats at most one entry";
    }
    ASSERT_GE(due.size(), static_cast<size_t>(3 * batch + 1));

    const std::string params = m_sandbox.keyDir(Sandbox::kParameters);
    const std::string progress = params + "/V_READPROGRESS";
    // The entry whose save the full disk refused stays in flight until a
    // later cycle's save of it reaches the disk: up to then a power loss may
    // repeat it, whatever the flushes between.
    std::string heldReport;
    size_t heldFrom = SIZE_MAX, heldUntil = SIZE_MAX;
    if (faultEvent != SIZE_MAX) {
        // The last report of the cycle the disk filled in.
        heldFrom = faultEvent;
        size_t cycleStart = faultEvent;
        while (cycleStart > 0 && events[cycleStart - 1].kind != Event::CycleStart) --cycleStart;
        bool nextCycle = false;
        for (size_t i = cycleStart; i < events.size() && heldUntil == SIZE_MAX; ++i) {
            const Event& e = events[i];
            if (e.kind == Event::Report && !nextCycle) heldReport = e.report;
            if (e.kind == Event::CycleStart) nextCycle = true;
            if (nextCycle && e.kind == Event::Op && e.op.dir == params &&
                (e.op.kind == QmxRegFsOp::SyncDir || e.op.kind == QmxRegFsOp::Flushed))
                heldUntil = i + 1;
        }
    }
    size_t states = 0, killStates = 0, violations = 0;
    std::vector<std::string> messages;
    auto violation = [&](const std::string& what) {
        ++violations;
        if (messages.size() < 20) messages.push_back(what);
    };
    std::set<std::string> seen;
    Replay replay(initial, events);
    std::vector<std::string> before;  // reports before the crash point
    size_t lastAckReports = 0;        // reports before the last flush of the Parameters key
    size_t cycle = 0;
    const auto start = std::chrono::steady_clock::now();
    // A few times the longest run's time: a store that lost an fsync makes
    // the states multiply, and the run ends with a failure instead.
    const double budget = longRun ? 300 : 90;
    bool overBudget = false;
    auto checkBudget = [&](size_t c) {
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (spent <= budget) return false;
        ADD_FAILURE() << "stopped after " << spent << " s at crash point " << c << " of " << events.size() + 1
                      << " with " << states << " states checked: far more states than the store should leave";
        return overBudget = true;
    };
    for (size_t c = 0; c <= events.size() && !overBudget && !checkBudget(c); ++c) {
        if (c > 0) {
            const Event& e = events[c - 1];
            replay.apply(c - 1);
            if (e.kind == Event::Report) before.push_back(e.report);
            if (e.kind == Event::CycleStart) cycle = static_cast<size_t>(e.cycle);
            if (e.kind == Event::Op && e.op.kind == QmxRegFsOp::Flushed && e.op.dir == params)
                lastAckReports = before.size();
        }
        // The states at this point: kill -9 (every namespace operation, all
        // data), then each power-loss prefix and damage.
        struct State {
            bool power;
            Files files;
            std::string damage;
            std::map<std::string, int> versions;
        };
        std::vector<State> candidates;
        auto build = [&](const std::map<std::string, size_t>& names, bool power) {
            std::vector<std::pair<std::string, size_t>> unsynced;
            Files files;
            std::map<std::string, int> versions;
            for (const auto& n : names) {
                const Inode& inode = replay.inode(n.second);
                files[n.first] = inode.data;
                versions[n.first] = inode.version;
                if (power && inode.durable < inode.data.size() && IsValue(n.first))
                    unsynced.push_back({n.first, n.second});
            }
            std::vector<State> out = {State{power, files, std::string(), versions}};
            for (const auto& u : unsynced) {
                std::vector<State> next;
                for (const State& s : out)
                    for (const auto& d : Damaged(replay.inode(u.second).data, replay.inode(u.second).durable, longRun)) {
                        State t = s;
                        t.files[u.first] = d.second;
                        if (d.first != "intact") t.damage += u.first.substr(u.first.rfind('/') + 1) + " " + d.first + " ";
                        next.push_back(t);
                    }
                out.swap(next);
            }
            candidates.insert(candidates.end(), out.begin(), out.end());
        };
        build(replay.names(replay.prefixes()), false);
        if (unordered) {
            // Helper files as the kill leaves them (the next start removes
            // them); each value any of the files it may name.
            std::vector<std::map<std::string, size_t>> combos(1);
            for (const auto& n : replay.names(replay.prefixes()))
                if (!IsValue(n.first)) combos[0].insert(n);
            for (const auto& choice : replay.unorderedNames()) {
                if (!IsValue(choice.first)) continue;
                std::vector<std::map<std::string, size_t>> next;
                for (const auto& combo : combos)
                    for (size_t inode : choice.second) {
                        next.push_back(combo);
                        if (inode != SIZE_MAX) next.back()[choice.first] = inode;
                    }
                combos.swap(next);
            }
            for (const auto& combo : combos) build(combo, true);
        } else {
            for (size_t prefix = replay.durablePrefix(); prefix <= replay.prefixes(); ++prefix)
                build(replay.names(prefix), true);
        }

        for (const State& state : candidates) {
            if (states % 64 == 63 && checkBudget(c)) break;
            std::string key = (state.power ? "P" : "K") + std::to_string(before.size()) + "/" +
                              std::to_string(cycle) + "/" + std::to_string(lastAckReports) + "|";
            for (const auto& f : state.files)
                if (IsValue(f.first)) key += f.first + "=" + f.second + '\0';
            if (!seen.insert(key).second) continue;
            ++states;
            if (!state.power) ++killStates;
            const std::string where = "crash after event " + std::to_string(c) + " (" +
                                      (state.power ? "power loss" : "kill -9") + (state.damage.empty() ? "" : ", ") +
                                      state.damage + ")";
            // The store: only the value whose reader checks it may be damaged,
            // and nothing goes back behind the last flush.
            bool storeOk = true;
            for (const auto& f : state.files) {
                if (!IsValue(f.first)) continue;
                if (state.damage.find(f.first.substr(f.first.rfind('/') + 1) + " ") != std::string::npos &&
                    f.first != progress) {
                    violation(where + ": " + f.first.substr(f.first.rfind('/') + 1) + " left damaged");
                    storeOk = false;
                }
            }
            for (const auto& v : replay.ackedVersions()) {
                if (!state.power || !IsValue(v.first)) continue;
                auto it = state.versions.find(v.first);
                if (it == state.versions.end() || it->second < v.second) {
                    violation(where + ": " + v.first.substr(v.first.rfind('/') + 1) + " older than at the last flush");
                    storeOk = false;
                }
            }
            if (!storeOk) continue;

            WriteStore(state.files);
            g_capturedReports.clear();
            const std::vector<std::string> after = Run(cycle, false, nullptr);
            if (HasFatalFailure()) return;
            if (std::getenv("QMX_CRASH_EVENTS")) {
                std::printf("%s:", where.c_str());
                for (const std::string& r : after) std::printf(" %s", r.c_str());
                std::printf("\n");
            }
            std::map<std::string, int> count;
            for (const std::string& r : std::set<std::string>(before.begin(), before.end())) ++count[r];
            for (const std::string& r : after) ++count[r];
            for (const std::string& r : due)
                if (!count.count(r)) violation(where + ": report " + r + " missed");
            for (const auto& n : count) {
                if (!due.count(n.first)) violation(where + ": report " + n.first + " not due");
                if (n.second < 2) continue;
                if (n.second > 2) violation(where + ": report " + n.first + " " + std::to_string(n.second) + " times");
                // kill -9: only the entry in flight (reported, not yet saved);
                // power loss: only what was reported since the last flush.
                const bool held = state.power && n.first == heldReport && c >= heldFrom && c <= heldUntil;
                const bool allowed =
                    held || (state.power ? std::find(before.begin() + static_cast<long>(lastAckReports),
                                                     before.end(), n.first) != before.end()
                                         : !before.empty() && before.back() == n.first);
                if (!allowed) violation(where + ": report " + n.first + " repeated");
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[          ] %s renames: %zu crash points, %zu states checked (%zu kill -9, %zu power loss), "
                "%zu violations, %.1f s\n",
                unordered ? "unordered" : "ordered", events.size() + 1, states, killStates, states - killStates,
                violations, seconds);
    for (const std::string& m : messages) ADD_FAILURE() << m;
    EXPECT_EQ(violations, 0u);
}

// The daemon as it runs: its synced writes leave their directory to the
// cycle's flush, and renames reach the disk in the order they were made (a
// journalling file system). QMX_CRASH_UNORDERED=1 drops that order here: the
// copies of a record may then reach the disk without the record, and the
// run fails (228 violations at the time of writing) - why the daemon needs
// ext4 with its journal or XFS.
TEST_F(CrashStates, EveryKillAndPowerLossStateLosesNothingAndRepeatsOnlyWhatItMay) {
    const char* unordered = std::getenv("QMX_CRASH_UNORDERED");
    CheckEveryState(unordered && *unordered && std::strcmp(unordered, "0") != 0);
}

// A disk that fills up during a pass (value writes refused, or fsyncs
// failing) and works again from the next cycle on: every crash state of
// the run and of the later cycles that save again must lose nothing and
// repeat no more than without the failure. The cycles start after the
// first, so no entry changes while a pass is held back.
class CrashStatesOnAFullDisk : public CrashStates, public ::testing::WithParamInterface<int> {};

// Writes refused from the 6th to the 11th store operation of the later pass
// left an A record over the old checked values: the next start reported
// the whole pass again.
const DiskFull kFullDisks[] = {
    {1, 1, false}, {1, 6, false}, {1, 9, false}, {1, 11, false}, {1, 3, true}, {1, 10, true},
    {4, 1, false}, {4, 4, true},  {5, 2, false}, {5, 7, false},  {5, 6, true},
};

TEST_P(CrashStatesOnAFullDisk, LeaveOnlyStatesThatLoseNothing) {
    m_full = kFullDisks[GetParam()];
    CheckEveryState(false);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashStatesOnAFullDisk,
                         ::testing::Range(0, static_cast<int>(sizeof kFullDisks / sizeof kFullDisks[0])));

// QMX_CRASH_LONG=1: the disk fills at every store operation of every cycle
// after the first (in the first, an entry that changes in the second would
// be reported in its new state only; DiskFailure covers the first start).
TEST_F(CrashStates, AFullDiskAtAnyStoreOperationLeavesOnlyStatesThatLoseNothing) {
    if (!LongRun()) GTEST_SKIP() << "QMX_CRASH_LONG=1 runs it";
    Files initial;
    std::set<std::string> dirs;
    ListStore(m_storeRoot, initial, dirs);
    size_t cases = 0;
    m_mustHit = false;
    for (int cycle = 1; cycle < 7; ++cycle)
        for (int fsync = 0; fsync < 2; ++fsync)
            for (size_t op = 1; op < 40; ++op) {
                WriteStore(initial);
                m_full = DiskFull{cycle, op, fsync == 1};
                m_faultHit = false;
                m_cycles.clear();
                CheckEveryState(false);
                if (HasFailure()) {
                    ADD_FAILURE() << "disk full in cycle " << cycle << " from store operation " << op
                                  << (fsync ? " (fsync EIO)" : " (writes refused)");
                    return;
                }
                if (!m_faultHit) break;
                ++cases;
            }
    std::printf("[          ] %zu full-disk cases\n", cases);
    EXPECT_GT(cases, 100u);
}

// Without the deferred directory syncs, the store's writes need no order:
// any subset of the renames since a directory's last fsync may persist.
TEST_F(CrashStates, WithoutDeferredDirectorySyncsRenamesMayReachTheDiskInAnyOrder) {
    m_deferDirectorySync = false;
    CheckEveryState(true);
}

}  // namespace
