// The collector in this process, started as the daemon starts it: the shared
// interpreter start, the collector's directory on the path, `import qmxsmsrv`.
// The collector keeps its controller session between calls, so a one-shot
// command ends it (close_session()) before the interpreter goes.
#pragma once

#include <string>
#include <vector>

#include "bridge/PyForward.h"

class CollectorSession {
public:
    CollectorSession() = default;
    ~CollectorSession() { close(); }
    CollectorSession(const CollectorSession&) = delete;
    CollectorSession& operator=(const CollectorSession&) = delete;

    // Starts the interpreter and imports the collector. On false `error` is
    // the operator's text ("cannot start the embedded interpreter: ...",
    // "cannot import the collector <path>: ...").
    bool open(std::string& error);
    PyObject* module() const { return m_module; }
    bool has(const char* function) const;
    // The collector's last_error(), empty when it has none to give.
    std::string lastError() const;
    // close_session() when the collector has it, then the module is dropped
    // and the interpreter finalised if open() started it. Safe to repeat.
    void close();

private:
    PyObject* m_module = nullptr;
    bool m_started = false;
    bool m_running = false;
};

// Owns one interpreter reference.
struct PyHold {
    PyObject* object = nullptr;
    explicit PyHold(PyObject* o = nullptr) : object(o) {}
    ~PyHold();
    PyHold(const PyHold&) = delete;
    PyHold& operator=(const PyHold&) = delete;
};

// Text of a str/unicode value as UTF-8; empty for anything else.
std::string PyUtf8(PyObject* value);

// The daemon's units explain failures in their trace: it goes to a private
// temporary file while the command runs, and the failure lines written since
// the last look can be shown.
class TraceCapture {
public:
    TraceCapture() = default;
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    bool open(std::string& error);
    // Level 1 and 2 texts written since the previous call.
    std::vector<std::string> failures();
    // Each of failures() on standard error as "  <label>: <text>".
    void printFailures(const char* label);

private:
    std::string m_path;
    long long m_offset = 0;
};

// $TMPDIR, else /tmp.
std::string ToolTempDir();
