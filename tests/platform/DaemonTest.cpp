// Daemon support checks in a sandbox root: pid files, descriptors, language.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/Sandbox.h"

namespace {

// A child process with a chosen name that waits until it is killed.
class NamedChild {
public:
    // The child stays in the pause loop and never returns from the constructor, so it can't run on
    // into the test code. It takes its name only after the fork, so for a moment the parent may
    // still see the test program's name.
    explicit NamedChild(const char* name) {
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_NAME, name);
            for (;;) pause();
        }
    }
    ~NamedChild() { stop(); }
    void stop() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
        // signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Reaps the child so that no zombie keeps its pid in use.
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// The pid of a process that has ended and been reaped.
pid_t DeadPid() {
    pid_t pid = fork();
    // _exit skips the exit handlers and stream buffers copied from the test program.
    if (pid == 0) _exit(0);
    // Until it is reaped, an ended child is still listed as a process, and its pid would not count
    // as dead.
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(DaemonSupportTest, CoreServiceReadyNeedsAPidFileOfARunningProcess) {
    const std::string self = std::to_string(getpid());
    struct Case {
        const char* run;     // content of run/VAVuverazud.pid, nullptr: absent
        const char* varRun;  // content of var/run/VAVuverazud.pid
        int ready;
    } cases[] = {
        {nullptr, nullptr, 0},
        {"SELF", nullptr, 1},
        {"SELF\n", nullptr, 1},
        {nullptr, "SELF", 1},
        {"12ab", nullptr, 0},
        {"", nullptr, 0},
        {"-5", nullptr, 0},
        {"0", nullptr, 0},
        {"99999999999", nullptr, 0},
        {"SELF SELF", nullptr, 0},
        {"DEAD", nullptr, 0},
        {"garbage", "SELF", 1},
        {"DEAD", "DEAD", 0},
    };
    // One dead pid serves all the cases.
    const std::string dead = std::to_string(DeadPid());
    for (const Case& c : cases) {
        // A new root for each case, so no pid file from the case before is left to be found.
        Sandbox box(false);
        auto content = [&](const char* text) {
            std::string s(text);
            // The words stand for pids known only at run time. The inner loop ends because the
            // digits put in never contain the word again; "SELF SELF" becomes two pids, which must
            // be refused although each is running.
            for (auto [word, value] : {std::pair<std::string, std::string>{"SELF", self}, {"DEAD", dead}})
                for (size_t p; (p = s.find(word)) != std::string::npos;) s.replace(p, word.size(), value);
            return s;
        };
        // A null leaves the file absent, which differs from the empty file of another case. One
        // good file is enough: garbage in the first with a running pid in the second gives 1.
        if (c.run) box.writeFile("/run/VAVuverazud.pid", content(c.run));
        if (c.varRun) box.writeFile("/var/run/VAVuverazud.pid", content(c.varRun));
        EXPECT_EQ(IsVAVuverazudReady(), c.ready)
            << (c.run ? c.run : "-") << " / " << (c.varRun ? c.varRun : "-");
    }
}

TEST(DaemonSupportTest, AnotherInstanceIsARunningProcessOfThatNameOtherThanTheCaller) {
    Sandbox box(false);
    const std::string pidFile = "/var/run/QMXsmsrv.pid";
    // No pid file exists yet.
    EXPECT_EQ(IsServiceAlreadyRunning("QMXsmsrv"), 0);

    NamedChild instance("QMXsmsrv");
    box.writeFile(pidFile, std::to_string(instance.pid()));
    // The child may not have renamed itself yet; wait until it has.
    std::string comm;
    // Polls for up to 2000 waits of one millisecond, about two seconds. The kernel ends the name
    // in comm with a newline, hence the compared text. Without the wait the check below could
    // still meet the old name and return 0.
    for (int i = 0; i < 2000 && comm != "QMXsmsrv\n"; ++i) {
        comm = ReadWholeFile("/proc/" + std::to_string(instance.pid()) + "/comm");
        if (comm != "QMXsmsrv\n") usleep(1000);
    }
    EXPECT_EQ(IsServiceAlreadyRunning("QMXsmsrv"), 1);

    // No wait is needed here: neither the inherited name nor the new one is QMXsmsrv, so the
    // answer is 0 either way.
    NamedChild other("otherdaemon");
    box.writeFile(pidFile, std::to_string(other.pid()));
    EXPECT_EQ(IsServiceAlreadyRunning("QMXsmsrv"), 0);

    box.writeFile(pidFile, std::to_string(getpid()));
    EXPECT_EQ(IsServiceAlreadyRunning("QMXsmsrv"), 0) << "the caller itself is no other instance";
    // The digits belong to a running process of the right name, so only the leading x can cause
    // the refusal.
    box.writeFile(pidFile, "x" + std::to_string(instance.pid()));
    EXPECT_EQ(IsServiceAlreadyRunning("QMXsmsrv"), 0);
    box.writeFile(pidFile, std::to_string(DeadPid()));
    EXPECT_EQ(IsServiceAlreadyRunning("QMXsmsrv"), 0);
    EXPECT_EQ(IsServiceAlreadyRunning(nullptr), 0);
}

TEST(DaemonSupportTest, CloseAllFdClosesFromTheLowestUp) {
    int base = open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    // Copies at high, fixed numbers keep the test's own descriptors below the range being closed.
    // The process limit must allow them, here up to 1006, or dup2 fails the assertion.
    ASSERT_EQ(dup2(base, 900), 900);
    ASSERT_EQ(dup2(base, 1000), 1000);
    ASSERT_EQ(dup2(base, 1001), 1001);
    close_allfd(1000);
    // F_GETFD returns -1 for a closed descriptor, so 900, below the start, must still answer.
    EXPECT_NE(fcntl(900, F_GETFD), -1);
    EXPECT_EQ(fcntl(1000, F_GETFD), -1);
    EXPECT_EQ(fcntl(1001, F_GETFD), -1);
    close(900);
    close(base);

    // Kept descriptors stay open, in any order, the gaps around them close.
    base = open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    for (int fd : {1000, 1001, 1002, 1005, 1006}) ASSERT_EQ(dup2(base, fd), fd);
    // The kept numbers are passed unsorted, 1005 before 1001. 1000, 1002 and 1006 lie before,
    // between and after them and must all close.
    close_allfd_except(1000, 1005, 1001);
    for (int fd : {1000, 1002, 1006}) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    for (int fd : {1001, 1005}) EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
    close(1001);
    close(1005);
    close(base);
}

// The tests change LANG for the whole process, so the fixture puts it back. The flag tells an
// unset variable from an empty one.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* lang = std::getenv("LANG");
        m_hadLang = lang != nullptr;
        // Copied because a later setenv may invalidate the pointer from getenv.
        if (lang) m_lang = lang;
    }
    void TearDown() override {
        if (m_hadLang)
            setenv("LANG", m_lang.c_str(), 1);
        else
            unsetenv("LANG");
    }
    bool m_hadLang = false;
    std::string m_lang;
};

