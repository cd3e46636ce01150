// IML items through the embedded interpreter: the fuzzed bytes decode into a
// list of items, each a dictionary (or, now and then, something else) whose
// nine keys are missing or hold values of many Python types: ints of any
// size, bool, float, None, str (any code points, lone surrogates and NULs
// included), bytes, lists, int and str subclasses, objects with __index__.
// The items go through ParsePyListItem directly or through GetImlList from a
// collector module built here. Each record is compared with the conversion
// rules of the readers, worked out here from the objects themselves:
// integers must fit a C int (EventNumber >= 0, Class 1..7F, Code 1..FFFF, else
// 0; Repaired any nonzero -> 1), byte texts are the UTF-8 of a str without
// NUL or surrogates, wide texts are the str's characters, times are empty or
// 19 bytes with a blank at index 10. Afterwards no exception is pending and
// no reference count changed. Values whose __index__ empties their own
// item check that the readers survive collector code that drops the value
// they read. A further route has get_datetime return (status, time),
// something else, or raise: status and time follow the same rules.
#include "bridge/PyCompat.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/StringOperation.h"
#include "monitor/Monitoring.h"
#include "report/Setting.h"

#if PY_MAJOR_VERSION < 3
#error "the conversion rules checked here are those of Python 3"
#endif

namespace {

const char* const kKeys[9] = {"EventNumber", "Message", "RecommendedAction", "Severity", "Created",
                              "Updated",     "Class",   "Code",              "Repaired"};
enum { kNumber, kMessage, kAction, kSeverity, kCreated, kUpdated, kClass, kCode, kRepaired };

PyObject* g_helpers = nullptr;  // namespace holding the helper classes
// Set when an input holds a value whose conversion empties its own item.
bool g_mutating = false;

PyObject* Helper(const char* name) { return PyDict_GetItemString(g_helpers, name); }

PyObject* Call1(const char* cls, PyObject* arg) {
    PyObject* result = PyObject_CallFunctionObjArgs(Helper(cls), arg, nullptr);
    Py_DECREF(arg);
    FUZZ_CHECK(result != nullptr, "helper object built");
    return result;
}

PyObject* MakeText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
    FUZZ_CHECK(text != nullptr, "text object built");
    return text;
}

PyObject* MakeInt(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return PyLong_FromLong(in.ConsumeIntegralInRange<long>(-2, 130));
        case 1: return PyLong_FromLong(in.ConsumeIntegral<int32_t>());
        case 2: return PyLong_FromLongLong(in.ConsumeIntegral<int64_t>());
        default: {
            std::string digits = in.ConsumeBool() ? "-" : "";
            const size_t count = in.ConsumeIntegralInRange<size_t>(1, 40);
            for (size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
            return PyLong_FromString(digits.c_str(), nullptr, 10);
        }
    }
}

// A new value of some Python type.
PyObject* MakeValue(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0: return MakeInt(in);
        case 1: return PyBool_FromLong(in.ConsumeBool());
        case 2: return PyFloat_FromDouble(in.ConsumeFloatingPoint<double>());
        case 3: Py_INCREF(Py_None); return Py_None;
        case 4: {
            const std::string bytes = in.ConsumeRandomLengthString(64);
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
        case 5: {
            PyObject* list = PyList_New(0);
            PyObject* item = MakeText(in.ConsumeRandomLengthString(16));
            PyList_Append(list, item);
            Py_DECREF(item);
            return list;
        }
        case 6: return Call1("IntSub", MakeInt(in));
        case 7: return Call1("StrSub", MakeText(in.ConsumeRandomLengthString(64)));
        case 8: return Call1("Index", in.ConsumeBool() ? MakeInt(in) : MakeText("12"));
        case 9:
            // Collector code run by a conversion may drop the value being
            // converted; the readers hold only a borrowed reference to it.
            g_mutating = true;
            return Call1("Mutating", MakeInt(in));
        default: return MakeText(in.ConsumeRandomLengthString(64));
    }
}

// ---- What the readers should make of a value ---------------------------------

