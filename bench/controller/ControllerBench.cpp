// Whole-process cost of the monitoring cycle against the controller
// simulator over HTTPS, with the shipped collector, the stored credentials
// and the daemon's own start-up and cycle code (InitMonitoring, then
// RunMonitoringCycle in a loop instead of waiting for the interval).
//
// Printed per IML size and collector variant (with get_iml_changes, or
// without it as a site's own module is): CPU of this process per quiet cycle
// (nothing new), from /proc/self/stat: utime+stime, and cutime+cstime of the
// children the cycle waits for (the credential reader's dmidecode and grep);
// the same for the collector's calls alone, made directly; the simulator's
// CPU for the record; the resident size after the first complete read and
// after the quiet cycles, and its peak; then the resident size over many
// cycles. The variants come from bench/collector_variant.py, installed in
// place of the shipped module: where the shipped package has no
// get_iml_changes yet, "with" builds one on get_iml and the reference subset
// (the collector then still reads the whole list; the daemon's part is what
// the figures show).
//
//   bench_controller [--entries 1000,10000,100000] [--cycles 20]
//                    [--changes with,without] [--first-cycles 200] [--max-pages N]
//                    [--rss-entries 10000] [--rss-cycles 100] [--rss-every 10]
//                    [--rss-warm 25] [--restart-entries N] [--restart-cycles 20]
//
// --restart-entries: a daemon that read N entries stops; a new process on
// the same root (its registry and the collector's files) starts, and its
// first cycle's requests, its resident size then and after the quiet cycles
// are printed.
#include "bridge/PyCompat.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Metrics.h"
#include "common/SettingExt.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "monitor/Monitoring.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "report/Setting.h"
#include "service/Service.h"
#include "service/qmxsmsrv.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"

namespace {

struct Options {
    std::vector<size_t> entries = {1000, 10000, 100000};
    std::vector<std::string> changes = {"with", "without"};
    int cycles = 20;
    int firstCycles = 200;  // cycles a first read may take (202 in between)
    long maxPages = 0;      // the collector's max_pages setting; 0: its default
    size_t rssEntries = 10000;
    int rssCycles = 100;
    int rssEvery = 10;
    int rssWarm = 25;  // cycles before the second baseline
    size_t restartEntries = 0;  // 0: no restart measured
    int restartCycles = 20;
};

// CPU seconds of a process from /proc/<pid>/stat: own (utime+stime) and of
// its waited-for children (cutime+cstime).
struct Cpu {
    double own = 0;
    double children = 0;
};

// A pid of 0 reads this process. The figures are totals since the process began, so callers take
// two readings and subtract. A process that cannot be read gives zeros rather than an error.
Cpu ReadCpu(pid_t pid) {
    Cpu cpu;
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so splitting on blanks is only sound after the last closing one.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return cpu;
    // Skipping the parenthesis and the blank after it makes f[0] field 3, so field n sits at f[n -
    // 3]: utime (14) is f[11] and cstime (17) is f[14].
    std::istringstream fields(text.substr(paren + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field && f.size() < 16) f.push_back(field);
    if (f.size() < 15) return cpu;
    // After the name: state is field 3, utime 14 ... cstime 17 (1-based).
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The kernel counts in clock ticks. At 100 ticks per second, 250 ticks give 2.5 s and one tick
    // is 10 ms, which is why the callers average over several cycles.
    cpu.own = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
    cpu.children = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
    return cpu;
}

long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, length, key) == 0) return std::atol(line.c_str() + length);
    return -1;
}

long RssKiB() { return StatusKiB("VmRSS:"); }
long PeakRssKiB() { return StatusKiB("VmHWM:"); }

bool ParseWords(const char* text, std::vector<std::string>& out) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item != "with" && item != "without") return false;
        out.push_back(item);
    }
    return !out.empty();
}

