// Process entry: reads the internal trace settings straight from their value
// files, refuses a second instance or an inactive core service, locks and
// writes the pid file, detaches, sets the language, arms SIGTERM and runs the
// service body until it stops.
//
// Start protocol (both service modes): the launching process locks the pid
// file, forks, writes the child's pid and then waits on a pipe until the
// child reports that its monitoring thread runs (exit 0) or the pipe closes
// because the start failed (exit 5). The child keeps the pid file's lock for
// its whole life, so a second instance finds it taken (exit 7).
//
// SIGHUP and SIGUSR1 (reload, cycle now) are blocked from the first line of
// main until their handlers are installed: `qmxsmctl cycle` may read the pid
// file the launching process wrote before the child can take them, and
// their default action would end it. Refusals go to the system log, and to
// standard error unless that is the journal (JOURNAL_STREAM).
#include "service/Service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/LogFile.h"
#include "common/Notify.h"
#include "health/ilousercheck.h"
#include "monitor/Monitoring.h"
#include "service/PidFile.h"
#include "service/Privilege.h"
#include "service/PrivilegedPart.h"
#include "service/qmxsmsrv.h"

#define QMX_TRACE_SOURCE "Service"

#ifndef QMX_VERSION
#define QMX_VERSION "unknown"
#endif

namespace {

const char* const kInternalKeyDir = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL/";
const char* const kDefaultTracePath = "/opt/veq/halvorn/log/QMXsmsrv.log";
constexpr DWORD kDefaultTraceMaxSize = 4194304;
constexpr DWORD kMinimumTraceMaxSize = 1024;
constexpr DWORD kDefaultTraceGenerations = 5;

const char* const kSystemctlPath = "/usr/bin/systemctl";
const char* const kUnitFilePath = "/usr/lib/systemd/system/QMXsmsrv.service";
const char* const kRunPidFile = "/run/QMXsmsrv.pid";
const char* const kVarRunPidFile = "/var/run/QMXsmsrv.pid";
// Where the platform looks for the core service's live pid.
const char* const kCoreRunPidFile = "/run/VAVuverazud.pid";
const char* const kCoreVarRunPidFile = "/var/run/VAVuverazud.pid";

enum ExitCode {
    kExitStopped = 0,
    kExitCoreInactive = 1,
    kExitDetachFailed = 2,
    kExitUsage = 2,
    kExitPidFile = 3,
    kExitSignal = 4,
    kExitStartFailed = 5,
    kExitServiceUser = 6,
    kExitAlreadyRunning = 7,
};

// Write end of the start pipe in the detached daemon, -1 otherwise.
int g_readyFd = -1;
// The locked pid file; open for the life of the process.
int g_pidFd = -1;
// TraceLogInit's flags at start, kept for a reload.
int g_traceFlags = 0;
bool g_traceFromSettings = false;

// A refused start before the detach: one system-log line under the daemon's
// own identity and pid. The line end of the historic texts is left out: the
// system logger would keep it as a stray character.
void LogRefusal(const char* name, int priority, const std::string& text) {
    ::openlog(name, LOG_PID, LOG_DAEMON);
    ::syslog(LOG_DAEMON | priority, "%s", text.c_str());
    ::closelog();
}

// Standard error is the journal when the service manager says so
// (JOURNAL_STREAM names its device and inode): a refusal's system-log line
// is in the journal already, a second copy there at another priority only
// confuses.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long dev = 0, ino = 0;
    char extra = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
    struct stat st;
    return ::fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

bool IsSystemdMode() {
    return access(QmxRootPath(kSystemctlPath).c_str(), X_OK) == 0 &&
           access(QmxRootPath(kUnitFilePath).c_str(), R_OK) == 0;
}

void NotifyRunning() {
    if (g_readyFd < 0) return;
    const char byte = 'R';
    while (::write(g_readyFd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(g_readyFd);
    g_readyFd = -1;
}

// The daemon side of the detach: its own session, "/" as working directory,
// the standard streams on /dev/null and nothing else of the caller's.
void Detach() {
    ::setsid();
    if (::chdir("/") != 0) QMX_TRACE(1, "chdir / failed: %s", std::strerror(errno));
    umask(022);
    int nullFd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (nullFd >= 0) {
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(nullFd, 2);
        if (nullFd > 2) ::close(nullFd);
    }
    // Files kept open between lines are closed by their owners first.
    CloseLogFiles();
    // A pipe of the caller kept open would keep the caller's reader waiting
    // for its end.
    close_allfd_except(3, g_pidFd, g_readyFd);
}

// The launching process after the fork: records the child and waits until it
// runs or gives up.
[[noreturn]] void FinishLaunch(pid_t child, int readFd, const std::string& pidPath) {
    QMX_TRACE(3, "fork the child process success. Childpid is %d\n", static_cast<int>(child));
    if (!WritePidDigits(g_pidFd, child)) {
        int err = errno;
        QMX_TRACE(2, "Unable open pid file\n");
        QMX_TRACE(2, "Cannot write %s: %s", pidPath.c_str(), std::strerror(err));
        std::fprintf(stderr, "QMXsmsrv: cannot write the pid file %s: %s.\n", pidPath.c_str(), std::strerror(err));
        std::exit(kExitPidFile);
    }
    ::close(g_pidFd);  // the child's descriptor keeps the lock
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(readFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) std::exit(kExitStopped);
    QMX_TRACE(1, "The service (pid %d) ended during its start.", static_cast<int>(child));
    std::fprintf(stderr,
                 "QMXsmsrv: the service (pid %d) ended during its start; see the system log and the flow log "
                 "(qmxsmctl status shows the reason).\n",
                 static_cast<int>(child));
    std::exit(kExitStartFailed);
}

bool InstallHandler(int signum, const char* name) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = daemon_sigterm_handler_func;
    action.sa_flags = 0;
    if (sigemptyset(&action.sa_mask) != 0) {
        QMX_TRACE(2, "sigemptyset() failed!So %s exit\n", name);
        return false;
    }
    if (sigaddset(&action.sa_mask, signum) != 0) {
        QMX_TRACE(2, "sigaddset() failed!So %s exit\n", name);
        return false;
    }
    if (sigaction(signum, &action, nullptr) == -1) {
        QMX_TRACE(2, "sigaction() failed!So %s exit\n", name);
        return false;
    }
    return true;
}

void RequestHandler(int signum) {
    int savedErrno = errno;
    if (signum == SIGHUP)
        RequestReload();
    else
        RequestCycle();
    errno = savedErrno;
}

// SIGHUP (reload) and SIGUSR1 (a cycle now). Restarted system calls: the
// service thread's waits do not care, and nothing else should see EINTR.
bool InstallRequestHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = RequestHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signum : {SIGHUP, SIGUSR1}) {
        if (sigaction(signum, &action, nullptr) == -1) {
            QMX_TRACE(2, "sigaction(%d) failed: %s", signum, std::strerror(errno));
            return false;
        }
    }
    return true;
}

