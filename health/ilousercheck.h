// Credential files: two AES-256-CBC ciphertexts bound to the machine UUID.
#pragma once

#include <cstddef>

int ReadUserInfo(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1);
int ReadUserInfoFromFile(const char* lpFilePath, const unsigned char* key, const unsigned char* iv, char* lpUserInfo,
                         size_t UserInfoLen, const char* lpLog);
int MakeKey(char* lpKey);
int checkKey(const char* lpKey);
int hexCharToInt(char c);
char* stripstring(char* text, char c);