// Seconds on a clock that never steps back. Its zero point has no meaning, so only differences
// between two calls are of use.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Splits at commas: "1000,10000" gives two sizes, while "10x", "0" and "1000,,5" are refused. The
// old contents of `out` are dropped first, so the defaults do not survive a refused list.
bool ParseList(const char* text, std::vector<size_t>& out) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        unsigned long value = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end || value == 0) return false;
        out.push_back(value);
    }
    return !out.empty();
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return false;
        ++i;
        if (arg == "--entries") {
            if (!ParseList(value, options.entries)) return false;
        } else if (arg == "--changes") {
            if (!ParseWords(value, options.changes)) return false;
        } else if (arg == "--max-pages") {
            options.maxPages = std::atol(value);
        } else if (arg == "--first-cycles") {
            options.firstCycles = std::atoi(value);
        } else if (arg == "--cycles") {
            options.cycles = std::atoi(value);
        } else if (arg == "--rss-entries") {
            options.rssEntries = std::strtoul(value, nullptr, 10);
        } else if (arg == "--rss-cycles") {
            options.rssCycles = std::atoi(value);
        } else if (arg == "--rss-every") {
            options.rssEvery = std::atoi(value);
        } else if (arg == "--rss-warm") {
            options.rssWarm = std::atoi(value);
        } else if (arg == "--restart-entries") {
            options.restartEntries = std::strtoul(value, nullptr, 10);
        } else if (arg == "--restart-cycles") {
            options.restartCycles = std::atoi(value);
        } else {
            return false;
        }
    }
    return options.cycles > 0 && options.firstCycles > 0 && options.rssCycles >= 0 && options.rssEvery > 0 && options.rssWarm >= 0;
}

// A sandbox root laid out as an installation would be, the simulator
// serving `count` entries, and the daemon's settings loaded as its start
// loads them.
class Installation {
public:
    Installation(size_t count, const std::string& changes, long maxPages) {
        m_box.writeDaemonSettings({{"ServiceStart", 0}, {"MaxDatSize", 16777216}, {"LoginErrorSupport", 1}});
        m_box.setNumber(Sandbox::kLogKey, "MaxLogSize", 4194304);
        WriteWholeFile(m_box.qmxDir() + "/data/qmxsmsrv.conf", "[0x00130120]\n[0x00070002]\n");
        WriteWholeFile(m_box.qmxDir() + "/lib/libsorrel.so",
                       ReadWholeFile(std::string(QMX_BINARY_DIR) + "/sorrel/libsorrel.so"), 0755);
        m_sim.reset(new SimulatedController(m_box, SimulatedController::GeneratedSeed(count)));
        // The shipped package behind a module with or without get_iml_changes.
        const std::string bin = m_box.qmxDir() + "/bin";
        WriteWholeFile(bin + "/qmxsmsrv.py", ReadWholeFile(std::string(QMX_SOURCE_DIR) + "/bench/collector_variant.py"));
        WriteWholeFile(bin + "/iml_subset.py",
                       ReadWholeFile(std::string(QMX_SOURCE_DIR) + "/tests/support/iml_subset.py"));
        ::setenv("QMX_BENCH_CHANGES", changes.c_str(), 1);
        if (maxPages > 0) {
            const std::string conf = m_box.qmxDir() + "/etc/qmxsmsrv-collector.conf";
            WriteWholeFile(conf, ReadWholeFile(conf) + "max_pages = " + std::to_string(maxPages) + "\n");
        }
    }
    ~Installation() {
        CloseMonitoringThread();  // finalises the interpreter; returns off the monitoring thread
        QmxTraceLogReset();
        if (g_hServerStopEvent) CloseHandle(g_hServerStopEvent);
        if (g_hExitThreadEvent) CloseHandle(g_hExitThreadEvent);
        g_hServerStopEvent = g_hExitThreadEvent = nullptr;
    }

    // Runs the daemon's start-up steps in order, with InitMonitoring last, after the settings and
    // report functions are loaded. On failure `error` holds the reason; whatever was already set
    // up is left to the destructor.
    bool start(std::string& error) {
        if (!m_sim->ready()) {
            error = m_sim->error();
            return false;
        }
        // The buffer is zeroed and one byte larger than the length passed on, which leaves room
        // for the terminator.
        char szPath[504] = {};
        DWORD dwMaxSize = 0;
        DWORD dwGeneration = 0;
        GetInternalLogInfo(szPath, 503, &dwMaxSize, &dwGeneration);
        // The shift divides the size by 1024: 4194304, the value the constructor stores, becomes
        // 4096.
        TraceLogInit(szPath, "QMXsmsrv", dwMaxSize >> 10, dwGeneration, 0);
        GetQmxDirPath();
        GetTraceLogInfo();
        g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        g_hExitThreadEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        if (!LoadReportFunc()) {
            error = "cannot load libsorrel.so";
            return false;
        }
        GetMonitoringInfo();
        GetServiceStart();
        GetBackupDatInfo();
        if (!GetTargetEventInfo()) {
            error = "definition file refused";
            return false;
        }
        if (InitMonitoring() != 1) {
            error = "monitoring start refused (see " + m_box.qmxDir() + "/log)";
            return false;
        }
        return true;
    }

