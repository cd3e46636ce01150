// The daemon started by root gives up root before it talks to a controller:
// ids and capabilities of every thread from /proc, the part that keeps
// root, the refused start, what the identity can and cannot reach, and the
// files root made that it must still write.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Deadline.h"
#include "support/ProcessFixture.h"
#include "support/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fields of /proc/<pid>[/task/<tid>]/status that say who a thread is.
std::map<std::string, std::string> Ids(const std::string& statusPath) {
    std::map<std::string, std::string> fields;
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key != "Uid" && key != "Gid" && key != "Groups" && key != "CapEff" && key != "CapPrm" &&
            key != "NoNewPrivs")
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        fields[key] = value;
    }
    return fields;
}

std::vector<std::string> Tasks(pid_t pid) {
    std::vector<std::string> tasks;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') tasks.push_back(dir + "/" + e->d_name + "/status");
        ::closedir(d);
    }
    return tasks;
}

// Children of `pid` by their process name.
pid_t ChildNamed(pid_t pid, const std::string& name) {
    DIR* d = ::opendir("/proc");
    pid_t found = 0;
    while (d && !found) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
        if (candidate <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(candidate) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && text.substr(open + 1, close - open - 1) == name) found = candidate;
    }
    if (d) ::closedir(d);
    return found;
}

std::string Triple(unsigned id) {
    const std::string s = std::to_string(id);
    return s + "\t" + s + "\t" + s + "\t" + s;
}

void EnsureUser(const std::string& name) {
    if (::getpwnam(name.c_str())) return;
    const int rc = std::system(("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " + name +
                 " >/dev/null 2>&1")
                    .c_str());
    ASSERT_NE(::getpwnam(name.c_str()), nullptr) << name << " (useradd: " << rc << ")";
}

// Named user entries (uid -> permission bits) of a directory's access ACL,
// and writing one in the kernel's form (version 2, tag/perm/id entries).
std::map<unsigned, unsigned> NamedUsers(const std::string& dir) {
    std::map<unsigned, unsigned> users;
    unsigned char buffer[1024];
    const ssize_t size = ::getxattr(dir.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    for (ssize_t off = 4; size > 4 && off + 8 <= size; off += 8) {
        uint16_t tag = 0, perm = 0;
        uint32_t id = 0;
        std::memcpy(&tag, buffer + off, 2);
        std::memcpy(&perm, buffer + off + 2, 2);
        std::memcpy(&id, buffer + off + 4, 4);
        if (tag == 0x02) users[id] = perm;
    }
    return users;
}

bool SetAclWithUser(const std::string& dir, uint32_t uid, uint16_t perm) {
    const uint16_t entries[][2] = {{0x01, 7}, {0x02, perm}, {0x04, 5}, {0x10, 5}, {0x20, 5}};
    unsigned char out[4 + 8 * 5];
    const uint32_t version = 2;
    std::memcpy(out, &version, 4);
    for (int i = 0; i < 5; ++i) {
        const uint32_t id = entries[i][0] == 0x02 ? uid : 0xffffffffu;
        std::memcpy(out + 4 + 8 * i, &entries[i][0], 2);
        std::memcpy(out + 4 + 8 * i + 2, &entries[i][1], 2);
        std::memcpy(out + 4 + 8 * i + 4, &id, 4);
    }
    return ::setxattr(dir.c_str(), "system.posix_acl_access", out, sizeof out, 0) == 0;
}

class PrivilegeProcess : public ProcessFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the drop is tested as root";
        StartSandbox();
        m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));
    }
};

}  // namespace

