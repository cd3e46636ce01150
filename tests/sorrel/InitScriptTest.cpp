// The SysV init script against a stand-in daemon that detaches, writes its
// pid file and ends on SIGTERM, in a root whose name would break any unquoted
// use in the script.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace {

const char* const kScript = QMX_SOURCE_DIR "/packaging/QMXsmsrv.init";

// Launches count lines in bin/launches; a file bin/fail makes the launch fail
// with the exit status it holds (1 when empty), as the daemon does when the
// core service is down (1) or its start failed (5), after writing bin/says,
// if there is one, to standard error as the daemon's launcher does; with bin/slow-stop it
// takes a moment to end after SIGTERM, as the daemon finishing a cycle; with
// bin/die-soon it ends half a second after its start, as a daemon whose
// monitoring thread gives up at once. A SIGHUP adds a line to bin/reloads.
const char* const kFakeDaemon = R"(#!/bin/sh
bin=$(dirname "$0")
if [ "$1" != --detached ]; then
    echo launch >> "$bin/launches"
    if [ -e "$bin/fail" ]; then
        [ -e "$bin/says" ] && cat "$bin/says" >&2
        code=$(cat "$bin/fail")
        exit "${code:-1}"
    fi
    "$0" --detached </dev/null >/dev/null 2>&1 &
    exit 0
fi
trap 'kill "$sleeper" 2>/dev/null; [ -e "$bin/slow-stop" ] && sleep 1; exit 0' TERM
trap 'echo reload >> "$bin/reloads"' HUP
printf %s $$ > "$QMXSMSRV_ROOT/var/run/QMXsmsrv.pid"
if [ -e "$bin/die-soon" ]; then
    sleep 0.5
    exit 0
fi
while :; do
    sleep 60 &
    sleeper=$!
    wait "$sleeper"
done
)";

// Running and not an unreaped leftover.
bool ProcessRunning(pid_t pid) {
    // A missing or unreadable pid arrives here as 0, and kill with 0 or a negative number
    // addresses process groups, so these are refused first. Signal 0 delivers nothing and just
    // asks whether the process can be signalled.
    if (pid <= 1 || ::kill(pid, 0) != 0) return false;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself contain a parenthesis, so the
    // last one is searched. For "12 (a) b) Z 1" this finds the one before " Z". A zombie still
    // answers kill, hence the state check.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

std::string ProcessName(pid_t pid) {
    std::string name = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The status is the script's exit code, or -1 if it did not exit normally or could not be started
// or waited for. The output joins standard output and standard error, led by the command's name.
struct ScriptResult {
    int status;
    std::string output;
};

class InitScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // If a shell evaluated this name, touch would create its files in the working directory.
        // Run makes that the sandbox root, which is where TearDown looks for them.
        m_root = m_sandbox.root() + "/odd root; $(touch pwned) 'q' \"d\" `touch pwned2`";
        MakeDirs(m_root + "/var/run");
        InstallDaemon();
    }
    void TearDown() override {
        // Whatever the script left running: our own stand-ins only.
        const pid_t pid = PidInFile();
        // The name is checked because a test may have left the pid of another process in the file.
        if (ProcessRunning(pid) && ProcessName(pid) == "QMXsmsrv") ::kill(pid, SIGTERM);
        for (pid_t other : m_children) {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
        }
        EXPECT_FALSE(m_sandbox.exists("/pwned")) << "a command in the root's name was run";
        EXPECT_FALSE(m_sandbox.exists("/pwned2")) << "a command in the root's name was run";
    }

    void InstallDaemon() { WriteWholeFile(Bin() + "/QMXsmsrv", kFakeDaemon, 0755); }
    std::string Bin() const { return m_root + "/opt/veq/halvorn/bin"; }
    std::string PidFile() const { return m_root + "/var/run/QMXsmsrv.pid"; }
    // Missing or non-numeric content gives 0, which ProcessRunning reports as not running.
    pid_t PidInFile() const { return static_cast<pid_t>(std::atoi(ReadWholeFile(PidFile()).c_str())); }
    size_t Launches() const {
        const std::string text = ReadWholeFile(Bin() + "/launches");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Tells a missing file from an empty one, which the text alone cannot.
    bool PidFileExists() const {
        bool exists = false;
        ReadWholeFile(PidFile(), &exists);
        return exists;
    }

    // With `uid` nonzero the script runs as that user.
    ScriptResult Run(const std::string& command, uid_t uid = 0) {
        const std::string outPath = m_sandbox.root() + "/script.out";
        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(m_sandbox.root().c_str()) != 0) ::_exit(126);
            ::setenv("QMXSMSRV_ROOT", m_root.c_str(), 1);
            for (const auto& variable : m_env) ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) ::_exit(126);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(kScript, kScript, command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return {-1, "fork/wait failed"};
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, command + ": " + ReadWholeFile(outPath)};
    }

    // A live process that is not the daemon, to stand for a reused pid.
    pid_t StartUnrelatedProcess() {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Recorded so that TearDown kills and reaps it.
        m_children.push_back(child);
        return child;
    }

    Sandbox m_sandbox;
    std::string m_root;
    std::vector<pid_t> m_children;
    std::vector<std::pair<std::string, std::string>> m_env;  // set for the script
};

