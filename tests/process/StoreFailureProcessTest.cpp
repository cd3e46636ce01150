// The whole daemon with its registry store on a small tmpfs that fills up
// during a run: one system-log notice naming the file and the error, the
// status file, qmxsmctl status, the service manager's status line and the
// metrics tell it while it lasts, whatever the cycles in between; the
// recovery gets its own notice once the disk has room again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/NotifySocket.h"
#include "support/ProcessFixture.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/ToolRun.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;

Entry Critical(long long number) {
    Entry e;
    e.eventNumber = number;
    e.eventClass = 0x13;
    e.eventCode = 0x120;
    e.severity = "Critical";
    e.created = e.updated = "2021-07-15T08:09:1" + std::to_string(number % 10) + "Z";
    e.message = "Entry " + std::to_string(number);
    return e;
}

class StoreFailureProcess : public ProcessFixture {
protected:
    void SetUp() override {
        StartSandbox({{"MonitorInterval", 600}});
        MakeDirs(m_sandbox.path("/var/lib/prometheus/node-exporter"));
        m_mounted = MoveOntoSmallDisk(m_registry);
        ::setenv("NOTIFY_SOCKET", m_socketPath.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        m_daemon.stop();
        for (const std::string& dir : m_disks) ::umount2(dir.c_str(), MNT_DETACH);
    }
    // The directory moves onto a 512 KiB tmpfs, its content with it.
    bool MoveOntoSmallDisk(const std::string& dir) {
        if (::rename(dir.c_str(), (dir + ".before").c_str()) != 0) return false;
        MakeDirs(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") != 0) return false;
        m_disks.push_back(dir);
        return std::system(("cp -a '" + dir + ".before/.' '" + dir + "/'").c_str()) == 0;
    }
    void Fill() {
        for (const std::string& dir : m_disks)
            EXPECT_GE(std::system(("dd if=/dev/zero of='" + dir + "/filler' bs=4k 2>/dev/null").c_str()), 0);
    }
    void Free() {
        for (const std::string& dir : m_disks) ::unlink((dir + "/filler").c_str());
    }
    // One cycle now, and its end (the flow log's "Wait").
    void Cycle() {
        const size_t before = Count(flowLog(), ",Wait\n");
        ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") > before; }, 15000)) << flowLog();
    }
    std::string status() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"); }
    std::string metrics() const {
        return m_sandbox.readFile("/var/lib/prometheus/node-exporter/qmxsmsrv.prom");
    }
    std::string tool() const {
        int rc = -1;
        return RunTool("status", rc);
    }

    std::string m_registry = m_sandbox.path("/opt/veq/halvorn/registry");
    std::vector<std::string> m_disks;
    bool m_mounted = false;
    std::string m_socketPath = m_sandbox.root() + "/notify.sock";
    NotifySocket m_socket{m_socketPath};
};

}  // namespace

TEST_F(StoreFailureProcess, AFullStoreIsToldOnceEverywhereAnOperatorLooksAndSoIsItsRecovery) {
    if (!m_mounted) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    ASSERT_TRUE(m_socket.bound());
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {Critical(1)})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    EXPECT_TRUE(Contains(metrics(), "\nqmxsmsrv_store_failing 0\n")) << metrics();

    Fill();
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(
                                          200, {Critical(1), Critical(2), Critical(3), Critical(4)})}));
    Cycle();
    Cycle();
    const std::string notice = "Notice: Registry store cannot save: ";
    const std::string trace1 = trace();
    ASSERT_EQ(Count(trace1, notice), 1u) << "once, not once per entry or cycle\n" << trace1;
    const std::string line = trace1.substr(trace1.find(notice), trace1.find('\n', trace1.find(notice)) - trace1.find(notice));
    EXPECT_TRUE(Contains(line, " of " + m_registry + "/HKEY_LOCAL_MACHINE/")) << line;
    EXPECT_TRUE(Contains(line, std::strerror(ENOSPC))) << line;
    EXPECT_TRUE(Contains(status(), "\nstore_error=")) << status();
    EXPECT_TRUE(Contains(status(), std::strerror(ENOSPC))) << status();
    EXPECT_TRUE(Contains(tool(), "Registry store:     cannot save since ")) << tool();
    EXPECT_TRUE(Contains(metrics(), "\nqmxsmsrv_store_failing 1\n")) << metrics();
    EXPECT_FALSE(Contains(metrics(), "\nqmxsmsrv_store_failed_writes_total 0\n")) << metrics();
    std::vector<NotifySocket::Message> seen;
    EXPECT_TRUE(m_socket.waitFor("registry store cannot save since", 2000, seen)) << Texts(seen);

    Free();
    Cycle();
    Cycle();
    const std::string trace2 = trace();
    EXPECT_EQ(Count(trace2, notice), 1u) << trace2;
    EXPECT_EQ(Count(trace2, "Notice: Registry store saves again (it could not since "), 1u) << trace2;
    EXPECT_FALSE(Contains(status(), "store_error=")) << status();
    EXPECT_FALSE(Contains(tool(), "Registry store:")) << tool();
    EXPECT_TRUE(Contains(metrics(), "\nqmxsmsrv_store_failing 0\n")) << metrics();
    seen.clear();
    Cycle();
    const auto after = m_socket.receive(500);
    for (const auto& m : after) EXPECT_FALSE(Contains(m.text, "cannot save")) << m.text;
    EXPECT_EQ(m_daemon.stop(), 0);
}

// The logs and the status file on the full disk as well: the metrics, in
// their own directory, still tell it, and the cycles go on; once there is
// room the status file and the trace are written again.
TEST_F(StoreFailureProcess, WithTheStatusFileOnTheFullDiskTheMetricsStillTellIt) {
    if (!m_mounted) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    ASSERT_TRUE(MoveOntoSmallDisk(m_sandbox.path("/opt/veq/halvorn/log")));
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {Critical(1)})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(metrics(), "qmxsmsrv_cycles_total{result=\"200\"} 1\n"); }, 15000))
        << metrics();

    Fill();
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(
                                          200, {Critical(1), Critical(2), Critical(3)})}));
    ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(metrics(), "qmxsmsrv_cycles_total{result=\"200\"} 2\n"); }, 15000))
        << metrics();
    EXPECT_TRUE(Contains(metrics(), "\nqmxsmsrv_store_failing 1\n")) << metrics();
    EXPECT_FALSE(Contains(status(), "store_error=")) << "the status file could not be written\n" << status();

    Free();
    for (int cycle = 3; cycle <= 4; ++cycle) {
        ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
        const std::string done = "qmxsmsrv_cycles_total{result=\"200\"} " + std::to_string(cycle) + "\n";
        ASSERT_TRUE(WaitUntil([&] { return Contains(metrics(), done); }, 15000)) << metrics();
    }
    EXPECT_TRUE(Contains(metrics(), "\nqmxsmsrv_store_failing 0\n")) << metrics();
    EXPECT_TRUE(Contains(trace(), "Notice: Registry store saves again")) << trace();
    EXPECT_TRUE(Contains(status(), "state=running\n")) << status();
    EXPECT_FALSE(Contains(status(), "store_error=")) << status();
    EXPECT_EQ(m_daemon.stop(), 0);
}
