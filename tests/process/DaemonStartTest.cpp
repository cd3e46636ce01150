// Starting and stopping the daemon as an operator or an init system does, in
// a sandbox root: the command line, detaching from the caller in both service
// modes, one instance at a time, a stop asked for during the start, the pid
// file's safety, the foreground mode and the status file of a running daemon.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "health/CycleStatus.h"
#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

// The daemon binary started with `args`, its standard output and error on
// the given descriptors (-1: inherited); returns the launcher's pid.
pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd, int extraFd = -1) {
    // The parent leaves here with the pid. Everything below runs in the child alone and ends in
    // exec or _exit, so the child never returns into the test framework.
    pid_t child = ::fork();
    if (child != 0) return child;
    if (outFd >= 0) ::dup2(outFd, 1);
    if (errFd >= 0) ::dup2(errFd, 2);
    // An inherited descriptor beyond the standard three, as a shell leaves.
    if (extraFd >= 0) ::dup2(extraFd, 9);
    // The array holds bare pointers into args and binary, so both must stay alive and unchanged
    // until execv has copied the strings.
    std::vector<char*> argv;
    std::string binary = DaemonProcess::binary();
    argv.push_back(const_cast<char*>("QMXsmsrv"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
}

// Folds both ways of ending into one number, as a shell does: exit(3) gives 3, death by SIGKILL
// (9) gives 137. A crash therefore cannot pass for one of the small exit statuses the tests
// expect.
int WaitStatus(pid_t pid) {
    int status = 0;
    // Only an interrupted wait is repeated; another error would repeat for ever.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the pipe until end of file, at most `timeoutMs`; false on time-out.
bool ReadToEnd(int fd, std::string& text, int timeoutMs) {
    // The deadline is fixed once, on a clock that time changes do not move. Each poll gets only
    // what is left, so a writer that trickles output cannot stretch the limit.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (::poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file arrives only when the last copy of the write end is closed, in whichever
        // process holds it. Callers must close their own copy first, or this waits until the
        // time-out.
        if (n == 0) return true;
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
}

// readlink writes no terminating zero, so the length comes from its result. A path that is no link
// gives an empty string instead of an error.
std::string Link(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A launch whose system-log lines are caught: a child process gets a private
// /dev with a /dev/log socket of its own, runs the daemon there (as `uid`
// when given) and passes on the launcher's exit status, its standard error
// and the datagrams that arrived. Empty `skip` unless that setup failed.
struct CaughtLaunch {
    std::string skip;
    int exitCode = -1;
    std::string err;
    std::vector<std::string> syslog;
};

// `journal`: standard error is named by JOURNAL_STREAM, as the service
// manager names the journal's stream; `journalOther`: JOURNAL_STREAM names
// another file.
enum class ErrStream { Plain, Journal, JournalOther };

CaughtLaunch LaunchCatchingSyslog(uid_t uid = 0, ErrStream stream = ErrStream::Plain) {
    CaughtLaunch caught;
    int channel[2];
    if (::pipe(channel) != 0) {
        caught.skip = "pipe";
        return caught;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        caught.skip = "fork";
        return caught;
    }
    if (child == 0) {
        ::close(channel[0]);
        auto send = [&](const std::string& text) {
            const std::string framed = text + '\x1E';
            ssize_t ignored = ::write(channel[1], framed.data(), framed.size());
            (void)ignored;
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
            ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) {
            send(std::string("SKIP ") + std::strerror(errno));
            ::_exit(0);
        }
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::chmod("/dev/log", 0666) != 0) {
            send(std::string("SKIP bind /dev/log: ") + std::strerror(errno));
            ::_exit(0);
        }
        int err[2];
        if (::pipe(err) != 0) ::_exit(1);
        const pid_t launcher = ::fork();
        if (launcher == 0) {
            ::close(err[0]);
            ::dup2(err[1], 2);
            struct stat named;
            if (stream != ErrStream::Plain && ::fstat(stream == ErrStream::Journal ? 2 : 0, &named) == 0)
                ::setenv("JOURNAL_STREAM",
                         (std::to_string(static_cast<unsigned long long>(named.st_dev)) + ":" +
                          std::to_string(static_cast<unsigned long long>(named.st_ino)))
                             .c_str(),
                         1);
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            ::execl(DaemonProcess::binary().c_str(), "QMXsmsrv", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        std::string errText;
        ReadToEnd(err[0], errText, 10000);
        send(std::to_string(WaitStatus(launcher)));
        send(errText);
        char buffer[8192];
        pollfd ready{sock, POLLIN, 0};
        while (::poll(&ready, 1, 500) == 1) {
            ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            send(std::string(buffer, static_cast<size_t>(n)));
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    const std::string received = ReadPipe(channel[0]);
    WaitStatus(child);
    std::vector<std::string> parts;
    size_t start = 0, end;
    while ((end = received.find('\x1E', start)) != std::string::npos) {
        parts.push_back(received.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty() || parts[0].rfind("SKIP", 0) == 0) {
        caught.skip = parts.empty() ? "no answer from the child" : parts[0];
        return caught;
    }
    caught.exitCode = std::atoi(parts[0].c_str());
    if (parts.size() > 1) caught.err = parts[1];
    caught.syslog.assign(parts.begin() + (parts.size() > 1 ? 2 : 1), parts.end());
    return caught;
}

class DaemonStart : public ::testing::Test {
protected:
    // Leaves a daemon that can start and finish a quiet cycle: an address, a generation, a time,
    // and a log read with status 200 and no entries. Tests override single answers or values
    // before they launch.
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 3);
        m_sandbox.setNumber(Sandbox::kLogKey, "Generation", 2);
        m_sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 524288);
        m_sandbox.setValue(Sandbox::kLogKey, "FilePath", "%QmxDir%/log/qmxsmflw.log");
        const char* names[] = {"JapaneseMessage", "RecommendedAction", "NumberOfBackup", "StallErrorReport",
                               "LoginErrorSupport", "LoginErrorReport"};
        for (const char* name : names) m_sandbox.setNumber(Sandbox::kParameters, name, 0);
        m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
        m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 10);
        m_sandbox.setNumber(Sandbox::kParameters, "MaxDatSize", 65536);
        m_sandbox.setNumber(Sandbox::kParameters, "StallErrorCount", 100);
        m_sandbox.setNumber(Sandbox::kParameters, "StallWaitTime", 600);
        m_sandbox.setNumber(Sandbox::kParameters, "StallErrorSupport", 1);
        m_sandbox.setNumber(Sandbox::kParameters, "LoginErrorCount", 100);
        m_sandbox.setNumber(Sandbox::kParameters, "LoginWaitTime", 600);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "2021-07-15T08:09:10Z")}));
        m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));
    }

    std::string trace() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"); }

    // The order of the members matters: the collector and the daemon are built from the sandbox,
    // so it is constructed first and destroyed last.
    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    DaemonProcess m_daemon{m_sandbox};
};

}  // namespace