TEST_F(InitScriptTest, StartStatusStopLifecycle) {
    WriteWholeFile(Bin() + "/slow-stop", "");
    ScriptResult r = Run("status");
    // In the LSB status codes 3 means not running and 1 means dead with a pid file left behind.
    EXPECT_EQ(r.status, 3) << r.output;

    r = Run("start");
    ASSERT_EQ(r.status, 0) << r.output;
    // Read without waiting: start may return only once the pid file is written.
    const pid_t pid = PidInFile();
    ASSERT_TRUE(ProcessRunning(pid)) << r.output;
    EXPECT_EQ(ProcessName(pid), "QMXsmsrv");

    r = Run("status");
    EXPECT_EQ(r.status, 0) << r.output;

    // A second start leaves the running instance alone.
    r = Run("start");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Launches(), 1u) << r.output;
    EXPECT_EQ(PidInFile(), pid);

    r = Run("stop");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(ProcessRunning(pid)) << "stop returned before the daemon ended";
    EXPECT_FALSE(PidFileExists());

    r = Run("status");
    EXPECT_EQ(r.status, 3) << r.output;
    r = Run("stop");
    EXPECT_EQ(r.status, 0) << "stopping a stopped service succeeds: " << r.output;
}

TEST_F(InitScriptTest, RestartStopsTheOldInstanceBeforeStartingANewOne) {
    WriteWholeFile(Bin() + "/slow-stop", "");
    // Each pass ends with a stop, so the next one begins with no daemon running.
    for (const char* command : {"restart", "force-reload"}) {
        SCOPED_TRACE(command);
        ScriptResult r = Run("start");
        ASSERT_EQ(r.status, 0) << r.output;
        const pid_t old = PidInFile();
        ASSERT_TRUE(ProcessRunning(old));
        // The launch file grows across passes, so the count is compared with this one and not with
        // a fixed number.
        const size_t launches = Launches();

        r = Run(command);
        ASSERT_EQ(r.status, 0) << r.output;
        const pid_t fresh = PidInFile();
        EXPECT_NE(fresh, old);
        EXPECT_FALSE(ProcessRunning(old));
        EXPECT_TRUE(ProcessRunning(fresh));
        EXPECT_EQ(Launches(), launches + 1);
        EXPECT_EQ(Run("status").status, 0);

        r = Run("stop");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Restart of a stopped service starts it.
    ScriptResult r = Run("restart");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(ProcessRunning(PidInFile())) << r.output;
}

TEST_F(InitScriptTest, LeftoverPidFileIsNotTakenForARunningDaemon) {
    // The pid of an ended process.
    const pid_t ended = ::fork();
    // The child ends at once and is reaped below, so its number no longer names even a zombie.
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    // A live process that merely reuses a pid.
    const pid_t unrelated = StartUnrelatedProcess();
    ASSERT_GT(unrelated, 0);

    // Three kinds of stale content: a number without a process, a number of a live process with
    // another name, and no number.
    for (const std::string& content : {std::to_string(ended), std::to_string(unrelated), std::string("garbage")}) {
        SCOPED_TRACE(content);
        WriteWholeFile(PidFile(), content);
        ScriptResult r = Run("status");
        EXPECT_EQ(r.status, 1) << r.output;

        r = Run("stop");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(ProcessRunning(unrelated)) << "stop signalled a process that is not the daemon";
        EXPECT_FALSE(PidFileExists());

        // The stop above removed the file, so it is put back to give start the same leftover.
        WriteWholeFile(PidFile(), content);
        r = Run("start");
        ASSERT_EQ(r.status, 0) << r.output;
        const pid_t pid = PidInFile();
        EXPECT_NE(std::to_string(pid), content);
        EXPECT_TRUE(ProcessRunning(pid));
        ASSERT_EQ(Run("stop").status, 0);
    }
}

TEST_F(InitScriptTest, FailuresGiveLsbExitCodes) {
    WriteWholeFile(Bin() + "/fail", "");
    ScriptResult r = Run("start");
    EXPECT_EQ(r.status, 1) << r.output;
    // A failed launch leaves no pid file, so the status is 3 and not 1.
    EXPECT_EQ(Run("status").status, 3);

    ::unlink((Bin() + "/QMXsmsrv").c_str());
    // The fail marker is still in place, but without the program nothing reads it, so the missing
    // file decides the code.
    r = Run("start");
    EXPECT_EQ(r.status, 5) << "not installed: " << r.output;

    r = Run("frobnicate");
    EXPECT_EQ(r.status, 2) << r.output;
}

// Whatever code the launcher gives, 5, 3 or 1, the script's own start ends with 1; the message
// carries the reason.
TEST_F(InitScriptTest, StartedOnlyWhenTheDaemonRunsAndStaysUp) {
    struct Case {
        const char* name;
        const char* failCode;  // nullptr: the launch succeeds
        bool diesSoon;
        const char* message;
    } cases[] = {
        {"start failed inside the daemon", "5", false,
         "Starting QMXsmsrv failed: the service ended during its start; see the system log and 'qmxsmctl status'."},
        {"pid file unusable", "3", false, "its pid file"},
        {"the launcher's own reason, in the script's one line", "1", false,
         "Starting QMXsmsrv failed: the agent's core service VAVuverazud is not active (no live process named in "
         "/run/VAVuverazud.pid or /var/run/VAVuverazud.pid); start it first.\n"},
        {"ends right after its start", nullptr, true, "ended within 2 s of its start"},
    };
    // The rows share one bin directory, so the markers of the row before are removed first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((Bin() + "/fail").c_str());
        ::unlink((Bin() + "/die-soon").c_str());
        ::unlink((Bin() + "/says").c_str());
        if (c.failCode) WriteWholeFile(Bin() + "/fail", c.failCode);
        // This row alone has the launcher print a reason. It arrives as "QMXsmsrv: the agent's
        // ..." and is expected back as "Starting QMXsmsrv failed: the agent's ...", so the script
        // has to replace the prefix and not add a second line.
        if (std::string(c.message).rfind("Starting QMXsmsrv failed: the agent's", 0) == 0)
            WriteWholeFile(Bin() + "/says",
                           "QMXsmsrv: the agent's core service VAVuverazud is not active (no live process named in "
                           "/run/VAVuverazud.pid or /var/run/VAVuverazud.pid); start it first.\n");
        if (c.diesSoon) WriteWholeFile(Bin() + "/die-soon", "");
        ScriptResult r = Run("start");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Started"), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line for one failure: " << r.output;
        // Any nonzero code will do, as a daemon that died may leave its pid file behind.
        EXPECT_NE(Run("status").status, 0);
    }
}

