// Service body. ServiceStart acquires in order (installation directory, flow
// log, stop event, exit event, alert library, settings, target table,
// monitoring thread), blocks until either event is set, then releases in
// reverse through one path. ServiceStop sets the stop event and interrupts a
// collector call.
//
// A stop waits kStopGraceMs for the monitoring thread. A thread still inside
// an interpreter call then (a loop in one C function, a lock wait the
// interpreter does not interrupt) is taken over once the call's own time, if
// it has one (the collector's logout), has passed: it never runs our code
// again, and what it last saved is complete, since no state is written
// during an interpreter call (the report pass makes none; the per-entry
// record is the truth mid-pass and is only written between entries, outside
// any call). The main thread flushes the store as the thread's own end would,
// runs the rest of the release sequence and the process ends without waiting
// for the interpreter. A thread outside every call is writing its state: the
// stop waits for it to finish that or to enter a call.
#include "service/qmxsmsrv.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bridge/PyStop.h"
#include "common/LogFile.h"
#include "common/Metrics.h"
#include "common/Notify.h"
#include "common/SettingExt.h"
#include "common/StoreHealth.h"
#include "common/StringOperation.h"
#include "health/FailureNotice.h"
#include "monitor/Monitoring.h"
#include "monitor/CycleWait.h"
#include "report/Setting.h"

#define QMX_TRACE_SOURCE "qmxsmsrv"

namespace {

constexpr DWORD kPathBufferSize = 4096;
const char* const kDefaultQmxDir = "/opt/veq/halvorn";
void (*g_pfnRunning)() = nullptr;
// The stop ends the process within 2 s: 1 s of waiting leaves room for the
// flush and the release sequence on a loaded machine.
constexpr DWORD kStopGraceMs = static_cast<DWORD>(StopBudget::kGrace * 1000);
constexpr DWORD kStopPollMs = 10;
bool g_bMonitoringThreadLeft = false;

// Waits for the monitoring thread. True when it ended and was joined; false
// when a stop's grace time passed with the thread inside an interpreter call,
// which is then taken over. A thread that ends by itself is always joined.
bool AwaitMonitoringThread(pthread_t thread) {
    if (WaitForSingleObject(g_hServerStopEvent, 0) == WAIT_OBJECT_0 &&
        WaitForSingleObject(g_hExitThreadEvent, kStopGraceMs) != WAIT_OBJECT_0) {
        while (WaitForSingleObject(g_hExitThreadEvent, kStopPollMs) != WAIT_OBJECT_0)
            if (QmxPyAbandonCall()) return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

// What the monitoring thread's end would have done had its call returned:
// its cycle's values were written before the call, only not synced.
void SaveForMonitoringThread() {
    WriteLog("Left in a hung interpreter call", "MonitoringThread", LOG_LEVEL_ERROR, 1);
    // Taken over at the grace time, or later when the call had time of its
    // own (a logout, the finalisation): the figure is the real one.
    const double since = QmxPySecondsSinceStopRequest();
    QMX_TRACE(1, "The monitoring thread is still in an interpreter call %ld ms after the stop request; "
                 "the process ends without it.", since < 0 ? 0L : static_cast<long>(since * 1000));
    LONG rc = RegFlushKey(HKEY_LOCAL_MACHINE);
    if (rc != ERROR_SUCCESS)
        QMX_TRACE(1, "Registry flush failed (error %d): a power loss may repeat this cycle's reports.",
                  static_cast<int>(rc));
}

// Keeps SIGTERM away while the stop event is being closed, so the handler
// never sets an event that is going away.
class SigtermBlock {
public:
    SigtermBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &m_previous);
    }
    ~SigtermBlock() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SigtermBlock(const SigtermBlock&) = delete;
    SigtermBlock& operator=(const SigtermBlock&) = delete;

private:
    sigset_t m_previous;
};

// The objects ServiceStart acquired, released in reverse order.
struct ServiceResources {
    pthread_t thread = 0;
    bool threadStarted = false;

    ~ServiceResources() {
        if (threadStarted && !AwaitMonitoringThread(thread)) {
            g_bMonitoringThreadLeft = true;
            SaveForMonitoringThread();
        } else if (threadStarted) {
            // The platform ignores values it did not create.
            CloseHandle(reinterpret_cast<HANDLE>(thread));
            WriteLog("MonitoringThread", "CloseHandle", LOG_LEVEL_DEBUG, 1);
            QMX_TRACE(0, "CloseHandle MonitoringThread.");
        }
        if (g_hServerStopEvent) {
            SigtermBlock block;
            HANDLE hEvent = g_hServerStopEvent;
            g_hServerStopEvent = nullptr;
            CloseHandle(hEvent);
            WriteLog("ServerStopEvent", "CloseHandle", LOG_LEVEL_DEBUG, 1);
            QMX_TRACE(0, "CloseHandle ServerStopEvent.");
        }
        if (g_hExitThreadEvent) {
            CloseHandle(g_hExitThreadEvent);
            g_hExitThreadEvent = nullptr;
            WriteLog("ExitThreadEvent", "CloseHandle", LOG_LEVEL_DEBUG, 1);
            QMX_TRACE(0, "CloseHandle ExitThreadEvent.");
        }
        if (g_hReportLib) {
            FreeLibrary(g_hReportLib);
            g_hReportLib = nullptr;
            g_SendIndication = nullptr;
            WriteLog("ReportLib", "FreeLibrary", LOG_LEVEL_DEBUG, 1);
            QMX_TRACE(0, "Free ReportLib.");
        }
        NoteServiceStopped();
        WriteLog("End\n", "", LOG_LEVEL_INFO, 1);
        QMX_TRACE(0, "<");
    }
};

}  // namespace

