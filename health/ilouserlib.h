// Run-time binding to libcrypto and the AES-256-CBC decryption.
#pragma once

#include <cstddef>

int AES_Decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
                const unsigned char* iv, unsigned char* plaintext);
int LoadOpenSSLDLL();
int LoadOpenSSLFunc_Decode();
void FreeOpensslDLL();

// Overwrites key material and plaintext so the compiler cannot drop the store.
void QmxSecureZero(void* p, size_t n);

// Test seam: replaces the libcrypto candidates tried by LoadOpenSSLDLL (the
// list must outlive its use); a null list restores the built-in one.
void SetOpenSSLCandidates(const char* const* list, size_t count);
