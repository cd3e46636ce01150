// Process entry: reads the internal trace settings straight from their value
// files, refuses a second instance (SysV mode) or an inactive core service,
// detaches, writes the pid file, sets the language, arms SIGTERM and runs the
// service body until it stops.
#include "service/Service.h"

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/qmxsmsrv.h"

#define QMX_TRACE_SOURCE "Service"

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

enum ExitCode {
    kExitStopped = 0,
    kExitCoreInactive = 1,
    kExitDetachFailed = 2,
    kExitPidFile = 3,
    kExitSignal = 4,
    kExitAlreadyRunning = 7,
};

bool IsSystemdMode() {
    return access(QmxRootPath(kSystemctlPath).c_str(), X_OK) == 0 &&
           access(QmxRootPath(kUnitFilePath).c_str(), R_OK) == 0;
}

bool WritePidFile(FILE* file, pid_t pid) {
    bool ok = std::fprintf(file, "%d", static_cast<int>(pid)) > 0;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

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

void daemon_sigterm_handler_func(int signum) { daemon_sigterm_handler(signum); }

int daemon_start(char* name) {
    char szLang[128];
    std::memset(szLang, 0, sizeof(szLang));

    if (!IsSystemdMode() && IsServiceAlreadyRunning(name)) {
        syslog(LOG_INFO, "%s is already running!\n", name);
        QMX_TRACE(1, "%s is already running!\n", name);
        return kExitAlreadyRunning;
    }

    if (IsVAVuverazudReady() == 0) {
        syslog(LOG_INFO, "VAVuverazud is not active! So %s exit\n", name);
        QMX_TRACE(1, "VAVuverazud is not active!So %s exit\n", name);
        return kExitCoreInactive;
    }

    if (IsSystemdMode()) {
        pid_t child = fork();
        if (child < 0) {
            QMX_TRACE(2, "error:fork the child process failed. exit\n");
            return kExitDetachFailed;
        }
        if (child > 0) {
            QMX_TRACE(3, "fork the child process success. Childpid is %d\n", static_cast<int>(child));
            FILE* file = std::fopen(QmxRootPath(kRunPidFile).c_str(), "w");
            if (!file) file = std::fopen(QmxRootPath(kVarRunPidFile).c_str(), "w");
            if (!file) {
                QMX_TRACE(2, "Unable open pid file\n");
                std::exit(kExitPidFile);
            }
            WritePidFile(file, child);
            std::exit(kExitStopped);
        }
    } else {
        umask(022);
        if (daemon(0, 0) == -1) {
            QMX_TRACE(1, "daemon() failed! exit. \n");
            return kExitDetachFailed;
        }
        close_allfd(3);
        FILE* file = std::fopen(QmxRootPath(kVarRunPidFile).c_str(), "w");
        if (!file) {
            QMX_TRACE(2, "Unable open pid file\n");
            return kExitPidFile;
        }
        WritePidFile(file, getpid());
    }

    std::memset(szLang, 0, sizeof(szLang));
    GetSystemDefaultLANGWithSetenv(szLang);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = daemon_sigterm_handler_func;
    action.sa_flags = 0;
    if (sigemptyset(&action.sa_mask) != 0) {
        QMX_TRACE(2, "sigemptyset() failed!So %s exit\n", name);
        return kExitSignal;
    }
    if (sigaddset(&action.sa_mask, SIGTERM) != 0) {
        QMX_TRACE(2, "sigaddset() failed!So %s exit\n", name);
        return kExitSignal;
    }
    if (sigaction(SIGTERM, &action, nullptr) == -1) {
        QMX_TRACE(2, "sigaction() failed!So %s exit\n", name);
        return kExitSignal;
    }

    ServiceStart();
    return kExitStopped;
}
