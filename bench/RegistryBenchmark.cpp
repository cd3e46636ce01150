// Cost of one registry value write, the store's hot path while a report pass
// saves its progress after every entry. Each iteration changes the value
// (two texts alternate), so no write is skipped as unchanged.
//
//   BM_RegistrySetValue/flushed:0  RegSetValueEx on a key opened once
//   BM_RegistrySetValue/flushed:1  the same with RegFlushKey after every 1000
//                                  writes (a pass of 1000 entries, one flush)
//   BM_RegistryAccessor            SetRegValue: open, set, close per call
//
// Counter cpu_us_per_write: process CPU time per write.
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include "common/Reg.h"
#include "platform/platform.h"
#include "support/Sandbox.h"

namespace {

const char* const kTexts[2] = {"2024-03-01 10:00:00|0000000042|0013|0120|0",
                               "2024-03-01 10:00:01|0000000043|0013|0120|1"};

double ProcessCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Finish(benchmark::State& state, double cpuStart) {
    state.counters["cpu_us_per_write"] =
        (ProcessCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(state.iterations());
}

void BM_RegistrySetValue(benchmark::State& state) {
    Sandbox box;
    const bool flushEvery1000 = state.range(0) != 0;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key) != ERROR_SUCCESS)
        return state.SkipWithError("no key");
    size_t i = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        const char* text = kTexts[i & 1];
        if (RegSetValueEx(key, "ReadRecord", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::char_traits<char>::length(text) + 1)) != ERROR_SUCCESS)
            return state.SkipWithError("write failed");
        if (++i % 1000 == 0 && flushEvery1000) RegFlushKey(key);
    }
    Finish(state, cpuStart);
    RegCloseKey(key);
}

void BM_RegistryAccessor(benchmark::State& state) {
    Sandbox box;
    size_t i = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state)
        if (!SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", kTexts[i++ & 1]))
            return state.SkipWithError("write failed");
    Finish(state, cpuStart);
}

BENCHMARK(BM_RegistrySetValue)->ArgName("flushed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryAccessor)->Unit(benchmark::kMicrosecond);

}  // namespace
