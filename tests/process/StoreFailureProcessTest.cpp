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

namespace {

using Entry = ScriptedCollector::ImlEntry;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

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
        // The store moves onto a 512 KiB tmpfs, its content with it.
        const std::string registry = m_registry;
        ASSERT_EQ(::rename(registry.c_str(), (registry + ".before").c_str()), 0) << std::strerror(errno);
        MakeDirs(registry);
        m_mounted = ::mount("tmpfs", registry.c_str(), "tmpfs", 0, "size=512k") == 0;
        if (!m_mounted) return;
        ASSERT_EQ(std::system(("cp -a '" + registry + ".before/.' '" + registry + "/'").c_str()), 0);
        ::setenv("NOTIFY_SOCKET", m_socketPath.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        m_daemon.stop();
        if (m_mounted) ::umount2(m_registry.c_str(), MNT_DETACH);
    }
    void Fill() {
        ASSERT_EQ(std::system(("dd if=/dev/zero of='" + m_registry + "/filler' bs=4k 2>/dev/null").c_str()) >= 0,
                  true);
    }
    void Free() { ::unlink((m_registry + "/filler").c_str()); }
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
