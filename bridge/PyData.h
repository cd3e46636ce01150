// Reads one value of a collector dictionary as an integer, wide text or byte
// text; a missing or unreadable value gives 0 or empty text and a log line.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/PyForward.h"

int32_t GetPyDataI(PyObject* pDict, PyObject* pKey, const std::string& strName);
std::wstring GetPyDataW(PyObject* pDict, PyObject* pKey, const std::string& strName);
std::string GetPyDataA(PyObject* pDict, PyObject* pKey, const std::string& strName);
// Readers into a record's fields, giving the same values as GetPyDataI,
// GetPyDataA, WideCharToChar(GetPyDataW(...)) and ConvertTimeString(
// GetPyDataA(...)): a plain value (an int; a text without a null character,
// ASCII for the wide reader) is read in place into `out`'s storage, anything
// else goes through the general reader and its log lines.
// The general readers' interpreter work (lookup, conversion: collector code
// for a value that is no plain one) runs as marked calls (bridge/PyStop.h),
// their log lines after them; so they are called outside any marked call.
int32_t ReadPyDataI(PyObject* pDict, PyObject* pKey, const char* name);
void ReadPyDataA(PyObject* pDict, PyObject* pKey, const char* name, std::string& out);
void ReadPyDataText(PyObject* pDict, PyObject* pKey, const char* name, std::string& out);
void ReadPyDataTime(PyObject* pDict, PyObject* pKey, const char* name, std::string& out);
// The plain part alone: true when the value is a plain one, read into
// `out`; no log line. Only a key of the collector's that hashes like ours
// can run its code (its comparison): the caller marks the call.
bool ReadPlainI(PyObject* pDict, PyObject* pKey, int32_t& out);
bool ReadPlainA(PyObject* pDict, PyObject* pKey, std::string& out);
bool ReadPlainText(PyObject* pDict, PyObject* pKey, std::string& out);
bool ReadPlainTime(PyObject* pDict, PyObject* pKey, std::string& out);
int32_t CheckPyDataI(int32_t iValue, const std::string& strName, int32_t iUpper, int32_t iLower);
// Makes a dictionary key object from its text: a text object on Python 3,
// a byte-string object on Python 2.7.
PyObject* QmxPyKeyFromString(const char* text);
