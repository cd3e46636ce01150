// Controller generation ("iLO" followed by a number in the product text) and
// the address check, with delayed retries.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/PyForward.h"
#include "platform/platform.h"

// Wait before each retry of the product-text request, in milliseconds
// (60000); the stop event ends it early.
extern uint32_t g_dwProdGenRetryWait;

// What the generation read needs from the layers above it, registered by
// them: the credentials when the address check asks for them (CheckUserInfo),
// and a note before each delayed retry (NoteStartRetry). Unset, no
// credentials are read and no retry is noted.
struct ProdGenCallbacks {
    int (*readCredentials)(char* lpUserInfo0, DWORD dwSize0, char* lpUserInfo1, DWORD dwSize1) = nullptr;
    // `result`: the failed attempt's status.
    void (*noteRetry)(int32_t result, unsigned triesLeft, unsigned waitSeconds) = nullptr;
};
void SetProdGenCallbacks(const ProdGenCallbacks& callbacks);

int32_t GetProdGenMain();
int32_t IsIpAssigned(PyObject* pModule);
int32_t GetProdGen(PyObject* pModule, int32_t source, const char* credential0, const char* credential1);
int32_t RetryGetProdGen(PyObject* pModule, const char* credential0, const char* credential1);
int32_t PickupProdGen(std::string text);
// Where the generation came from, as the product text names it ("...;
// generation from <source>[; ...]"); an older collector names none, then it
// is 'product text "<text>"'.
std::string GenerationSourceText(const std::string& product);