TEST_F(DaemonStart, CommandLineOptionsAndUnknownArguments) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, "Usage: QMXsmsrv [-f | --foreground]", ""},
        {{"--version"}, 0, "QMXsmsrv ", ""},
        {{"--bogus"}, 2, "", "QMXsmsrv: unknown argument '--bogus'\nUsage: QMXsmsrv"},
        {{"-f", "start"}, 2, "", "unknown argument 'start'"},
        {{"-x"}, 2, "", "Usage:"},
    };
    // Each case has two pipes of its own, so a text sent to the wrong stream is noticed. The end
    // of both pipes also shows that no process left behind still holds them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        int out[2], err[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(err), 0);
        pid_t pid = Spawn(c.args, out[1], err[1]);
        ::close(out[1]);
        ::close(err[1]);
        std::string outText, errText;
        EXPECT_TRUE(ReadToEnd(out[0], outText, 5000));
        EXPECT_TRUE(ReadToEnd(err[0], errText, 5000));
        ::close(out[0]);
        ::close(err[0]);
        EXPECT_EQ(WaitStatus(pid), c.exitCode);
        EXPECT_TRUE(Contains(outText, c.out)) << outText;
        EXPECT_TRUE(Contains(errText, c.err)) << errText;
        if (c.exitCode == 2) {
            EXPECT_TRUE(outText.empty()) << "usage errors go to standard error";
        }
    }
    EXPECT_FALSE(m_sandbox.exists("/var/run/QMXsmsrv.pid")) << "no option starts a daemon";
    EXPECT_FALSE(m_sandbox.exists("/opt/veq/halvorn/log/QMXsmsrv.log")) << "nor writes a trace";
}