TEST_F(InitScriptTest, ReloadSignalsTheRunningDaemonWithoutARestart) {
    ScriptResult r = Run("reload");
    EXPECT_EQ(r.status, 7) << "LSB: not running\n" << r.output;
    ASSERT_EQ(Run("start").status, 0);
    const pid_t pid = PidInFile();

    r = Run("reload");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Reloading QMXsmsrv (pid " + std::to_string(pid) + ")"), std::string::npos) << r.output;
    const std::string reloads = Bin() + "/reloads";
    // Signal handling is asynchronous, so the reload line may come after the script has returned.
    // This waits up to 100 times 20 ms, about 2 s.
    for (int i = 0; i < 100 && ReadWholeFile(reloads).empty(); ++i) ::usleep(20000);
    // Exactly one line: the refused reload sent nothing and this one sent a single signal.
    EXPECT_EQ(ReadWholeFile(reloads), "reload\n");
    EXPECT_TRUE(ProcessRunning(pid));
    EXPECT_EQ(PidInFile(), pid);
    EXPECT_EQ(Launches(), 1u) << "no restart";
    ASSERT_EQ(Run("stop").status, 0);
}

TEST_F(InitScriptTest, UnprivilegedCallerIsRefusedButMaySeeTheStatus) {
    // The sandbox must be readable for the unprivileged user.
    for (std::string dir = m_root; dir.size() > 1 && dir != "/tmp"; dir = dir.substr(0, dir.rfind('/')))
        ::chmod(dir.c_str(), 0755);
    const uid_t nobody = 65534;
    // These commands change the service's state, so each must be refused with 4, the LSB code for
    // insufficient privilege.
    for (const char* action : {"start", "stop", "restart", "reload", "force-reload", "try-restart"}) {
        ScriptResult r = Run(action, nobody);
        EXPECT_EQ(r.status, 4) << r.output;
        EXPECT_NE(r.output.find("needs root privileges (insufficient privilege)"), std::string::npos) << r.output;
    }
    EXPECT_EQ(Launches(), 0u) << "no daemon of the wrong user";

    ASSERT_EQ(Run("start").status, 0);
    // This user may not signal root's process, so even kill with signal 0 fails for it. The script
    // has to recognise the running daemon in another way.
    ScriptResult r = Run("status", nobody);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("is running (pid " + std::to_string(PidInFile()) + ")"), std::string::npos) << r.output;
    ASSERT_EQ(Run("stop").status, 0);
}

