// Registry accessors. Each call opens its key below HKEY_LOCAL_MACHINE, gives
// the open and the value step three attempts each with a 300 ms pause after
// every failed attempt, and closes the key again. A key or value that does
// not exist is an answer, not a passing fault: it ends the step at once,
// without a pause, so absent optional values and unregistered events cost
// nothing. They log nothing: callers report failures and apply their
// defaults.
#include "common/Reg.h"

#include <cstring>

#include "common/StoreHealth.h"

const char* const QMX_PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\QMXSystemManagementService\\Parameters";
const char* const QMX_LOG_KEY = "SOFTWARE\\VEQ\\DUVArera\\Log\\qmxsmsrv";

namespace {

constexpr int kAttempts = 3;
constexpr DWORD kRetryPauseMs = 300;

// Closes the key on every way out.
class KeyGuard {
public:
    KeyGuard() = default;
    ~KeyGuard() {
        if (m_key) RegCloseKey(m_key);
    }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

bool IsNotFound(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// Runs `step` up to three times, pausing after every failed attempt; "not
// found" is final.
template <typename Step>
bool Retry(Step step) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const LONG rc = step();
        if (rc == ERROR_SUCCESS) return true;
        if (IsNotFound(rc)) return false;
        Sleep(kRetryPauseMs);
    }
    return false;
}

bool OpenKey(const char* lpKey, REGSAM access, KeyGuard& key) {
    return Retry([&] {
        *key.out() = nullptr;
        return RegOpenKeyEx(HKEY_LOCAL_MACHINE, lpKey, 0, access, key.out());
    });
}

// Reads into `data` with the type and size preset before each attempt: a
// failed attempt may have replaced the size with the size it would need,
// which must not widen the next attempt beyond the buffer.
bool QueryValue(HKEY key, const char* lpValueName, DWORD type, BYTE* data, DWORD size) {
    return Retry([&] {
        DWORD presetType = type;
        DWORD presetSize = size;
        return RegQueryValueEx(key, lpValueName, nullptr, &presetType, data, &presetSize);
    });
}

bool SetValue(HKEY key, const char* lpValueName, DWORD type, const BYTE* data, DWORD size) {
    return Retry([&] { return RegSetValueEx(key, lpValueName, 0, type, data, size); });
}

}  // namespace

int CheckSubKey(const char* lpKey) {
    if (!lpKey) return 0;
    KeyGuard key;
    return OpenKey(lpKey, KEY_READ, key) ? 1 : 0;
}

int GetRegValue(const char* lpKey, const char* lpValueName, char* lpBuffer) {
    if (!lpKey || !lpValueName || !lpBuffer) return 0;
    KeyGuard key;
    if (!OpenKey(lpKey, KEY_READ, key)) return 0;
    return QueryValue(key.get(), lpValueName, REG_SZ, reinterpret_cast<BYTE*>(lpBuffer), QMX_REG_STRING_SIZE) ? 1 : 0;
}

int GetRegValue(const char* lpKey, const char* lpValueName, DWORD& dwValue) {
    if (!lpKey || !lpValueName) return 0;
    KeyGuard key;
    if (!OpenKey(lpKey, KEY_READ, key)) return 0;
    DWORD value = 0;
    if (!QueryValue(key.get(), lpValueName, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof(value))) return 0;
    dwValue = value;
    return 1;
}

int SetRegValue(const char* lpKey, const char* lpValueName, const char* lpText) {
    if (!lpKey || !lpValueName || !lpText) return 0;
    const size_t size = std::strlen(lpText) + 1;  // the terminator is passed along
    if (size > QMX_REG_STRING_SIZE) return 0;
    // The open's and the value's attempts are one write for the store's health.
    StoreWrite write;
    KeyGuard key;
    return write.End(OpenKey(lpKey, KEY_ALL_ACCESS_QMX, key) &&
                     SetValue(key.get(), lpValueName, REG_SZ, reinterpret_cast<const BYTE*>(lpText),
                              static_cast<DWORD>(size)))
               ? 1
               : 0;
}

int SetRegValue(const char* lpKey, const char* lpValueName, DWORD dwValue) {
    if (!lpKey || !lpValueName) return 0;
    StoreWrite write;
    KeyGuard key;
    return write.End(OpenKey(lpKey, KEY_ALL_ACCESS_QMX, key) &&
                     SetValue(key.get(), lpValueName, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                              sizeof(dwValue)))
               ? 1
               : 0;
}

int FlushRegKey(const char* lpKey) {
    if (!lpKey) return 0;
    KeyGuard key;
    if (!OpenKey(lpKey, KEY_ALL_ACCESS_QMX, key)) return 0;
    return RegFlushKey(key.get()) == ERROR_SUCCESS ? 1 : 0;
}

int GetRegExpandSZValue(const char* lpKey, const char* lpValueName, char* lpBuffer) {
    if (!lpKey || !lpValueName || !lpBuffer) return 0;
    KeyGuard key;
    if (!OpenKey(lpKey, KEY_READ, key)) return 0;
    char raw[QMX_REG_EXPAND_SIZE] = {};
    if (!QueryValue(key.get(), lpValueName, REG_EXPAND_SZ, reinterpret_cast<BYTE*>(raw), sizeof(raw))) return 0;
    DWORD stored = ExpandEnvironmentStrings(raw, lpBuffer, QMX_REG_EXPAND_SIZE);
    return (stored >= 1 && stored <= QMX_REG_EXPAND_SIZE) ? 1 : 0;
}
