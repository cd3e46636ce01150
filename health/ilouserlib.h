// Run-time binding to libcrypto and the AES-256-CBC decryption.
#pragma once

int AES_Decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
                const unsigned char* iv, unsigned char* plaintext);
int LoadOpenSSLDLL();
int LoadOpenSSLFunc_Decode();
void FreeOpensslDLL();