void GetQmxDirPath() {
    char szBuffer[kPathBufferSize];
    std::memset(szBuffer, 0, sizeof(szBuffer));
    DWORD dwCount = ExpandEnvironmentStrings("%QmxDir%", szBuffer, kPathBufferSize);
    if (dwCount >= 3 && dwCount <= kPathBufferSize - 1)
        g_strQmxDir = szBuffer;
    else
        g_strQmxDir = QmxRootPath(kDefaultQmxDir);
    QMX_TRACE(0, "QmxDir : %s", g_strQmxDir.c_str());
}

int LoadReportFunc() {
    WriteLog("Start", "LoadReportFunc", LOG_LEVEL_DEBUG, 0);
    g_hReportLib = LoadLibrary((g_strQmxDir + "/lib/libsorrel.so").c_str());
    if (!g_hReportLib) {
        WriteLog("libsorrel.so", "LoadReportFunc", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "< Load libsorrel.so failed ");
        return 0;
    }
    g_SendIndication = reinterpret_cast<SendIndicationFunc>(GetProcAddress(g_hReportLib, "SendIndication"));
    if (!g_SendIndication) {
        WriteLog("SendIndication", "GetProcAddress", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "< Get SendIndication failed ");
        return 0;
    }
    WriteLog("End", "LoadReportFunc", LOG_LEVEL_DEBUG, 0);
    return 1;
}

pthread_t StartMonitoringThread() {
    pthread_t thread = 0;
    if (pthread_create(&thread, nullptr, QmxMonitoringThread, nullptr) != 0) {
        WriteLog("pMonitorThread", "StartMonitoringThread", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "<pthread_create failed.");
        return 0;
    }
    return thread;
}

void ServiceStart() {
    QMX_TRACE(0, ">ServiceStart");
    ServiceResources resources;

    GetQmxDirPath();
    if (g_strQmxDir.empty()) {
        WriteLog("g_strQmxDir", "GetQmxDirPath", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "QmxDir is null");
        return;
    }

    GetTraceLogInfo();
    WriteLog("Start", "", LOG_LEVEL_INFO, 0);
    WriteLog("QmxDir=" + g_strQmxDir, "", LOG_LEVEL_INFO, 0);

    Main_PID = getpid();
    char szEventName[256];
    std::memset(szEventName, 0, sizeof(szEventName));
    std::snprintf(szEventName, sizeof(szEventName), "%d_%s", Main_PID, "Server_Stop");
    g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, szEventName);
    if (!g_hServerStopEvent) {
        WriteLog("ServerStopEvent", "CreateEvent", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "Create ServerStopEvent failed.");
        return;
    }
    // A SIGTERM that came before the event existed found nothing to set.
    if (IsStopRequested()) SetEvent(g_hServerStopEvent);
    g_hExitThreadEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!g_hExitThreadEvent) {
        WriteLog("ExitThreadEvent", "CreateEvent", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "Create ExitThreadEvent failed.");
        return;
    }

    if (!LoadReportFunc()) {
        WriteLog("LoadReportFunc", "LoadReportFunc", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "LoadReportFunc failed.");
        NoteServiceFailure("The alert library " + g_strQmxDir + "/lib/libsorrel.so cannot be used");
        return;
    }

    GetMonitoringInfo();
    SetMetricsErrorSink(NoteMetricsError);
    StartStoreHealth(NoteStoreHealth);
    LoadMetricsSettings();
    GetServiceStart();
    GetBackupDatInfo();
    NoteServiceStarted();

    WriteLog("PID=" + IntToString(static_cast<int32_t>(GetCurrentProcessId()), 10, 1), "", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "PID : %d", static_cast<int>(GetCurrentProcessId()));

    if (!GetTargetEventInfo()) {
        QMX_TRACE(1, "get target event failed.");
        const std::string file = g_strQmxDir + "/data/qmxsmsrv.conf";
        NoteServiceFailure("The target-event definition file " + file +
                           (access(file.c_str(), F_OK) == 0 ? " is invalid" : " is missing") +
                           " (report 0xC000238D); check it with qmxsmctl check-config");
        WriteMetricsFile();
        return;
    }

    if (WaitForSingleObject(g_hServerStopEvent, 0) == WAIT_OBJECT_0) {
        QMX_TRACE(3, "Stop requested during the start; monitoring not started.");
        return;
    }

    resources.thread = StartMonitoringThread();
    if (resources.thread == 0) {
        WriteLog("MonitoringThread", "StartMonitoringThread", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "StartMonitoringThread failed.");
        return;
    }
    resources.threadStarted = true;

    if (g_pfnRunning) g_pfnRunning();
    NotifyReady();
    HANDLE handles[2] = {g_hServerStopEvent, g_hExitThreadEvent};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    NotifyStopping();
}

void SetServiceRunningHook(void (*hook)()) { g_pfnRunning = hook; }

bool MonitoringThreadLeft() { return g_bMonitoringThreadLeft; }

extern "C" void ServiceStop() {
    HANDLE hEvent = g_hServerStopEvent;
    if (hEvent) SetEvent(hEvent);
    // After the event: the interrupted call must find the stop requested.
    InterruptMonitoring();
}