TEST_F(DaemonStart, DetachesFromTheCallerInBothModes) {
    for (bool systemd : {false, true}) {
        SCOPED_TRACE(systemd ? "systemd mode" : "SysV mode");
        if (systemd) DaemonProcess::MakeSystemd(m_sandbox);
        // `QMXsmsrv | cat`: the caller reads the pipe until its end.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // The pipe goes in as descriptors 1, 2 and 9, and the child also inherits it under its
        // original numbers. Closing just the standard three would leave copies open.
        pid_t launcher = Spawn({}, out[1], out[1], out[1]);
        // The link text names the pipe by its inode, as in pipe:[12345], whatever number a process
        // gives it. It must be read before this process closes its end.
        const std::string callerPipe = Link("/proc/self/fd/" + std::to_string(out[1]));
        ::close(out[1]);
        std::string text;
        EXPECT_TRUE(ReadToEnd(out[0], text, 10000)) << "the daemon keeps the caller's pipe open";
        ::close(out[0]);
        EXPECT_EQ(WaitStatus(launcher), 0) << text;

        DaemonProcess daemon(m_sandbox);
        pid_t pid = daemon.waitForPid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(daemon.running());
        const std::string proc = "/proc/" + std::to_string(pid);
        // A process whose session id equals its own pid leads that session, so it is no longer in
        // the session of the caller.
        EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
        EXPECT_EQ(Link(proc + "/cwd"), "/");
        for (int fd : {0, 1, 2}) EXPECT_EQ(Link(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
        // The daemon's own descriptors may take any number, 9 too: what
        // matters is that none of them is the caller's pipe.
        if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
            // The listing also returns . and .., which are no links; Link gives an empty string
            // for them, so they never equal the pipe's name.
            while (dirent* e = ::readdir(fds))
                EXPECT_NE(Link(proc + "/fd/" + e->d_name), callerPipe) << "the caller's pipe stays open as " << e->d_name;
            ::closedir(fds);
        }
        // The daemon is stopped and both possible pid files are removed, so the next mode starts
        // with neither a running instance nor a leftover.
        EXPECT_EQ(daemon.stop(), 0);
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        ::unlink(m_sandbox.path("/run/QMXsmsrv.pid").c_str());
    }
}

TEST_F(DaemonStart, SecondInstanceIsRefusedInSystemdModeToo) {
    DaemonProcess::MakeSystemd(m_sandbox);
    ASSERT_EQ(m_daemon.launch(), 0);
    pid_t first = m_daemon.waitForPid();
    ASSERT_GT(first, 0);

    DaemonProcess second(m_sandbox);
    // Status 7 means another instance is running. The pid file is compared with the first pid
    // afterwards, since a second start that rewrote it would make the running daemon hard to find.
    EXPECT_EQ(second.launch(), 7);
    EXPECT_TRUE(m_daemon.running());
    EXPECT_EQ(m_sandbox.readFile("/run/QMXsmsrv.pid"), std::to_string(first)) << "the refused start left it alone";
    EXPECT_TRUE(Contains(trace(), "QMXsmsrv is already running!")) << trace();
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(DaemonStart, StopAskedForDuringTheStartIsHonoured) {
    // Unreadable settings (a FIFO where a value belongs) cost the reader's
    // retry pauses: a start of seconds.
    for (const char* name : {"V_MONITORINTERVAL", "V_JAPANESEMESSAGE", "V_RECOMMENDEDACTION"}) {
        // A value is a file in the key's directory, named V_ and the value's name in capitals. The
        // regular file has to go first, as mkfifo fails on an existing path.
        const std::string value = m_sandbox.keyDir(Sandbox::kParameters) + "/" + name;
        ::unlink(value.c_str());
        ASSERT_EQ(::mkfifo(value.c_str(), 0644), 0) << value;
    }
    // Spawn does not wait for the launcher, which is needed here: the signal must reach the daemon
    // while its start is still going on.
    pid_t launcher = Spawn({}, -1, -1);
    pid_t pid = m_daemon.waitForPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);

    // One stop gives two results: the daemon ends with 0 because it obeyed, while the launcher
    // ends with 5 because the start it waited for was never completed.
    EXPECT_EQ(m_daemon.waitExit(15000), 0) << "the stop was lost";
    EXPECT_EQ(WaitStatus(launcher), 5) << "the launcher reports a start that did not complete";
    EXPECT_TRUE(Contains(trace(), "Stop requested during the start")) << trace();
    EXPECT_TRUE(m_collector.calls("get_iml").empty()) << "no cycle after the stop";
}

TEST_F(DaemonStart, LongerLeftoverPidFileIsReplacedWhole) {
    // More digits than any pid: a rewrite that does not truncate keeps a tail.
    const std::string leftover = "4194304999999\n";
    // With pid 4321, a rewrite without truncation would leave 4321304999999, so the checks below
    // compare the whole file and not just its beginning.
    struct Case {
        const char* name;
        bool systemd;
        bool foreground;
        const char* file;
    } cases[] = {
        {"SysV mode", false, false, "/var/run/QMXsmsrv.pid"},
        {"SysV mode, foreground", false, true, "/var/run/QMXsmsrv.pid"},
        {"systemd mode", true, false, "/run/QMXsmsrv.pid"},
        {"systemd mode, foreground", true, true, "/run/QMXsmsrv.pid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.systemd) DaemonProcess::MakeSystemd(m_sandbox);
        m_sandbox.writeFile(c.file, leftover);
        if (c.foreground) {
            pid_t pid = Spawn({"--foreground"}, -1, -1);
            // A foreground process gives no sign when it is ready, so its pid file is polled until
            // it holds exactly this pid. No fork happens in between, so the child's pid is the
            // daemon's.
            EXPECT_TRUE(WaitUntil([&] { return m_sandbox.readFile(c.file) == std::to_string(pid); }, 10000))
                << m_sandbox.readFile(c.file);
            ::kill(pid, SIGTERM);
            EXPECT_EQ(WaitStatus(pid), 0);
        } else {
            ASSERT_EQ(m_daemon.launch(), 0);
            DaemonProcess daemon(m_sandbox);
            pid_t pid = daemon.waitForPid();
            ASSERT_GT(pid, 0);
            EXPECT_EQ(m_sandbox.readFile(c.file), std::to_string(pid));
            EXPECT_EQ(daemon.stop(), 0);
        }
    }
}

// Each refusal says why on standard error, for whoever started the daemon,
// and in one system-log line under the daemon's identity and pid, facility
// daemon, without a line end.
TEST_F(DaemonStart, RefusedStartsSayWhy) {
    // The core service is down: no live pid in its pid file.
    ::unlink(m_sandbox.path("/run/VAVuverazud.pid").c_str());
    CaughtLaunch caught = LaunchCatchingSyslog();
    if (!caught.skip.empty()) GTEST_SKIP() << "no private mount namespace: " << caught.skip;
    EXPECT_EQ(caught.exitCode, 1);
    EXPECT_TRUE(Contains(caught.err, "QMXsmsrv: the agent's core service VAVuverazud is not active (no live process "
                                     "named in " + m_sandbox.path("/run/VAVuverazud.pid")))
        << caught.err;
    ASSERT_EQ(caught.syslog.size(), 1u);
    const std::string& line = caught.syslog[0];
    // The number in front is facility times 8 plus priority: 3 * 8 + 3 = 27.
    EXPECT_EQ(line.rfind("<27>", 0), 0u) << "daemon facility, error priority: " << line;  // 3 << 3 | 3
    EXPECT_TRUE(Contains(line, " QMXsmsrv[")) << line;
    const std::string text = "]: VAVuverazud is not active! So QMXsmsrv exit";
    ASSERT_GE(line.size(), text.size());
    // Comparing the tail, not just searching for the text, makes the test fail on anything added
    // after it, a line end included.
    EXPECT_EQ(line.substr(line.size() - text.size()), text) << "no line end, text unchanged: " << line;

    // A second instance (SysV mode).
    m_sandbox.writeFile("/run/VAVuverazud.pid", std::to_string(::getpid()));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    caught = LaunchCatchingSyslog();
    EXPECT_EQ(caught.exitCode, 7);
    EXPECT_TRUE(Contains(caught.err, "QMXsmsrv: another instance is already running")) << caught.err;
    ASSERT_EQ(caught.syslog.size(), 1u);
    // The second instance is logged as information, 3 * 8 + 6 = 30, not as an error like the
    // missing service.
    EXPECT_EQ(caught.syslog[0].rfind("<30>", 0), 0u) << caught.syslog[0];
    EXPECT_TRUE(Contains(caught.syslog[0], "]: QMXsmsrv is already running!")) << caught.syslog[0];
    EXPECT_EQ(m_daemon.stop(), 0);
    ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());

    // Not root: the pid file cannot be created.
    ASSERT_EQ(::chmod(m_sandbox.root().c_str(), 0755), 0) << "the sandbox must be open to the unprivileged user";
    // The core service still counts as alive and no daemon runs, so the pid file is the first
    // thing left to fail for this user.
    caught = LaunchCatchingSyslog(65534);
    // The dynamic loader also ends with 127, before the daemon's own code runs. Such a result says
    // nothing about the pid file, so the test is skipped.
    if (caught.exitCode == 127 && Contains(caught.err, "error while loading shared libraries"))
        GTEST_SKIP() << "the unprivileged user cannot load this build's interpreter library: " << caught.err;
    EXPECT_EQ(caught.exitCode, 3);
    EXPECT_TRUE(Contains(caught.err, "QMXsmsrv: the pid file cannot be used: ")) << caught.err;
    EXPECT_TRUE(Contains(caught.err, "(the service needs root)")) << caught.err;
}

// Under the service manager standard error is the journal, which has the
// system-log line already: the refusal is there once, at its own priority.
TEST_F(DaemonStart, RefusalIsInTheJournalOnce) {
    ::unlink(m_sandbox.path("/run/VAVuverazud.pid").c_str());
    const struct {
        const char* name;
        ErrStream stream;
        bool onStderr;
    } cases[] = {
        {"standard error is the journal", ErrStream::Journal, false},
        {"JOURNAL_STREAM names another file", ErrStream::JournalOther, true},
        {"no journal", ErrStream::Plain, true},
    };
    // The log line is expected once in each case; only the copy on standard error depends on
    // whether JOURNAL_STREAM matches that descriptor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaughtLaunch caught = LaunchCatchingSyslog(0, c.stream);
        if (!caught.skip.empty()) GTEST_SKIP() << "no private mount namespace: " << caught.skip;
        EXPECT_EQ(caught.exitCode, 1);
        EXPECT_EQ(Contains(caught.err, "VAVuverazud is not active"), c.onStderr) << caught.err;
        ASSERT_EQ(caught.syslog.size(), 1u);
        EXPECT_TRUE(Contains(caught.syslog[0], "]: VAVuverazud is not active! So QMXsmsrv exit")) << caught.syslog[0];
    }
}