TEST_F(LanguageTest, SystemDefaultLanguageComesFromTheDistributionsFile) {
    // The files are tried in field order, and one without a LANG line passes the search on:
    // LC_ALL=C alone leads to the i18n value C. Quotes and a leading export are dropped. An empty
    // value or one with shell syntax such as $(reboot) is not taken.
    struct Case {
        const char* debian;
        const char* localeConf;
        const char* i18n;
        const char* expected;  // nullptr: LANG left alone
    } cases[] = {
        {"LANG=\"ja_JP.UTF-8\"\n", nullptr, nullptr, "ja_JP.UTF-8"},
        {"# comment\nLC_ALL=C\n  LANG=de_DE.UTF-8\n", "LANG=fr_FR", nullptr, "de_DE.UTF-8"},
        {nullptr, "LANG=en_US.UTF-8", nullptr, "en_US.UTF-8"},
        {nullptr, nullptr, "export LANG='ja_JP.eucJP'\nSUPPORTED=x\n", "ja_JP.eucJP"},
        {"LC_ALL=C\n", nullptr, "LANG=C", "C"},
        {"LANG=$(reboot)\n", nullptr, nullptr, nullptr},
        {"LANG=\"\"\n", nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Sandbox box(false);
        if (c.debian) box.writeFile("/etc/default/locale", c.debian);
        if (c.localeConf) box.writeFile("/etc/locale.conf", c.localeConf);
        if (c.i18n) box.writeFile("/etc/sysconfig/i18n", c.i18n);
        // A marker that shows whether the call touched LANG.
        setenv("LANG", "unchanged", 1);
        char buf[128];
        // Zeroed so that the buffer reads as an empty string when the call finds no language and
        // writes nothing.
        std::memset(buf, 0, sizeof(buf));
        GetSystemDefaultLANGWithSetenv(buf);
        EXPECT_STREQ(std::getenv("LANG"), c.expected ? c.expected : "unchanged");
        EXPECT_STREQ(buf, c.expected ? c.expected : "");
    }
}

}  // namespace
