// Cost of one monitoring cycle over an IML of N entries: the collector run
// (ExecutePythonScript), the new-event search and the report pass, against a
// scripted collector that hands back a prepared list.
//
//   steady      nothing is new: the daemon's own work per entry
//   first_start every entry is new and a target: detection log, report
//               through an alert sink, progress record saved after each,
//               checked values and time at the end of the pass
//
// Both run the pass as a cycle does (BeginCheckedPass ... EndCheckedPass).
// The whole process, start-up, credential read and children included, is
// measured by bench/process_bench.sh.
//
// Counters: collector_ms is the time spent inside the collector functions per
// cycle (measured by the collector itself); own_wall_us_per_entry and
// own_cpu_us_per_entry are the cycle's wall and thread CPU time without it,
// divided by N.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "service/qmxsmsrv.h"
#include "support/Sandbox.h"

namespace {

const char* const kCollector = R"PY(
import time
_clock = getattr(time, 'perf_counter', time.time)
stats = {'seconds': 0.0}
data = {'list': [], 'time': '2024-03-01T10:00:00Z'}

def _timed(result_of):
    start = _clock()
    result = result_of()
    stats['seconds'] += _clock() - start
    return result

def is_ip_assigned():
    return 1

def get_prodgen(c0, c1, source):
    return (200, 'iLO 5')

def get_datetime(c0, c1, generation):
    return _timed(lambda: (200, data['time']))

def get_iml(c0, c1, generation):
    return _timed(lambda: (200, data['list']))

def prepare(n, updated):
    data['list'] = [{'EventNumber': i + 1,
                     'Created': '2024-02-%02dT%02d:%02d:%02dZ' % (1 + i // 86400, i // 3600 % 24, i // 60 % 60, i % 60),
                     'Updated': updated,
                     'Class': 0x13, 'Code': 0x120, 'Severity': 'Critical', 'Repaired': 0,
                     'Message': u'Fan %d failure (system board)' % i,
                     'RecommendedAction': u'Replace the fan.'} for i in range(n)]
)PY";

std::unique_ptr<Sandbox> g_sandbox;
std::string g_sinkPath;
size_t g_reports = 0;

// Stands in for the alert library: one JSON line appended per report.
void SinkIndication(INDICATIONINFO info) {
    ++g_reports;
    FILE* f = std::fopen(g_sinkPath.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "{\"source\":\"%s\",\"event_id\":\"0x%08X\",\"event_type\":%u,\"num_strings\":%u,\"strings\":[",
                 info.pszSource, info.dwEventID, info.dwEventType, info.dwNumStrings);
    for (int i = 0; i < 5; ++i) std::fprintf(f, "%s\"%s\"", i ? "," : "", info.ppszStrings[i]);
    std::fputs("]}\n", f);
    std::fclose(f);
}

// Wall and thread CPU time of the measured cycles.
struct CycleClock {
    double wall = 0;
    double cpu = 0;
    std::chrono::steady_clock::time_point wallStart;
    double cpuStart = 0;
    static double Cpu() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    void Start() {
        cpuStart = Cpu();
        wallStart = std::chrono::steady_clock::now();
    }
    void Stop() {
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        cpu += Cpu() - cpuStart;
    }
};

bool Run(const std::string& code) { return PyRun_SimpleString(code.c_str()) == 0; }

double CollectorSeconds() {
    PyObject* pModule = PyImport_ImportModule("qmxsmsrv");
    double seconds = 0;
    if (pModule) {
        PyObject* pStats = PyObject_GetAttrString(pModule, "stats");
        PyObject* pValue = pStats ? PyDict_GetItemString(pStats, "seconds") : nullptr;
        if (pValue) seconds = PyFloat_AsDouble(pValue);
        Py_XDECREF(pStats);
        Py_DECREF(pModule);
    }
    PyErr_Clear();
    return seconds;
}

bool SetUpOnce() {
    if (g_sandbox) return true;
    g_sandbox.reset(new Sandbox(true));
    g_sandbox->writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py", kCollector);
    g_strQmxDir = g_sandbox->qmxDir();
    g_strLogFilePath = g_strQmxDir + "/log/qmxsmflw.log";
    g_sinkPath = g_strQmxDir + "/log/indications.log";
    g_SendIndication = SinkIndication;
    g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    g_hExitThreadEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 2; ++i) {
        g_tagTargetEvent[i] = TARGETEVENTINFO();
    }
    g_tagTargetEvent[0].wEventClass = 0x13;
    g_tagTargetEvent[0].wEventCode = 0x120;
    return InitMonitoring() == 1;
}

