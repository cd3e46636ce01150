// The one place where the Python 2.7 and 3.x builds differ. Include it before
// any other header: Python.h must come ahead of the system headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if PY_MAJOR_VERSION >= 3
#define QMX_PY3 1
#else
#define QMX_PY3 0
#endif

// Python 2.7 declares the method name and the format as char*.
#define QmxPyCallMethod(object, name, format, ...) \
    PyObject_CallMethod((object), const_cast<char*>(name), const_cast<char*>(format), ##__VA_ARGS__)

// Text object for a key name: str on Python 3, a byte string on Python 2.7,
// matching the key type the collector puts into its dictionaries. Interned,
// as the names written in the collector's code are: a dictionary lookup then
// finds the key by identity, without comparing the text.
inline PyObject* QmxPyTextFromString(const char* text) {
#if QMX_PY3
    return PyUnicode_InternFromString(text);
#else
    return PyString_InternFromString(text);
#endif
}

// Reads a text object as wide text; behaves like PyArg_Parse with "u": returns
// 0 with an exception set when the value is no text (or holds a null
// character), else 1 with `text` filled or `isNull` set. "u" is gone from 3.12
// and warns from 3.10 on, and it only yields wchar_t where Py_UNICODE is
// wchar_t, so it is used only by the 2.7 builds that have that layout.
inline int QmxPyParseWide(PyObject* value, std::wstring& text, bool& isNull) {
    isNull = false;
#if QMX_PY3
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "text expected");
        return 0;
    }
    std::unique_ptr<wchar_t, void (*)(void*)> wide(PyUnicode_AsWideCharString(value, nullptr), PyMem_Free);
    if (!wide) return 0;
    text.assign(wide.get());
    return 1;
#elif Py_UNICODE_SIZE == SIZEOF_WCHAR_T
    Py_UNICODE* raw = nullptr;
    if (!PyArg_Parse(value, "u", &raw)) return 0;
    if (!raw) {
        isNull = true;
        return 1;
    }
    text.assign(reinterpret_cast<const wchar_t*>(raw));
    return 1;
#else
    // Narrow Py_UNICODE: copy the units and join surrogate pairs ourselves.
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "unicode expected");
        return 0;
    }
    Py_ssize_t size = PyUnicode_GET_SIZE(value);
    std::vector<wchar_t> units(static_cast<size_t>(size) + 1, L'\0');
    if (PyUnicode_AsWideChar(reinterpret_cast<PyUnicodeObject*>(value), units.data(), size) < 0) return 0;
    text.clear();
    for (size_t i = 0; i < static_cast<size_t>(size) && units[i] != L'\0'; ++i) {
        unsigned long unit = static_cast<unsigned long>(units[i]);
        unsigned long next = i + 1 < static_cast<size_t>(size) ? static_cast<unsigned long>(units[i + 1]) : 0;
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
            ++i;
        } else {
            text.push_back(units[i]);
        }
    }
    return 1;
#endif
}

// Reference release in two steps, so the caller can guard the deallocation:
// QmxPyDropRef lowers the count and tells whether the object must now be
// deallocated; QmxPyDealloc deallocates it. Immortal objects (3.12 on) keep
// their count.
inline bool QmxPyDropRef(PyObject* object) {
#if PY_VERSION_HEX >= 0x030C0000
    if (_Py_IsImmortal(object)) return false;
#endif
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_REFCNT(object, Py_REFCNT(object) - 1);
#else
    --object->ob_refcnt;
#endif
    return Py_REFCNT(object) == 0;
}

inline void QmxPyDealloc(PyObject* object) {
#if PY_VERSION_HEX >= 0x03080000
    _Py_Dealloc(object);
#else
    Py_TYPE(object)->tp_dealloc(object);
#endif
}

// The bytes of a plain text value without a null character, read in place:
// the text PyArg_Parse with "s" gives (UTF-8 on Python 3). With `asciiOnly`,
// only a text of ASCII characters on Python 3, whose bytes are also what the
// wide reader and its EUC-JP conversion give. False for anything else, with
// no exception left: the caller then takes the general reader.
inline bool QmxPyPlainText(PyObject* value, bool asciiOnly, const char*& data, Py_ssize_t& size) {
#if QMX_PY3
    if (!PyUnicode_CheckExact(value)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(value) != 0) {
        PyErr_Clear();
        return false;
    }
#endif
    if (PyUnicode_IS_ASCII(value)) {
        data = static_cast<const char*>(PyUnicode_DATA(value));
        size = PyUnicode_GET_LENGTH(value);
    } else {
        if (asciiOnly) return false;
        data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) {
            PyErr_Clear();
            return false;
        }
    }
#else
    if (asciiOnly || !PyString_CheckExact(value)) return false;
    data = PyString_AS_STRING(value);
    size = PyString_GET_SIZE(value);
#endif
    return size >= 0 && std::memchr(data, 0, static_cast<size_t>(size)) == nullptr;
}

// An exact integer that fits an int, read in place (what PyArg_Parse with
// "i" gives for it); false for anything else, with no exception left.
inline bool QmxPyPlainInt(PyObject* value, int& result) {
    long number = 0;
#if QMX_PY3
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    number = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
#else
    if (!PyInt_CheckExact(value)) return false;
    number = PyInt_AS_LONG(value);
#endif
    if (number < INT_MIN || number > INT_MAX) return false;
    result = static_cast<int>(number);
    return true;
}
