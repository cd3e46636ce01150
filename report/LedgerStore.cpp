// The ledger's values in the store (LedgerStore.h).
#include "report/LedgerStore.h"

#include <vector>

#include "common/Reg.h"
#include "platform/platform.h"

namespace {

// The key of the pass's appends, open from its first record to its end: a
// record per entry, and opening the key cost more than the append.
HKEY s_appendKey = nullptr;

}  // namespace

bool ReadLedgerText(const char* name, std::string& text) {
    char buffer[QMX_REG_STRING_SIZE + 1] = {};
    if (!GetRegValue(QMX_PARAMETERS_KEY, name, buffer)) return false;
    text = buffer;
    return true;
}

bool ReadLedgerValue(const char* name, std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        DWORD type = REG_SZ;
        DWORD size = 0;
        if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) break;
        std::vector<char> buffer(size);
        type = REG_SZ;
        DWORD got = size;
        // The value may grow between the two calls: try once more.
        if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) == ERROR_SUCCESS) {
            // By length: a power loss may leave NUL bytes in a log.
            text.assign(buffer.data(), got > 0 ? got - 1 : 0);
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

void CloseLedgerAppendKey() {
    if (s_appendKey) RegCloseKey(s_appendKey);
    s_appendKey = nullptr;
}

bool WriteLedgerValue(const char* name, const std::string& text, LedgerWrite how) {
    if (how == LedgerWrite::Append) {
        if (!s_appendKey && RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &s_appendKey) !=
                                ERROR_SUCCESS) {
            s_appendKey = nullptr;
            return false;
        }
        const bool ok = QmxRegAppendValue(s_appendKey, name, reinterpret_cast<const BYTE*>(text.data()),
                                          static_cast<DWORD>(text.size())) == ERROR_SUCCESS;
        if (!ok) CloseLedgerAppendKey();  // opened again for the next record
        return ok;
    }
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key) != ERROR_SUCCESS)
        return false;
    const BYTE* data = reinterpret_cast<const BYTE*>(text.c_str());
    const DWORD size = static_cast<DWORD>(text.size() + 1);
    LONG rc;
    if (how == LedgerWrite::Unsynced)
        rc = QmxRegSetValueUnsynced(key, name, REG_SZ, data, size);
    else if (how == LedgerWrite::Durable)
        rc = QmxRegSetValueDurable(key, name, REG_SZ, data, size);
    else if (how == LedgerWrite::Lazy)
        rc = QmxRegSetValueLazy(key, name, REG_SZ, data, size);
    else
        rc = RegSetValueEx(key, name, 0, REG_SZ, data, size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