// Every thread of the running daemon is the service user without any
// capability, right when the start is reported; the part that keeps root
// has none of them under systemd either.
TEST_F(PrivilegeProcess, EveryThreadIsTheServiceUserWithoutCapabilities) {
    struct Case {
        const char* name;
        bool systemd;
        const char* user;  // the ServiceUser setting, null: absent
    };
    const Case cases[] = {
        {"SysV, default user", false, nullptr},
        {"systemd, default user", true, nullptr},
        {"SysV, a user named by the setting", false, "qmxsmsrv-other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = c.user ? c.user : "qmxsmsrv";
        EnsureUser(user);
        const struct passwd* pw = ::getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        const unsigned uid = pw->pw_uid, gid = pw->pw_gid;
        if (c.user)
            m_sandbox.setValue(Sandbox::kParameters, "ServiceUser", c.user);
        else
            m_sandbox.removeValue(Sandbox::kParameters, "ServiceUser");
        if (c.systemd) DaemonProcess::MakeSystemd(m_sandbox);
        m_collector.clearCalls();
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        const pid_t pid = daemon.waitForPid();
        ASSERT_GT(pid, 0);
        const Clock::time_point reported = Clock::now();
        const std::vector<std::string> tasks = Tasks(pid);
        EXPECT_GE(tasks.size(), 2u) << "the service thread and the monitoring thread";
        for (const std::string& task : tasks) {
            auto ids = Ids(task);
            EXPECT_EQ(ids["Uid"], Triple(uid)) << task;
            EXPECT_EQ(ids["Gid"], Triple(gid)) << task;
            EXPECT_EQ(ids["Groups"], "") << task;
            EXPECT_EQ(ids["CapEff"], "0000000000000000") << task;
            EXPECT_EQ(ids["CapPrm"], "0000000000000000") << task;
            EXPECT_EQ(ids["NoNewPrivs"], "1") << task;
        }
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reported).count(), 1000);

        const pid_t part = ChildNamed(pid, "QMXsmsrv-priv");
        ASSERT_GT(part, 0) << "the privileged part";
        auto partIds = Ids("/proc/" + std::to_string(part) + "/status");
        EXPECT_EQ(partIds["Uid"], Triple(0));
        EXPECT_EQ(partIds["Groups"], "");
        if (c.systemd) {
            EXPECT_EQ(partIds["CapEff"], "0000000000000000");
            EXPECT_EQ(partIds["CapPrm"], "0000000000000000");
            EXPECT_EQ(partIds["NoNewPrivs"], "1");
        } else {
            EXPECT_NE(partIds["CapEff"], "0000000000000000") << "the init script's restart needs root";
        }

        // The collector runs as the identity: its own call log is the user's.
        ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_iml").empty(); }, 10000)) << trace();
        struct stat st;
        ASSERT_EQ(::stat(m_collector.callLogPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);

        EXPECT_EQ(daemon.stop(), 0);
        // Its parent gone, the part is this test's child (a subreaper).
        EXPECT_TRUE(WaitUntil([&] { return ::waitpid(part, nullptr, WNOHANG) == part || ::kill(part, 0) != 0; }, 2000))
            << "the part ends with the daemon";
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        ::unlink(m_sandbox.path("/run/QMXsmsrv.pid").c_str());
        ::unlink(m_sandbox.path("/usr/bin/systemctl").c_str());
        ::unlink(m_sandbox.path("/usr/lib/systemd/system/QMXsmsrv.service").c_str());
    }
}

