// Readers for one value of a collector dictionary. None of them fails: a value
// that is missing or does not convert gives 0 or empty text, one flow-log line
// and one trace line, and leaves the interpreter without a pending exception.
#include "bridge/PyCompat.h"

#include "bridge/PyData.h"

#include "bridge/PyStop.h"
#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/StringOperation.h"
#include "platform/platform.h"

// Two layers of readers share the helpers below. The GetPyData functions check their arguments,
// look the key up, convert inside a try block and log whatever went wrong. The ReadPyData
// functions first try to take a plain value straight from the object, and on a miss call the
// matching GetPyData function, which repeats the lookup from the start and does the logging.
// Looked-up values stay owned by the dictionary, so the readers release nothing and copy the
// result out before returning. CheckPyDataI is a separate range check on a number already read.
#define QMX_TRACE_SOURCE "PyData"

namespace {

// Logs the null-dictionary and null-key cases; true when the reader may go on.
bool CheckArguments(PyObject* pDict, PyObject* pKey, const std::string& strName, const char* reader) {
    if (!pDict) {
        WriteLog(strName + " Item NULL", reader, LOG_LEVEL_ERROR, 0);
        // The byte-text reader has always traced "Iem".
        if (std::string(reader) == "GetPyDataA")
            TraceLog(1, QMX_TRACE_SOURCE, reader, __LINE__, "<%s GetPyDataA : Iem is NULL!", strName.c_str());
        else
            TraceLog(1, QMX_TRACE_SOURCE, reader, __LINE__, "<%s %s : Item is NULL!", strName.c_str(), reader);
        return false;
    }
    if (!pKey) {
        WriteLog(strName + " Key NULL", reader, LOG_LEVEL_ERROR, 0);
        TraceLog(1, QMX_TRACE_SOURCE, reader, __LINE__, "<%s %s : Key is NULL!", strName.c_str(), reader);
        return false;
    }
    return true;
}

// Borrowed value of the key, or null (logged at debug level). The lookup
// may compare keys with collector code: a marked call, logged after it.
PyObject* LookUp(PyObject* pDict, PyObject* pKey, const std::string& strName, const char* reader) {
    PyObject* pValue = nullptr;
    try {
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        pValue = PyDict_GetItem(pDict, pKey);
    } catch (...) {
        pValue = nullptr;
    }
    if (!pValue) {
        WriteLog(strName + " NULL", "PyDict_GetItem", LOG_LEVEL_DEBUG, 0);
        TraceLog(0, QMX_TRACE_SOURCE, reader, __LINE__, "<%s %s : PyDict_GetItem return NULL!", strName.c_str(),
                 reader);
    }
    return pValue;
}

// For a conversion that reported failure by its return value; LogConversionFailed is for one that
// threw a C++ exception. The two differ only in wording, so the log tells the cases apart.
void LogConversionFalse(const std::string& strName, const char* reader) {
    WriteLog(strName + " False", "PyArg_Parse", LOG_LEVEL_ERROR, 0);
    TraceLog(1, QMX_TRACE_SOURCE, reader, __LINE__, "%s %s : PyArg_Parse return FALSE!", strName.c_str(), reader);
    // A stale exception would make the next interpreter call misbehave.
    PyErr_Clear();
}

// The conversion succeeded here but delivered no text, so unlike its two neighbours this one has
// no interpreter exception to clear.
void LogNullResult(const std::string& strName, const char* reader) {
    WriteLog(strName + " cRes is NULL", "PyArg_Parse", LOG_LEVEL_ERROR, 0);
    TraceLog(1, QMX_TRACE_SOURCE, reader, __LINE__, "%s %s : cRes is NULL!", strName.c_str(), reader);
}

void LogConversionFailed(const std::string& strName, const char* reader) {
    WriteLog(strName + " Fail", "PyArg_Parse", LOG_LEVEL_ERROR, 0);
    TraceLog(1, QMX_TRACE_SOURCE, reader, __LINE__, "%s %s : PyArg_Parse failed!", strName.c_str(), reader);
    PyErr_Clear();
}

}  // namespace

int32_t GetPyDataI(PyObject* pDict, PyObject* pKey, const std::string& strName) {
    int32_t iResult = 0;
    if (!CheckArguments(pDict, pKey, strName, "GetPyDataI")) return iResult;
    PyObject* pValue = LookUp(pDict, pKey, strName, "GetPyDataI");
    if (!pValue) return iResult;
    try {
        int iValue = 0;
        bool parsed = false;
        {
            // A value that is no int converts itself: collector code.
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            parsed = PyArg_Parse(pValue, "i", &iValue) != 0;
        }
        if (parsed) {
            iResult = iValue;
        } else {
            LogConversionFalse(strName, "GetPyDataI");
            iResult = 0;
        }
    } catch (...) {
        LogConversionFailed(strName, "GetPyDataI");
        iResult = 0;
    }
    return iResult;
}