bool ExpectInt(PyObject* value, int32_t& out) {
    out = 0;
    if (!value) return false;
    PyObject* number = nullptr;
    if (PyLong_Check(value)) {
        Py_INCREF(value);
        number = value;
    } else if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(Helper("Index")))) {
        number = PyObject_GetAttrString(value, "v");
        if (number && !PyLong_Check(number)) Py_CLEAR(number);
    }
    if (!number) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (overflow || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// What "s" makes of a value: the UTF-8 of a str without NUL or surrogates.
bool ParseBytes(PyObject* value, std::string& out) {
    out.clear();
    if (!value || !PyUnicode_Check(value)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    if (std::strlen(utf8) != static_cast<size_t>(size)) return false;
    out.assign(utf8, static_cast<size_t>(size));
    return true;
}

std::string ExpectBytes(PyObject* value) {
    std::string text;
    ParseBytes(value, text);
    return text;
}

std::string ExpectWide(PyObject* value) {
    if (!value || !PyUnicode_Check(value)) return std::string();
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(value, &size);
    FUZZ_CHECK(wide != nullptr, "wide text of a str");
    std::string text = std::wcslen(wide) == static_cast<size_t>(size) ? WideCharToChar(wide) : std::string();
    PyMem_Free(wide);
    return text;
}

std::string ExpectTime(const std::string& text) {
    if (text.size() < 19) return std::string();
    return text.substr(0, 10) + " " + text.substr(11, 8);
}

IMLINFO Expect(PyObject* item) {
    IMLINFO r;
    if (!PyDict_Check(item)) return r;
    PyObject* v[9];
    for (int i = 0; i < 9; ++i) v[i] = PyDict_GetItemString(item, kKeys[i]);
    int32_t n = 0;
    if (ExpectInt(v[kNumber], n) && n >= 0) r.iEventNumber = n;
    r.strMessage = ExpectWide(v[kMessage]);
    r.strRecommendedAction = ExpectWide(v[kAction]);
    r.strSeverity = ExpectBytes(v[kSeverity]);
    r.strCreated = ExpectTime(ExpectBytes(v[kCreated]));
    r.strUpdated = ExpectTime(ExpectBytes(v[kUpdated]));
    if (ExpectInt(v[kClass], n) && n >= 1 && n <= 0x7F) r.wEventClass = static_cast<WORD>(n);
    if (ExpectInt(v[kCode], n) && n >= 1 && n <= 0xFFFF) r.wEventCode = static_cast<WORD>(n);
    r.bRepaired = ExpectInt(v[kRepaired], n) && n != 0 ? 1 : 0;
    return r;
}

bool TimeLayout(const std::string& t) { return t.empty() || (t.size() == 19 && t[10] == ' '); }

void Compare(const IMLINFO& want, const IMLINFO& got) {
    if (g_mutating) {
        // Values vanish while they are read: only the record's ranges hold.
        FUZZ_CHECK(got.iEventNumber >= 0 && got.wEventClass <= 0x7F && (got.bRepaired == 0 || got.bRepaired == 1),
                   "record within its ranges");
        FUZZ_CHECK(TimeLayout(got.strCreated) && TimeLayout(got.strUpdated), "times empty or in the 19-byte layout");
        return;
    }
    FUZZ_CHECK(got.iEventNumber == want.iEventNumber, "EventNumber: a non-negative C int, else 0");
    FUZZ_CHECK(got.strMessage == want.strMessage, "Message: the str's characters in EUC-JP");
    FUZZ_CHECK(got.strRecommendedAction == want.strRecommendedAction, "RecommendedAction: the str's characters");
    FUZZ_CHECK(got.strSeverity == want.strSeverity, "Severity: the str's UTF-8, else empty");
    FUZZ_CHECK(got.strCreated == want.strCreated, "Created: empty or the 19-byte time layout");
    FUZZ_CHECK(got.strUpdated == want.strUpdated, "Updated: empty or the 19-byte time layout");
    FUZZ_CHECK(got.wEventClass == want.wEventClass, "Class: 1..7F, else 0");
    FUZZ_CHECK(got.wEventCode == want.wEventCode, "Code: 1..FFFF, else 0");
    FUZZ_CHECK(got.bRepaired == want.bRepaired, "Repaired: 0 or 1");
}

// ---- Items ---------------------------------------------------------------------

// Objects made for one input, one reference each (ours), and those among
// them that nothing else shares: cached singletons (None, small ints, short
// strings) change their counts with any interpreter activity, so only fresh
// objects have their reference counts checked.
struct Objects {
    std::vector<PyObject*> owned;
    std::vector<PyObject*> counted;
    PyObject* Add(PyObject* object) {
        FUZZ_CHECK(object != nullptr, "object built");
        owned.push_back(object);
        if (Py_REFCNT(object) == 1) counted.push_back(object);
        return object;
    }
    ~Objects() {
        for (PyObject* object : owned) Py_DECREF(object);
    }
};

// A new item: mostly a dictionary of the nine keys, sometimes a subclass
// instance, sometimes no dictionary at all.
PyObject* MakeItem(FuzzedDataProvider& in, Objects& objects) {
    const int shape = in.ConsumeIntegralInRange(0, 15);
    if (shape == 0) return objects.Add(MakeValue(in));
    PyObject* item = objects.Add(shape == 1 ? PyObject_CallObject(Helper("DictSub"), nullptr) : PyDict_New());
    for (const char* key : kKeys) {
        if (in.ConsumeIntegralInRange(0, 7) == 0) continue;  // missing
        PyObject* value = MakeValue(in);
        FUZZ_CHECK(value != nullptr, "value built");
        // A byte-string key never matches on Python 3.
        PyObject* keyObject = in.ConsumeIntegralInRange(0, 15) == 0 ? PyBytes_FromString(key) : PyUnicode_FromString(key);
        PyObject_SetItem(item, keyObject, value);
        Py_DECREF(keyObject);
        // A value that empties its item is owned by the item alone, so that
        // emptying it frees the value.
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(Helper("Mutating"))))
            Py_DECREF(value);
        else
            objects.Add(value);
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0) PyDict_SetItemString(item, "Extra", objects.Add(MakeValue(in)));
    return item;
}

