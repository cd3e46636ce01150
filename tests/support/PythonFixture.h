// The embedded interpreter for tests that call the daemon's bridge and
// monitoring functions: started once per test program, pointed at the
// collector directory of the current sandbox.
#pragma once

#include <string>

#include "bridge/PyForward.h"

class Sandbox;

class PythonFixture {
public:
    // Starts the interpreter unless it runs (again, if a test finalised it).
    static void Start();
    // Puts the sandbox's collector directory (opt/veq/halvorn/bin below its
    // root) first on sys.path, drops the directories of earlier sandboxes and
    // forgets a collector module imported from them.
    static void UseSandbox(const Sandbox& sandbox);
    // Runs statements in __main__; false when they raised (printed, cleared).
    static bool Run(const std::string& code);
    // Value of an expression evaluated in __main__ (new reference), null when
    // it raised (printed, cleared).
    static PyObject* Eval(const std::string& expression);
    // Imports the collector module "qmxsmsrv" (new reference), null when the
    // import failed (cleared).
    static PyObject* ImportCollector();
    // Whether the interpreter's error indicator is set; ClearError resets it
    // (after a test checked it), so one fault does not spill into later tests.
    static bool ErrorPending();
    static void ClearError();
    static void Release(PyObject* object);
    static int MajorVersion();
};

// Owns one reference for the duration of a test.
class PyRef {
public:
    explicit PyRef(PyObject* object = nullptr) : m_object(object) {}
    ~PyRef() { PythonFixture::Release(m_object); }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PythonFixture::Release(m_object);
            m_object = other.m_object;
            other.m_object = nullptr;
        }
        return *this;
    }

    PyObject* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    PyObject* m_object;
};