TEST_F(DaemonStart, UnsafePidFileIsRefused) {
    m_sandbox.writeFile("/etc/victim", "keep");
    struct Case {
        const char* name;
        // The makers return void because the ASSERT macros inside them need that. They capture
        // nothing, so they convert to plain function pointers.
        void (*make)(const std::string& pidFile, const std::string& victim);
    } cases[] = {
        {"symbolic link", [](const std::string& p, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0); }},
        {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
    };
    const std::string pidFile = m_sandbox.path("/var/run/QMXsmsrv.pid");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(pidFile, m_sandbox.path("/etc/victim"));
        EXPECT_EQ(m_daemon.launch(), 3);
        // With the symbolic link, a daemon that followed it would overwrite this file with its
        // pid; the unchanged text shows that it did not.
        EXPECT_EQ(m_sandbox.readFile("/etc/victim"), "keep");
        EXPECT_TRUE(Contains(trace(), "Pid file refused: " + pidFile)) << trace();
        ::unlink(pidFile.c_str());
        ::rmdir(pidFile.c_str());
    }
}

TEST_F(DaemonStart, ForegroundRunsWithoutForkAndTracesToStandardError) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = Spawn({"--foreground"}, -1, err[1]);
    ::close(err[1]);
    ASSERT_TRUE(WaitUntil([&] { return m_sandbox.readFile("/var/run/QMXsmsrv.pid") == std::to_string(pid); }, 10000))
        << "the process itself is the daemon";
    // The signal waits until the status file names a cycle and the log was read, so this is a stop
    // of a working daemon and not one during its start.
    ASSERT_TRUE(WaitUntil([&] { return m_sandbox.exists("/opt/veq/halvorn/log/QMXsmsrv.status") &&
                                       Contains(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"),
                                                "last_cycle=") &&
                                       !m_collector.calls("get_iml").empty(); },
                          10000));
    ::kill(pid, SIGINT);
    std::string text;
    // The end of the pipe comes with the end of the process, so the text holds the whole trace,
    // including what was written during the stop.
    EXPECT_TRUE(ReadToEnd(err[0], text, 10000));
    ::close(err[0]);
    EXPECT_EQ(WaitStatus(pid), 0);
    EXPECT_TRUE(Contains(text, "Starting up...")) << text;
    EXPECT_TRUE(Contains(text, "ServiceStart")) << text;
}