void Report(benchmark::State& state, const CycleClock& clock, double collectorSeconds) {
    const double cycles = static_cast<double>(state.iterations());
    const double entries = cycles * static_cast<double>(state.range(0));
    state.counters["collector_ms"] = collectorSeconds * 1e3 / cycles;
    state.counters["own_wall_us_per_entry"] = (clock.wall - collectorSeconds) * 1e6 / entries;
    state.counters["own_cpu_us_per_entry"] = (clock.cpu - collectorSeconds) * 1e6 / entries;
}

void BM_Steady(benchmark::State& state) {
    if (!SetUpOnce()) return state.SkipWithError("monitoring start failed");
    const int n = static_cast<int>(state.range(0));
    Run("import qmxsmsrv\nqmxsmsrv.prepare(" + std::to_string(n) + ", '2024-02-01T00:00:00Z')");
    // Last entry already checked, checked time after every update.
    g_dwServiceStart = 1;
    g_bCurrentReport = 1;
    g_strCheckedTime = "2024-03-01 09:59:00";
    std::string time;
    ExecutePythonScript(time, "", "");
    if (g_dwMaxIndex != static_cast<DWORD>(n)) return state.SkipWithError("list not read");
    SetCheckedImlInfo(g_tagImlList[n - 1]);
    ClearImlList();
    Run("qmxsmsrv.stats['seconds'] = 0.0");
    g_reports = 0;

    CycleClock clock;
    for (auto _ : state) {
        clock.Start();
        int32_t result = ExecutePythonScript(time, "", "");
        BeginCheckedPass(time, g_tagImlList, g_dwMaxIndex);
        if (SearchNewEventNumber() == 1) CheckAndReportIml();
        EndCheckedPass(time);
        ClearImlList();
        clock.Stop();
        if (result != 200) return state.SkipWithError("cycle failed");
    }
    if (g_reports != 0) return state.SkipWithError("steady cycle reported entries");
    Report(state, clock, CollectorSeconds());
}

void BM_FirstStart(benchmark::State& state) {
    if (!SetUpOnce()) return state.SkipWithError("monitoring start failed");
    const int n = static_cast<int>(state.range(0));
    // Updated at the controller time: current reports, none dropped as past.
    Run("import qmxsmsrv\nqmxsmsrv.prepare(" + std::to_string(n) + ", '2024-03-01T10:00:00Z')");
    Run("qmxsmsrv.stats['seconds'] = 0.0");

    CycleClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        g_dwServiceStart = 0;
        g_tagCheckedIml = IMLINFO();
        ResetCheckedProgress();
        g_bCurrentReport = 0;
        g_strServiceStartTime.clear();
        g_strCheckedTime.clear();
        g_reports = 0;
        std::remove(g_sinkPath.c_str());
        state.ResumeTiming();

        clock.Start();
        std::string time;
        int32_t result = ExecutePythonScript(time, "", "");
        BeginCheckedPass(time, g_tagImlList, g_dwMaxIndex);
        if (SearchNewEventNumber() == 1) CheckAndReportIml();
        EndCheckedPass(time);
        ClearImlList();
        clock.Stop();
        if (result != 200) return state.SkipWithError("cycle failed");
        if (g_reports != static_cast<size_t>(n)) return state.SkipWithError("not every entry reported");
    }
    Report(state, clock, CollectorSeconds());
}

BENCHMARK(BM_Steady)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstStart)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CloseMonitoringThread();
    g_sandbox.reset();
    return 0;
}
