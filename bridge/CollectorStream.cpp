// Calls of the collector's event stream. Everything it answers is outside
// input: anything but the documented forms is "no stream" for the rest of
// the run, so a collector's fault can cost latency, never a report.
#include "bridge/PyCompat.h"

#include "bridge/CollectorStream.h"

#include "bridge/PyError.h"
#include "bridge/PyStop.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "CollectorStream"

namespace {

// The module the cycles imported (no import here); borrowed, or null.
PyObject* Collector() {
    PyObject* pModules = PyImport_GetModuleDict();
    return pModules ? PyDict_GetItemString(pModules, "qmxsmsrv") : nullptr;
}

bool AsNumber(PyObject* pValue, double& number) {
    if (!pValue) return false;
    if (PyFloat_Check(pValue)) {
        number = PyFloat_AsDouble(pValue);
        return true;
    }
#if !QMX_PY3
    if (PyInt_Check(pValue)) {
        number = static_cast<double>(PyInt_AsLong(pValue));
        return true;
    }
#endif
    if (PyBool_Check(pValue) || !PyLong_Check(pValue)) return false;
    number = PyLong_AsDouble(pValue);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Said once: a collector whose stream call fails fails every time.
bool s_saidMissing = false;

}  // namespace

StreamAnswer CollectorStreamWait(const std::vector<int>& fds, double seconds, bool unannounced) {
    StreamAnswer answer;
    PyObject* pModule = Collector();
    if (!pModule) {
        answer.kind = StreamAnswer::NoStream;  // not imported yet: after the next cycle
        answer.retrySeconds = seconds;
        return answer;
    }
    bool has = false;
    bool failed = true;
    double code = 0;
    Py_INCREF(pModule);
    {
        QmxPyCall call(QmxPyCall::kInterruptible);
        has = PyObject_HasAttrString(pModule, "stream_wait") != 0;
        PyObject* pFds = has ? PyTuple_New(static_cast<Py_ssize_t>(fds.size())) : nullptr;
        for (size_t i = 0; pFds && i < fds.size(); ++i)
            PyTuple_SET_ITEM(pFds, static_cast<Py_ssize_t>(i), PyLong_FromLong(fds[i]));
        PyObject* pResult =
            pFds ? QmxPyCallMethod(pModule, "stream_wait", "(Odi)", pFds, seconds, unannounced ? 1 : 0) : nullptr;
        failed = !AsNumber(pResult, code);
        Py_XDECREF(pResult);
        Py_XDECREF(pFds);
        Py_DECREF(pModule);
    }
    QMX_TRACE_PY_ERROR("stream_wait");
    if (!has || failed) {
        if (!s_saidMissing)
            QMX_TRACE(3, has ? "stream_wait failed: no event stream in this run; the poll goes on."
                             : "The collector has no stream_wait: no event stream.");
        s_saidMissing = true;
        return answer;
    }
    if (code >= 1) {
        answer.kind = StreamAnswer::Event;
    } else if (code >= 0) {
        answer.kind = StreamAnswer::Quiet;
    } else {
        answer.kind = StreamAnswer::NoStream;
        answer.retrySeconds = -code;
    }
    return answer;
}

void CollectorStreamClose() {
    PyObject* pModule = Collector();
    if (!pModule) return;
    Py_INCREF(pModule);
    {
        QmxPyCall call(QmxPyCall::kInterruptible);
        if (PyObject_HasAttrString(pModule, "stream_close")) {
            PyObject* pResult = QmxPyCallMethod(pModule, "stream_close", "");
            Py_XDECREF(pResult);
        }
        Py_DECREF(pModule);
    }
    QMX_TRACE_PY_ERROR("stream_close");
}

StreamFigures CollectorStreamStats() {
    StreamFigures figures;
    PyObject* pModule = Collector();
    if (!pModule) return figures;
    Py_INCREF(pModule);
    {
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        PyObject* pStats = PyObject_HasAttrString(pModule, "stream_stats")
                               ? QmxPyCallMethod(pModule, "stream_stats", "")
                               : nullptr;
        if (pStats && PyDict_Check(pStats)) {
            double value = 0;
            figures.known = true;
            if (AsNumber(PyDict_GetItemString(pStats, "up"), value)) figures.up = value != 0;
            if (AsNumber(PyDict_GetItemString(pStats, "offered"), value)) figures.offered = value < 0 ? -1 : value > 0;
            AsNumber(PyDict_GetItemString(pStats, "events"), figures.events);
            AsNumber(PyDict_GetItemString(pStats, "wakes"), figures.wakes);
            AsNumber(PyDict_GetItemString(pStats, "reconnects"), figures.reconnects);
            AsNumber(PyDict_GetItemString(pStats, "fallbacks"), figures.fallbacks);
            AsNumber(PyDict_GetItemString(pStats, "last_event"), figures.lastEvent);
        }
        Py_XDECREF(pStats);
        Py_DECREF(pModule);
    }
    QMX_TRACE_PY_ERROR("stream_stats");
    return figures;
}
