// The registry store on a real full file system, whole process: the sandbox
// root's registry directory is a small tmpfs that a filler file fills up
// (at the first start, during a pass, before a later pass) and that frees
// again while the daemon runs; a cycle then completes, the daemon stops
// cleanly and starts again. Counted in the alert library's log: every entry
// reported, none twice in a run, and each start repeating at most the one
// entry whose save the full disk refused. On tmpfs and on a loop-mounted
// ext4 with its journal (where space is reserved at write time, so a full
// disk fails the write, and a failing write-back fails the fsync). Needs
// root for the mounts; skipped with a line saying so where it cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"

namespace {

std::string RoundTime(int round) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-03-01T10:%02d:00Z", round);
    return text;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Case {
    const char* name;
    enum When { AtFirstStart, DuringFirstPass, BeforeLaterPass } when;
    bool ext4;
};

class FullDiskProcess : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings(
            {{"ServiceStart", 0}, {"MaxDatSize", 4194304}, {"StallErrorSupport", 0}, {"MonitorInterval", 600}});
        m_sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 4194304);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
        // The store moves onto its own small file system.
        m_store = m_sandbox.path("/opt/veq/halvorn/registry");
        const std::string saved = m_sandbox.path("/store-before-mount");
        if (std::system(("cp -a '" + m_store + "' '" + saved + "'").c_str()) != 0) FAIL() << "copy of the store";
        if (GetParam().ext4) {
            m_image = "/tmp/qmx-store-" + std::to_string(::getpid()) + ".img";
            const std::string quiet = " >/dev/null 2>&1";
            if (std::system(
                    ("truncate -s 8M " + m_image + " && mkfs.ext4 -q -F -m 0 -b 1024 " + m_image + quiet).c_str()) !=
                    0 ||
                std::system(("mount -o loop,data=ordered " + m_image + " '" + m_store + "'" + quiet).c_str()) != 0) {
                m_mountError = "mkfs.ext4 or mount -o loop failed";
                ::unlink(m_image.c_str());
                return;
            }
        } else if (::mount("tmpfs", m_store.c_str(), "tmpfs", 0, "size=768k,mode=0755") != 0) {
            m_mountError = std::strerror(errno);
            return;
        }
        m_mounted = true;
        if (std::system(("cp -a '" + saved + "/.' '" + m_store + "/'").c_str()) != 0) FAIL() << "copy into the mount";
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_store.c_str(), MNT_DETACH);
        if (!m_image.empty()) ::unlink(m_image.c_str());
    }

    // Fills the file system up to the last byte but `reserve`, or frees it
    // again.
    void Fill(off_t reserve = 0) {
        const int fd = ::open((m_store + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        for (size_t size = sizeof block; size > 0; size /= 2)
            while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
            }
        struct stat st;
        if (reserve > 0 && ::fstat(fd, &st) == 0) {
            ASSERT_EQ(0, ::ftruncate(fd, st.st_size > reserve ? st.st_size - reserve : 0));
        }
        ::close(fd);
    }
    void Free() { ::unlink((m_store + "/filler").c_str()); }

    void Script(int count, int round) {
        std::string list = "[entry(i, Class=0x13, Code=0x120, Severity='Critical', Created='" + RoundTime(0) +
                           "', Updated='" + RoundTime(0) + "') for i in range(1, 1001)]";
        if (count > 1000)
            list += " + [entry(i, Class=0x13, Code=0x120, Severity='Critical', Created='" + RoundTime(1) +
                    "', Updated='" + RoundTime(1) + "') for i in range(1001, " + std::to_string(count + 1) + ")]";
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, RoundTime(round))}));
        m_collector.setAnswers("get_iml",
                               ScriptedCollector::List({ScriptedCollector::Answer(200, ScriptedCollector::Py(list))}));
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    std::vector<int> reported() const {
        return ReportedEntryNumbers(m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"));
    }
    size_t cycles() const { return Count(flowLog(), ",Wait\n"); }
    // Runs one more cycle now and waits for its end.
    bool Cycle(DaemonProcess& daemon) {
        const size_t before = cycles();
        return ::kill(daemon.pid(), SIGUSR1) == 0 && WaitUntil([&] { return cycles() > before; }, 20000);
    }
    void Launch(DaemonProcess& daemon) {
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        const size_t before = cycles();
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return cycles() > before; }, 30000)) << flowLog();
    }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    std::string m_store;
    bool m_mounted = false;
    std::string m_mountError;
    std::string m_image;
};

