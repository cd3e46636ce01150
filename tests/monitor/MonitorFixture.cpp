/*
 * Runs the monitoring code against a scripted Python collector and records what it reports. A test
 * fills the queues in the collector's plan through Py(), the monitoring code takes its answers
 * from them, and CaptureIndication(), installed as g_SendIndication, copies the reports into
 * g_capturedReports. The interpreter and the imported module live for the whole test program, so
 * SetUp() has to put back the module's queues and the daemon's globals before each test.
 * TearDown() ends the monitoring state before it closes the events.
 */
#include <Python.h>

#include "MonitorFixture.h"

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "health/QmxStallMonitoring.h"
#include "health/SettingExt.h"
#include "monitor/Monitoring.h"
#include "platform/testing.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "service/qmxsmsrv.h"

std::vector<CapturedReport> g_capturedReports;
void (*g_onReport)(const CapturedReport&) = nullptr;

namespace {

// Scripted collector: every function answers from a queue that the test
// fills (a value, or a callable whose result or exception is the answer);
// the last answer repeats. Calls are counted by name. Runs on 2.7 and 3.x.
const char* const kCollector = R"PY(
plan = {}
calls = []

def reset():
    plan.clear()
    del calls[:]
    plan['is_ip_assigned'] = [1]
    plan['get_prodgen'] = [(200, 'iLO 5')]
    plan['get_datetime'] = [(200, '2024-03-01T10:00:00Z')]
    plan['get_iml'] = [(200, [])]

def count(name):
    return len([c for c in calls if c == name])

def _answer(name):
    calls.append(name)
    queue = plan[name]
    answer = queue.pop(0) if len(queue) > 1 else queue[0]
    if callable(answer):
        return answer()
    return answer

def is_ip_assigned():
    return _answer('is_ip_assigned')

def get_prodgen(c0, c1, source):
    return _answer('get_prodgen')

def get_datetime(c0, c1, generation):
    return _answer('get_datetime')

def get_iml(c0, c1, generation):
    return _answer('get_iml')

class CollectorFailure(Exception):
    pass

def fail():
    raise CollectorFailure('controller unreachable')

def entry(number, created, updated, cls=0x13, code=0x120, severity='Critical', message='', action='', repaired=0):
    return {'EventNumber': number, 'Created': created, 'Updated': updated, 'Class': cls, 'Code': code,
            'Severity': severity, 'Message': message, 'RecommendedAction': action, 'Repaired': repaired}

reset()
)PY";

// Copies all five string slots whatever dwNumStrings says, so that tests can look at slots beyond
// the count; a null slot becomes "<null>" to tell it from an empty text. The report is stored
// before g_onReport runs, so the hook finds it in g_capturedReports.
void CaptureIndication(INDICATIONINFO info) {
    CapturedReport report;
    report.eventId = info.dwEventID;
    report.eventType = info.dwEventType;
    report.numStrings = info.dwNumStrings;
    report.source = info.pszSource ? info.pszSource : "";
    for (int i = 0; i < 5; ++i) report.strings.push_back(info.ppszStrings[i] ? info.ppszStrings[i] : "<null>");
    g_capturedReports.push_back(report);
    if (g_onReport) g_onReport(report);
}

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!Py_IsInitialized()) Py_Initialize();
    }
    void TearDown() override {
        if (Py_IsInitialized()) Py_Finalize();
    }
};

::testing::Environment* const g_pythonEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

std::string CollectorTime(const std::string& daemonTime) {
    std::string text = daemonTime;
    // Index 10 is the blank between date and time: "2024-03-01 10:00:00" becomes
    // "2024-03-01T10:00:00Z". A text of 10 characters or fewer just gets the Z.
    if (text.size() > 10) text[10] = 'T';
    return text + "Z";
}

