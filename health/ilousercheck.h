// Credential files: two AES-256-CBC ciphertexts bound to the machine UUID.
#pragma once

#include <cstddef>

// The two credential file paths (below the file-system root): UserInfo0, UserInfo1.
extern const char g_ilofile[2][20];
// Key material file (below the file-system root).
extern const char* const QMX_CREDENTIAL_KEY_FILE;

constexpr size_t QMX_CREDENTIAL_MAX_FILE = 256;  // largest credential file accepted
constexpr size_t QMX_CREDENTIAL_MAX_TEXT = 255;  // longest credential text

// Key value (two 16-byte halves) and the IVs of the two credential files.
struct CREDENTIALKEYINFO {
    unsigned char key[32];
    unsigned char iv[2][16];
};

int ReadUserInfo(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1);
// Where ReadUserInfo gets the pair from once the daemon has given up root:
// a source with ReadUserInfo's contract (0 with both texts, -1 otherwise),
// or null for the files themselves. Set before the monitoring thread starts.
typedef int (*UserInfoSource)(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1);
void SetUserInfoSource(UserInfoSource source);
int ReadUserInfoFromFile(const char* lpFilePath, const unsigned char* key, const unsigned char* iv, char* lpUserInfo,
                         size_t UserInfoLen, const char* lpLog);
int MakeKey(char* lpKey);
int checkKey(const char* lpKey);
int hexCharToInt(char c);
char* stripstring(char* text, char c);

// Shared with the operator tool, which writes the files the reader decrypts.
// Reads the key file; 0 or -1. On failure lpError (if given) holds a message
// naming the file, never its content.
int LoadCredentialKey(CREDENTIALKEYINFO* pInfo, char* lpError, size_t dwErrorSize);
// The 16 identifier bytes of this machine (dmidecode UUID); 0 or -1.
int GetMachineIdBytes(unsigned char* idBytes);
// ReadUserInfo asks dmidecode once and keeps the identifier until a
// decryption fails (it cannot change while the machine runs); this forgets it.
void ForgetMachineId();
// The 32-byte AES key of credential file iIndex (0 or 1); 0 or -1.
int MakeFileKey(int iIndex, const unsigned char* idBytes, const CREDENTIALKEYINFO* pInfo, unsigned char* fileKey);