void PrintHelp(FILE* out) {
    std::fprintf(out,
                 "Usage: QMXsmsrv [-f | --foreground]\n"
                 "       QMXsmsrv --help | --version\n"
                 "\n"
                 "IML monitoring service of the server-management agent. Without options it\n"
                 "detaches from the caller (new session, working directory /, standard streams\n"
                 "on /dev/null) as the init script expects: the launching process ends with 0\n"
                 "once the service runs, with 5 when the service ended during its start.\n"
                 "SIGHUP re-reads the settings and the definition file, SIGUSR1 runs a cycle\n"
                 "now.\n"
                 "\n"
                 "Options:\n"
                 "  -f, --foreground  run in the foreground (no fork), for debugging and for\n"
                 "                    systemd's Type=notify; the trace also goes to standard\n"
                 "                    error (not when NOTIFY_SOCKET is set); SIGTERM or Ctrl-C\n"
                 "                    stops the service\n"
                 "      --help        show this text\n"
                 "      --version     show the version\n"
                 "\n"
                 "The service is started by root and needs the agent's core service\n"
                 "VAVuverazud: a live process named in /run/VAVuverazud.pid or\n"
                 "/var/run/VAVuverazud.pid. Before it talks to the controller it gives up\n"
                 "root for the service user (qmxsmsrv, or the ServiceUser setting); a small\n"
                 "part that reads nothing from the network keeps root for the credential\n"
                 "files and the restart. A refused start says why on standard error and in\n"
                 "the system log.\n"
                 "\n"
                 "Exit status: 0 stopped (launching process: started), 1 the core service\n"
                 "VAVuverazud is not active, 2 usage error or fork failed, 3 pid file unusable,\n"
                 "4 signal handler, 5 the service ended during its start, 6 the service user\n"
                 "is missing or unusable, 7 another instance runs. See QMXsmsrv(8).\n");
}

