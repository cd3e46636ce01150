/*
 * Turns the interpreter's pending exception into one short line of text. QmxTakePyError fetches
 * the exception, which hands it the references and empties the indicator, then builds the line
 * from the type name and the message, passed through ExceptionText and FirstLine. QmxTracePyError
 * wraps this for callers that only want it traced.
 */
#include "bridge/PyCompat.h"

#include "bridge/PyError.h"

#include "platform/platform.h"

namespace {

// UTF-8 bytes of a text object; false (indicator cleared) when it has none.
bool TextBytes(PyObject* pText, std::string& out) {
#if QMX_PY3
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(pText, &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    // The buffer belongs to the text object, so it is copied before the caller releases that
    // object.
    out.assign(data, static_cast<size_t>(size));
    return true;
#else
    PyObject* pBytes = nullptr;
    if (PyUnicode_Check(pText)) {
        pBytes = PyUnicode_AsUTF8String(pText);
    } else {
        // Takes a reference of its own so that both branches end with one to release below.
        Py_INCREF(pText);
        pBytes = pText;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    bool ok = pBytes && PyString_AsStringAndSize(pBytes, &data, &size) == 0;
    if (ok) out.assign(data, static_cast<size_t>(size));
    Py_XDECREF(pBytes);
    if (!ok) PyErr_Clear();
    return ok;
#endif
}

std::string ExceptionText(PyObject* pValue) {
    std::string text;
    if (!pValue) return text;
    PyObject* pText = PyObject_Str(pValue);
#if !QMX_PY3
    // str() of a Python 2 exception with a non-ASCII unicode message fails.
    if (!pText) {
        PyErr_Clear();
        pText = PyObject_Unicode(pValue);
    }
#endif
    if (!pText) {
        PyErr_Clear();
        return text;
    }
    TextBytes(pText, text);
    Py_DECREF(pText);
    return text;
}

// First line, at most kMaxPyErrorText bytes, no control characters.
std::string FirstLine(std::string text) {
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.size() > kMaxPyErrorText) {
        // Steps back from the limit while the first dropped byte is a continuation byte. If a
        // three-byte character fills bytes 199 to 201, cut moves from 200 to 199 and the whole
        // character goes.
        size_t cut = kMaxPyErrorText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    // Trimming comes after the blanking, so trailing tabs vanish too; a text of blanks alone
    // becomes empty.
    size_t last = text.find_last_not_of(' ');
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

}  // namespace

std::string QmxTakePyError() {
    if (!PyErr_Occurred()) return std::string();
    PyObject* pType = nullptr;
    PyObject* pValue = nullptr;
    PyObject* pTrace = nullptr;
    PyErr_Fetch(&pType, &pValue, &pTrace);
    // A fetched value may still be null or a bare argument; normalizing makes it an exception
    // instance, so that str() gives its message.
    PyErr_NormalizeException(&pType, &pValue, &pTrace);
    std::string description =
        (pType && PyType_Check(pType)) ? reinterpret_cast<PyTypeObject*>(pType)->tp_name : "unknown";
    // Python 2.7 names the built-in ones "exceptions.ValueError".
    size_t dot = description.rfind('.');
    // Keeps what follows the last dot: "exceptions.ValueError" becomes "ValueError".
    if (dot != std::string::npos) description.erase(0, dot + 1);
    std::string text = FirstLine(ExceptionText(pValue));
    if (!text.empty()) description += ": " + text;
    Py_XDECREF(pType);
    Py_XDECREF(pValue);
    Py_XDECREF(pTrace);
    PyErr_Clear();
    return description;
}

void QmxTracePyError(const char* source, const char* function, int line, const char* where) {
    if (!PyErr_Occurred()) return;
    std::string description = QmxTakePyError();
    TraceLog(1, source, function, line, "%s raised %s.", where, description.c_str());
}