void MonitorTest::SetUp() {
    // Registry retries of absent values pause for real otherwise.
    QmxSetSleepHook([](DWORD) {});
    m_sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py", kCollector);
    g_strQmxDir = m_sandbox.qmxDir();
    g_strLogFilePath = m_sandbox.qmxDir() + "/log/qmxsmflw.log";
    g_dwLogLevel = 3;
    g_dwLogCurrentSize = 0;
    g_bLogBackup = 0;
    g_dwDatCurrentSize = 0;
    g_bDatBackup = 0;

    g_iPreviousErrorCode = 0;
    g_dwServiceStart = 1;
    g_tagCheckedIml = IMLINFO();
    ResetCheckedProgress();
    g_strCheckedTime.clear();
    g_strServiceStartTime.clear();
    g_bCurrentReport = 0;
    g_bJapaneseMessage = 0;
    g_dwShowRecommendedAction = 0;
    g_dwMonitoringCycle = 10000;
    g_dwLoginErrorCount = 0;
    g_dwStallErrorCount = 0;
    g_StartTime = 0;
    for (auto& target : g_tagTargetEvent) target = TARGETEVENTINFO();
    // Two target events: class 0x13 with code 0x120, which entry() uses by default, and the pair
    // 0x7F and 0xFFFF. An entry outside them, such as class 5 with code 2, gets into the detection
    // log but is not reported.
    g_tagTargetEvent[0].wEventClass = 0x13;
    g_tagTargetEvent[0].wEventCode = 0x120;
    g_tagTargetEvent[1].wEventClass = 0x7F;
    g_tagTargetEvent[1].wEventCode = 0xFFFF;

    g_capturedReports.clear();
    g_onReport = nullptr;
    g_SendIndication = CaptureIndication;
    // Manual-reset events: once set, a stop request stays visible to each later test of the event
    // in the cycle or the loop.
    g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    g_hExitThreadEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);

    // The module stays loaded between tests: put it in __main__ and reset it.
    ASSERT_EQ(0, PyRun_SimpleString("import sys"));
    PyObject* pPath = PySys_GetObject(const_cast<char*>("path"));
    PyObject* pDir = PyUnicode_FromString((m_sandbox.qmxDir() + "/bin").c_str());
    // PyList_Insert() takes its own reference, so ours is released. The directory goes first in
    // the path to win over others, and is popped after the import, so that an entry found later
    // comes from InitMonitoring().
    PyList_Insert(pPath, 0, pDir);
    Py_DECREF(pDir);
    Py("import qmxsmsrv\nfrom qmxsmsrv import entry, fail\nqmxsmsrv.reset()\nsys.path.pop(0)");
}

void MonitorTest::TearDown() {
    // Comes first, while both events and the log path still exist: after this call the tests find
    // g_hExitThreadEvent set and the End line in the flow log.
    CloseMonitoringThread();
    CloseHandle(g_hServerStopEvent);
    CloseHandle(g_hExitThreadEvent);
    g_hServerStopEvent = nullptr;
    g_hExitThreadEvent = nullptr;
    g_SendIndication = nullptr;
    g_onReport = nullptr;
    g_strLogFilePath.clear();
    // A Python error left pending by one test would otherwise surface in the next one's
    // interpreter calls.
    PyErr_Clear();
    QmxSetSleepHook(nullptr);
}

void MonitorTest::Py(const std::string& code) {
    ASSERT_EQ(0, PyRun_SimpleString(code.c_str())) << code;
}

long MonitorTest::PyInt(const std::string& expression) {
    PyObject* pMain = PyImport_AddModule("__main__");
    PyObject* pGlobals = PyModule_GetDict(pMain);
    // The main module and its dictionary are borrowed and must not be released; the value returned
    // here is owned, hence the Py_DECREF() below.
    PyObject* pValue = PyRun_String(expression.c_str(), Py_eval_input, pGlobals, pGlobals);
    if (!pValue) {
        PyErr_Print();
        ADD_FAILURE() << "cannot evaluate " << expression;
        return -999;
    }
    long value = PyLong_AsLong(pValue);
    Py_DECREF(pValue);
    return value;
}

void MonitorTest::PySet(const std::string& name, const std::string& value) {
    PyObject* pGlobals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* pValue = PyUnicode_FromString(value.c_str());
    ASSERT_NE(nullptr, pValue);
    PyDict_SetItemString(pGlobals, name.c_str(), pValue);
    Py_DECREF(pValue);
}

void MonitorTest::SaveCheckedEntry(int number, const std::string& created, const std::string& updated, int cls,
                                   int code, int repaired) {
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventNumber", static_cast<DWORD>(number));
    m_sandbox.setValue(Sandbox::kParameters, "ReadCreated", created);
    m_sandbox.setValue(Sandbox::kParameters, "ReadUpdated", updated);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventClass", static_cast<DWORD>(cls));
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventCode", static_cast<DWORD>(code));
    m_sandbox.setNumber(Sandbox::kParameters, "ReadRepaired", static_cast<DWORD>(repaired));
}

std::string MonitorTest::Param(const std::string& name, bool* exists) const {
    return m_sandbox.value(Sandbox::kParameters, name, exists);
}

std::vector<std::string> MonitorTest::FlowLog() const { return m_sandbox.lines("/opt/veq/halvorn/log/qmxsmflw.log"); }

bool MonitorTest::FlowHas(const std::string& fragment) const {
    for (const auto& line : FlowLog())
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

std::vector<std::string> MonitorTest::DetectionLog() const {
    return m_sandbox.lines("/opt/veq/halvorn/log/qmxsmsel.log");
}