// Refusal of a start that cannot give up root: system log, standard error
// (unless that is the journal) and the manager's status line.
int RefuseServiceUser(const char* name, const std::string& why) {
    const std::string text = std::string(name) + " cannot give up root: " + why +
                             "; create it (useradd --system) or name another with qmxsmctl set ServiceUser NAME. So " +
                             name + " exit";
    LogRefusal(name, LOG_ERR, text);
    QMX_TRACE(1, "%s", text.c_str());
    if (!StderrIsJournal()) std::fprintf(stderr, "%s: %s.\n", name, text.c_str());
    NotifyStatus(text);
    return kExitServiceUser;
}

// Forks the privileged part, makes the tree the identity's and drops; from
// here the credentials and the restart go through the part.
bool GiveUpRoot(const char* name, const ServiceIdentity& identity) {
    std::string error;
    if (!StartPrivilegedPart(IsSystemdMode(), g_pidFd, g_readyFd, error)) {
        RefuseServiceUser(name, "the privileged part cannot start (" + error + ")");
        return false;
    }
    char tracePath[504] = {};
    DWORD maxSize = 0, generations = 0;
    GetInternalLogInfo(tracePath, 503, &maxSize, &generations);
    PrepareOwnTree(identity, tracePath);
    if (!DropToIdentity(identity, error)) {
        RefuseServiceUser(name, "the drop to '" + identity.name + "' failed (" + error + ")");
        return false;
    }
    SetUserInfoSource(AskCredentials);
    SetServiceRestartHook(AskRestart);
    return true;
}

}  // namespace

int ParseServiceArguments(int argc, char** argv, bool& foreground) {
    foreground = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--help" || arg == "-h") {
            PrintHelp(stdout);
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("QMXsmsrv %s\n", QMX_VERSION);
            return 0;
        }
        if (arg == "-f" || arg == "--foreground") {
            foreground = true;
            continue;
        }
        std::fprintf(stderr, "QMXsmsrv: unknown argument '%s'\nUsage: QMXsmsrv [-f | --foreground] | --help | --version\n",
                     arg.c_str());
        return kExitUsage;
    }
    return -1;
}

void GetInternalLogInfo(char* lpPath, DWORD dwSize, DWORD* pdwMaxSize, DWORD* pdwGeneration) {
    if (!lpPath || !pdwMaxSize || !pdwGeneration || dwSize == 0) return;

    std::string dir = kInternalKeyDir;
    if (getreg((dir + "V_FILEPATH").c_str(), REG_SZ, static_cast<int>(dwSize), lpPath) == -1 || lpPath[0] == '\0') {
        // The default is a fixed path below the root; a long root must not
        // overflow the caller's buffer.
        std::snprintf(lpPath, dwSize, "%s", QmxRootPath(kDefaultTracePath).c_str());
    }

    DWORD dwValue = 0;
    if (getreg((dir + "V_MAXLOGSIZE").c_str(), REG_DWORD, sizeof(DWORD), &dwValue) == -1)
        dwValue = kDefaultTraceMaxSize;
    else if (dwValue < kMinimumTraceMaxSize)
        dwValue = kMinimumTraceMaxSize;
    *pdwMaxSize = dwValue;

    dwValue = 0;
    if (getreg((dir + "V_GENERATION").c_str(), REG_DWORD, sizeof(DWORD), &dwValue) == -1)
        dwValue = kDefaultTraceGenerations;
    *pdwGeneration = dwValue;
}

void InitTraceFromSettings(int flags) {
    char szPath[504];
    std::memset(szPath, 0, sizeof(szPath));
    DWORD dwMaxSize = 0;
    DWORD dwGeneration = 0;
    // Only 503 bytes are offered, so the path always stays terminated.
    GetInternalLogInfo(szPath, 503, &dwMaxSize, &dwGeneration);
    g_traceFlags = flags;
    g_traceFromSettings = true;
    SetReloadTraceHook(ReloadTraceSettings);
    TraceLogInit(szPath, "QMXsmsrv", dwMaxSize >> 10, dwGeneration, flags);
}

void ReloadTraceSettings() {
    if (!g_traceFromSettings) return;  // a trace of someone else's (tests)
    InitTraceFromSettings(g_traceFlags);
    QMX_TRACE(3, "Trace settings read again (detail %s).", QmxTraceDetailOn() ? "on" : "off");
}

void BlockRequestSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void UnblockRequestSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void daemon_sigterm_handler_func(int signum) { daemon_sigterm_handler(signum); }

int daemon_start(char* name) { return daemon_run(name, false); }