    pid_t simulator() const { return m_sim->pid(); }
    // Requests the simulator has answered so far (-1: unknown).
    long requests() const {
        const std::string state = m_sim->hook("state");
        const size_t at = state.find("\"requests\":");
        return at == std::string::npos ? -1 : std::atol(state.c_str() + at + 11);
    }
    std::string flowLog() const { return m_box.qmxDir() + "/log/qmxsmflw.log"; }

private:
    // Declared ahead of the simulator, which is built on it: members are destroyed in reverse
    // order, so the simulator goes before the sandbox.
    Sandbox m_box;
    std::unique_ptr<SimulatedController> m_sim;
};

// One cycle; false when it did not end with the whole log known.
bool Cycle(size_t count) {
    // The check on the last checked number relies on entries being numbered from 1, so that the
    // final one carries the number `count`.
    RunMonitoringCycle();
    return g_iPreviousErrorCode == 200 && g_tagCheckedIml.iEventNumber == static_cast<int32_t>(count);
}

// Cycles until the first read is complete (202 meanwhile); the number of
// cycles it took, 0 when it failed or took more than `limit`.
int FirstRead(size_t count, int limit) {
    for (int n = 1; n <= limit; ++n) {
        if (Cycle(count)) return n;
        if (g_iPreviousErrorCode != 202) return 0;
    }
    return 0;
}

// True when the module the daemon imports has the function.
bool ModuleHas(const char* name) {
    PyObject* module = PyImport_ImportModule("qmxsmsrv");
    const bool has = module && PyObject_HasAttrString(module, name);
    Py_XDECREF(module);
    PyErr_Clear();
    return has;
}

// The module's own get_iml_changes, not the benchmark's stand-in.
bool NativeChanges() {
    PyObject* module = PyImport_ImportModule("qmxsmsrv");
    PyObject* flag = module ? PyObject_GetAttrString(module, "NATIVE_CHANGES") : nullptr;
    const bool native = flag && PyObject_IsTrue(flag) == 1;
    Py_XDECREF(flag);
    Py_XDECREF(module);
    PyErr_Clear();
    return native;
}

// The collector's get_datetime and get_iml (or get_iml_changes) alone, as
// the cycle calls them.
bool CollectorOnly(int calls, size_t count, bool changes, double& cpuPerCall, double& wallPerCall) {
    char user[256] = {};
    char password[256] = {};
    bool ok = ReadUserInfo(user, sizeof user, password, sizeof password) == 0;
    PyObject* module = ok ? PyImport_ImportModule("qmxsmsrv") : nullptr;
    ok = module != nullptr;
    const Cpu before = ReadCpu(0);
    const double start = Now();
    for (int i = 0; ok && i < calls; ++i) {
        PyObject* time = QmxPyCallMethod(module, "get_datetime", "ssi", user, password, g_iProdGen);
        PyObject* list = changes ? QmxPyCallMethod(module, "get_iml_changes", "ssisi", user, password, g_iProdGen,
                                                   g_strCheckedTime.c_str(), g_tagCheckedIml.iEventNumber)
                                 : QmxPyCallMethod(module, "get_iml", "ssi", user, password, g_iProdGen);
        PyObject* entries = list && PyTuple_Check(list) && PyTuple_Size(list) == 2 ? PyTuple_GetItem(list, 1) : nullptr;
        const size_t size = entries && PyList_Check(entries) ? static_cast<size_t>(PyList_Size(entries)) : 0;
        ok = time && (changes ? size >= 1 && size <= count : size == count);
        Py_XDECREF(time);
        Py_XDECREF(list);
    }
    const Cpu after = ReadCpu(0);
    cpuPerCall = (after.own - before.own + after.children - before.children) / calls;
    wallPerCall = (Now() - start) / calls;
    Py_XDECREF(module);
    PyErr_Clear();
    QmxSecureZero(user, sizeof user);
    QmxSecureZero(password, sizeof password);
    return ok;
}