TEST_F(DaemonStart, StatusFileFollowsTheCycles) {
    // Replaces the good answer from the set-up before the launch, so the very first cycle fails.
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(10005, {})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    pid_t pid = m_daemon.waitForPid();
    ASSERT_GT(pid, 0);
    CycleStatus status;
    // Each poll parses the file afresh into status. A parsed file whose lastCycle is 0 does not
    // count yet, as the daemon has not finished a cycle.
    auto read = [&] {
        return ParseCycleStatus(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), status) &&
               status.lastCycle != 0;
    };
    ASSERT_TRUE(WaitUntil(read, 10000)) << m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status");
    // The notice follows the status file's rewrite.
    EXPECT_TRUE(WaitUntil([&] { return Contains(trace(), "Notice: IML collection failed (status 10005)"); }, 5000))
        << trace();
    EXPECT_EQ(status.pid, pid);
    EXPECT_EQ(status.state, "running");
    EXPECT_EQ(status.interval, 10u);
    EXPECT_EQ(status.result, 10005);
    EXPECT_EQ(status.failing, "collector");
    // The count of 1 holds only for the first cycle, so the file is taken as soon as it shows one.
    // The interval of 10 is the MonitorInterval from the set-up.
    EXPECT_EQ(status.failedCycles, 1u);
    EXPECT_EQ(m_daemon.stop(), 0);
    // The file outlives the daemon. It has to be parsed again, since status still holds the values
    // from the running daemon.
    ASSERT_TRUE(ParseCycleStatus(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), status));
    EXPECT_EQ(status.state, "stopped");
}
