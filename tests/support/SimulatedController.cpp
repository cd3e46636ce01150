#include "support/SimulatedController.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/platform.h"
#include "support/Sandbox.h"

namespace {

const char* const kUser = "monitor";
const char* const kPassword = "sim-Pw!9q";
const char* const kSimulatorPython = "/usr/bin/python3";

// Gives the command's exit code, or -1 when it could not be run or a signal ended it.
int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the text between the first two quotes after the key's colon: "ca" in {"ca": "/x/ca.pem"}
// gives /x/ca.pem. The value must be a string without escaped quotes; a missing key gives an empty
// string.
std::string Field(const std::string& text, const std::string& key) {
    size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return std::string();
    at = text.find('"', text.find(':', at)) + 1;
    return text.substr(at, text.find('"', at) - at);
}

}  // namespace

void InstallShippedCollector(const std::string& qmxDir) {
    const std::string source = std::string(QMX_SOURCE_DIR) + "/collector";
    const std::string from = source + "/qmxredfish";
    const std::string to = qmxDir + "/bin/qmxredfish";
    ::unlink((qmxDir + "/bin/qmxsmsrv.pyc").c_str());
    RemoveTree(qmxDir + "/bin/qmxsmsrv");  // the package's place in earlier versions
    // The target is emptied first, so a module that is gone from the source does not stay
    // importable.
    RemoveTree(to);
    MakeDirs(to);
    DIR* dir = ::opendir(from.c_str());
    if (!dir) throw std::runtime_error("cannot read the collector package " + from);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The size test keeps the subtraction from wrapping around for short names, and it passes
        // over "." and "..".
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0)
            WriteWholeFile(to + "/" + name, ReadWholeFile(from + "/" + name));
    }
    ::closedir(dir);
    // ScriptedCollector installs its module under this same path, so in one sandbox whichever is
    // installed last is the one imported.
    WriteWholeFile(qmxDir + "/bin/qmxsmsrv.py", ReadWholeFile(source + "/qmxsmsrv.py"));
}

const char* SimulatedController::Password() { return kPassword; }

// Sends one request to the simulator's control address from a separate Python process. An empty
// `json` makes it a GET, any other text a POST with that body. An HTTP error raises in the script,
// which then exits with a non-zero code. Failure and an empty reply both return an empty string;
// `error` is written only on failure.
std::string SimulatedController::hook(const std::string& action, const std::string& json, std::string* error) const {
    const std::string script =
        "import ssl,sys,urllib.request\n"
        "data=sys.argv[3].encode() if sys.argv[3] else None\n"
        "r=urllib.request.Request(sys.argv[1],data=data,headers={'Content-Type':'application/json'})\n"
        "c=ssl.create_default_context(cafile=sys.argv[2])\n"
        "sys.stdout.write(urllib.request.urlopen(r,context=c,timeout=10).read().decode())\n";
    // The PYTHON variables are removed so that settings meant for the embedded interpreter do not
    // reach this one.
    const std::string command = "env -u PYTHONHOME -u PYTHONPATH " + std::string(kSimulatorPython) + " -c " +
                                QmxShellQuote(script) + " " + QmxShellQuote(m_control + "/" + action) + " " +
                                QmxShellQuote(m_ca) + " " + QmxShellQuote(json) + " 2>/dev/null";
    std::fflush(nullptr);
    std::string answer;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (error) *error = "cannot run the hook " + action;
        return std::string();
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.append(buffer, got);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "the hook " + action + " failed";
        return std::string();
    }
    return answer;
}

// Gives -1 when the count is unknown, because the hook failed or its reply lacks the field, so 0
// does mean no session.
long SimulatedController::liveSessions() const {
    const std::string state = hook("state");
    const size_t at = state.find("\"active_sessions\":");
    if (at == std::string::npos) return -1;
    // The marker is 18 characters long, and strtol skips a blank after it.
    return std::strtol(state.c_str() + at + 18, nullptr, 10);
}

std::string SimulatedController::Tool() { return std::string(QMX_BINARY_DIR) + "/tools/qmxsmctl"; }

// The result depends on `count` alone, so tests can calculate what to expect. Classes run from 1
// to 40 and codes stay within 0x0100 to 0x0EFF, with entries one minute apart. Entry 10 has class
// 11 and code 0x0146, is Critical and gets the MessageId 0x8B014601.
std::string SimulatedController::GeneratedSeed(size_t count) {
    std::string json = "[";
    for (size_t i = 0; i < count; ++i) {
        const unsigned sensorClass = 1 + static_cast<unsigned>(i % 40);
        const unsigned code = 0x0100 + static_cast<unsigned>((i * 7) % 0x0E00);
        char created[32];
        time_t at = 1767225600 + static_cast<time_t>(i) * 60;  // 2026-01-01T00:00:00Z
        struct tm tmUtc;
        gmtime_r(&at, &tmUtc);
        strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S+00:00", &tmUtc);
        char entry[384];
        // Entries 3, 28, 53 and so on carry class and code in an Oem object and not in a
        // MessageId, so both forms occur. Their numbers end in 3 or 8, so none of them is
        // Critical.
        if (i % 25 == 3)
            std::snprintf(entry, sizeof entry,
                          "%s{\"Created\": \"%s\", \"Severity\": \"%s\", \"Message\": \"Generated OEM entry %zu.\", "
                          "\"Oem\": {\"Veq\": {\"Class\": %u, \"Code\": %u}}}",
                          i ? "," : "", created, i % 10 == 0 ? "Critical" : "OK", i, sensorClass, code);
        else
            std::snprintf(entry, sizeof entry,
                          "%s{\"Created\": \"%s\", \"Severity\": \"%s\", \"Message\": \"Generated entry %zu.\", "
                          "\"MessageId\": \"0x%02X%04X01\"}",
                          i ? "," : "", created, i % 10 == 0 ? "Critical" : "OK", i, 0x80 | sensorClass, code);
        json += entry;
        if (i % 64 == 63) json += "\n";
    }
    return json + "]";
}

