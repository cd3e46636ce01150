// Controller clock and checked time. Times are compared as 19-character
// texts "YYYY-MM-DD hh:mm:ss" (controller text, blank at index 10).
#pragma once

#include <cstdint>
#include <string>

#include "bridge/PyForward.h"

extern std::string g_strCheckedTime;
extern int32_t g_iProdGen;

std::string GetCheckedTime();
int SetCheckedTime(std::string time);
std::string ConvertTimeString(std::string text);
int32_t GetCurrentDateTime(PyObject* pModule, const char* credential0, const char* credential1, std::string& time);