// On a host that runs systemd the verbs go to the unit: no second daemon
// outside its sandbox, which would make the next `systemctl start` fail.
TEST_F(InitScriptTest, OnASystemdHostTheVerbsGoToSystemctl) {
    MakeDirs(m_root + "/run/systemd/system");
    MakeDirs(m_root + "/usr/lib/systemd/system");
    WriteWholeFile(m_root + "/usr/lib/systemd/system/QMXsmsrv.service", "[Service]\n");
    MakeDirs(m_root + "/usr/bin");
    const std::string calls = m_sandbox.root() + "/systemctl.calls";
    WriteWholeFile(m_root + "/usr/bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexit 3\n", 0755);
    const struct {
        const char* name;
        const char* skip;  // SYSTEMCTL_SKIP_REDIRECT, nullptr for unset
        bool redirected;
    } cases[] = {
        {"systemd host", nullptr, true},
        {"redirect skipped", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_env.clear();
        if (c.skip) m_env.push_back({"SYSTEMCTL_SKIP_REDIRECT", c.skip});
        ::unlink(calls.c_str());
        for (const char* verb : {"start", "status", "reload", "stop"}) {
            ScriptResult r = Run(verb);
            if (c.redirected) {
                EXPECT_EQ(r.status, 3) << "systemctl's own exit status: " << r.output;
                EXPECT_NE(r.output.find("systemctl " + std::string(verb) + " QMXsmsrv.service"), std::string::npos)
                    << r.output;
            }
        }
        if (c.redirected) {
            EXPECT_EQ(ReadWholeFile(calls),
                      "start QMXsmsrv.service\nstatus QMXsmsrv.service\nreload QMXsmsrv.service\n"
                      "stop QMXsmsrv.service\n");
            EXPECT_EQ(Launches(), 0u) << "no daemon outside the unit";
        } else {
            EXPECT_EQ(ReadWholeFile(calls), "");
            EXPECT_EQ(Launches(), 1u) << "the script's own start";
        }
    }
}

}  // namespace