SimulatedController::SimulatedController(const Sandbox& sandbox, const std::string& seedJson,
                                         const std::vector<std::string>& extraArgs)
    : m_sandbox(sandbox) {
    if (::access(kSimulatorPython, X_OK) != 0 || Shell("command -v openssl >/dev/null 2>&1") != 0) {
        m_error = "needs /usr/bin/python3 and openssl for the controller simulator";
        return;
    }
    const std::string src = QMX_SOURCE_DIR;
    const std::string qmx = sandbox.qmxDir();
    InstallShippedCollector(qmx);
    bool exists = false;
    std::string map = ReadWholeFile(src + "/collector/qmxsmsrv-messageid-map.json", &exists);
    // The map is optional: without it in the source tree, the set-up goes on.
    if (exists) WriteWholeFile(qmx + "/etc/qmxsmsrv-messageid-map.json", map);
    // Prints a fixed UUID, so the output does not depend on the machine that runs the tests.
    sandbox.writeFile("/usr/sbin/dmidecode",
                      "#!/bin/sh\nprintf 'System Information\\n\\tUUID: 03000200-0400-0500-0006-000700080009\\n'\n",
                      0755);
    MakeDirs(sandbox.path("/bin"));
    MakeDirs(sandbox.path("/etc"));
    // RemoveTree does not follow links, so cleaning up the sandbox removes this link and not the
    // real grep.
    if (!sandbox.exists("/bin/grep") && ::symlink("/bin/grep", sandbox.path("/bin/grep").c_str()) != 0) {
        m_error = "cannot link grep into the sandbox";
        return;
    }
    sandbox.writeFile("/sim-seed.json", seedJson);
    // User name and password on a line each, in a file that only its owner can read.
    sandbox.writeFile("/sim-auth", std::string(kUser) + "\n" + kPassword + "\n", 0600);
    start(extraArgs);
    if (!m_error.empty()) return;

    const std::string tool = QmxShellQuote(Tool());
    // A failed generation is tolerated if the key file is already there. The tool gets no root as
    // an argument; it inherits the environment in which Sandbox set QMXSMSRV_ROOT.
    if (Shell(tool + " key generate >/dev/null 2>&1") != 0 && !sandbox.exists("/opt/veq/halvorn/etc/credential.key")) {
        m_error = "qmxsmctl key generate failed";
        return;
    }
    if (Shell("printf '%s\\n%s\\n' " + QmxShellQuote(kUser) + " " + QmxShellQuote(kPassword) + " | " + tool +
              " credentials >/dev/null") != 0)
        m_error = "qmxsmctl credentials failed";
}

void SimulatedController::start(const std::vector<std::string>& extraArgs) {
    const std::string ready = m_sandbox.path("/sim-ready.json");
    const std::string script = std::string(QMX_SOURCE_DIR) + "/simulator/bmcsim.py";
    const std::string auth = m_sandbox.path("/sim-auth");
    const std::string seed = m_sandbox.path("/sim-seed.json");
    std::vector<const char*> argv = {kSimulatorPython, script.c_str(), "--auth-file", auth.c_str(), "--port", "0",
                                     "--seed", seed.c_str(), "--ready-file", ready.c_str(), "--exit-with-parent"};
    for (const std::string& arg : extraArgs) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::fflush(nullptr);  // the child must not write our buffered output again
    m_pid = ::fork();
    if (m_pid < 0) {
        m_error = "fork failed";
        m_pid = 0;
        return;
    }
    if (m_pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
        // An absolute program name and no PYTHON* variables: the
        // simulator's interpreter must not look for its home elsewhere.
        ::unsetenv("PYTHONHOME");
        ::unsetenv("PYTHONPATH");
        ::execv(kSimulatorPython, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    for (int waited = 0; waited < 30000; waited += 20) {
        std::string text = ReadWholeFile(ready);
        if (!text.empty()) {
            m_url = Field(text, "url");
            m_ca = Field(text, "ca");
            m_control = Field(text, "control");
            // The simulator's own directory is private (0700); the collector
            // runs as the service user and gets a copy where an operator
            // would put it.
            const std::string ca = m_sandbox.qmxDir() + "/etc/controller-ca.pem";
            WriteWholeFile(ca, ReadWholeFile(m_ca));
            WriteWholeFile(m_sandbox.qmxDir() + "/etc/qmxsmsrv-collector.conf",
                           "[collector]\nbase_url = " + m_url + "\nca_file = " + ca + "\noem_namespace = Veq\n");
            return;
        }
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = 0;
            m_error = "the simulator ended at its start";
            return;
        }
        ::usleep(20000);
    }
    m_error = "the simulator did not start within 30 s";
}

SimulatedController::~SimulatedController() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // Waits until the child is gone, so it leaves no zombie and no longer uses the sandbox
        // files. A signal that interrupts the wait only restarts it.
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}