std::vector<Py_ssize_t> Counts(const std::vector<PyObject*>& objects) {
    std::vector<Py_ssize_t> counts;
    for (PyObject* o : objects) counts.push_back(Py_REFCNT(o));
    return counts;
}

// Names the objects whose count changed, then checks.
void CheckCounts(const std::vector<PyObject*>& objects, const std::vector<Py_ssize_t>& before, const char* what) {
    const std::vector<Py_ssize_t> after = Counts(objects);
    for (size_t i = 0; i < objects.size(); ++i)
        if (after[i] != before[i])
            std::fprintf(stderr, "reference count of a %s object: %ld before, %ld after\n", Py_TYPE(objects[i])->tp_name,
                         static_cast<long>(before[i]), static_cast<long>(after[i]));
    FUZZ_CHECK(after == before, what);
}

// The controller clock: get_datetime returns (status, time), something
// else, or raises. GetCurrentDateTime keeps the status it parsed, a time only
// with status 200, cut to the 19-byte layout.
int CheckDateTime(FuzzedDataProvider& in) {
    Objects objects;
    const int shape = in.ConsumeIntegralInRange(0, 5);
    PyObject* status = objects.Add(in.ConsumeBool() ? PyLong_FromLong(200) : MakeValue(in));
    PyObject* time = objects.Add(in.ConsumeBool() ? MakeText(in.ConsumeRandomLengthString(40)) : MakeValue(in));
    PyObject* result = nullptr;
    switch (shape) {
        case 0: case 1: case 2: result = objects.Add(PyTuple_Pack(2, status, time)); break;
        case 3: result = objects.Add(PyTuple_Pack(3, status, time, time)); break;
        case 4: result = objects.Add(PyTuple_Pack(1, status)); break;
        default: Py_INCREF(status); result = objects.Add(status); break;
    }
    const bool raise = in.ConsumeIntegralInRange(0, 15) == 0;
    PyDict_SetItemString(g_helpers, "dt_result", result);
    PyDict_SetItemString(g_helpers, "dt_raise", raise ? Py_True : Py_False);

    int32_t expectedStatus = -1;
    std::string expectedTime;
    if (!raise && PyTuple_Check(result) && PyTuple_Size(result) == 2) {
        int32_t parsedStatus = -1;
        const bool statusOk = ExpectInt(status, parsedStatus);
        std::string text;
        const bool timeOk = ParseBytes(time, text);
        // The status is stored before the time is read; a failed parse keeps
        // it unless it claims success.
        if (statusOk) expectedStatus = (timeOk || parsedStatus != 200) ? parsedStatus : -1;
        if (expectedStatus == 200) expectedTime = ExpectTime(text);
    }
    FUZZ_CHECK(!PyErr_Occurred(), "the expectations leave no exception");

    PyObject* module = PyModule_New("qmxsmsrv_fuzz");
    PyObject* function = PyDict_GetItemString(g_helpers, "get_datetime");
    PyModule_AddObject(module, "get_datetime", (Py_INCREF(function), function));
    const std::vector<Py_ssize_t> before = Counts(objects.counted);
    std::string got = "stale";
    const int32_t gotStatus = GetCurrentDateTime(module, "user", "password", got);
    PyErr_Clear();  // the caller clears what the call left, as the cycle does
    if (!g_mutating) {
        CheckCounts(objects.counted, before, "the clock call changes no reference count");
        FUZZ_CHECK(gotStatus == expectedStatus, "the status is the collector's when it parsed, else -1");
        FUZZ_CHECK(got == expectedTime, "a time only with status 200, in the 19-byte layout");
    }
    FUZZ_CHECK(got.empty() || (got.size() == 19 && got[10] == ' '), "the time is empty or in the 19-byte layout");
    FUZZ_CHECK(gotStatus == 200 || got.empty(), "no time without status 200");
    PyDict_SetItemString(g_helpers, "dt_result", Py_None);
    Py_DECREF(module);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Root();
    g_strLogFilePath.clear();
    // Objects in plain malloc blocks, so the sanitizer sees a use after free.
    ::setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
    g_helpers = PyDict_New();
    PyDict_SetItemString(g_helpers, "__builtins__", PyEval_GetBuiltins());
    PyObject* done = PyRun_String(
        "class IntSub(int): pass\n"
        "class StrSub(str): pass\n"
        "class DictSub(dict): pass\n"
        "class Index:\n"
        "    def __init__(self, v): self.v = v\n"
        "    def __index__(self): return self.v\n"
        "class Mutating:\n"
        "    def __init__(self, v): self.v = v\n"
        "    def __index__(self):\n"
        "        for item in victims: item.clear()\n"
        "        return self.v\n"
        "victims = []\n"
        "result = None\n"
        "dt_result = None\n"
        "dt_raise = False\n"
        "def get_datetime(user, password, generation):\n"
        "    if dt_raise: raise ValueError('collector failure')\n"
        "    return dt_result\n"
        "def get_iml(user, password, generation): return result\n",
        Py_file_input, g_helpers, g_helpers);
    if (!done) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(done);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    g_mutating = false;
    const int route = in.ConsumeIntegralInRange(0, 4);
    if (route == 4) return CheckDateTime(in);
    const size_t itemCount = in.ConsumeIntegralInRange<size_t>(1, 4);
    Objects objects;
    std::vector<PyObject*> items;
    for (size_t i = 0; i < itemCount; ++i) items.push_back(MakeItem(in, objects));
    std::vector<IMLINFO> expected;
    for (PyObject* item : items) expected.push_back(Expect(item));
    FUZZ_CHECK(!PyErr_Occurred(), "the expectations leave no exception");
    if (g_mutating) {
        PyObject* victims = PyDict_GetItemString(g_helpers, "victims");
        for (PyObject* item : items)
            if (PyDict_Check(item)) PyList_Append(victims, item);
    }

    if (route == 0) {
        // One item straight into a record of a list of one.
        IMLINFO records[1];
        IMLINFO* const savedList = g_tagImlList;
        g_tagImlList = records;
        g_dwMaxIndex = 1;
        const std::vector<Py_ssize_t> before = Counts(objects.counted);
        ParsePyListItem(0, items[0]);
        if (!g_mutating) CheckCounts(objects.counted, before, "parsing changes no reference count");
        g_tagImlList = savedList;
        g_dwMaxIndex = 0;
        FUZZ_CHECK(!PyErr_Occurred(), "no exception left pending");
        Compare(expected[0], records[0]);
    } else {
        // Through the collector call: (status, list), or a malformed result.
        PyObject* list = objects.Add(PyList_New(0));
        for (PyObject* item : items) PyList_Append(list, item);
        const int status = route == 3 ? in.ConsumeIntegral<int>() : 200;
        PyObject* result = route == 2 ? (Py_INCREF(list), list) : Py_BuildValue("(iO)", status, list);
        PyDict_SetItemString(g_helpers, "result", result);
        Py_DECREF(result);
        PyObject* module = PyModule_New("qmxsmsrv_fuzz");
        PyObject* function = PyDict_GetItemString(g_helpers, "get_iml");
        PyModule_AddObject(module, "get_iml", (Py_INCREF(function), function));

        const std::vector<Py_ssize_t> before = Counts(objects.counted);
        const int32_t got = GetImlList(module, "user", "password");
        if (!g_mutating) CheckCounts(objects.counted, before, "the list fill changes no reference count");
        FUZZ_CHECK(!PyErr_Occurred(), "no exception left pending");
        if (route == 2) {
            FUZZ_CHECK(got == -1 && g_tagImlList == nullptr, "a result that is no tuple is refused");
        } else if (status != 200) {
            FUZZ_CHECK(got == status && g_tagImlList == nullptr, "a failure status is passed on, no records");
        } else {
            FUZZ_CHECK(got == 200 && g_tagImlList != nullptr && g_dwMaxIndex == items.size(),
                       "one record per list item");
            for (size_t i = 0; i < items.size(); ++i) Compare(expected[i], g_tagImlList[i]);
        }
        ClearImlList();
        PyDict_SetItemString(g_helpers, "result", Py_None);
        PyList_SetSlice(PyDict_GetItemString(g_helpers, "victims"), 0, PY_SSIZE_T_MAX, nullptr);
        Py_DECREF(module);
    }
    PyList_SetSlice(PyDict_GetItemString(g_helpers, "victims"), 0, PY_SSIZE_T_MAX, nullptr);
    return 0;
}
