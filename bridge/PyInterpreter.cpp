// Start of the embedded interpreter. Left to itself, the interpreter finds
// its standard library from its program name, searched in PATH, and from
// PYTHONHOME/PYTHONPATH: another python of the same version earlier in PATH
// (a pyenv shim, /usr/local/bin) then hands the linked libpython a foreign
// standard library whose extension modules do not load against it. So the
// home is the prefix of the libpython actually loaded, the program name an
// absolute path below it, and the environment is not read.
#include "bridge/PyCompat.h"

#include "bridge/PyInterpreter.h"

#include <link.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "bridge/PyError.h"
#include "bridge/PyRelease.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "PyInterpreter"

namespace {

constexpr const char* kCollectorDir = "/opt/veq/halvorn/bin";
// Levels above the library's directory searched for the prefix: covers
// <prefix>/lib and <prefix>/lib/<multiarch>.
constexpr int kPrefixLevels = 3;

std::string VersionText() { return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION); }

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The landmark the interpreter itself looks for: lib/pythonX.Y/os.py (or its
// compiled form, or the zipped library).
bool HoldsStandardLibrary(const std::string& prefix) {
    const std::string lib = prefix + "/lib/python" + VersionText();
    return IsFile(lib + "/os.py") || IsFile(lib + "/os.pyc") ||
           IsFile(prefix + "/lib/python" + std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION) +
                  ".zip");
}

int FindLibpython(struct dl_phdr_info* info, size_t, void* data) {
    const char* name = info->dlpi_name;
    if (!name || !*name) return 0;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strncmp(base, "libpython", 9) != 0) return 0;
    *static_cast<std::string*>(data) = name;
    return 1;
}

// Path of the loaded libpython, symbolic links resolved; empty when the
// interpreter is linked into the executable itself.
std::string LoadedLibraryPath() {
    std::string path;
    dl_iterate_phdr(FindLibpython, &path);
    if (path.empty()) return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

#if PY_VERSION_HEX < 0x03080000
// The interpreter keeps the pointers it is given for its whole life (and
// over a restart), so the texts live in static storage.
#if QMX_PY3
wchar_t* StaticText(const std::string& text, wchar_t*& slot) {
    if (slot) PyMem_RawFree(slot);
    slot = Py_DecodeLocale(text.c_str(), nullptr);
    return slot;
}
#else
char* StaticText(const std::string& text, std::string& slot) {
    slot = text;
    return &slot[0];
}
#endif
#endif

}  // namespace

std::string QmxInterpreterPrefix() {
    const std::string library = LoadedLibraryPath();
    std::string dir = Parent(library);
    for (int level = 0; level < kPrefixLevels && !dir.empty() && dir != "/"; ++level, dir = Parent(dir))
        if (HoldsStandardLibrary(dir)) return dir;
#ifdef QMX_PYTHON_PREFIX
    return QMX_PYTHON_PREFIX;
#else
    return std::string();
#endif
}

bool QmxStartInterpreter(bool& started, std::string& error) {
    started = false;
    error.clear();
    if (Py_IsInitialized()) return true;

    const std::string prefix = QmxInterpreterPrefix();
    if (prefix.empty()) {
        error = "no standard library of Python " + VersionText() + " found beside the loaded libpython";
        return false;
    }
    const std::string program = prefix + "/bin/python" + VersionText();
    QMX_TRACE(3, "Interpreter home %s, program %s.", prefix.c_str(), program.c_str());

#if PY_VERSION_HEX >= 0x03080000
    // The isolated configuration reads no PYTHON* variable, leaves the
    // process locale alone and skips the user's site directory; the signal
    // handlers are installed as by Py_Initialize.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 1;
    // No compiled files: the daemon runs as root and would leave them in the
    // system's Python tree, where no removal of the package finds them.
    config.write_bytecode = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, prefix.c_str());
    if (!PyStatus_Exception(status))
        status = PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        error = std::string(status.func ? status.func : "Py_InitializeFromConfig") + ": " +
                (status.err_msg ? status.err_msg : "failed");
        return false;
    }
#else
#if QMX_PY3
    static wchar_t* s_home = nullptr;
    static wchar_t* s_program = nullptr;
#else
    static std::string s_home;
    static std::string s_program;
#endif
    Py_IgnoreEnvironmentFlag = 1;
    Py_NoUserSiteDirectory = 1;
    Py_DontWriteBytecodeFlag = 1;  // as write_bytecode above
    Py_SetProgramName(StaticText(program, s_program));
    Py_SetPythonHome(StaticText(prefix, s_home));
    // A library that cannot start here ends the process inside Py_Initialize.
    Py_Initialize();
#endif
    if (!Py_IsInitialized()) {
        error = "the interpreter did not start";
        return false;
    }
    started = true;
    return true;
}

bool QmxAppendCollectorDir() {
    const std::string dir = QmxRootPath(kCollectorDir);
    PyObject* pPath = PySys_GetObject(const_cast<char*>("path"));
#if QMX_PY3
    // File-system encoding: a root that is not valid UTF-8 still works.
    PyObject* pDir = PyUnicode_DecodeFSDefault(dir.c_str());
#else
    PyObject* pDir = PyString_FromString(dir.c_str());
#endif
    bool ok = false;
    if (pPath && PyList_Check(pPath) && pDir) {
        int present = PySequence_Contains(pPath, pDir);
        ok = present == 1 || (present == 0 && PyList_Append(pPath, pDir) == 0);
    }
    QmxPyCLEAR(pDir, "pCollectorDir");
    if (!ok) {
        QMX_TRACE_PY_ERROR("sys.path.append");
        QMX_TRACE(1, "Cannot add %s to the interpreter path.", dir.c_str());
    }
    return ok;
}