int daemon_run(char* name, bool foreground) {
    char szLang[128];
    std::memset(szLang, 0, sizeof(szLang));

    if (!IsSystemdMode() && IsServiceAlreadyRunning(name)) {
        LogRefusal(name, LOG_INFO, std::string(name) + " is already running!");
        QMX_TRACE(1, "%s is already running!\n", name);
        if (!StderrIsJournal())
            std::fprintf(stderr, "%s: another instance is already running (%s names a live %s).\n", name,
                         QmxRootPath(kVarRunPidFile).c_str(), name);
        return kExitAlreadyRunning;
    }

    if (IsVAVuverazudReady() == 0) {
        LogRefusal(name, LOG_ERR, "VAVuverazud is not active! So " + std::string(name) + " exit");
        QMX_TRACE(1, "VAVuverazud is not active!So %s exit\n", name);
        if (!StderrIsJournal())
            std::fprintf(stderr,
                         "%s: the agent's core service VAVuverazud is not active (no live process named in %s or %s); "
                         "start it first.\n",
                         name, QmxRootPath(kCoreRunPidFile).c_str(), QmxRootPath(kCoreVarRunPidFile).c_str());
        return kExitCoreInactive;
    }

    // Started by root: it must become the service user, or not start at all.
    const bool dropRoot = ::geteuid() == 0;
    ServiceIdentity identity;
    if (dropRoot) {
        std::string why;
        if (!LookupServiceIdentity(ServiceUserName(), identity, why)) return RefuseServiceUser(name, why);
    }

    std::vector<std::string> pidPaths;
    if (IsSystemdMode()) pidPaths.push_back(QmxRootPath(kRunPidFile));
    pidPaths.push_back(QmxRootPath(kVarRunPidFile));
    std::string pidPath, pidError;
    switch (LockPidFile(pidPaths, g_pidFd, pidPath, pidError)) {
        case PidFileLock::Busy:
            LogRefusal(name, LOG_INFO, std::string(name) + " is already running!");
            QMX_TRACE(1, "%s is already running!\n", name);
            QMX_TRACE(1, "%s is locked by another process.", pidPath.c_str());
            if (!StderrIsJournal())
                std::fprintf(stderr, "%s: another instance is already running (it holds the lock of %s).\n", name,
                             pidPath.c_str());
            return kExitAlreadyRunning;
        case PidFileLock::Failed:
            QMX_TRACE(2, "Unable open pid file\n");
            QMX_TRACE(2, "Pid file refused: %s", pidError.c_str());
            std::fprintf(stderr, "%s: the pid file cannot be used: %s%s.\n", name, pidError.c_str(),
                         ::geteuid() != 0 ? " (the service needs root)" : "");
            return kExitPidFile;
        case PidFileLock::Locked:
            break;
    }

    // SIGTERM stays pending from here until the handler is armed: the pid
    // file may name the child before the child can take the signal.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &previous);

    if (foreground) {
        if (!WritePidDigits(g_pidFd, getpid())) {
            int err = errno;
            QMX_TRACE(2, "Unable open pid file\n");
            QMX_TRACE(2, "Cannot write %s: %s", pidPath.c_str(), std::strerror(err));
            std::fprintf(stderr, "%s: cannot write the pid file %s: %s.\n", name, pidPath.c_str(), std::strerror(err));
            return kExitPidFile;
        }
    } else {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            int err = errno;
            QMX_TRACE(2, "error:fork the child process failed. exit\n");
            QMX_TRACE(2, "pipe: %s", std::strerror(err));
            std::fprintf(stderr, "%s: cannot create the start pipe: %s.\n", name, std::strerror(err));
            return kExitDetachFailed;
        }
        pid_t child = fork();
        if (child < 0) {
            int err = errno;
            QMX_TRACE(2, "error:fork the child process failed. exit\n");
            std::fprintf(stderr, "%s: cannot fork the service process: %s.\n", name, std::strerror(err));
            return kExitDetachFailed;
        }
        if (child > 0) {
            ::close(pipeFds[1]);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            FinishLaunch(child, pipeFds[0], pidPath);
        }
        ::close(pipeFds[0]);
        g_readyFd = pipeFds[1];
        Detach();
        SetServiceRunningHook(NotifyRunning);
    }
    if (dropRoot && !GiveUpRoot(name, identity)) return kExitServiceUser;

    std::memset(szLang, 0, sizeof(szLang));
    GetSystemDefaultLANGWithSetenv(szLang);

    if (!InstallHandler(SIGTERM, name) || (foreground && !InstallHandler(SIGINT, name)) || !InstallRequestHandlers())
        return kExitSignal;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    // Requests that came meanwhile are taken now, by their handlers.
    UnblockRequestSignals();

    ServiceStart();
    if (MonitoringThreadLeft()) ::_exit(kExitStopped);
    return kExitStopped;
}
