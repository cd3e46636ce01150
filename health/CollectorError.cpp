// The collector's own account of its last failed call, for failure notices:
// its last_error() is documented to carry no secret.
#include "bridge/PyCompat.h"

#include "health/FailureNotice.h"

#include "bridge/PyStop.h"

std::string CollectorLastError() {
    std::string text;
    // Already imported by the cycle: this is a lookup in sys.modules.
    PyObject* module = PyImport_ImportModule("qmxsmsrv");
    if (!module) {
        PyErr_Clear();
        return text;
    }
    PyObject* value = nullptr;
    {
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        value = QmxPyCallMethod(module, "last_error", "");
    }
    if (value) {
#if QMX_PY3
        if (PyUnicode_Check(value)) {
            const char* utf8 = PyUnicode_AsUTF8(value);
            if (utf8) text = utf8;
        } else if (PyBytes_Check(value)) {
            text = PyBytes_AsString(value);
        }
#else
        if (PyString_Check(value)) {
            text = PyString_AsString(value);
        } else if (PyUnicode_Check(value)) {
            PyObject* bytes = PyUnicode_AsUTF8String(value);
            if (bytes) text = PyString_AsString(bytes);
            Py_XDECREF(bytes);
        }
#endif
        QmxPyCall call(QmxPyCall::kAbandonOnly);  // finalisers are collector code
        Py_DECREF(value);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(module);
    return NoticeText(text);
}

void NoteCollectorStartRetry(int32_t result, unsigned triesLeft, unsigned waitSeconds) {
    NoteStartRetry(result, result == 200 ? std::string() : CollectorLastError(), triesLeft, waitSeconds);
}