int Measure(size_t count, const std::string& changes, const Options& options) {
    Installation installation(count, changes, options.maxPages);
    std::string error;
    const double startAt = Now();
    if (!installation.start(error)) {
        std::fprintf(stderr, "bench_controller: %zu entries: %s\n", count, error.c_str());
        return 1;
    }
    const bool withChanges = ModuleHas("get_iml_changes");
    if (withChanges != (changes == "with")) {
        std::fprintf(stderr, "bench_controller: the collector module %s get_iml_changes\n",
                     withChanges ? "has" : "lacks");
        return 1;
    }
    // The first start records every entry (over several cycles while the
    // read goes on); the next cycle is the first steady one (caches warm).
    const Cpu firstBefore = ReadCpu(0);
    const int firstCycles = FirstRead(count, options.firstCycles);
    const Cpu firstAfter = ReadCpu(0);
    const double firstSeconds = Now() - startAt;
    const long firstRss = RssKiB();
    if (firstCycles == 0 || !Cycle(count)) {
        std::fprintf(stderr, "bench_controller: %zu entries: the first read or the warm-up cycle failed (result %d), "
                     "see %s\n", count, g_iPreviousErrorCode, installation.flowLog().c_str());
        return 1;
    }
    // The peak of the quiet cycles alone.
    std::ofstream("/proc/self/clear_refs") << "5";

    const Cpu before = ReadCpu(0);
    const Cpu simBefore = ReadCpu(installation.simulator());
    const double start = Now();
    // The daemon's own parts of each cycle (thread CPU time of every part
    // but the collector's calls), as the cycle metrics count them.
    double ownParts = 0;
    for (int i = 0; i < options.cycles; ++i) {
        if (!Cycle(count)) {
            std::fprintf(stderr, "bench_controller: %zu entries: cycle %d failed (result %d)\n", count, i,
                         g_iPreviousErrorCode);
            return 1;
        }
        const MetricsState metrics = MetricsSnapshot();
        for (int p = 0; p < kCyclePhaseCount; ++p)
            if (p != static_cast<int>(CyclePhase::Collector)) ownParts += metrics.phaseSeconds[p];
    }
    const double wall = (Now() - start) / options.cycles;
    const Cpu after = ReadCpu(0);
    const Cpu simAfter = ReadCpu(installation.simulator());
    const long quietRss = RssKiB();
    const long quietPeak = PeakRssKiB();

    double collectorCpu = 0, collectorWall = 0;
    const int collectorCalls = options.cycles < 10 ? options.cycles : 10;
    bool collectorOk = CollectorOnly(collectorCalls, count, withChanges, collectorCpu, collectorWall);
    const double cpu = (after.own - before.own + after.children - before.children) / options.cycles;

    std::printf("%6zu entries, %s get_iml_changes%s, %d quiet cycles\n", count, changes.c_str(),
                withChanges ? (NativeChanges() ? " (the collector's own)" : " (stand-in on get_iml)") : "",
                options.cycles);
    std::printf("  first read:                   %8d cycles, %.1f s, %.0f ms CPU, RSS after it %ld KiB\n",
                firstCycles, firstSeconds,
                (firstAfter.own - firstBefore.own + firstAfter.children - firstBefore.children) * 1e3, firstRss);
    std::printf("  process CPU per quiet cycle:  %8.1f ms  (own %.1f ms + children %.1f ms)\n", cpu * 1e3,
                (after.own - before.own) * 1e3 / options.cycles,
                (after.children - before.children) * 1e3 / options.cycles);
    std::printf("  daemon's own parts per cycle: %8.2f ms  (thread CPU of all but the collector's calls)\n",
                ownParts * 1e3 / options.cycles);
    std::printf("  wall per quiet cycle:         %8.1f ms\n", wall * 1e3);
    if (collectorOk)
        std::printf("  collector calls alone:        %8.1f ms CPU, %.1f ms wall (get_datetime + %s, %d runs); "
                    "the rest: %.1f ms\n",
                    collectorCpu * 1e3, collectorWall * 1e3, withChanges ? "get_iml_changes" : "get_iml",
                    collectorCalls, (cpu - collectorCpu) * 1e3);
    else
        std::printf("  collector calls alone:        (failed)\n");
    std::printf("  RSS after the quiet cycles:   %8ld KiB (peak during them %ld KiB)\n", quietRss, quietPeak);
    std::printf("  simulator CPU per cycle:      %8.1f ms  (other process, for the record)\n",
                (simAfter.own - simBefore.own) * 1e3 / options.cycles);
    std::fflush(stdout);
    return 0;
}

// Runs `part` in a child process of its own; its exit status.
template <typename Part>
int InChild(Part part) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        const int rc = part();
        std::fflush(stdout);
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Each measurement in a process of its own: the resident size and the
// interpreter start from nothing.
int MeasureApart(size_t count, const std::string& changes, const Options& options) {
    return InChild([&] { return Measure(count, changes, options); });
}

