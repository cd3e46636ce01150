// Failing system calls of the registry store, whole process: the daemon runs
// with the fault shim (LD_PRELOAD), which fails the Nth open, write, fsync or
// rename below the store with EIO, ENOSPC or EDQUOT, for the store's three
// attempts or for two seconds, during a first start's pass or during the
// recovery of a pass that kill -9 cut short. Then two cycles with the disk
// working, a clean stop and two more starts. Counted in the alert library's
// log: every entry reported, none twice in a run, each start repeating at
// most the one entry whose save failed. QMX_FAULT_LONG=1 tries more calls
// and every error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"

namespace {

const char* const kShim = QMX_BINARY_DIR "/tests/libqmxfaultshim.so";
const int kEntries = 300;

bool LongRun() {
    const char* value = std::getenv("QMX_FAULT_LONG");
    return value && *value && std::string(value) != "0";
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Phase {
    const char* name;
    bool recovery;  // the faults hit the start after a kill -9 in a pass
    const char* call;
};

struct Outcome {
    bool hit = false;
    size_t repeated = 0;
    int missed = 0;
    bool bad = false;
    std::string story;
};

// The shim's settings, for the daemon launched while it lives.
class FaultEnvironment {
public:
    FaultEnvironment(const std::string& call, const char* error, long at, bool window, const std::string& pattern,
                     const std::string& log) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        m_asan = asan ? asan : "";
        m_hadAsan = asan != nullptr;
        Set("LD_PRELOAD", kShim);
        Set("QMX_FAULT_CALLS", call);
        Set("QMX_FAULT_PATH", pattern);
        Set("QMX_FAULT_ERRNO", error);
        Set("QMX_FAULT_AT", std::to_string(at));
        Set(window ? "QMX_FAULT_SECONDS" : "QMX_FAULT_COUNT", window ? "2" : "3");
        Set("QMX_FAULT_LOG", log);
        // The shim comes before the sanitizer's runtime in the list.
        Set("ASAN_OPTIONS", m_asan + (m_asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    }
    ~FaultEnvironment() {
        for (const char* name : {"LD_PRELOAD", "QMX_FAULT_CALLS", "QMX_FAULT_PATH", "QMX_FAULT_ERRNO", "QMX_FAULT_AT",
                                 "QMX_FAULT_SECONDS", "QMX_FAULT_COUNT", "QMX_FAULT_LOG"})
            ::unsetenv(name);
        if (m_hadAsan)
            ::setenv("ASAN_OPTIONS", m_asan.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }

private:
    static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    std::string m_asan;
    bool m_hadAsan = false;
};

class InjectedFaultProcess : public ::testing::TestWithParam<Phase> {
protected:
    Outcome RunCase(const Phase& phase, const char* error, long at, bool window) {
        Outcome out;
        Sandbox sandbox;
        DaemonProcess::PrepareRoot(sandbox);
        sandbox.writeDaemonSettings(
            {{"ServiceStart", 0}, {"MaxDatSize", 4194304}, {"StallErrorSupport", 0}, {"MonitorInterval", 600}});
        sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 4194304);
        ScriptedCollector collector(sandbox);
        collector.setAnswers("is_ip_assigned", "[1]");
        collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
        collector.setAnswers("get_datetime",
                             ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "2024-03-01T10:00:00Z")}));
        collector.setAnswers(
            "get_iml", ScriptedCollector::List({ScriptedCollector::Answer(
                           200, ScriptedCollector::Py("[entry(i, Class=0x13, Code=0x120, Severity='Critical', "
                                                      "Created='2024-03-01T10:00:00Z', Updated='2024-03-01T10:00:00Z')"
                                                      " for i in range(1, " +
                                                      std::to_string(kEntries + 1) + ")]"))}));
        const std::string indications = sandbox.path("/opt/veq/halvorn/log/indications.log");
        auto reported = [&] { return ReportedEntryNumbers(ReadWholeFile(indications)); };
        auto cycles = [&] { return Count(sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"), ",Wait\n"); };
        std::vector<size_t> runEnds;
        auto launch = [&](DaemonProcess& daemon) {
            ::unlink(sandbox.path("/var/run/QMXsmsrv.pid").c_str());
            const size_t before = cycles();
            return daemon.launch() == 0 && daemon.waitForPid() > 0 &&
                   WaitUntil([&] { return cycles() > before || !daemon.running(); }, 30000) && daemon.running();
        };
        auto cycle = [&](DaemonProcess& daemon) {
            const size_t before = cycles();
            return ::kill(daemon.pid(), SIGUSR1) == 0 && WaitUntil([&] { return cycles() > before; }, 20000);
        };

        if (phase.recovery) {
            // A first start killed in its pass: the next start recovers it.
            DaemonProcess daemon(sandbox);
            ::unlink(sandbox.path("/var/run/QMXsmsrv.pid").c_str());
            if (daemon.launch() != 0 || daemon.waitForPid() <= 0) {
                out.bad = true;
                out.story = "no first start";
                return out;
            }
            WaitUntil([&] { return reported().size() >= 100; }, 20000);
            ::kill(daemon.pid(), SIGKILL);
            daemon.waitExit(5000);
            runEnds.push_back(reported().size());
        }
        const std::string log = sandbox.path("/fault.log");
        // The daemon writes it after it gave up root.
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (logFd >= 0) {
            ::fchmod(logFd, 0666);
            ::close(logFd);
        }
        {
            DaemonProcess daemon(sandbox);
            bool up;
            {
                FaultEnvironment faults(phase.call, error, at, window, sandbox.path("/opt/veq/halvorn/registry") + "/*",
                                        log);
                ::unlink(sandbox.path("/var/run/QMXsmsrv.pid").c_str());
                up = daemon.launch() == 0 && daemon.waitForPid() > 0;
            }
            // A start that a failing store ends is a start too; the next
            // one runs without faults.
            const size_t before = cycles();
            up = up && WaitUntil([&] { return cycles() > before || !daemon.running(); }, 30000) && daemon.running();
            if (up && window) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
            if (up) up = cycle(daemon) && cycle(daemon);
            if (daemon.running() && daemon.stop(5000) != 0) out.story += " (stop failed)";
            runEnds.push_back(reported().size());
        }
        out.hit = !ReadWholeFile(log).empty();
        for (int start = 0; start < 2; ++start) {
            DaemonProcess daemon(sandbox);
            if (!launch(daemon) || !cycle(daemon)) {
                out.bad = true;
                out.story += " start " + std::to_string(start) + " failed";
            }
            daemon.stop(5000);
            runEnds.push_back(reported().size());
        }

        const std::vector<int> all = reported();
        std::map<int, int> tally;
        size_t from = 0;
        for (size_t run = 0; run < runEnds.size(); ++run) {
            std::map<int, int> inRun;
            size_t again = 0;
            for (size_t i = from; i < runEnds[run] && i < all.size(); ++i) {
                if (++inRun[all[i]] > 1) out.bad = true;
                if (tally[all[i]]++ > 0) ++again;
            }
            if (again > 1) out.bad = true;
            out.repeated += again;
            out.story += " " + std::to_string(runEnds[run] - from) + "/" + std::to_string(again);
            from = runEnds[run];
        }
        for (int n = 1; n <= kEntries; ++n) out.missed += tally.count(n) ? 0 : 1;
        if (out.missed) out.bad = true;
        return out;
    }
};

TEST_P(InjectedFaultProcess, RepeatAtMostTheEntryInFlightAndMissNone) {
    if (::access(kShim, R_OK) != 0) GTEST_SKIP() << "fault shim not built: " << kShim;
    const Phase phase = GetParam();
    const bool longRun = LongRun();
    std::vector<long> ats = phase.recovery ? std::vector<long>{1, 4} : std::vector<long>{1, 8, 60};
    if (longRun)
        ats = phase.recovery ? std::vector<long>{1, 2, 3, 4, 6, 9, 14, 20}
                             : std::vector<long>{1, 2, 4, 8, 16, 30, 60, 120, 250, 500};
    const char* const errors[] = {"EIO", "ENOSPC", "EDQUOT"};
    size_t cases = 0, hits = 0, repeated = 0, bad = 0;
    int missed = 0;
    for (size_t i = 0; i < ats.size(); ++i)
        for (int window = 0; window < 2; ++window)
            for (size_t e = 0; e < 3; ++e) {
                // The short run: one error per call index, rotating.
                if (!longRun && (e != (i + static_cast<size_t>(window)) % 3 || (window && i != 0))) continue;
                const Outcome o = RunCase(phase, errors[e], ats[i], window == 1);
                ++cases;
                hits += o.hit ? 1 : 0;
                repeated += o.repeated;
                missed += o.missed;
                if (o.bad) {
                    ++bad;
                    ADD_FAILURE() << phase.name << ": " << phase.call << " " << errors[e] << " at call " << ats[i]
                                  << (window ? " for 2 s" : " three times") << ": " << o.repeated << " repeated, "
                                  << o.missed << " missed (reports/repeats per run:" << o.story << ")";
                }
            }
    std::printf("[          ] %s, %s: %zu cases (%zu hit), %zu repeated, %d missed, %zu over the bound\n", phase.name,
                phase.call, cases, hits, repeated, missed, bad);
    EXPECT_GT(hits, 0u) << "the faults must reach the store";
}

std::string PhaseName(const ::testing::TestParamInfo<Phase>& info) {
    return std::string(info.param.recovery ? "Recovery" : "Pass") + "_" + info.param.call;
}

INSTANTIATE_TEST_SUITE_P(Calls, InjectedFaultProcess,
                         ::testing::Values(Phase{"pass", false, "open"}, Phase{"pass", false, "write"},
                                           Phase{"pass", false, "fsync"}, Phase{"pass", false, "rename"},
                                           Phase{"recovery", true, "open"}, Phase{"recovery", true, "write"},
                                           Phase{"recovery", true, "fsync"}, Phase{"recovery", true, "rename"}),
                         PhaseName);

}  // namespace
