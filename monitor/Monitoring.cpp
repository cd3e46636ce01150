// Monitoring thread and cycle, and the retrieval of the IML list through the
// collector module.
//
// The thread owns the interpreter: it starts it, runs one cycle per interval
// (credential and stall gates, collector run, dispatch on the result code)
// and finalises it when it ends. Only this thread touches the interpreter,
// the IML array and the supervision counters, so nothing is locked.
#include "bridge/PyCompat.h"

#include "monitor/Monitoring.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "bridge/PyData.h"
#include "bridge/PyError.h"
#include "bridge/PyInterpreter.h"
#include "bridge/PyRelease.h"
#include "bridge/PyStop.h"
#include "bridge/QmxDateTime.h"
#include "bridge/QmxiloInfo.h"
#include "common/CollectorStatus.h"
#include "common/CycleResult.h"
#include "common/LogFile.h"
#include "common/Metrics.h"
#include "common/Notify.h"
#include "common/Process.h"
#include "common/SettingExt.h"
#include "common/StringOperation.h"
#include "health/FailureNotice.h"
#include "health/QmxStallMonitoring.h"
#include "health/SettingExt.h"
#include "monitor/CycleWait.h"
#include "report/Ledger.h"
#include "report/Report.h"
#include "report/Setting.h"

#define QMX_TRACE_SOURCE "Monitoring"

#ifndef QMX_VERSION
#define QMX_VERSION "unknown"
#endif

int32_t g_iPreviousErrorCode = 0;
IMLINFO* g_tagImlList = nullptr;
DWORD g_dwMaxIndex = 0;
DWORD g_dwNewEventIndex = 0;

