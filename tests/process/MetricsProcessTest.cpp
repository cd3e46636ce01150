// The metrics file of a running daemon: written after a cycle with what the
// cycle saw, accepted by promtool, served by Debian's node_exporter from the
// sandbox root's textfile directory; a missing directory costs no cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/DaemonProcess.h"
#include "support/ProcessFixture.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;

const char* const kTextfileDir = "/var/lib/prometheus/node-exporter";
const char* const kNodeExporter = "/usr/bin/prometheus-node-exporter";

// A port nobody listens on right now (the kernel's choice of a free one).
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// GET `path` from 127.0.0.1:`port`; the whole answer, empty when refused.
std::string HttpGet(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

class MetricsProcess : public ProcessFixture {
protected:
    void SetUp() override {
        StartSandbox();
    }
    void TearDown() override {
        if (m_exporter > 0) {
            ::kill(m_exporter, SIGTERM);
            ::waitpid(m_exporter, nullptr, 0);
        }
    }

    std::string metrics() const { return m_sandbox.readFile(std::string(kTextfileDir) + "/qmxsmsrv.prom"); }

    void startExporter(int port) {
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
        const std::string textfile = "--collector.textfile.directory=" + m_sandbox.path(kTextfileDir);
        m_exporter = ::fork();
        if (m_exporter == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execl(kNodeExporter, "prometheus-node-exporter", listen.c_str(), textfile.c_str(),
                    "--collector.disable-defaults", "--collector.textfile", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    pid_t m_exporter = 0;
};

}  // namespace

TEST_F(MetricsProcess, CycleWritesTheFileThatNodeExporterServes) {
    MakeDirs(m_sandbox.path(kTextfileDir));
    Entry fan;
    fan.eventNumber = 7;
    fan.eventClass = 0x13;
    fan.eventCode = 0x0120;
    fan.severity = "Critical";
    fan.created = fan.updated = "2021-07-15T08:09:10Z";
    fan.message = "Fan failure";
    Entry other = fan;
    other.eventNumber = 8;
    other.eventClass = 0x21;  // not a target
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {fan, other})}));

    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(metrics(), "qmxsmsrv_cycles_total{result=\"200\"} 1\n"); }, 15000))
        << metrics() << flowLog();
    const std::string text = metrics();
    for (const char* line : {"qmxsmsrv_build_info{version=\"" QMX_PROJECT_VERSION
                             "\",interpreter=\"" QMX_PYTHON_VERSION,
                             "qmxsmsrv_monitor_interval_seconds 10\n", "qmxsmsrv_last_cycle_result 200\n",
                             "qmxsmsrv_last_cycle_called 1\n", "qmxsmsrv_consecutive_failed_cycles 0\n",
                             "qmxsmsrv_reports_total{kind=\"new\"} 1\n", "qmxsmsrv_reports_total{kind=\"updated\"} 0\n",
                             "qmxsmsrv_reports_total{kind=\"start_failure\"} 0\n", "qmxsmsrv_last_list_entries 2\n",
                             "qmxsmsrv_checked_entry_number 8\n", "qmxsmsrv_failing{kind=\"collector\"} 0\n"})
        EXPECT_TRUE(Contains(text, line)) << line << " missing from\n" << text;
    EXPECT_FALSE(Contains(text, "qmxsmsrv_last_success_timestamp_seconds 0\n")) << text;
    EXPECT_FALSE(m_sandbox.exists(std::string(kTextfileDir) + "/qmxsmsrv.prom.tmp"));

    if (::system("command -v promtool >/dev/null 2>&1") == 0) {
        const std::string command =
            "promtool check metrics < " + m_sandbox.path(std::string(kTextfileDir) + "/qmxsmsrv.prom") + " 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        EXPECT_EQ(::pclose(p), 0) << out;
        EXPECT_EQ(out, "");
    } else {
        std::printf("promtool not installed: file not linted (scripts/deps.sh installs it)\n");
    }

    if (::access(kNodeExporter, X_OK) != 0) {
        EXPECT_EQ(m_daemon.stop(), 0);
        GTEST_SKIP() << kNodeExporter << " not installed (scripts/deps.sh installs prometheus-node-exporter)";
    }
    const int port = FreePort();
    ASSERT_GT(port, 0);
    startExporter(port);
    std::string scraped;
    ASSERT_TRUE(WaitUntil(
        [&] {
            scraped = HttpGet(port, "/metrics");
            return Contains(scraped, "\r\n\r\n");
        },
        10000))
        << "node_exporter did not answer on 127.0.0.1:" << port;
    EXPECT_TRUE(Contains(scraped, "HTTP/1.0 200") || Contains(scraped, "HTTP/1.1 200")) << scraped.substr(0, 200);
    EXPECT_TRUE(Contains(scraped, "\nnode_textfile_scrape_error 0\n")) << scraped;
    for (const char* line : {"\nqmxsmsrv_reports_total{kind=\"new\"} 1\n", "\nqmxsmsrv_last_cycle_result 200\n",
                             "\nqmxsmsrv_last_list_entries 2\n", "\n# TYPE qmxsmsrv_cycles_total counter\n"})
        EXPECT_TRUE(Contains(scraped, line)) << line << " not scraped from\n" << scraped;
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(MetricsProcess, MissingDirectoryIsATraceLineNotAFailedCycle) {
    m_sandbox.setValue(Sandbox::kParameters, "MetricsDirectory", m_sandbox.path("/nowhere"));
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(flowLog(), ",Wait\n"); }, 15000)) << flowLog();
    EXPECT_EQ(m_daemon.stop(), 0);
    const std::string trace = m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log");
    EXPECT_EQ(Count(trace, "Metrics file not written (monitoring goes on): " + m_sandbox.path("/nowhere")), 1u)
        << "once, not at the start and again after the cycle\n"
        << trace;
    const std::string status = m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status");
    EXPECT_TRUE(Contains(status, "result=200\n")) << status;
}