TEST_P(FullDiskProcess, RepeatsAtMostTheEntryInFlightAndMissesNone) {
    if (!m_mounted)
        GTEST_SKIP() << "cannot mount " << (GetParam().ext4 ? "an ext4 image" : "a tmpfs") << " over the store ("
                     << m_mountError << "): needs root";
    const Case c = GetParam();
    const int total = c.when == Case::BeforeLaterPass ? 1500 : 1000;
    std::vector<size_t> runEnds;  // reports at the end of each run
    {
        Script(1000, 0);
        if (c.when == Case::AtFirstStart) Fill();
        // Room for a few hundred records: the pass fills the rest.
        if (c.when == Case::DuringFirstPass) Fill(48 * 1024);
        DaemonProcess daemon(m_sandbox);
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return cycles() >= 1; }, 30000)) << flowLog();
        if (c.when == Case::BeforeLaterPass) {
            Script(total, 2);
            Fill();
            ASSERT_TRUE(Cycle(daemon)) << flowLog();
        }
        const size_t whileFull = reported().size();
        EXPECT_LT(whileFull, static_cast<size_t>(total)) << "the full disk held the pass back";
        EXPECT_NE(flowLog().find(",Error,0x1D"), std::string::npos) << "the store's writes failed";
        Free();
        // The space is back: the next cycles save and report the rest.
        ASSERT_TRUE(Cycle(daemon)) << flowLog();
        ASSERT_TRUE(Cycle(daemon)) << flowLog();
        EXPECT_EQ(daemon.stop(5000), 0);
        std::printf("[          ] %s: %zu reports while full, %zu in the run\n", c.name, whileFull, reported().size());
        runEnds.push_back(reported().size());
    }
    for (int start = 0; start < 2; ++start) {
        DaemonProcess daemon(m_sandbox);
        Launch(daemon);
        ASSERT_TRUE(Cycle(daemon)) << flowLog();
        EXPECT_EQ(daemon.stop(5000), 0);
        runEnds.push_back(reported().size());
    }

    const std::vector<int> all = reported();
    std::map<int, int> tally;
    size_t repeated = 0, from = 0;
    for (size_t run = 0; run < runEnds.size(); ++run) {
        std::map<int, int> inRun;
        size_t again = 0;
        for (size_t i = from; i < runEnds[run]; ++i) {
            if (++inRun[all[i]] > 1) ADD_FAILURE() << "entry " << all[i] << " reported twice in run " << run;
            if (tally[all[i]]++ > 0) ++again;
        }
        EXPECT_LE(again, 1u) << "run " << run << " repeats more than the entry in flight";
        repeated += again;
        from = runEnds[run];
    }
    int missed = 0;
    for (int n = 1; n <= total; ++n) missed += tally.count(n) ? 0 : 1;
    std::printf("[          ] %s: %zu repeated at the later starts, %d missed\n", c.name, repeated, missed);
    EXPECT_EQ(0, missed);
    EXPECT_EQ(tally.size(), static_cast<size_t>(total)) << "only listed entries are reported";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    static const char* const names[] = {"AtFirstStart", "DuringFirstPass", "BeforeLaterPass"};
    return std::string(names[info.param.when]) + (info.param.ext4 ? "OnExt4" : "OnTmpfs");
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskProcess,
                         ::testing::Values(Case{"tmpfs full at the first start", Case::AtFirstStart, false},
                                           Case{"tmpfs filling during the first pass", Case::DuringFirstPass, false},
                                           Case{"tmpfs full before a later pass", Case::BeforeLaterPass, false},
                                           Case{"ext4 full at the first start", Case::AtFirstStart, true},
                                           Case{"ext4 filling during the first pass", Case::DuringFirstPass, true},
                                           Case{"ext4 full before a later pass", Case::BeforeLaterPass, true}),
                         CaseName);

}  // namespace
