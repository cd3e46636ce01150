// Whole-process cost of the monitoring cycle against the controller
// simulator over HTTPS, with the shipped collector, the stored credentials
// and the daemon's own start-up and cycle code (InitMonitoring, then
// RunMonitoringCycle in a loop instead of waiting for the interval).
//
// Printed per IML size: CPU of this process per steady cycle (nothing new),
// from /proc/self/stat: utime+stime, and cutime+cstime of the children the
// cycle waits for (the credential reader's dmidecode and grep); the same for
// the collector's two calls alone, made directly; the simulator's CPU for
// the record; then the resident size over many cycles.
//
//   bench_controller [--entries 1000,10000] [--cycles 20]
//                    [--rss-entries 10000] [--rss-cycles 100] [--rss-every 10]
//                    [--rss-warm 25]
#include "bridge/PyCompat.h"

#include <sys/types.h>
#include <unistd.h>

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

// Defaults for a run without arguments; ParseOptions overwrites only those named on the command
// line. The rss fields serve MeasureRss alone, the first two serve Measure.
struct Options {
    std::vector<size_t> entries = {1000, 10000};
    int cycles = 20;
    size_t rssEntries = 10000;
    int rssCycles = 100;
    int rssEvery = 10;
    int rssWarm = 25;  // cycles before the second baseline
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

// Resident size as the kernel reports it; atol skips the blanks after the label and stops at the
// unit. Gives -1 when no such line is found.
long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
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

// Every option takes a value, so arguments are consumed in pairs; a name at the very end without
// one is refused, as is an unknown name.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return false;
        ++i;
        if (arg == "--entries") {
            if (!ParseList(value, options.entries)) return false;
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
        } else {
            return false;
        }
    }
    // Measure divides by cycles and MeasureRss takes a remainder by rssEvery, so neither may be 0.
    // Zero rssCycles switches the memory run off, and zero rssWarm leaves out the second baseline.
    return options.cycles > 0 && options.rssCycles >= 0 && options.rssEvery > 0 && options.rssWarm >= 0;
}

// A sandbox root laid out as an installation would be, the simulator
// serving `count` entries, and the daemon's settings loaded as its start
// loads them.
class Installation {
public:
    // Only prepares files and settings and starts the simulator; the daemon's own code first runs
    // in start(). The settings, the definition file and the library must therefore be in place by
    // the time this returns.
    explicit Installation(size_t count) {
        m_box.writeDaemonSettings({{"ServiceStart", 0}, {"MaxDatSize", 16777216}, {"LoginErrorSupport", 1}});
        m_box.setNumber(Sandbox::kLogKey, "MaxLogSize", 4194304);
        WriteWholeFile(m_box.qmxDir() + "/data/qmxsmsrv.conf", "[0x00130120]\n[0x00070002]\n");
        WriteWholeFile(m_box.qmxDir() + "/lib/libsorrel.so",
                       ReadWholeFile(std::string(QMX_BINARY_DIR) + "/sorrel/libsorrel.so"), 0755);
        m_sim.reset(new SimulatedController(m_box, SimulatedController::GeneratedSeed(count)));
    }
    // The daemon keeps its state in globals that outlive this object, and one process sets up
    // several installations in turn. The monitoring is closed first, while its events still exist,
    // and the handles are then nulled so that none is closed twice.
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
    std::string flowLog() const { return m_box.qmxDir() + "/log/qmxsmflw.log"; }

private:
    // Declared ahead of the simulator, which is built on it: members are destroyed in reverse
    // order, so the simulator goes before the sandbox.
    Sandbox m_box;
    std::unique_ptr<SimulatedController> m_sim;
};

// One cycle; false when it did not read the whole list.
bool Cycle(size_t count) {
    // The check on the last checked number relies on entries being numbered from 1, so that the
    // final one carries the number `count`.
    RunMonitoringCycle();
    return g_iPreviousErrorCode == 200 && g_tagCheckedIml.iEventNumber == static_cast<int32_t>(count);
}

// The collector's get_datetime and get_iml alone, as the cycle calls them.
bool CollectorOnly(int calls, size_t count, double& cpuPerCall, double& wallPerCall) {
    char user[256] = {};
    char password[256] = {};
    // The credentials are read ahead of the first CPU reading, so the cost of the child processes
    // this needs stays out of the collector's figures.
    bool ok = ReadUserInfo(user, sizeof user, password, sizeof password) == 0;
    PyObject* module = ok ? PyImport_ImportModule("qmxsmsrv") : nullptr;
    ok = module != nullptr;
    const Cpu before = ReadCpu(0);
    const double start = Now();
    for (int i = 0; ok && i < calls; ++i) {
        PyObject* time = QmxPyCallMethod(module, "get_datetime", "ssi", user, password, g_iProdGen);
        PyObject* list = QmxPyCallMethod(module, "get_iml", "ssi", user, password, g_iProdGen);
        // The collector returns a pair of status and entries. PyTuple_GetItem only lends the
        // entries, so they must be checked before `list` is released below.
        PyObject* entries = list && PyTuple_Check(list) && PyTuple_Size(list) == 2 ? PyTuple_GetItem(list, 1) : nullptr;
        ok = time && entries && PyList_Check(entries) && static_cast<size_t>(PyList_Size(entries)) == count;
        Py_XDECREF(time);
        Py_XDECREF(list);
    }
    const Cpu after = ReadCpu(0);
    cpuPerCall = (after.own - before.own + after.children - before.children) / calls;
    wallPerCall = (Now() - start) / calls;
    Py_XDECREF(module);
    // A failed call leaves a Python exception pending, which would otherwise surface in the next
    // use of the interpreter.
    PyErr_Clear();
    QmxSecureZero(user, sizeof user);
    QmxSecureZero(password, sizeof password);
    return ok;
}

