// Controller generation ("iLO" followed by a number in the product text) and
// the address check, with delayed retries.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/PyForward.h"

// Wait before each retry of the product-text request, in milliseconds
// (60000); the stop event ends it early.
extern uint32_t g_dwProdGenRetryWait;

int32_t GetProdGenMain();
int32_t IsIpAssigned(PyObject* pModule);
int32_t GetProdGen(PyObject* pModule, int32_t source, const char* credential0, const char* credential1);
int32_t RetryGetProdGen(PyObject* pModule, const char* credential0, const char* credential1);
int32_t PickupProdGen(std::string text);
// Where the generation came from, as the product text names it ("...;
// generation from <source>[; ...]"); an older collector names none, then it
// is 'product text "<text>"'.
std::string GenerationSourceText(const std::string& product);