std::wstring GetPyDataW(PyObject* pDict, PyObject* pKey, const std::string& strName) {
    std::wstring strResult;
    if (!CheckArguments(pDict, pKey, strName, "GetPyDataW")) return strResult;
    PyObject* pValue = LookUp(pDict, pKey, strName, "GetPyDataW");
    if (!pValue) return strResult;
    try {
        std::wstring text;
        bool isNull = false;
        bool parsed = false;
        {
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            parsed = QmxPyParseWide(pValue, text, isNull) != 0;
        }
        if (!parsed)
            LogConversionFalse(strName, "GetPyDataW");
        else if (isNull)
            LogNullResult(strName, "GetPyDataW");
        else
            strResult.swap(text);
    } catch (...) {
        LogConversionFailed(strName, "GetPyDataW");
        strResult.clear();
    }
    return strResult;
}

std::string GetPyDataA(PyObject* pDict, PyObject* pKey, const std::string& strName) {
    std::string strResult;
    if (!CheckArguments(pDict, pKey, strName, "GetPyDataA")) return strResult;
    PyObject* pValue = LookUp(pDict, pKey, strName, "GetPyDataA");
    if (!pValue) return strResult;
    try {
        const char* cRes = nullptr;
        bool parsed = false;
        {
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            parsed = PyArg_Parse(pValue, "s", &cRes) != 0;
        }
        if (!parsed)
            LogConversionFalse(strName, "GetPyDataA");
        else if (!cRes)
            LogNullResult(strName, "GetPyDataA");
        else
            strResult = cRes;
    } catch (...) {
        LogConversionFailed(strName, "GetPyDataA");
        strResult.clear();
    }
    return strResult;
}

// Both bounds are inclusive, and the upper one comes before the lower. With iUpper 100 and iLower
// 1, 100 passes unchanged, while 255 is traced as 0xff and becomes 0. The replacement is 0 even
// when 0 itself lies outside the range.
int32_t CheckPyDataI(int32_t iValue, const std::string& strName, int32_t iUpper, int32_t iLower) {
    if (iValue <= iUpper && iValue >= iLower) return iValue;
    WriteLog(strName + "=0x" + IntToString(iValue, 16, 1), "GetPyDataI", LOG_LEVEL_ERROR, 0);
    QMX_TRACE(1, "Invalid data (0x%x)", static_cast<unsigned>(iValue));
    return 0;
}

// A null result can be handed to the readers as it is: they treat it as a missing key, log it and
// return their empty value.
PyObject* QmxPyKeyFromString(const char* text) {
    if (!text) return nullptr;
    try {
        PyObject* pKey = QmxPyTextFromString(text);
        if (!pKey) PyErr_Clear();
        return pKey;
    } catch (...) {
        return nullptr;
    }
}

// ---- Readers into a record -------------------------------------------------

namespace {

// Borrowed value of the key, without the general readers' log lines; null
// when absent (the general reader then logs it).
PyObject* PlainLookUp(PyObject* pDict, PyObject* pKey) {
    if (!pDict || !pKey) return nullptr;
#if QMX_PY3
    // Without PyDict_GetItem's saving and restoring of the error state.
    PyObject* pValue = PyDict_GetItemWithError(pDict, pKey);
    // A failed lookup, for example with an unhashable key, leaves an exception pending here. It
    // must be gone before the general reader makes its own interpreter calls.
    if (!pValue && PyErr_Occurred()) PyErr_Clear();
    return pValue;
#else
    return PyDict_GetItem(pDict, pKey);
#endif
}

}  // namespace

bool ReadPlainI(PyObject* pDict, PyObject* pKey, int32_t& out) {
    int value = 0;
    PyObject* pValue = PlainLookUp(pDict, pKey);
    if (!pValue || !QmxPyPlainInt(pValue, value)) return false;
    out = value;
    return true;
}

bool ReadPlainA(PyObject* pDict, PyObject* pKey, std::string& out) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    PyObject* pValue = PlainLookUp(pDict, pKey);
    if (!pValue || !QmxPyPlainText(pValue, false, data, size)) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

bool ReadPlainText(PyObject* pDict, PyObject* pKey, std::string& out) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    PyObject* pValue = PlainLookUp(pDict, pKey);
    if (!pValue || !QmxPyPlainText(pValue, true, data, size)) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

bool ReadPlainTime(PyObject* pDict, PyObject* pKey, std::string& out) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    PyObject* pValue = PlainLookUp(pDict, pKey);
    if (!pValue || !QmxPyPlainText(pValue, false, data, size)) return false;
    // As ConvertTimeString: the first 19 bytes with a blank at 10, or
    // nothing when the text is shorter.
    if (size < 19) {
        out.clear();
        return true;
    }
    out.assign(data, 19);
    out[10] = ' ';
    return true;
}

int32_t ReadPyDataI(PyObject* pDict, PyObject* pKey, const char* name) {
    int32_t value = 0;
    if (ReadPlainI(pDict, pKey, value)) return value;
    return GetPyDataI(pDict, pKey, name);
}

void ReadPyDataA(PyObject* pDict, PyObject* pKey, const char* name, std::string& out) {
    if (!ReadPlainA(pDict, pKey, out)) out = GetPyDataA(pDict, pKey, name);
}

void ReadPyDataText(PyObject* pDict, PyObject* pKey, const char* name, std::string& out) {
    if (!ReadPlainText(pDict, pKey, out)) out = WideCharToChar(GetPyDataW(pDict, pKey, name).c_str());
}

void ReadPyDataTime(PyObject* pDict, PyObject* pKey, const char* name, std::string& out) {
    if (!ReadPlainTime(pDict, pKey, out)) out = ConvertTimeString(GetPyDataA(pDict, pKey, name));
}