// Sets up a fresh installation for each size, so that no progress carries over from the size
// before. Returns 0, or 1 after a message on stderr.
int Measure(size_t count, const Options& options) {
    Installation installation(count);
    std::string error;
    const double startAt = Now();
    if (!installation.start(error)) {
        std::fprintf(stderr, "bench_controller: %zu entries: %s\n", count, error.c_str());
        return 1;
    }
    // First cycle: the first start records every entry; the second is the
    // first steady one (caches warm).
    for (int warm = 0; warm < 2; ++warm)
        if (!Cycle(count)) {
            std::fprintf(stderr, "bench_controller: %zu entries: a warm-up cycle failed (result %d), see %s\n",
                         count, g_iPreviousErrorCode, installation.flowLog().c_str());
            return 1;
        }
    const double warmSeconds = Now() - startAt;

    const Cpu before = ReadCpu(0);
    const Cpu simBefore = ReadCpu(installation.simulator());
    const double start = Now();
    for (int i = 0; i < options.cycles; ++i)
        if (!Cycle(count)) {
            std::fprintf(stderr, "bench_controller: %zu entries: cycle %d failed (result %d)\n", count, i,
                         g_iPreviousErrorCode);
            return 1;
        }
    const double wall = (Now() - start) / options.cycles;
    const Cpu after = ReadCpu(0);
    const Cpu simAfter = ReadCpu(installation.simulator());

    double collectorCpu = 0, collectorWall = 0;
    // At most ten calls, and never zero because cycles is at least 1: 20 cycles give 10 calls, 5
    // give 5.
    const int collectorCalls = options.cycles < 10 ? options.cycles : 10;
    // Runs after the closing CPU readings, so these extra calls count neither for the cycles nor
    // for the simulator.
    bool collectorOk = CollectorOnly(collectorCalls, count, collectorCpu, collectorWall);

    std::printf("%6zu entries, %d steady cycles (start + 2 warm-up cycles: %.1f s)\n", count, options.cycles,
                warmSeconds);
    std::printf("  process CPU per cycle:        %8.1f ms  (own %.1f ms + children %.1f ms)\n",
                (after.own - before.own + after.children - before.children) * 1e3 / options.cycles,
                (after.own - before.own) * 1e3 / options.cycles,
                (after.children - before.children) * 1e3 / options.cycles);
    std::printf("  wall per cycle:               %8.1f ms\n", wall * 1e3);
    if (collectorOk)
        std::printf("  collector calls alone:        %8.1f ms CPU, %.1f ms wall (get_datetime + get_iml, %d runs)\n",
                    collectorCpu * 1e3, collectorWall * 1e3, collectorCalls);
    else
        std::printf("  collector calls alone:        (failed)\n");
    std::printf("  simulator CPU per cycle:      %8.1f ms  (other process, for the record)\n",
                (simAfter.own - simBefore.own) * 1e3 / options.cycles);
    std::fflush(stdout);
    return 0;
}

int MeasureRss(const Options& options) {
    if (options.rssCycles == 0) return 0;
    // The process has already been through the runs of Measure, so the absolute size includes what
    // they left behind; the growth is the figure to read.
    Installation installation(options.rssEntries);
    std::string error;
    if (!installation.start(error)) {
        std::fprintf(stderr, "bench_controller: %zu entries: %s\n", options.rssEntries, error.c_str());
        return 1;
    }
    if (!Cycle(options.rssEntries)) {
        std::fprintf(stderr, "bench_controller: first cycle failed (result %d)\n", g_iPreviousErrorCode);
        return 1;
    }
    std::printf("RSS over %d steady cycles at %zu entries (after the first cycle):\n", options.rssCycles,
                options.rssEntries);
    const long first = RssKiB();
    long peak = first;
    // Stays -1 unless the loop reaches cycle rssWarm, and the second growth line is then left out.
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
        // The last cycle is printed even off the step: 25 cycles with a step of 10 print 10, 20
        // and 25.
        if (i % options.rssEvery == 0 || i == options.rssCycles) {
            std::printf("  cycle %5d: %7ld KiB\n", i, rss);
            std::fflush(stdout);
        }
    }
    const long last = RssKiB();
    std::printf("  growth: %+ld KiB from cycle 0 to %d (peak %ld KiB)\n", last - first, options.rssCycles, peak);
    // With the defaults this covers cycles 25 to 100, leaving out the growth of the early cycles.
    // A baseline at the last cycle would span nothing, hence the strict comparison.
    if (warm >= 0 && options.rssWarm < options.rssCycles)
        std::printf("  growth: %+ld KiB from cycle %d to %d\n", last - warm, options.rssWarm, options.rssCycles);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "Usage: %s [--entries N[,N...]] [--cycles N] [--rss-entries N] [--rss-cycles N] "
                     "[--rss-every N] [--rss-warm N]\n",
                     argv[0]);
        // Exit code 2 means wrong usage, 1 a failed measurement.
        return 2;
    }
    std::printf("Whole-process monitoring cycle against the controller simulator (HTTPS), Python %s\n",
                QMX_PYTHON_VERSION);
    // The first size that fails ends the program, and the memory run is then skipped too.
    for (size_t count : options.entries)
        if (Measure(count, options) != 0) return 1;
    return MeasureRss(options);
}
