#include "bridge/PyCompat.h"

#include "bridge/PyRelease.h"

#include "bridge/PyStop.h"
#include "common/LogFile.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "PyRelease"

void QmxPyCLEAR(PyObject* pObject, const std::string& strName) {
    if (!pObject) return;
    try {
#if defined(Py_REF_DEBUG) || PY_VERSION_HEX >= 0x030C0000
        // Reference-debug builds count references, and 3.12 has immortal
        // objects: the interpreter's own release handles both.
        Py_DECREF(pObject);
#elif PY_VERSION_HEX >= 0x03090000
        if (--pObject->ob_refcnt == 0) _Py_Dealloc(pObject);
#else
        if (--pObject->ob_refcnt == 0) Py_TYPE(pObject)->tp_dealloc(pObject);
#endif
    } catch (...) {
        WriteLog(strName + " Fail", "Py_CLEAR", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "Py_CLEAR failed!");
    }
}

// Releasing a result of the collector may run its code (a finaliser of an
// object in it): a marked call, so that a stop need not wait for it.
void ReleaseCollectorResult(PyObject* pObject, const std::string& strName) {
    if (!pObject) return;
    QmxPyCall call(QmxPyCall::kInterruptible);
    QmxPyCLEAR(pObject, strName);
}
