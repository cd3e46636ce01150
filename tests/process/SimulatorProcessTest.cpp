// The installed pieces together: the daemon, the shipped collector speaking
// Redfish to the controller simulator, credentials written by the operator's
// tool. New and updated entries are reported exactly once, across restarts of
// the daemon and across a cleared, renumbered log. The run has another python
// of the simulator's version first in PATH, as a developer's pyenv puts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

const char* const kPassword = "sim-Pw!9q";
const char* const kSimulatorPython = "/usr/bin/python3";

extern "C" char** environ;

size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Runs a shell command line; returns its exit status.
int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) { return QmxShellQuote(text); }

// "3.11" for the simulator's interpreter.
std::string SimulatorPythonVersion() {
    std::string version;
    const std::string command =
        std::string(kSimulatorPython) + " -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return version;
    char line[32] = {};
    if (std::fgets(line, sizeof line, pipe)) version.assign(line, std::strcspn(line, "\n"));
    ::pclose(pipe);
    return version;
}

class SimulatorProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kSimulatorPython, X_OK) != 0 || Shell("command -v openssl >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs /usr/bin/python3 and openssl for the controller simulator";
        DaemonProcess::PrepareRoot(m_sandbox);
        putForeignPythonFirstInPath();
        const std::string src = QMX_SOURCE_DIR;
        const std::string qmx = m_sandbox.qmxDir();
        InstallShippedCollector(qmx);
        WriteWholeFile(qmx + "/etc/qmxsmsrv-messageid-map.json",
                       ReadWholeFile(src + "/collector/qmxsmsrv-messageid-map.json"));
        m_sandbox.writeFile("/usr/sbin/dmidecode",
                            "#!/bin/sh\nprintf 'System Information\\n\\tUUID: 03000200-0400-0500-0006-000700080009\\n'\n",
                            0755);
        MakeDirs(m_sandbox.path("/bin"));
        MakeDirs(m_sandbox.path("/etc"));
        ASSERT_EQ(::symlink("/bin/grep", m_sandbox.path("/bin/grep").c_str()), 0);
        WriteWholeFile(qmx + "/data/qmxsmsrv.conf", "[0x00130120]\n[0x00070002]\n");

        struct {
            const char* name;
            DWORD value;
        } values[] = {{"MonitorInterval", 600},  {"JapaneseMessage", 0},   {"RecommendedAction", 1},
                      {"NumberOfBackup", 2},     {"MaxDatSize", 65536},    {"StallErrorCount", 100},
                      {"StallWaitTime", 600},    {"StallErrorSupport", 1}, {"StallErrorReport", 0},
                      {"LoginErrorCount", 100},  {"LoginWaitTime", 600},   {"LoginErrorSupport", 1},
                      {"LoginErrorReport", 0}};
        for (const auto& v : values) m_sandbox.setNumber(Sandbox::kParameters, v.name, v.value);
        m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 3);
        m_sandbox.setNumber(Sandbox::kLogKey, "Generation", 2);
        m_sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 524288);
        m_sandbox.setValue(Sandbox::kLogKey, "FilePath", "%QmxDir%/log/qmxsmflw.log");

        // Four entries: two targets, one of them a power supply that a later
        // step resolves.
        m_sandbox.writeFile("/sim-seed.json", R"([
 {"Created": "2026-01-05T10:00:00+00:00", "Severity": "OK", "Message": "Server power restored.",
  "Oem": {"Veq": {"Class": 33, "Code": 1}}},
 {"Created": "2026-01-06T10:00:00+00:00", "Severity": "Critical", "Message": "Power supply 2 lost input power.",
  "MessageId": "0x87000201"},
 {"Created": "2026-01-07T10:00:00+00:00", "Severity": "Warning", "Message": "System fan 3 failure.",
  "Oem": {"Veq": {"Class": 19, "Code": 288}}},
 {"Created": "2026-01-08T10:00:00+00:00", "Severity": "OK", "Message": "Network link up.",
  "MessageId": "0x8A000502"}
])");
        m_sandbox.writeFile("/sim-auth", std::string("monitor\n") + kPassword + "\n", 0600);
        startSimulator();

        const std::string tool = std::string(QMX_BINARY_DIR) + "/tools/qmxsmctl";
        ASSERT_EQ(Shell(Quote(tool) + " key generate >/dev/null"), 0);
        ASSERT_EQ(Shell("printf 'monitor\\n" + std::string(kPassword) + "\\n' | " + Quote(tool) +
                        " credentials >/dev/null"),
                  0);
    }

    void TearDown() override {
        if (m_simPid > 0) {
            ::kill(m_simPid, SIGTERM);
            ::waitpid(m_simPid, nullptr, 0);
        }
        if (m_hadPath) ::setenv("PATH", m_path.c_str(), 1);
        // No credential in any file the daemon wrote.
        for (const char* log : {"/opt/veq/halvorn/log/qmxsmflw.log", "/opt/veq/halvorn/log/QMXsmsrv.log",
                                "/opt/veq/halvorn/log/indications.log", "/opt/veq/halvorn/log/qmxsmsel.log"})
            EXPECT_FALSE(Contains(m_sandbox.readFile(log), kPassword)) << log;
    }

    // A prefix of the simulator's python version whose library cannot be
    // used, its bin first in PATH: an interpreter started by a bare name
    // takes its home from there and fails at its first import.
    void putForeignPythonFirstInPath() {
        const std::string version = SimulatorPythonVersion();
        ASSERT_FALSE(version.empty()) << "cannot ask " << kSimulatorPython << " for its version";
        for (const std::string& name : {std::string("python3"), "python" + version})
            m_sandbox.writeFile("/foreign-python/bin/" + name, "#!/bin/sh\nexit 1\n", 0755);
        const std::string lib = "/foreign-python/lib/python" + version;
        for (const char* module : {"/os.py", "/encodings/__init__.py", "/site.py", "/ssl.py"})
            m_sandbox.writeFile(lib + module, "raise ImportError('foreign standard library')\n");
        MakeDirs(m_sandbox.path(lib + "/lib-dynload"));
        const char* path = ::getenv("PATH");
        m_hadPath = path != nullptr;
        m_path = path ? path : "";
        ::setenv("PATH", (m_sandbox.path("/foreign-python/bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }

    void startSimulator() {
        const std::string ready = m_sandbox.path("/sim-ready.json");
        const std::string script = std::string(QMX_SOURCE_DIR) + "/simulator/bmcsim.py";
        const std::string auth = m_sandbox.path("/sim-auth");
        const std::string seed = m_sandbox.path("/sim-seed.json");
        // An absolute program name and no PYTHON* variables: the simulator's
        // interpreter must not look for its home elsewhere.
        std::vector<const char*> argv = {kSimulatorPython, script.c_str(), "--auth-file", auth.c_str(), "--port", "0",
                                         "--seed", seed.c_str(), "--ready-file", ready.c_str(), "--exit-with-parent",
                                         nullptr};
        std::vector<const char*> envp;
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "PYTHON", 6) != 0) envp.push_back(*entry);
        envp.push_back(nullptr);
        std::fflush(nullptr);  // the child must not write our buffered output again
        m_simPid = ::fork();
        ASSERT_GE(m_simPid, 0);
        if (m_simPid == 0) {
            if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
            ::execve(kSimulatorPython, const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
            ::_exit(127);
        }
        ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(ready).empty(); }, 20000)) << "simulator did not start";
        std::string text = ReadWholeFile(ready);
        auto field = [&](const std::string& key) {
            size_t at = text.find("\"" + key + "\": \"");
            if (at == std::string::npos) at = text.find("\"" + key + "\":\"");
            at = text.find('"', text.find(':', at)) + 1;
            return text.substr(at, text.find('"', at) - at);
        };
        m_url = field("url");
        m_ca = field("ca");
        m_control = field("control");
        // The simulator's directory is private; the collector runs as the
        // service user and reads a copy where an operator would put it.
        const std::string ca = m_sandbox.qmxDir() + "/etc/controller-ca.pem";
        WriteWholeFile(ca, ReadWholeFile(m_ca));
        WriteWholeFile(m_sandbox.qmxDir() + "/etc/qmxsmsrv-collector.conf",
                       "[collector]\nbase_url = " + m_url + "\nca_file = " + ca + "\noem_namespace = Veq\n");
    }

    // POSTs a test hook of the simulator.
    void control(const std::string& action, const std::string& json) {
        std::string script =
            "import ssl,sys,urllib.request\n"
            "r=urllib.request.Request(sys.argv[1],data=sys.argv[3].encode(),method='POST',"
            "headers={'Content-Type':'application/json'})\n"
            "urllib.request.urlopen(r,context=ssl.create_default_context(cafile=sys.argv[2]),timeout=10).read()\n";
        ASSERT_EQ(Shell("env -u PYTHONHOME -u PYTHONPATH " + std::string(kSimulatorPython) + " -c " + Quote(script) +
                        " " + Quote(m_control + "/" + action) + " " + Quote(m_ca) + " " + Quote(json)),
                  0)
            << action;
    }

    // Starts the daemon, lets it run its first cycle and stops it. Returns the
    // reports that this run added.
    std::string runOnce() {
        const std::string before = indications();
        const size_t waits = count(flowLog(), ",Wait\n");
        DaemonProcess daemon(m_sandbox);
        EXPECT_EQ(daemon.launch(), 0);
        EXPECT_GT(daemon.waitForPid(), 0);
        EXPECT_TRUE(WaitUntil([&] { return count(flowLog(), ",Wait\n") > waits; }, 40000)) << flowLog();
        EXPECT_EQ(daemon.stop(5000), 0);
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        return indications().substr(before.size());
    }

    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    std::string indications() const { return m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"); }

    Sandbox m_sandbox;
    pid_t m_simPid = 0;
    std::string m_url, m_ca, m_control;
    bool m_hadPath = false;
    std::string m_path;
};

}  // namespace