int MeasureRss(const Options& options) {
    if (options.rssCycles == 0) return 0;
    Installation installation(options.rssEntries, options.changes.front(), options.maxPages);
    std::string error;
    if (!installation.start(error)) {
        std::fprintf(stderr, "bench_controller: %zu entries: %s\n", options.rssEntries, error.c_str());
        return 1;
    }
    if (FirstRead(options.rssEntries, options.firstCycles) == 0) {
        std::fprintf(stderr, "bench_controller: first read failed (result %d)\n", g_iPreviousErrorCode);
        return 1;
    }
    std::printf("RSS over %d steady cycles at %zu entries, %s get_iml_changes (after the first read):\n",
                options.rssCycles, options.rssEntries, options.changes.front().c_str());
    const long first = RssKiB();
    long peak = first;
    long warm = -1;
    std::printf("  cycle %5d: %7ld KiB\n", 0, first);
    for (int i = 1; i <= options.rssCycles; ++i) {
        if (!Cycle(options.rssEntries)) {
            std::fprintf(stderr, "bench_controller: cycle %d failed (result %d)\n", i, g_iPreviousErrorCode);
            return 1;
        }
        long rss = RssKiB();
        if (rss > peak) peak = rss;
        if (i == options.rssWarm) warm = rss;
        if (i % options.rssEvery == 0 || i == options.rssCycles) {
            std::printf("  cycle %5d: %7ld KiB\n", i, rss);
            std::fflush(stdout);
        }
    }
    const long last = RssKiB();
    std::printf("  growth: %+ld KiB from cycle 0 to %d (peak %ld KiB)\n", last - first, options.rssCycles, peak);
    if (warm >= 0 && options.rssWarm < options.rssCycles)
        std::printf("  growth: %+ld KiB from cycle %d to %d\n", last - warm, options.rssWarm, options.rssCycles);
    return 0;
}

int MeasureRestart(const Options& options) {
    if (options.restartEntries == 0) return 0;
    const size_t count = options.restartEntries;
    Installation installation(count, options.changes.front(), options.maxPages);
    std::string error;
    // The first daemon: its first read and a quiet cycle, then a stop.
    int rc = InChild([&] {
        if (!installation.start(error) || FirstRead(count, options.firstCycles) == 0 || !Cycle(count)) {
            std::fprintf(stderr, "bench_controller: restart at %zu entries: the first daemon failed (%s, result %d)\n",
                         count, error.c_str(), g_iPreviousErrorCode);
            return 1;
        }
        CloseMonitoringThread();
        return 0;
    });
    if (rc != 0) return rc;
    return InChild([&] {
        const long before = installation.requests();
        const double started = Now();
        if (!installation.start(error) || !Cycle(count)) {
            std::fprintf(stderr, "bench_controller: restart at %zu entries: the restarted daemon failed (%s, result %d)\n",
                         count, error.c_str(), g_iPreviousErrorCode);
            return 1;
        }
        const long requests = installation.requests() - before;
        const double seconds = Now() - started;
        const long firstRss = RssKiB();
        for (int i = 0; i < options.restartCycles; ++i)
            if (!Cycle(count)) {
                std::fprintf(stderr, "bench_controller: restart: cycle %d failed (result %d)\n", i, g_iPreviousErrorCode);
                return 1;
            }
        std::printf("Restart at %zu entries, %s get_iml_changes (a new process on the stopped daemon's files):\n",
                    count, options.changes.front().c_str());
        std::printf("  start and first cycle:        %8.2f s, %ld requests, RSS after it %ld KiB\n", seconds, requests,
                    firstRss);
        std::printf("  RSS after %d quiet cycles:    %8ld KiB (peak %ld KiB)\n", options.restartCycles, RssKiB(),
                    PeakRssKiB());
        CloseMonitoringThread();
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "Usage: %s [--entries N[,N...]] [--cycles N] [--changes with,without] [--first-cycles N] "
                     "[--rss-entries N] [--rss-cycles N] "
                     "[--rss-every N] [--rss-warm N] [--restart-entries N] [--restart-cycles N]\n",
                     argv[0]);
        return 2;
    }
    std::printf("Whole-process monitoring cycle against the controller simulator (HTTPS), Python %s\n",
                QMX_PYTHON_VERSION);
    for (size_t count : options.entries)
        for (const std::string& changes : options.changes)
            if (MeasureApart(count, changes, options) != 0) return 1;
    // Each in a process of its own: a child forked later would count the
    // pages it inherits.
    const int rc = InChild([&] { return MeasureRss(options); });
    return rc != 0 ? rc : MeasureRestart(options);
}
