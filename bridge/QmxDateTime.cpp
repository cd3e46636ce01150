// Controller clock and checked time. Every controller time is cut to its
// first 19 characters with a blank at index 10, so "YYYY-MM-DDThh:mm:ssZ" and
// "YYYY-MM-DD hh:mm:ss.ffffff" both become "YYYY-MM-DD hh:mm:ss" and compare
// as text. The checked time persists as the string value "CheckedTime" of the
// service's Parameters key.
#include "bridge/PyCompat.h"

#include "bridge/QmxDateTime.h"

#include <vector>

#include "bridge/PyError.h"
#include "bridge/PyRelease.h"
#include "bridge/PyStop.h"
#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "QmxDateTime"

std::string g_strCheckedTime;
int32_t g_iProdGen = 0;

std::string GetCheckedTime() {
    // The reader stores at most 128 bytes; the rest keeps the buffer terminated.
    std::vector<char> buffer(QMX_REG_EXPAND_SIZE, '\0');
    std::string strTime;
    if (GetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", buffer.data())) strTime = buffer.data();
    WriteLog(strTime, "GetCheckedTime", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "CheckedTime : %s", strTime.c_str());
    return strTime;
}

int SetCheckedTime(std::string time) {
    WriteLog(time, "SetCheckedTime", LOG_LEVEL_DEBUG, 0);
    if (!SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", time.c_str())) {
        WriteLog("0x" + IntToString(static_cast<int32_t>(GetLastError()), 16, 1), "SetCheckedTime",
                 LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "<SetCheckedTime failed");
        return 0;
    }
    return 1;
}

std::string ConvertTimeString(std::string text) {
    if (text.empty()) return std::string();
    return GetReplaceString(GetSubString(text, 0, 19), 10, " ");
}

int32_t GetCurrentDateTime(PyObject* pModule, const char* credential0, const char* credential1, std::string& time) {
    QMX_TRACE(0, ">");
    int32_t iStatus = -1;
    PyObject* pTimeFunc = nullptr;
    try {
        {
            QmxPyCall call(QmxPyCall::kInterruptible);
            pTimeFunc = QmxPyCallMethod(pModule, "get_datetime", "ssi", credential0, credential1, g_iProdGen);
        }
        if (!pTimeFunc) {
            WriteLog("DateTime NULL", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyObject_CallMethod NULL.");
            QMX_TRACE_PY_ERROR("get_datetime");
        }
    } catch (...) {
        WriteLog("DateTime Fail", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyObject_CallMethod failed.");
        QMX_TRACE_PY_ERROR("get_datetime");
    }

    if (pTimeFunc) {
        int iParsed = -1;
        bool parsed = false;
        try {
            const char* pszTime = nullptr;
            {
                QmxPyCall call(QmxPyCall::kAbandonOnly);
                parsed = PyArg_ParseTuple(pTimeFunc, "is", &iParsed, &pszTime) != 0;
            }
            if (!parsed) {
                WriteLog("DateTime False", "PyArg_ParseTuple", LOG_LEVEL_ERROR, 0);
                QMX_TRACE(1, "PyArg_ParseTuple get DataTime false.");
                QMX_TRACE_PY_ERROR("get_datetime result");
            } else if (pszTime) {
                time = ConvertTimeString(pszTime);
            }
        } catch (...) {
            parsed = false;
            WriteLog("DateTime Fail", "PyArg_ParseTuple", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyArg_ParseTuple get DataTime failed.");
            QMX_TRACE_PY_ERROR("get_datetime result");
        }
        // The parse stores the status before it reads the time, so a failed
        // parse may leave a status behind. A collector error status is worth
        // keeping (it tells a login error from a stall), a success is not.
        iStatus = (parsed || iParsed != 200) ? iParsed : -1;
    }

    if (iStatus != 200) {
        WriteLog("DateTime Status=" + IntToString(iStatus, 10, 1), "CallMethod", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "DateTime Status : %d", iStatus);
        time.clear();
    }
    ReleaseCollectorResult(pTimeFunc, "pTimeFunc");
    WriteLog("iLOTime=" + time, "GetCurrentDateTime", LOG_LEVEL_INFO, 0);
    QMX_TRACE(0, "<");
    return iStatus;
}
