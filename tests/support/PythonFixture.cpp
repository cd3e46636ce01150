/*
 * Keeps one embedded interpreter for the test process and runs test code in the namespace of
 * __main__. The methods that run, evaluate or import something call Start first, so callers need
 * no set-up order for it. UseSandbox hands the collector directory over as the Python variable
 * _qmx_bin and then edits the import state with a script, after which ImportCollector finds the
 * current sandbox's module.
 */
#include "bridge/PyCompat.h"

#include "support/PythonFixture.h"

#include <stdexcept>

#include "support/Sandbox.h"

namespace {

PyObject* MainDict() {
    PyObject* pMain = PyImport_AddModule("__main__");  // borrowed
    if (!pMain) throw std::runtime_error("the interpreter has no __main__ module");
    return PyModule_GetDict(pMain);  // borrowed
}

}  // namespace

void PythonFixture::Start() {
    if (Py_IsInitialized()) return;
    Py_Initialize();
    if (!Py_IsInitialized()) throw std::runtime_error("the embedded interpreter did not start");
    // Keep the sandboxes free of compiled files.
    Run("import sys\nsys.dont_write_bytecode = True\n");
}

void PythonFixture::UseSandbox(const Sandbox& sandbox) {
    Start();
    std::string bin = sandbox.qmxDir() + "/bin";
    // The path travels as a Python object and is not pasted into the script text, so a quote or
    // backslash in it cannot break the source.
    PyObject* pBin = QmxPyTextFromString(bin.c_str());
    if (!pBin || PyDict_SetItemString(MainDict(), "_qmx_bin", pBin) != 0) {
        Py_XDECREF(pBin);
        PyErr_Print();
        throw std::runtime_error("cannot hand the collector directory " + bin + " to the interpreter");
    }
    // PyDict_SetItemString takes its own reference, so ours must still be dropped.
    Py_DECREF(pBin);
    // The cached finder and the sys.modules entry have to go as well as the old path, or an import
    // could still yield an earlier sandbox's module. Python 2 has no invalidate_caches, hence the
    // AttributeError branch.
    bool ok = Run(
        "import sys\n"
        "sys.path[:] = [p for p in sys.path if p == _qmx_bin or not p.endswith('/opt/veq/halvorn/bin')]\n"
        "while _qmx_bin in sys.path:\n"
        "    sys.path.remove(_qmx_bin)\n"
        "sys.path.insert(0, _qmx_bin)\n"
        "sys.path_importer_cache.pop(_qmx_bin, None)\n"
        "sys.modules.pop('qmxsmsrv', None)\n"
        "try:\n"
        "    import importlib\n"
        "    importlib.invalidate_caches()\n"
        "except AttributeError:\n"
        "    pass\n");
    if (!ok) throw std::runtime_error("cannot point the interpreter at " + bin);
}

bool PythonFixture::Run(const std::string& code) {
    Start();
    PyObject* pResult = PyRun_String(code.c_str(), Py_file_input, MainDict(), MainDict());
    if (!pResult) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(pResult);
    return true;
}

PyObject* PythonFixture::Eval(const std::string& expression) {
    Start();
    PyObject* pResult = PyRun_String(expression.c_str(), Py_eval_input, MainDict(), MainDict());
    if (!pResult) PyErr_Print();
    return pResult;
}

PyObject* PythonFixture::ImportCollector() {
    Start();
    PyObject* pModule = PyImport_ImportModule("qmxsmsrv");
    if (!pModule) PyErr_Clear();
    return pModule;
}

bool PythonFixture::ErrorPending() { return Py_IsInitialized() && PyErr_Occurred() != nullptr; }

void PythonFixture::ClearError() {
    if (Py_IsInitialized()) PyErr_Clear();
}

void PythonFixture::Release(PyObject* object) {
    if (object && Py_IsInitialized()) Py_DECREF(object);
}

int PythonFixture::MajorVersion() { return PY_MAJOR_VERSION; }