// A user that does not exist, or one with root's id, refuses the start
// before any pid file or process exists, and says why.
TEST_F(PrivilegeProcess, UnusableServiceUserRefusesTheStart) {
    struct Case {
        const char* user;
        const char* why;
    };
    const Case cases[] = {
        {"qmxsmsrv-absent", "the service user 'qmxsmsrv-absent' does not exist"},
        {"root", "the service user 'root' has the id of root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        m_sandbox.setValue(Sandbox::kParameters, "ServiceUser", c.user);
        DaemonProcess daemon(m_sandbox);
        EXPECT_EQ(daemon.launch(), 6);
        EXPECT_FALSE(m_sandbox.exists("/var/run/QMXsmsrv.pid"));
        EXPECT_TRUE(Contains(trace(), std::string("QMXsmsrv cannot give up root: ") + c.why)) << trace();
        EXPECT_TRUE(m_collector.calls().empty()) << "no collector call as root";
    }
}

// From inside the daemon's identity (a probe with the running daemon's ids,
// groups and no_new_privs): no key file, no root-only or other user's file,
// no physical memory, no writes outside its log, state, etc and metrics
// paths, and the writes there all work.
TEST_F(PrivilegeProcess, IdentityReachesOnlyItsOwnPaths) {
    const std::string metrics = "/var/lib/prometheus/node-exporter";
    MakeDirs(m_sandbox.path(metrics));
    MakeDirs(m_sandbox.path("/etc"));
    m_sandbox.writeFile("/opt/veq/halvorn/etc/credential.key", "0\n", 0600);
    m_sandbox.writeFile("/etc/.VEQiLO0", "cipher", 0600);
    m_sandbox.writeFile("/home-other-secret", "secret", 0600);
    ASSERT_EQ(::chown(m_sandbox.path("/home-other-secret").c_str(), 65534, 65534), 0);
    ASSERT_EQ(m_daemon.launch(), 0);
    const pid_t pid = m_daemon.waitForPid();
    ASSERT_GT(pid, 0);
    auto ids = Ids("/proc/" + std::to_string(pid) + "/status");
    const uid_t uid = static_cast<uid_t>(std::stoul(ids["Uid"]));
    const gid_t gid = static_cast<gid_t>(std::stoul(ids["Gid"]));
    ASSERT_NE(uid, 0u);

    struct Case {
        std::string path;
        bool write;  // create a new file in the directory `path`; else read the file `path`
        bool allowed;
    };
    const std::string q = "/opt/veq/halvorn";
    const std::vector<Case> cases = {
        {q + "/etc/credential.key", false, false},
        {"/etc/.VEQiLO0", false, false},
        {"/home-other-secret", false, false},
        {q + "/data/qmxsmsrv.conf", false, true},
        {q + "/bin", true, false},
        {q + "/lib", true, false},
        {q + "/data", true, false},
        {"/etc", true, false},
        {"/var/run", true, false},
        {q + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE", true, false},
        {q + "/log", true, true},
        {q + "/etc", true, true},
        {m_sandbox.keyDir(Sandbox::kParameters).substr(m_sandbox.root().size()), true, true},
        {m_sandbox.keyDir(Sandbox::kLogKey).substr(m_sandbox.root().size()), true, true},
        {metrics, true, true},
    };
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        std::string answers;
        for (const Case& c : cases) {
            const std::string path = m_sandbox.path(c.path);
            int fd = c.write ? ::open((path + "/probe.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)
                             : ::open(path.c_str(), O_RDONLY);
            answers += fd >= 0 ? '1' : '0';
            if (fd >= 0) ::close(fd);
            if (fd >= 0 && c.write) ::unlink((path + "/probe.tmp").c_str());
        }
        const int mem = ::open("/dev/mem", O_RDONLY);
        answers += mem >= 0 ? '1' : '0';
        if (::write(results[1], answers.data(), answers.size()) < 0) ::_exit(98);
        ::_exit(0);
    }
    ::close(results[1]);
    char buffer[64] = {};
    const ssize_t got = ::read(results[0], buffer, sizeof buffer);
    ::close(results[0]);
    int status = 0;
    ::waitpid(probe, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(cases.size() + 1));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(buffer[i] == '1', cases[i].allowed) << (cases[i].write ? "create in " : "read ") << cases[i].path;
    EXPECT_EQ(buffer[cases.size()], '0') << "/dev/mem";
    EXPECT_EQ(m_daemon.stop(), 0);
}

// Files root made before the start (the package, qmxsmctl, an editor, an
// older release) are written on by the daemon as its user, with their modes;
// the trace still rotates.
TEST_F(PrivilegeProcess, FilesRootMadeStayWritableWithTheirModes) {
    const std::string q = "/opt/veq/halvorn";
    const std::string metrics = "/var/lib/prometheus/node-exporter";
    MakeDirs(m_sandbox.path(metrics));
    struct File {
        std::string path;
        int mode;
    };
    const std::vector<File> files = {
        {q + "/log/qmxsmflw.log", 0644},
        {q + "/log/QMXsmsrv.status", 0644},
        {q + "/log/QMXsmsrv.log", 0},  // rotated: a new file of the trace's own mode
        {q + "/etc/qmxsmsrv-collector.session", 0600},
        {metrics + "/qmxsmsrv.prom", 0644},
    };
    for (const File& f : files) m_sandbox.writeFile(f.path, "old\n", f.mode ? f.mode : 0644);
    // Another reader's entry in the exporter directory's ACL must stay.
    const std::string metricsDir = m_sandbox.path(metrics);
    ASSERT_TRUE(SetAclWithUser(metricsDir, 65534, 5)) << std::strerror(errno);
    m_sandbox.writeFile(q + "/etc/credential.key", "0\n", 0600);
    // The smallest trace size, so the trace rotates during the first cycle.
    m_sandbox.setNumber(Sandbox::kInternalKey, "MaxLogSize", 1024);
    m_sandbox.setNumber(Sandbox::kInternalKey, "Generation", 2);
    ASSERT_EQ(m_daemon.launch(), 0);
    const pid_t pid = m_daemon.waitForPid();
    ASSERT_GT(pid, 0);
    const struct passwd* pw = ::getpwnam("qmxsmsrv");
    ASSERT_NE(pw, nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Contains(m_sandbox.readFile(q + "/log/QMXsmsrv.status"), "pid=" + std::to_string(pid) + "\n") &&
                   Contains(m_sandbox.readFile(q + "/log/QMXsmsrv.status"), "\nstate=running\n") &&
                   !Contains(m_sandbox.readFile(q + "/log/QMXsmsrv.status"), "\nlast_cycle=0\n") &&
                   m_sandbox.readFile(metrics + "/qmxsmsrv.prom") != "old\n";
        },
        10000))
        << m_sandbox.readFile(q + "/log/QMXsmsrv.status") << trace();
    EXPECT_TRUE(Contains(flowLog(), ",Start\n")) << flowLog();
    EXPECT_EQ(flowLog().substr(0, 4), "old\n") << "appended to root's file";
    EXPECT_TRUE(m_sandbox.exists(q + "/log/QMXsmsrv.log1"))
        << "the trace rotated";
    for (const File& f : files) {
        if (f.path == q + "/etc/qmxsmsrv-collector.session") continue;  // the shipped collector's, not the script's
        struct stat st;
        ASSERT_EQ(::stat(m_sandbox.path(f.path).c_str(), &st), 0) << f.path;
        if (f.mode) {
            EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(f.mode)) << f.path;
        }
        if (f.path != metrics + "/qmxsmsrv.prom") {
            EXPECT_EQ(st.st_uid, pw->pw_uid) << f.path;
        }
    }
    const std::map<unsigned, unsigned> named = NamedUsers(metricsDir);
    EXPECT_EQ(named, (std::map<unsigned, unsigned>{{65534u, 5u}, {static_cast<unsigned>(pw->pw_uid), 7u}}));
    struct stat dirStat;
    ASSERT_EQ(::stat(metricsDir.c_str(), &dirStat), 0);
    EXPECT_EQ(dirStat.st_uid, 0u) << "the exporter's directory keeps its owner";
    EXPECT_EQ(dirStat.st_mode & 0707, 0705u) << "owner and other bits stay";
    struct stat key;
    ASSERT_EQ(::stat(m_sandbox.path(q + "/etc/credential.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_uid, 0u) << "the key file stays root's";
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    struct stat session;
    ASSERT_EQ(::stat(m_sandbox.path(q + "/etc/qmxsmsrv-collector.session").c_str(), &session), 0);
    EXPECT_EQ(session.st_uid, pw->pw_uid) << "an older release's session record is the user's to replace";
    EXPECT_EQ(m_daemon.stop(), 0);
}

// The credential files stay root's; the part that kept root reads them for
// every cycle, so a change made with qmxsmctl reaches the collector at the
// next cycle, without a restart or a reload.
TEST_F(PrivilegeProcess, CredentialsChangeReachesTheNextCycle) {
    m_sandbox.writeFile("/usr/sbin/dmidecode",
                        "#!/bin/sh\nprintf 'System Information\\n\\tUUID: 03000200-0400-0500-0006-000700080009\\n'\n",
                        0755);
    MakeDirs(m_sandbox.path("/bin"));
    MakeDirs(m_sandbox.path("/etc"));
    ASSERT_EQ(::symlink("/bin/grep", m_sandbox.path("/bin/grep").c_str()), 0);
    const std::string tool = std::string(QMX_BINARY_DIR) + "/tools/qmxsmctl";
    auto setCredentials = [&](const std::string& user, const std::string& password) {
        return std::system(("printf '" + user + "\\n" + password + "\\n' | " + tool +
                            " credentials --no-login-check >/dev/null 2>&1")
                               .c_str());
    };
    ASSERT_EQ(std::system((tool + " key generate >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(setCredentials("operator", "first-secret"), 0);
    struct stat st;
    ASSERT_EQ(::stat(m_sandbox.path("/etc/.VEQiLO1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    ASSERT_EQ(m_daemon.launch(), 0);
    const pid_t pid = m_daemon.waitForPid();
    ASSERT_GT(pid, 0);
    auto called = [&](long userLength, long passwordLength) {
        for (const CollectorCall& call : m_collector.calls("get_iml"))
            if (call.cred0Length == userLength && call.cred1Length == passwordLength) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return called(8, 12); }, 10000)) << m_collector.callLog() << trace();
    ASSERT_EQ(setCredentials("admin", "the-second-secret"), 0);
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(WaitUntil([&] { return called(5, 17); }, 10000)) << m_collector.callLog();
    for (const char* file : {"/opt/veq/halvorn/log/QMXsmsrv.log", "/opt/veq/halvorn/log/qmxsmflw.log"})
        EXPECT_FALSE(Contains(m_sandbox.readFile(file), "secret")) << file;
    EXPECT_EQ(m_daemon.stop(), 0);
}

// The restart after two 10001 results is the privileged part's: the init
// system's command runs as root (uid 0 recorded), not as the service user,
// under the init script and under systemd.
TEST_F(PrivilegeProcess, RestartAfterTwo10001RunsAsRootInThePrivilegedPart) {
    const char* const recorder = "#!/bin/sh\necho \"$(id -u) $*\" >> \"$(dirname \"$0\")/calls.log\"\n";
    struct Case {
        const char* name;
        bool systemd;
        const char* log;
        const char* line;
    };
    const Case cases[] = {
        {"init script", false, "/etc/init.d/calls.log", "0 restart"},
        {"systemd", true, "/usr/bin/calls.log", "0 restart QMXsmsrv.service"},
    };
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(10001, {})}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sandbox.writeFile("/etc/init.d/QMXsmsrv", recorder, 0755);
        m_sandbox.writeFile("/usr/bin/systemctl", recorder, 0755);
        if (c.systemd) m_sandbox.writeFile("/usr/lib/systemd/system/QMXsmsrv.service", "[Service]\n");
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        const pid_t pid = daemon.waitForPid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return m_collector.calls("get_iml").size() >= 1; }, 10000)) << trace();
        ::kill(pid, SIGUSR1);
        ASSERT_TRUE(WaitUntil([&] { return !m_sandbox.readFile(c.log).empty(); }, 10000)) << trace();
        EXPECT_EQ(m_sandbox.lines(c.log), std::vector<std::string>{c.line});
        EXPECT_EQ(daemon.stop(), 0);
        for (const char* file : {"/etc/init.d/calls.log", "/usr/bin/calls.log", "/var/run/QMXsmsrv.pid",
                                 "/run/QMXsmsrv.pid", "/usr/lib/systemd/system/QMXsmsrv.service"})
            ::unlink(m_sandbox.path(file).c_str());
        m_collector.clearCalls();
    }
}

namespace {

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

int ChownToRoot(const char* path, const struct stat*, int, struct FTW*) {
    return ::lchown(path, 0, 0) == 0 ? 0 : 1;
}

}  // namespace

// An upgrade from a release that ran as root: every file of the tree is
// root's, yet the next start takes over its state, repeats no report and
// misses no new entry.
TEST_F(PrivilegeProcess, StartAfterARootRunReleaseKeepsItsState) {
    ScriptedCollector::ImlEntry fan;
    fan.eventNumber = 7;
    fan.eventClass = 0x13;
    fan.eventCode = 0x0120;
    fan.severity = "Critical";
    fan.created = fan.updated = "2021-07-15T08:09:10Z";
    fan.message = "Entry 7";
    ScriptedCollector::ImlEntry later = fan;
    later.eventNumber = 9;
    later.message = "Entry 9";
    later.created = later.updated = "2021-07-15T08:30:00Z";
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {fan})}));
    {
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(flowLog(), ",Wait\n") >= 1; }, 10000)) << flowLog();
        ASSERT_EQ(daemon.stop(), 0);
    }
    ASSERT_EQ(ReportedEntryNumbers(indications()), std::vector<int>{7});
    ASSERT_EQ(::nftw(m_sandbox.qmxDir().c_str(), ChownToRoot, 16, FTW_PHYS), 0);
    const std::string readEvent = m_sandbox.keyDir(Sandbox::kParameters) + "/V_READEVENTNUMBER";
    struct stat st;
    ASSERT_EQ(::stat(readEvent.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u);

    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {fan, later})}));
    ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
    const size_t waits = Occurrences(flowLog(), ",Wait\n");
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(flowLog(), ",Wait\n") > waits; }, 10000)) << flowLog();
    EXPECT_EQ(ReportedEntryNumbers(indications()), (std::vector<int>{7, 9})) << indications();
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "9");
    const struct passwd* pw = ::getpwnam("qmxsmsrv");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::stat(readEvent.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(m_daemon.stop(), 0);
}
