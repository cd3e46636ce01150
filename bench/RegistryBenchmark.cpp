// Cost of the registry store's writes in a cycle. Each iteration changes the
// value (texts alternate), so no write is skipped as unchanged. The sandbox
// lies below $TMPDIR: run on the disk the daemon would use (a tmpfs makes
// every fsync free).
//
//   BM_RegistrySetValue/how:0     QmxRegAppendValue: the progress record
//                                 appended to its log after every entry
//   BM_RegistrySetValue/how:1     QmxRegSetValueUnsynced: new file, rename
//   BM_RegistrySetValue/how:2     RegSetValueEx: new file, fsync, rename
//   BM_RegistryAccessor           SetRegValue: open, set (synced), close
//   BM_RegistryFlush              RegFlushKey after a pass of 1000 record
//                                 appends (the appends not timed)
//   BM_PassEnd                    what a steady cycle asks of the store: the
//                                 pass's end (record, CheckedTime, record)
//                                 and the cycle's flush
//
// Counters: cpu_us per iteration (process CPU time); the benchmark's own
// time is wall time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "common/Reg.h"
#include "platform/platform.h"
#include "report/Setting.h"
#include "support/Sandbox.h"

namespace {

// A record of the size the daemon writes after each entry.
const std::string kTexts[2] = {
    "R1|P|3|42|2024-03-01 10:00:00|2024-03-01 10:00:00|19|288|0|2024-03-01 09:59:00|1|2|1|2024-03-01 "
    "10:00:00|42|2024-03-01 10:00:00|19|288|2|3||1041|8c3a0d6a1e4f2b17",
    "R1|P|3|43|2024-03-01 10:00:01|2024-03-01 10:00:01|19|288|0|2024-03-01 09:59:00|1|2|1|2024-03-01 "
    "10:00:00|43|2024-03-01 10:00:01|19|288|2|3||1042|0f3b9e2c5d7a6184"};

double ProcessCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Finish(benchmark::State& state, double cpuStart) {
    state.counters["cpu_us"] = (ProcessCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(state.iterations());
}

LONG Write(HKEY key, const std::string& text, int how) {
    const BYTE* data = reinterpret_cast<const BYTE*>(text.c_str());
    const DWORD size = static_cast<DWORD>(text.size() + 1);
    if (how == 0) return QmxRegAppendValue(key, "ReadProgress", data, size - 1);
    return how == 2 ? RegSetValueEx(key, "ReadProgress", 0, REG_SZ, data, size)
                    : QmxRegSetValueUnsynced(key, "ReadProgress", REG_SZ, data, size);
}

void BM_RegistrySetValue(benchmark::State& state) {
    Sandbox box;
    const int how = static_cast<int>(state.range(0));
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key) != ERROR_SUCCESS)
        return state.SkipWithError("no key");
    size_t i = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state)
        if (Write(key, kTexts[i++ & 1], how) != ERROR_SUCCESS) return state.SkipWithError("write failed");
    Finish(state, cpuStart);
    RegFlushKey(key);
    RegCloseKey(key);
}

void BM_RegistryAccessor(benchmark::State& state) {
    Sandbox box;
    size_t i = 0;
    const char* const times[2] = {"2024-03-01 10:00:00", "2024-03-01 10:00:10"};
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state)
        if (!SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", times[i++ & 1])) return state.SkipWithError("write failed");
    Finish(state, cpuStart);
}

void BM_RegistryFlush(benchmark::State& state) {
    Sandbox box;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key) != ERROR_SUCCESS)
        return state.SkipWithError("no key");
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < 1000; ++i)
            if (Write(key, kTexts[i & 1], 0) != ERROR_SUCCESS) return state.SkipWithError("write failed");
        state.ResumeTiming();
        const double start = ProcessCpuSeconds();
        if (RegFlushKey(HKEY_LOCAL_MACHINE) != ERROR_SUCCESS) return state.SkipWithError("flush failed");
        cpu += ProcessCpuSeconds() - start;
    }
    state.counters["cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
    RegCloseKey(key);
}

void BM_PassEnd(benchmark::State& state) {
    Sandbox box;
    g_tagCheckedIml = IMLINFO();
    g_tagCheckedIml.iEventNumber = 42;
    g_tagCheckedIml.strCreated = g_tagCheckedIml.strUpdated = "2024-03-01 10:00:00";
    g_tagCheckedIml.wEventClass = 0x13;
    g_tagCheckedIml.wEventCode = 0x120;
    ResetCheckedProgress();
    unsigned second = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        // A new controller time each cycle, as the daemon sees it.
        char time[32];
        std::snprintf(time, sizeof time, "2024-03-01 %02u:%02u:%02u", 11 + second / 3600 % 12, second / 60 % 60,
                      second % 60);
        second += 10;
        EndCheckedPass(time);
        if (RegFlushKey(HKEY_LOCAL_MACHINE) != ERROR_SUCCESS) return state.SkipWithError("flush failed");
    }
    Finish(state, cpuStart);
}

BENCHMARK(BM_RegistrySetValue)->ArgName("how")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryAccessor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryFlush)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_PassEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