TEST_F(SimulatorProcess, NewAndUpdatedEntriesAreReportedOnceAcrossRestartsAndALogClear) {
    // First start after installation: the whole log is recorded, nothing
    // older than the start is reported.
    std::string reports = runOnce();
    EXPECT_EQ(reports, "");
    EXPECT_EQ(Lines(m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmsel.log")), 4u);
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ServiceStart"), "1");
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "4");

    // While the daemon is down: a new fan failure, and the power supply
    // entry is resolved. Both are older than the next run's start, so they
    // go out as past reports, once each.
    control("add", R"({"Severity": "Critical", "Message": "System fan 3 stopped.",
                       "Oem": {"Veq": {"Class": 19, "Code": 288}}})");
    control("update", R"({"Id": "2", "Resolved": true})");
    // Controller times have whole seconds, and an entry updated in the very
    // second of a check is examined again at the next one, so that nothing
    // slips through: keep the changes a second clear of the checks.
    ::sleep(1);
    reports = runOnce();
    EXPECT_EQ(Lines(reports), 2u) << reports;
    EXPECT_TRUE(Contains(reports, "\"event_id\":\"0x40000581\"")) << "resolved power supply: " << reports;
    EXPECT_TRUE(Contains(reports, "\"event_id\":\"0xC000057F\"")) << "new fan failure: " << reports;
    EXPECT_TRUE(Contains(reports, "Status : Repaired"));
    EXPECT_TRUE(Contains(reports, "System fan 3 stopped."));

    // Nothing changed: nothing is reported again.
    EXPECT_EQ(runOnce(), "");

    // The log is cleared and numbering restarts: the checked entry is gone,
    // creation times decide, and only the entry made after the clear counts.
    control("clear", R"({"Log": "IML"})");
    ::sleep(1);
    control("add", R"({"Severity": "Warning", "Message": "Power supply 2 input lost again.",
                       "MessageId": "0x87000202"})");
    ::sleep(1);
    reports = runOnce();
    EXPECT_EQ(Lines(reports), 1u) << reports;
    EXPECT_TRUE(Contains(reports, "\"event_id\":\"0x80000580\"")) << reports;
    EXPECT_TRUE(Contains(flowLog(), "[SearchNewEventNumber],Match Event Not Found\n"));
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "1");

    EXPECT_EQ(runOnce(), "");
}
