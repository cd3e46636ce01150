#include "bridge/PyCompat.h"

#include "CollectorSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ToolUtil.h"
#include "bridge/PyError.h"
#include "bridge/PyInterpreter.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "service/qmxsmsrv.h"

// Py_XDECREF accepts null, so a PyHold may wrap the result of a call that raised.
PyHold::~PyHold() { Py_XDECREF(object); }

std::string PyUtf8(PyObject* value) {
    if (!value) return std::string();
#if QMX_PY3
    if (!PyUnicode_Check(value)) return std::string();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(data, static_cast<size_t>(size));
#else
    // A byte string passes through unchanged. When encoding fails, the check below sees the
    // unicode object itself, clears the error and gives an empty string.
    PyHold bytes(PyUnicode_Check(value) ? PyUnicode_AsUTF8String(value) : nullptr);
    PyObject* text = bytes.object ? bytes.object : value;
    if (!PyString_Check(text)) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(PyString_AsString(text), static_cast<size_t>(PyString_Size(text)));
#endif
}

bool CollectorSession::open(std::string& error) {
    close();
    // The collector's diagnostics and state files are the daemon's; the tool
    // shows its failures on standard error instead.
    ::setenv("QMXSMSRV_READ_ONLY", "1", 1);
    if (!QmxStartInterpreter(m_started, error)) {
        error = "cannot start the embedded interpreter: " + error;
        return false;
    }
    m_running = true;
    if (!QmxAppendCollectorDir()) {
        error = "cannot add the collector's directory to the interpreter path";
        return false;
    }
    m_module = PyImport_ImportModule("qmxsmsrv");
    if (!m_module) {
        error = "cannot import the collector " + g_strQmxDir + "/bin/qmxsmsrv: " + QmxTakePyError();
        return false;
    }
    return true;
}

bool CollectorSession::has(const char* function) const {
    return m_module && PyObject_HasAttrString(m_module, function) != 0;
}

std::string CollectorSession::lastError() const {
    if (!has("last_error")) return std::string();
    PyHold text(QmxPyCallMethod(m_module, "last_error", ""));
    if (!text.object) {
        QmxTakePyError();
        return std::string();
    }
    return PyUtf8(text.object);
}

void CollectorSession::close() {
    if (m_module) {
        // Left open, the session would stay on the controller until it
        // times out there.
        if (has("close_session")) {
            PyHold ended(QmxPyCallMethod(m_module, "close_session", ""));
            if (!ended.object) QmxTakePyError();
        }
        // The reference has to go while the interpreter still exists, so this stays ahead of
        // Py_Finalize().
        Py_DECREF(m_module);
        m_module = nullptr;
    }
    if (m_running && m_started) Py_Finalize();
    m_running = false;
    m_started = false;
}

std::string ToolTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

bool TraceCapture::open(std::string& error) {
    std::string pattern = ToolTempDir() + "/qmxsmctl-trace.XXXXXX";
    // mkostemp() writes the final name over the X characters, so it needs a writable buffer ending
    // in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + ToolTempDir() + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    m_path = name.data();
    TraceLogInit(m_path.c_str(), kToolName, 1024, 0, 0);
    return true;
}

TraceCapture::~TraceCapture() {
    if (m_path.empty()) return;
    QmxTraceLogReset();
    ::unlink(m_path.c_str());
}

std::vector<std::string> TraceCapture::failures() {
    std::vector<std::string> result;
    std::ifstream in(m_path);
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string line;
    while (std::getline(in, line)) {
        // The 1 stands for the newline that getline() removes: a line of 40 characters moves the
        // offset by 41.
        m_offset += static_cast<long long>(line.size() + 1);
        size_t level = line.find(" L");
        if (level == std::string::npos || level + 2 >= line.size()) continue;
        // A line "x L1 f(3): no key" yields "no key"; with " L3" in its place it is skipped.
        if (line[level + 2] != '1' && line[level + 2] != '2') continue;
        size_t text = line.find("): ", level);
        if (text != std::string::npos) result.push_back(line.substr(text + 3));
    }
    return result;
}

void TraceCapture::printFailures(const char* label) {
    for (const std::string& text : failures()) std::fprintf(stderr, "  %s: %s\n", label, Printable(text).c_str());
}