namespace {

constexpr DWORD kUserInfoSize = 256;

// Storage behind g_tagImlList (kept between cycles); g_tagImlList only
// mirrors it while a cycle's list is in it.
std::unique_ptr<IMLINFO[]> s_imlStorage;
size_t s_imlCapacity = 0;

// Which collector function answered a cycle's list.
enum class ImlFunction { Whole, WholeWithoutChanges, Changes };
// Said once when it changes, not every cycle.
int s_lastImlFunction = -1;

// More records than this are released at the end of a cycle (ReleaseBigImlList).
constexpr size_t kKeptImlRecords = 4096;
// The heap is given back after each cycle until the process's first
// complete one (ReleaseBigImlList).
bool s_bTrimmedAfterStart = false;

// Text longer than this is not kept as capacity in a reused record.
constexpr size_t kKeptTextCapacity = 4096;

void ResetText(std::string& text) {
    if (text.capacity() > kKeptTextCapacity)
        std::string().swap(text);
    else
        text.clear();
}

// A record as IMLINFO() makes it, keeping the storage of short texts.
void ResetImlRecord(IMLINFO& record) {
    record.iEventNumber = 0;
    ResetText(record.strCreated);
    ResetText(record.strUpdated);
    record.wEventClass = 0;
    record.wEventCode = 0;
    record.bRepaired = 0;
    ResetText(record.strSeverity);
    ResetText(record.strMessage);
    ResetText(record.strRecommendedAction);
}
// Set when InitMonitoring started the interpreter (and so must finalise it).
bool s_bOwnInterpreter = false;
// Set on the thread that runs QmxMonitoringThread: only that thread ends
// itself in CloseMonitoringThread.
thread_local bool t_bMonitoringThread = false;

// A failed call or parse leaves the error indicator set; a later call into
// the interpreter with it set fails on its own. The trace gets the exception's
// type and the first line of its own text, never the call's arguments.
void ClearPyError(const char* where) { QMX_TRACE_PY_ERROR(where); }

const char* PyTypeName(PyObject* pObject) { return pObject ? Py_TYPE(pObject)->tp_name : "nothing"; }

// Wipes a credential buffer so that it does not stay on the stack.
void WipeBuffer(char* buffer, size_t size) {
    volatile char* p = buffer;
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Starts "/bin/sh -c command" fully detached and does not wait for it: the
// restart it asks for waits for this daemon to stop, which it could not while
// its monitoring thread waited for the command. The intermediate child exits
// at once and is reaped here; the command itself is adopted by init, so no
// zombie stays behind. Between fork and exec only async-signal-safe calls.
void StartDetachedCommand(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    struct rlimit rl;
    int maxFd = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
                    ? static_cast<int>(rl.rlim_cur)
                    : 65536;

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        WriteLog(std::string("fork: ") + std::strerror(err), "ServiceRestart", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "fork for the restart command failed: %s", std::strerror(err));
        return;
    }
    if (pid == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        int nullFd = ::open("/dev/null", O_RDWR);
        if (nullFd >= 0) {
            ::dup2(nullFd, 0);
            ::dup2(nullFd, 1);
            ::dup2(nullFd, 2);
        }
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
            for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void (*s_pfnRestartHook)() = nullptr;

// Asks the init system to restart the service (two 10001 results in a row),
// through the part that kept root where there is one.
void RestartService() {
    WriteLog("ServiceRestart", "", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "ServiceRestart");
    if (s_pfnRestartHook)
        s_pfnRestartHook();
    else
        RunServiceRestartCommand();
}

}  // namespace

void SetServiceRestartHook(void (*hook)()) { s_pfnRestartHook = hook; }

void RunServiceRestartCommand() {
    const std::string systemctl = QmxRootPath("/usr/bin/systemctl");
    const std::string unit = QmxRootPath("/usr/lib/systemd/system/QMXsmsrv.service");
    std::string command;
    if (PathExists(systemctl) && PathExists(unit))
        command = QmxShellQuote(systemctl) + " restart QMXsmsrv.service";
    else
        command = QmxShellQuote(QmxRootPath("/etc/init.d/QMXsmsrv")) + " restart";
    QMX_TRACE(3, "Restart command: %s", command.c_str());
    StartDetachedCommand(command);
}

namespace {

// Duration of the last collector call, for the metrics.
double s_callSeconds = 0;

// Thread CPU time of a cycle's parts, for the metrics. Each mark charges the
// time since the previous one to a part.
class PhaseClock {
public:
    void Start() {
        for (double& spent : m_spent) spent = 0;
        m_last = Now();
    }
    void Mark(CyclePhase phase) {
        const double now = Now();
        m_spent[static_cast<int>(phase)] += now - m_last;
        m_last = now;
    }
    void CopyTo(double (&spent)[kCyclePhaseCount]) const {
        for (int p = 0; p < kCyclePhaseCount; ++p) spent[p] = m_spent[p];
    }

private:
    static double Now() {
        struct timespec ts;
        if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    double m_spent[kCyclePhaseCount] = {};
    double m_last = 0;
};
PhaseClock s_phases;

// ExecutePythonScript, timed for the metrics.
int32_t RunCollector(std::string& time, const char* credential0, const char* credential1) {
    const auto begin = std::chrono::steady_clock::now();
    int32_t result = ExecutePythonScript(time, credential0, credential1);
    s_callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return result;
}

// Success path of a cycle (result 200). Returns 0 when a stop was requested
// before the report pass or during it.
int HandleSuccessfulCycle(const std::string& strCurrentTime) {
    g_dwLoginErrorCount = 0;
    g_dwStallErrorCount = 0;
    // Without a controller time the IML was not fetched: nothing to search,
    // and the saved checked time and first-start state must stay as they are.
    if (!strCurrentTime.empty()) {
        s_phases.Mark(CyclePhase::Other);
        BeginCheckedPass(strCurrentTime, g_tagImlList, g_dwMaxIndex);
        if (SearchNewEventNumber() == 1) {
            QMX_TRACE(3, "New event index:%u", g_dwNewEventIndex);
            if (StopRequested()) {
                StopCheckedPass();
                return 0;
            }
            CheckAndReportIml();
            if (g_bPassStopped) {
                StopCheckedPass();
                return 0;
            }
        }
        // The first start is over before its pass's end is recorded: a kill
        // in between must not make the next start a first start again.
        // A flag that is not on the disk holds the pass's end back: a
        // stored end without it would make the next start a first start.
        if (g_dwServiceStart == 0) {
            if (SetServiceStart())
                g_dwServiceStart = 1;
            else
                HoldCheckedPass();
        }
        s_phases.Mark(CyclePhase::Pass);
        // Record, checked values and CheckedTime together.
        if (EndCheckedPass(strCurrentTime)) g_strCheckedTime = strCurrentTime;
        s_phases.Mark(CyclePhase::Store);
    } else {
        QMX_TRACE(3, "No controller time in this cycle, checked time kept.");
    }
    if (g_dwLoginErrorSupport != 0) SetLoginErrorReport(0);
    if (g_dwStallErrorSupport != 0) ReportStallRecoveredEvent();
    return 1;
}

// A read of the controller's log still in progress (get_iml's 202): the
// controller answered and the read goes on, so it is no stall; the login
// worked, so the login-error state ends as after a successful cycle. Nothing
// is searched or reported, and the checked time stays: the entries behind it
// are reported once the whole log is known.
void HandleReadInProgress() {
    g_dwStallErrorCount = 0;
    g_dwLoginErrorCount = 0;
    if (g_dwLoginErrorSupport != 0) SetLoginErrorReport(0);
    if (g_dwStallErrorSupport != 0) ReportStallRecoveredEvent();
}

// The store syncs nothing per value: one flush per cycle bounds what a power
// loss can take back to this cycle's progress.
void FlushStore() {
    LONG rc = RegFlushKey(HKEY_LOCAL_MACHINE);
    if (rc != ERROR_SUCCESS)
        QMX_TRACE(1, "Registry flush failed (error %d): a power loss may repeat this cycle's reports.",
                  static_cast<int>(rc));
}

// The collector's module when the cycle imported it (a lookup in
// sys.modules, no import); borrowed, null when there is none.
PyObject* ImportedCollector() {
    PyObject* pModules = PyImport_GetModuleDict();
    return pModules ? PyDict_GetItemString(pModules, "qmxsmsrv") : nullptr;
}

// One value of the collector's figures; only numbers count.
CollectorStatValue StatValue(PyObject* pStats, const char* key) {
    CollectorStatValue value;
    PyObject* pValue = PyDict_GetItemString(pStats, key);  // borrowed
    if (!pValue) return value;
    value.kind = CollectorStatValue::NotANumber;
    if (PyFloat_Check(pValue)) {
        value.number = PyFloat_AsDouble(pValue);
#if !QMX_PY3
    } else if (PyInt_Check(pValue)) {
        value.number = static_cast<double>(PyInt_AsLong(pValue));
#endif
    } else if (PyLong_Check(pValue)) {
        value.number = PyLong_AsDouble(pValue);  // too large: an error, taken as no number
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return value;
        }
    } else {
        return value;
    }
    value.kind = CollectorStatValue::Number;
    return value;
}

// What was last said of the collector's figures: said again only when it
// changes, not every cycle.
std::string s_statsNote;

void NoteStatsTrace(const std::string& note) {
    if (note == s_statsNote) return;
    s_statsNote = note;
    if (!note.empty()) QMX_TRACE(1, "%s", note.c_str());
}

// The collector's figures of its work (cycle_stats(), when it has one),
// once at the end of every cycle, for the metrics. Whatever it gives back is
// outside input: no figures at all, or a value that is no sane number, is
// traced and never fails the cycle.
void ReadCollectorStats() {
    PyObject* pModule = ImportedCollector();
    if (!pModule) return;
    CollectorStatValue values[kStatKeyCount];
    bool has = false;
    bool isDict = false;
    const char* type = "nothing";
    Py_INCREF(pModule);
    {
        // Quick, but collector code all the same.
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        has = PyObject_HasAttrString(pModule, "cycle_stats") != 0;
        PyObject* pStats = has ? QmxPyCallMethod(pModule, "cycle_stats", "") : nullptr;
        if (pStats) {
            type = Py_TYPE(pStats)->tp_name;
            isDict = PyDict_Check(pStats) != 0;
            if (isDict)
                for (int k = 0; k < kStatKeyCount; ++k) values[k] = StatValue(pStats, kCollectorStatKeys[k]);
            Py_DECREF(pStats);
        }
        Py_DECREF(pModule);
    }
    ClearPyError("cycle_stats");
    if (!has || !isDict) {
        NoteNoCollectorStats();
        NoteStatsTrace(!has ? "The collector has no cycle_stats(): no collector metrics."
                            : std::string("cycle_stats() gave ") + type + ", not a dictionary: no collector metrics.");
        return;
    }
    const std::string unusable = NoteCollectorStats(values);
    NoteStatsTrace(unusable.empty() ? std::string()
                                    : "cycle_stats(): no usable number for " + unusable + "; 0 taken instead.");
}

// The first read's progress from the cycle's collector figures (-1: not said).
long long s_readProgress = -1;
long long s_readTotal = -1;

// The cycle's outcome and what it saw, for the metrics file; before the
// cycle's list is released.
void NoteCycleMetrics(bool called, int32_t result) {
    CycleSample sample;
    sample.called = called;
    sample.result = result;
    sample.collectorSeconds = s_callSeconds;
    s_phases.CopyTo(sample.phaseSeconds);
    sample.listEntries = g_dwMaxIndex;
    sample.checkedEntry = g_tagCheckedIml.iEventNumber;
    sample.stallCount = g_dwStallErrorCount;
    sample.loginCount = g_dwLoginErrorCount;
    const time_t now = ::time(nullptr);
    NoteMetricsCycle(sample, now);
    WriteMetricsFile();
    NotifyStatus(CycleStatusText(called, result, now, s_readProgress, s_readTotal) +
                 (EventStreamState() == "up" ? "; event stream up" : ""));
    NotifyWatchdog();
}

// "3.11.2" of "3.11.2 (main, ...) [GCC ...]".
std::string InterpreterVersion() {
    std::string version = Py_GetVersion();
    return version.substr(0, version.find(' '));
}

// Reads the trace settings again; set by the process entry, which owns the
// trace (none in tests, whose trace is their own).
void (*s_reloadTraceHook)() = nullptr;

// Re-reads the settings and the definition file. A definition file that
// does not load leaves the targets as they were.
void Reload() {
    NotifyReloading();
    WriteLog("Reload", "", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "Reload requested: settings and definition file.");
    // The logs' own settings first, so the rest of the reload is logged
    // under the new ones.
    CloseLogFiles();
    GetTraceLogInfo();
    GetBackupDatInfo();
    if (s_reloadTraceHook) s_reloadTraceHook();
    GetMonitoringInfo();
    LoadMetricsSettings();
    InitLoginErrorInfo();
    InitStallInfo();
    std::unique_ptr<TARGETEVENTINFO[]> previous(new TARGETEVENTINFO[QMX_MAX_TARGET_EVENTS]);
    for (int i = 0; i < QMX_MAX_TARGET_EVENTS; ++i) previous[i] = g_tagTargetEvent[i];
    std::string outcome;
    Notice notice;
    if (GetTargetEventInfo()) {
        outcome = "Settings and definition file reloaded (interval " + std::to_string(g_dwMonitoringCycle / 1000) +
                  " s).";
        notice.priority = LOG_NOTICE;
        notice.text = outcome;
    } else {
        for (int i = 0; i < QMX_MAX_TARGET_EVENTS; ++i) g_tagTargetEvent[i] = previous[i];
        const std::string file = g_strQmxDir + "/data/qmxsmsrv.conf";
        // The report it sent reads as at a start, where the service ends:
        // this line says that the service goes on.
        outcome = "Reload: the definition file " + file +
                  " does not load (report 0xC000238D); the service goes on and the previous target events stay "
                  "in use (check it with qmxsmctl check-config, then reload).";
        notice.priority = LOG_ERR;
        notice.text = outcome;
    }
    // One system-log line either way; the status file shows the interval
    // now in use.
    SendNotice(notice);
    NoteSettingsReloaded();
    QMX_TRACE(3, "%s", outcome.c_str());
    NoteMetricsStart(QMX_VERSION, InterpreterVersion(), g_dwMonitoringCycle / 1000);
    WriteMetricsFile();
    NotifyReloaded(outcome);
}

bool IsLoginError(int32_t result) { return CycleFailureOf(result) == CycleFailure::Login; }

struct ImlKey {
    const char* text;
    const char* objectName;
};
// Read order of an entry's keys; the keys are released in the same order.
constexpr ImlKey kImlKeys[] = {
    {"EventNumber", "pEventNumberKey"}, {"Message", "pMessageKey"},
    {"RecommendedAction", "pRecommendedActionKey"}, {"Severity", "pSeverityKey"},
    {"Created", "pCreatedKey"}, {"Updated", "pUpdatedKey"},
    {"Class", "pEventClassKey"}, {"Code", "pEventCodeKey"},
    {"Repaired", "pRepairedKey"},
};
enum ImlKeyIndex { kEventNumber, kMessage, kRecommendedAction, kSeverity, kCreated, kUpdated, kClass, kCode, kRepaired };
constexpr size_t kImlKeyCount = sizeof(kImlKeys) / sizeof(kImlKeys[0]);

// Key objects shared by all entries of one list fill (made once per list,
// not nine times per entry); null outside GetImlList.
PyObject* s_listKeys[kImlKeyCount] = {};

struct ListKeys {
    ListKeys() {
        for (size_t i = 0; i < kImlKeyCount; ++i) s_listKeys[i] = QmxPyKeyFromString(kImlKeys[i].text);
    }
    ~ListKeys() {
        for (size_t i = 0; i < kImlKeyCount; ++i) {
            QmxPyCLEAR(s_listKeys[i], kImlKeys[i].objectName);
            s_listKeys[i] = nullptr;
        }
    }
};


void NoteImlFunction(ImlFunction used, const std::string& checkedTime, int32_t checkedNumber) {
    if (used == ImlFunction::Changes)
        QMX_TRACE(3, "get_iml_changes called (checked time %s, checked entry %d).", checkedTime.c_str(),
                  checkedNumber);
    if (static_cast<int>(used) == s_lastImlFunction) return;
    s_lastImlFunction = static_cast<int>(used);
    if (used == ImlFunction::WholeWithoutChanges)
        QMX_TRACE(3, "The collector has no get_iml_changes: get_iml gives the whole list every cycle.");
}

}  // namespace

void SetReloadTraceHook(void (*hook)()) { s_reloadTraceHook = hook; }

// ---- IML list ---------------------------------------------------------------

void InitImlList(int count) {
    if (!g_tagImlList || count <= 0) return;
    DWORD n = static_cast<DWORD>(count) < g_dwMaxIndex ? static_cast<DWORD>(count) : g_dwMaxIndex;
    for (DWORD i = 0; i < n; ++i) ResetImlRecord(g_tagImlList[i]);
}

void ClearImlList() {
    // The records stay allocated for the next cycle's list, which is mostly
    // the same: filling them again reuses their text storage.
    g_tagImlList = nullptr;
    g_dwMaxIndex = 0;
    g_dwNewEventIndex = 0;
}

void ReleaseBigImlList() {
    // Up to the process's first complete cycle the heap goes back anyway: the
    // collector has loaded what it knows of the logs by then, which freed far
    // more than it keeps.
    const bool bStarting = !s_bTrimmedAfterStart;
    if (g_iPreviousErrorCode == 200) s_bTrimmedAfterStart = true;
    // A collector that answers the relevant part gives a few entries in a
    // quiet cycle: the records of a first read or a catch-up would only pin
    // their memory. One that gives the whole list keeps them for reuse.
    if (s_imlCapacity <= kKeptImlRecords || s_lastImlFunction == static_cast<int>(ImlFunction::WholeWithoutChanges)) {
        if (bStarting) ::malloc_trim(0);
        return;
    }
    ClearImlList();
    const size_t records = s_imlCapacity;
    s_imlStorage.reset();
    s_imlCapacity = 0;
    // The interpreter's list went too: the heap's free top goes back to the
    // system instead of staying in the process for good.
    ::malloc_trim(0);
    QMX_TRACE(3, "Records of %zu IML entries released.", records);
}

void ParsePyListItem(DWORD index, PyObject* pItem) {
    if (!g_tagImlList || index >= g_dwMaxIndex) {
        QMX_TRACE(1, "IML record %u does not exist (%u records).", index, g_dwMaxIndex);
        return;
    }
    IMLINFO& record = g_tagImlList[index];
    if (!pItem || !PyDict_Check(pItem)) {
        WriteLog("Item " + IntToString(static_cast<int32_t>(index), 10, 1) + " not a dictionary", "ParsePyListItem",
                 LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "IML item %u is %s, not a dictionary; record left empty.", index, PyTypeName(pItem));
        return;
    }

    // The list's shared keys are borrowed; outside a list fill the entry
    // makes (and releases) its own.
    PyObject* keys[kImlKeyCount] = {};
    auto key = [&](ImlKeyIndex i) {
        if (s_listKeys[i]) return s_listKeys[i];
        if (!keys[i]) keys[i] = QmxPyKeyFromString(kImlKeys[i].text);
        return keys[i];
    };
    // Made before the marked call: nothing of ours is made inside.
    for (size_t i = 0; i < kImlKeyCount; ++i) key(static_cast<ImlKeyIndex>(i));
    try {
        // Plain values are read in one marked call; any other converts
        // itself (collector code that may hang), each in a marked call of
        // its own, with its log lines after it.
        bool plain[kImlKeyCount] = {};
        int32_t numbers[kImlKeyCount] = {};
        {
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            plain[kEventNumber] = ReadPlainI(pItem, key(kEventNumber), numbers[kEventNumber]);
            plain[kMessage] = ReadPlainText(pItem, key(kMessage), record.strMessage);
            plain[kRecommendedAction] = ReadPlainText(pItem, key(kRecommendedAction), record.strRecommendedAction);
            plain[kSeverity] = ReadPlainA(pItem, key(kSeverity), record.strSeverity);
            plain[kCreated] = ReadPlainTime(pItem, key(kCreated), record.strCreated);
            plain[kUpdated] = ReadPlainTime(pItem, key(kUpdated), record.strUpdated);
            for (ImlKeyIndex i : {kClass, kCode, kRepaired}) plain[i] = ReadPlainI(pItem, key(i), numbers[i]);
        }
        auto number = [&](ImlKeyIndex i) {
            return plain[i] ? numbers[i] : GetPyDataI(pItem, key(i), kImlKeys[i].text);
        };
        int32_t iEventNumber = number(kEventNumber);
        if (iEventNumber < 0) {
            WriteLog("EventNumber=" + IntToString(iEventNumber, 10, 1), "GetPyDataI", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "GetPyDataI EventNumber : %d, error.", iEventNumber);
        } else {
            record.iEventNumber = iEventNumber;
        }
        if (!plain[kMessage])
            record.strMessage = WideCharToChar(GetPyDataW(pItem, key(kMessage), "Message").c_str());
        if (!plain[kRecommendedAction])
            record.strRecommendedAction =
                WideCharToChar(GetPyDataW(pItem, key(kRecommendedAction), "RecommendedAction").c_str());
        if (!plain[kSeverity]) record.strSeverity = GetPyDataA(pItem, key(kSeverity), "Severity");
        if (!plain[kCreated]) record.strCreated = ConvertTimeString(GetPyDataA(pItem, key(kCreated), "Created"));
        if (!plain[kUpdated]) record.strUpdated = ConvertTimeString(GetPyDataA(pItem, key(kUpdated), "Updated"));
        record.wEventClass = static_cast<WORD>(CheckPyDataI(number(kClass), "Class", 127, 1));
        record.wEventCode = static_cast<WORD>(CheckPyDataI(number(kCode), "Code", 65535, 1));
        record.bRepaired = number(kRepaired) != 0 ? 1 : 0;
    } catch (...) {
        QMX_TRACE(1, "IML item %u could not be read completely.", index);
    }
    ClearPyError("ParsePyListItem");

    QMX_TRACE(0, "EventNumber : %d", record.iEventNumber);
    QMX_TRACE(0, "Repaired : %d", record.bRepaired);
    QMX_TRACE(0, "EventClass : 0x%04x", record.wEventClass);
    QMX_TRACE(0, "EventCode : 0x%04x", record.wEventCode);
    QMX_TRACE(0, "Severity : %s", record.strSeverity.c_str());
    QMX_TRACE(0, "Created : %s", record.strCreated.c_str());
    QMX_TRACE(0, "Updated : %s", record.strUpdated.c_str());

    for (size_t i = 0; i < kImlKeyCount; ++i)
        if (keys[i]) QmxPyCLEAR(keys[i], kImlKeys[i].objectName);
}

int32_t GetImlList(PyObject* pModule, const char* credential0, const char* credential1) {
    WriteLog("Start", "GetImlList", LOG_LEVEL_DEBUG, 0);
    int32_t status = -1;
    ClearImlList();

    // In the steady state the collector may answer only the part of the log
    // that the checked time and entry make relevant; the search and the pass
    // decide on it as on the whole list.
    const bool bSteady = g_dwServiceStart != 0 && !g_bResumePass && g_tagCheckedIml.iEventNumber != 0 &&
                         !g_strCheckedTime.empty();
    const int32_t iCheckedNumber = g_tagCheckedIml.iEventNumber;
    const std::string strCheckedTime = g_strCheckedTime;
    PyObject* pFunc = nullptr;
    ImlFunction used = ImlFunction::Whole;
    try {
        QmxPyCall call(QmxPyCall::kInterruptible);
        PyObject* pChanges = bSteady ? PyObject_GetAttrString(pModule, "get_iml_changes") : nullptr;
        if (pChanges) {
            used = ImlFunction::Changes;
            pFunc = PyObject_CallFunction(pChanges, const_cast<char*>("ssisi"), credential0, credential1, g_iProdGen,
                                          strCheckedTime.c_str(), iCheckedNumber);
            Py_DECREF(pChanges);
        } else if (!bSteady || PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A site's own module has no such function.
            if (bSteady) {
                PyErr_Clear();
                used = ImlFunction::WholeWithoutChanges;
            }
            pFunc = QmxPyCallMethod(pModule, "get_iml", "ssi", credential0, credential1, g_iProdGen);
        } else {
            used = ImlFunction::Changes;
        }
    } catch (...) {
        pFunc = nullptr;
    }
    s_phases.Mark(CyclePhase::Collector);
    NoteImlFunction(used, strCheckedTime, iCheckedNumber);
    if (!pFunc) {
        WriteLog("NULL", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyObject_CallMethod NULL.");
        ClearPyError("get_iml");
    } else {
        int iStatus = -1;
        PyObject* pList = nullptr;
        bool parsed = false;
        {
            // A status that is no int runs its own conversion code.
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            parsed = PyArg_ParseTuple(pFunc, "iO", &iStatus, &pList) != 0;
        }
        if (parsed) {
            status = iStatus;
        } else {
            QMX_TRACE(1, "get_iml returned %s, not a tuple of a status and a list.", PyTypeName(pFunc));
            ClearPyError("get_iml result");
        }

        if (status == kCollectorReadInProgress) {
            // The collector keeps what it read; the list is not looked at.
            WriteLog("Status=" + IntToString(status, 10, 1) + " Read of the controller's log in progress",
                     "GetImlList", LOG_LEVEL_INFO, 0);
            QMX_TRACE(3, "get_iml: status %d, the controller's log is still being read; no report pass, "
                         "checked time kept.", status);
        } else if (status != 200) {
            WriteLog("Status=" + IntToString(status, 10, 1), "CallMethod", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "Status : %d", status);
        } else if (!PyList_Check(pList)) {
            status = -1;
            WriteLog("Not a list", "PyList_Check", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "get_iml returned %s where the IML list was expected.", PyTypeName(pList));
        } else {
            Py_ssize_t size = PyList_Size(pList);
            WriteLog("Size=" + IntToString(static_cast<int32_t>(size), 10, 1), "PyList_Size", LOG_LEVEL_DEBUG, 0);
            QMX_TRACE(3, "PyList_Size : %d", static_cast<int>(size));
            if (size <= 0) {
                WriteLog("Size=" + IntToString(static_cast<int32_t>(size), 10, 1), "PyList_Size", LOG_LEVEL_ERROR,
                         0);
            } else if (size > INT_MAX) {
                status = -1;
                QMX_TRACE(1, "IML list of %ld entries is too long.", static_cast<long>(size));
            } else {
                try {
                    // Far more records than needed are given back: one
                    // huge list must not pin its memory for good.
                    const size_t needed = static_cast<size_t>(size);
                    if (needed > s_imlCapacity || needed < s_imlCapacity / 4) {
                        s_imlStorage.reset();
                        s_imlCapacity = 0;
                        s_imlStorage.reset(new IMLINFO[needed]);
                        s_imlCapacity = needed;
                    }
                    g_tagImlList = s_imlStorage.get();
                    g_dwMaxIndex = static_cast<DWORD>(size);
                } catch (const std::bad_alloc&) {
                    status = -1;
                    WriteLog("Size=" + IntToString(static_cast<int32_t>(size), 10, 1) + " " + std::strerror(ENOMEM),
                             "GetImlList", LOG_LEVEL_ERROR, 0);
                    QMX_TRACE(1, "No memory for %ld IML records.", static_cast<long>(size));
                }
                if (g_tagImlList) {
                    InitImlList(static_cast<int>(size));
                    ListKeys listKeys;
                    for (DWORD i = 0; i < g_dwMaxIndex; ++i) {
                        // The item is borrowed from the list; reading its
                        // values may run collector code that changes the list.
                        PyObject* pItem = PyList_GetItem(pList, static_cast<Py_ssize_t>(i));
                        if (!pItem) {
                            WriteLog("NULL", "PyList_GetItem", LOG_LEVEL_ERROR, 0);
                            QMX_TRACE(1, "PyList_GetItem NULL!");
                            ClearPyError("PyList_GetItem");
                            break;
                        }
                        Py_INCREF(pItem);
                        ParsePyListItem(i, pItem);
                        {
                            // The last reference may run the collector's finalisers.
                            QmxPyCall release(QmxPyCall::kAbandonOnly);
                            Py_DECREF(pItem);
                        }
                    }
                }
            }
        }
    }
    s_phases.Mark(CyclePhase::Conversion);
    ReleaseCollectorResult(pFunc, "pFunc");
    s_phases.Mark(CyclePhase::Collector);
    WriteLog("End", "GetImlList", LOG_LEVEL_DEBUG, 0);
    return status;
}

int32_t ExecutePythonScript(std::string& time, const char* credential0, const char* credential1) {
    WriteLog("Start", "ExecutePythonScript", LOG_LEVEL_DEBUG, 0);
    time.clear();
    int32_t result = -1;

    PyObject* pModule = nullptr;
    s_phases.Mark(CyclePhase::Other);
    try {
        QmxPyCall call(QmxPyCall::kInterruptible);
        pModule = PyImport_ImportModule("qmxsmsrv");
    } catch (...) {
        pModule = nullptr;
    }
    if (!pModule) {
        WriteLog("NULL", "PyImport_ImportModule", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyImport_ImportModule NULL.");
        ClearPyError("import qmxsmsrv");
    } else {
        result = GetCurrentDateTime(pModule, credential0, credential1, time);
        ClearPyError("get_datetime");
        if (result != 200) {
            std::string text = "Status=" + IntToString(result, 10, 1);
            WriteLog(text, "GetCurrentDateTime", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "GetCurrentDateTime failed. %s", text.c_str());
        } else if (!time.empty()) {
            if (g_strServiceStartTime.empty()) {
                g_strServiceStartTime = time;
                WriteLog("StartTime=" + time, "", LOG_LEVEL_INFO, 0);
                QMX_TRACE(3, "StartTime=%s", time.c_str());
            }
            s_phases.Mark(CyclePhase::Collector);
            result = GetImlList(pModule, credential0, credential1);
            if (result != 200 && result != kCollectorReadInProgress) {
                std::string text = "Status=" + IntToString(result, 10, 1);
                WriteLog(text, "GetImlList", LOG_LEVEL_ERROR, 0);
                QMX_TRACE(1, "GetImlList failed. %s", text.c_str());
            }
        }
    }
    ReleaseCollectorResult(pModule, "pModule");
    s_phases.Mark(CyclePhase::Collector);
    WriteLog("End", "ExecutePythonScript", LOG_LEVEL_DEBUG, 0);
    return result;
}

// ---- Thread and cycle -----------------------------------------------------------

int InitMonitoring() {
    std::string error;
    try {
        bool started = false;
        if (!QmxStartInterpreter(started, error) && error.empty()) error = "the interpreter did not start";
        if (started) s_bOwnInterpreter = true;
    } catch (...) {
        error = "an exception left the interpreter start";
    }
    if (!Py_IsInitialized()) {
        ReportEventlog(0xC000238D, "Unable to Initialize Python Module", "", 0);
        NoteServiceFailure("The Python interpreter cannot be initialised (report 0xC000238D)");
        WriteLog("Fail", "Py_Initialize", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "Py_Initialize failed.");
        QMX_TRACE(1, "%s.", error.c_str());
        return 0;
    }
    try {
        PyRun_SimpleStringFlags("import sys", nullptr);
        QmxAppendCollectorDir();
    } catch (...) {
        WriteLog("Fail", "PyRun_SimpleString", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyRun_SimpleString failed.");
        return 0;
    }
    WriteLog("OK", "Py_Initialize", LOG_LEVEL_INFO, 0);
    QMX_TRACE(0, "Py_Initialize OK.");

    // Every cycle ends with a flush (FlushStore): the store's directory is
    // synced there once instead of after each value.
    QmxRegDeferDirectorySync(true);
    GetCheckedImlInfo();
    g_strCheckedTime = LoadedCheckedTime();
    InitLoginErrorInfo();
    InitStallInfo();
    ProdGenCallbacks callbacks;
    callbacks.readCredentials = CheckUserInfo;
    callbacks.noteRetry = NoteCollectorStartRetry;
    SetProdGenCallbacks(callbacks);
    g_iProdGen = GetProdGenMain();

    // A stop during the check cuts it short; that is no failure to report.
    if (g_iProdGen == 0 && StopRequested()) {
        QMX_TRACE(3, "<Stop requested during the controller generation check.");
        return 0;
    }
    if (g_iProdGen == 0) {
        ReportEventlog(0xC00023A1, LastTimeReportText(), "", 1);
        NoteServiceFailure("The controller generation is unknown (report 0xC00023A1)", CollectorLastError());
        QMX_TRACE(1, "<Controller generation unknown.");
        return 0;
    }
    if (g_iProdGen >= 7 && ExistsUserInfo() == 0) {
        ReportEventlog(0xC00023A2, LastTimeReportText(), "", 1);
        NoteServiceFailure("Controller generation " + std::to_string(g_iProdGen) +
                           " needs the credential files (report 0xC00023A2); see qmxsmctl credentials");
        QMX_TRACE(1, "<Controller generation %d needs the credential files.", g_iProdGen);
        return 0;
    }
    return 1;
}

int RunMonitoringCycle() {
    NoteCycleStart();
    s_phases.Start();
    WriteLog("Check", "", LOG_LEVEL_INFO, 0);
    std::string strCurrentTime;
    char szUserInfo0[kUserInfoSize] = {};
    char szUserInfo1[kUserInfoSize] = {};
    int32_t result = -1;
    int iContinue = 1;
    bool bCalled = false;
    bool bRan = false;

    s_phases.Mark(CyclePhase::Other);
    const bool bGatesOpen =
        CheckUserInfo(szUserInfo0, kUserInfoSize, szUserInfo1, kUserInfoSize) != 0 && CheckStallInfo() != 0;
    s_phases.Mark(CyclePhase::Credentials);
    const int32_t checkedBefore = g_tagCheckedIml.iEventNumber;
    if (bGatesOpen) {
        result = RunCollector(strCurrentTime, szUserInfo0, szUserInfo1);
        bRan = true;
        // Stopped (or interrupted) during the call: its failure is no stall,
        // no login error and no failure notice.
        bCalled = result == 200 || !StopRequested();
        if (!bCalled) {
            QMX_TRACE(3, "Stop requested during the collector call (result %d), nothing counted.", result);
            iContinue = 0;
        } else if (IsLoginError(result)) {
            g_dwStallErrorCount = 0;
            ReportLoginEvent();
        } else if (result == 10001 && g_iPreviousErrorCode == 10001) {
            RestartService();
        } else if (result == 200) {
            iContinue = HandleSuccessfulCycle(strCurrentTime);
        } else if (result == kCollectorReadInProgress) {
            HandleReadInProgress();
        } else {
            g_dwLoginErrorCount = 0;
            ReportStallEvent();
        }
    }
    WipeBuffer(szUserInfo0, sizeof szUserInfo0);
    WipeBuffer(szUserInfo1, sizeof szUserInfo1);

    g_iPreviousErrorCode = result;
    NoteCycleFoundNew(result == 200 && checkedBefore != 0 && g_tagCheckedIml.iEventNumber != checkedBefore);
    // The collector's figures first: the status file shows a first read's progress.
    if (bCalled || !bRan) ReadCollectorStats();
    unsigned long long entriesRead = 0, entriesTotal = 0;
    const bool bProgress = CollectorReadProgress(entriesRead, entriesTotal);
    s_readProgress = bProgress ? static_cast<long long>(entriesRead) : -1;
    s_readTotal = bProgress ? static_cast<long long>(entriesTotal) : -1;
    NoteCycleOutcome(bCalled, result,
                     bCalled && FailureKindOf(result) != FailureKind::None ? CollectorLastError() : std::string(),
                     s_readProgress, s_readTotal);
    s_phases.Mark(CyclePhase::Other);
    FlushStore();
    s_phases.Mark(CyclePhase::Store);
    if (bCalled || !bRan) NoteCycleMetrics(bCalled, result);
    ClearImlList();
    ReleaseBigImlList();
    if (!iContinue) {
        QMX_TRACE(3, "Stop requested, report pass skipped.");
        CloseLogFiles();
        return 0;
    }
    WriteLog("Wait", "", LOG_LEVEL_INFO, 0);
    CloseLogFiles();
    return 1;
}

int RunMonitoring() {
    WriteLog("Start", "QmxMonitoringThread", LOG_LEVEL_INFO, 0);
    const int started = InitMonitoring();
    NoteMetricsStart(QMX_VERSION, Py_IsInitialized() ? InterpreterVersion() : std::string(),
                     g_dwMonitoringCycle / 1000);
    NoteMetricsOutstanding(g_dwStallErrorReported == 1, g_dwLoginErrorSupport != 0 && GetLoginErrorReport() == 1);
    WriteMetricsFile();
    if (started == 0) return 0;
    QmxPyStopPrepare();
    if (StopRequested()) return 1;
    QMX_TRACE(3, "Start loop.");
    // Requests that came during the start are answered by the first cycle.
    if (TakeStartRequests()) Reload();
    while (RunMonitoringCycle() != 0 && WaitForNextCycle(Reload) != WakeReason::Stop) {
    }
    return 1;
}

void InterruptMonitoring() { QmxPyStopRequest(); }

namespace {

// The stop ends the process within 2 s of its request. The collector's logout
// gets its own time (at most kLogoutSeconds, and ending kStopLogoutEnd after
// the request at the latest), the finalisation what is left until
// kStopFinaliseEnd; after that a call still running is taken over, which
// leaves the rest of the 2 s to the release sequence.
constexpr double kLogoutSeconds = 1.5;
constexpr double kStopLogoutEnd = StopBudget::kLogoutEnd;
constexpr double kStopFinaliseEnd = StopBudget::kFinaliseEnd;
// Less than this is no time for a logout: the next start ends the session.
constexpr double kMinLogoutSeconds = 0.1;
// The collector's own bookkeeping after it gave up on the controller.
constexpr double kLogoutSlack = 0.05;

// Ends the collector's session on the controller before the interpreter
// goes (close_session(seconds), when the module was imported and has it).
void EndCollectorSession() {
    PyObject* pModule = ImportedCollector();
    if (!pModule) return;  // never imported: no session
    double seconds = kLogoutSeconds;
    const double sinceStop = QmxPySecondsSinceStopRequest();
    if (sinceStop >= 0) seconds = std::min(seconds, kStopLogoutEnd - sinceStop);
    if (seconds < kMinLogoutSeconds) {
        QMX_TRACE(1, "No time left for the collector's logout (%.2f s into the stop); the next start ends the "
                     "session.", sinceStop);
        return;
    }
    const auto begin = std::chrono::steady_clock::now();
    bool has = false;
    bool failed = false;
    Py_INCREF(pModule);
    {
        QmxPyCall call(QmxPyCall::kAbandonOnly, seconds + kLogoutSlack);
        has = PyObject_HasAttrString(pModule, "close_session") != 0;
        if (has) {
            PyObject* pResult = QmxPyCallMethod(pModule, "close_session", "d", seconds);
            failed = pResult == nullptr;
            Py_XDECREF(pResult);
        }
        Py_DECREF(pModule);
    }
    if (!has) {
        ClearPyError("close_session lookup");
        QMX_TRACE(3, "The collector has no close_session; its session is left to it.");
        return;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (failed) {
        ClearPyError("close_session");
        QMX_TRACE(1, "close_session(%.2f) failed after %.3f s.", seconds, took);
    } else {
        QMX_TRACE(3, "close_session(%.2f) returned after %.3f s.", seconds, took);
    }
}

constexpr double kStopGrace = StopBudget::kGrace;
// A finalisation after a logout that took most of that: its usual length.
constexpr double kFinaliseSlack = 0.1;

// Own time of the finalisation: to the stop's grace, or a moment after a
// long logout (never past kStopFinaliseEnd); none without a stop (nobody
// waits for it then).
double FinaliseSeconds() {
    const double sinceStop = QmxPySecondsSinceStopRequest();
    if (sinceStop < 0) return 0;
    return std::min(kStopFinaliseEnd, std::max(kStopGrace, sinceStop + kFinaliseSlack)) - sinceStop;
}

}  // namespace

void CloseMonitoringThread() {
    ClearImlList();
    FlushStore();
    if (s_bOwnInterpreter) {
        try {
            EndCollectorSession();
        } catch (...) {
            QMX_TRACE(1, "The collector's logout failed.");
        }
        try {
            // Runs the collector's exit code and joins its threads: may hang.
            QmxPyCall call(QmxPyCall::kAbandonOnly, FinaliseSeconds());
            Py_Finalize();
        } catch (...) {
            WriteLog("Fail", "Py_Finalize", LOG_LEVEL_ERROR, 1);
        }
        s_bOwnInterpreter = false;
    }
    if (g_hExitThreadEvent) SetEvent(g_hExitThreadEvent);
    WriteLog("End", "QmxMonitoringThread", LOG_LEVEL_INFO, 1);
    CloseLogFiles();
    QMX_TRACE(0, "<");
    // No C++ object of the thread is alive here: RunMonitoring has returned.
    if (t_bMonitoringThread) pthread_exit(nullptr);
}

void* QmxMonitoringThread(void*) {
    t_bMonitoringThread = true;
    // The requests' handlers run on the service thread: the collector's
    // system calls here never see them interrupted.
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGHUP);
    sigaddset(&requests, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &requests, nullptr);
    // Kept for the process's life: a handler may still hold it after the
    // thread ended.
    CreateWakeEvent();
    RunMonitoring();
    CloseMonitoringThread();
    return nullptr;
}
