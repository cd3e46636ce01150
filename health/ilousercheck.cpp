// Credential files, read once per monitoring cycle (in the daemon by the part
// that kept root, see SetUserInfoSource). The machine identifier is asked for
// once and kept until a decryption fails.
//
// <root>/etc/.VEQiLO0 holds UserInfo0 (the user name), <root>/etc/.VEQiLO1
// holds UserInfo1 (the password). Each file is one AES-256-CBC ciphertext
// with PKCS#7 padding and nothing else: no header, salt or IV. Length: a
// multiple of 16 bytes, 16 to 256; plaintext 0 to 255 bytes, no terminator,
// no trailing newline. `openssl enc -aes-256-cbc -K <file key> -iv <IV>`
// writes exactly this.
//
// File keys are bound to the machine. The SMBIOS system UUID from
// "dmidecode -t 1", dashes removed, gives 32 letters or digits (anything
// else, a blank inside too, is no identifier), decoded pairwise into
// 16 identifier bytes (hexCharToInt, so case does not matter). With the 32-byte
// key value K of the key file:
//   key of .VEQiLO0 = identifier bytes || K[0..15]
//   key of .VEQiLO1 = K[16..31] || identifier bytes
//
// Key file <root>/opt/veq/halvorn/etc/credential.key (mode 0600, owned by its
// reader, root; a link in its place is refused): three lines
// of hexadecimal digits, K (64 digits), the IV of .VEQiLO0 (32), the IV of
// .VEQiLO1 (32); blank lines and lines starting with '#' are skipped.
//
// Key material and plaintext are wiped after use; traces name files and the
// names "UserInfo0"/"UserInfo1", never contents.
#include "health/ilousercheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "health/ilouserlib.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "ilousercheck"

const char g_ilofile[2][20] = {"/etc/.VEQiLO0", "/etc/.VEQiLO1"};
const char* const QMX_CREDENTIAL_KEY_FILE = "/opt/veq/halvorn/etc/credential.key";

namespace {

constexpr size_t kKeyFileMax = 4096;  // a valid key file is about 140 bytes
constexpr size_t kPlainArea = QMX_CREDENTIAL_MAX_FILE + 16;

int i_errno = 0;
char err_buf[256];

// Machine identifier bytes of ReadUserInfo, kept between reads.
unsigned char s_machineId[16];
bool s_machineIdKnown = false;

// strerror_r comes in a GNU and an XSI flavour; both fill err_buf.
[[maybe_unused]] const char* ErrorText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text ? text : "unknown error"; }

const char* StoreErrno(int error) {
    i_errno = error;
    std::memset(err_buf, 0, sizeof err_buf);
    const char* text = ErrorText(strerror_r(error, err_buf, sizeof err_buf), err_buf);
    if (text != err_buf) {
        std::snprintf(err_buf, sizeof err_buf, "%s", text);
    }
    return err_buf;
}

// Wipes a fixed-size secret when the scope ends, on every path.
struct SecretGuard {
    void* p;
    size_t n;
    ~SecretGuard() { QmxSecureZero(p, n); }
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes exactly 2*n hex digits into out; false on any other length or digit.
bool DecodeHexLine(const char* text, size_t len, unsigned char* out, size_t n) {
    if (len != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

void SetError(char* lpError, size_t dwErrorSize, const std::string& message) {
    if (lpError && dwErrorSize > 0) std::snprintf(lpError, dwErrorSize, "%s", message.c_str());
}

int ParseKeyFile(char* text, size_t size, CREDENTIALKEYINFO* pInfo, int* piLine) {
    unsigned char* targets[3] = {pInfo->key, pInfo->iv[0], pInfo->iv[1]};
    const size_t lengths[3] = {sizeof pInfo->key, sizeof pInfo->iv[0], sizeof pInfo->iv[1]};
    int found = 0;
    int lineNo = 0;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') ++end;
        ++lineNo;
        size_t b = pos;
        size_t e = end;
        while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
        pos = end + 1;
        if (b == e || text[b] == '#') continue;
        if (found == 3 || !DecodeHexLine(text + b, e - b, targets[found], lengths[found])) {
            *piLine = lineNo;
            return -1;
        }
        ++found;
    }
    *piLine = lineNo + 1;
    return found == 3 ? 0 : -1;
}

}  // namespace

int LoadCredentialKey(CREDENTIALKEYINFO* pInfo, char* lpError, size_t dwErrorSize) {
    const std::string path = QmxRootPath(QMX_CREDENTIAL_KEY_FILE);
    if (!pInfo) {
        QMX_TRACE(1, "Invalid parameter. arg:%p", static_cast<void*>(pInfo));
        return -1;
    }
    QmxSecureZero(pInfo, sizeof *pInfo);
    // Its directory is the service user's (the collector's session record
    // lives there): a link or another owner's file put in its place is
    // refused, never read by root.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const char* why = StoreErrno(errno);
        QMX_TRACE(1, "open key file %s failed. errno=%s.", path.c_str(), why);
        SetError(lpError, dwErrorSize, "cannot open key file " + path + ": " + why);
        return -1;
    }
    char text[kKeyFileMax + 1];
    SecretGuard textGuard{text, sizeof text};
    struct stat st;
    size_t size = 0;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kKeyFileMax;
    if (ok && st.st_uid != ::geteuid()) {
        ::close(fd);
        QMX_TRACE(1, "key file %s belongs to uid %d, not to its reader: refused.", path.c_str(), static_cast<int>(st.st_uid));
        SetError(lpError, dwErrorSize, "key file " + path + " belongs to another user than its reader (uid " +
                                           std::to_string(static_cast<int>(st.st_uid)) + "): refused");
        return -1;
    }
    while (ok) {
        ssize_t n = ::read(fd, text + size, kKeyFileMax + 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
        if (size > kKeyFileMax) ok = false;
    }
    ::close(fd);
    if (!ok) {
        QMX_TRACE(1, "key file %s is not a readable regular file of at most %zu bytes.", path.c_str(), kKeyFileMax);
        SetError(lpError, dwErrorSize, "key file " + path + " is not a readable regular file of at most 4096 bytes");
        return -1;
    }
    int iLine = 0;
    if (ParseKeyFile(text, size, pInfo, &iLine) != 0) {
        QmxSecureZero(pInfo, sizeof *pInfo);
        QMX_TRACE(1, "key file %s is malformed at line %d: expected key (64 hex digits), IV0 and IV1 (32 each).",
                  path.c_str(), iLine);
        SetError(lpError, dwErrorSize,
                 "key file " + path + " is malformed at line " + std::to_string(iLine) +
                     ": expected the key (64 hex digits), then the IVs of .VEQiLO0 and .VEQiLO1 (32 hex digits each)");
        return -1;
    }
    return 0;
}

int hexCharToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 0;
}

char* stripstring(char* text, char c) {
    if (!text || *text == '\0') return nullptr;
    while (*text == ' ' || *text == '\t') ++text;
    char* newline = std::strchr(text, '\n');
    if (newline) *newline = '\0';
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r' || text[len - 1] == '\n'))
        text[--len] = '\0';
    char* out = text;
    for (char* in = text; *in; ++in)
        if (*in != c) *out++ = *in;
    *out = '\0';
    return text;
}

int checkKey(const char* lpKey) {
    if (!lpKey) {
        QMX_TRACE(1, "Invalid parameter. arg:%p", static_cast<const void*>(lpKey));
        return -1;
    }
    for (const char* p = lpKey; *p; ++p) {
        char c = *p;
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) {
            QMX_TRACE(1, "failed to encryption. Invalid Key.\n");
            return -1;
        }
    }
    return 0;
}

int MakeKey(char* lpKey) {
    QMX_TRACE(0, ">");
    if (!lpKey) {
        QMX_TRACE(1, "Invalid parameter. arg:%p", static_cast<void*>(lpKey));
        return -1;
    }
    // Both programs are rooted fixed paths; quoting keeps any character of the
    // root from changing the command.
    const std::string command = QmxShellQuote(QmxRootPath("/usr/sbin/dmidecode")) + " -t 1 2>/dev/null |" +
                                QmxShellQuote(QmxRootPath("/bin/grep")) + " UUID 2>/dev/null";
    char output[100];
    SecretGuard outputGuard{output, sizeof output};
    std::memset(output, 0, sizeof output);
    FILE* pipe = ::popen(command.c_str(), "re");
    if (!pipe) {
        QMX_TRACE(1, "failed to get the key.");
        return -1;
    }
    // At most 99 bytes; the rest of a long output is ignored, and pclose
    // closes the pipe before it waits, so a writer blocked on it ends.
    size_t n = std::fread(output, 1, sizeof output - 1, pipe);
    output[n] = '\0';
    ::pclose(pipe);
    char* marker = std::strstr(output, "UUID:");
    if (!marker) {
        QMX_TRACE(1, "failed to get the key.");
        return -1;
    }
    char* id = stripstring(marker + 5, '-');
    if (!id || std::strlen(id) != 32) {
        QMX_TRACE(1, "failed to get the key. NULL or invalid size.");
        return -1;
    }
    // An identifier is 32 letters or digits: a blank or any other byte
    // inside makes the line malformed, not an identifier.
    if (checkKey(id) != 0) return -1;
    std::memcpy(lpKey, id, 32);
    QMX_TRACE(0, "<");
    return 0;
}

int GetMachineIdBytes(unsigned char* idBytes) {
    if (!idBytes) return -1;
    char id[33];
    SecretGuard idGuard{id, sizeof id};
    std::memset(id, 0, sizeof id);
    if (MakeKey(id) != 0 || checkKey(id) != 0) return -1;
    for (int i = 0; i < 16; ++i)
        idBytes[i] = static_cast<unsigned char>((hexCharToInt(id[2 * i]) * 16) | hexCharToInt(id[2 * i + 1]));
    return 0;
}

void ForgetMachineId() {
    QmxSecureZero(s_machineId, sizeof s_machineId);
    s_machineIdKnown = false;
}

int MakeFileKey(int iIndex, const unsigned char* idBytes, const CREDENTIALKEYINFO* pInfo, unsigned char* fileKey) {
    if (!idBytes || !pInfo || !fileKey || (iIndex != 0 && iIndex != 1)) return -1;
    if (iIndex == 0) {
        std::memcpy(fileKey, idBytes, 16);
        std::memcpy(fileKey + 16, pInfo->key, 16);
    } else {
        std::memcpy(fileKey, pInfo->key + 16, 16);
        std::memcpy(fileKey + 16, idBytes, 16);
    }
    return 0;
}

int ReadUserInfoFromFile(const char* lpFilePath, const unsigned char* key, const unsigned char* iv, char* lpUserInfo,
                         size_t UserInfoLen, const char* lpLog) {
    QMX_TRACE(0, ">");
    if (!lpFilePath || !key || !iv || !lpUserInfo || !lpLog || UserInfoLen == 0) {
        QMX_TRACE(1, "Invalid parameter. lpFilePath:%p, key:%p, iv:%p, lpUserInfo:%p, UserInfoLen:%d, lpLog:%p",
                  static_cast<const void*>(lpFilePath), static_cast<const void*>(key), static_cast<const void*>(iv),
                  static_cast<void*>(lpUserInfo), static_cast<int>(UserInfoLen), static_cast<const void*>(lpLog));
        return -1;
    }
    struct stat st;
    if (::stat(lpFilePath, &st) != 0) {
        QMX_TRACE(1, "stat %s failed. errno=%s.", lpLog, StoreErrno(errno));
        return -1;
    }
    // The decryption area is fixed; a larger file (or a device, a pipe that
    // would block the monitoring thread) is refused before anything is read.
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > QMX_CREDENTIAL_MAX_FILE) {
        QMX_TRACE(1, "%s is not a regular file of at most %zu bytes (%lld bytes), refused.", lpLog,
                  QMX_CREDENTIAL_MAX_FILE, static_cast<long long>(st.st_size));
        return -1;
    }
    FILE* fp = std::fopen(lpFilePath, "re");
    if (!fp) {
        QMX_TRACE(1, "open %s failed. errno=%s.", lpLog, StoreErrno(errno));
        return -1;
    }
    unsigned char cipher[QMX_CREDENTIAL_MAX_FILE];
    unsigned char plain[kPlainArea];
    SecretGuard cipherGuard{cipher, sizeof cipher};
    SecretGuard plainGuard{plain, sizeof plain};
    std::memset(plain, 0, sizeof plain);
    const size_t size = static_cast<size_t>(st.st_size);
    bool readOk = size > 0 && std::fread(cipher, size, 1, fp) == 1;
    std::fclose(fp);
    if (!readOk) {
        QMX_TRACE(1, "read %s failed.", lpLog);
        return -1;
    }
    int len = AES_Decrypt(cipher, static_cast<int>(size), key, iv, plain);
    if (len < 0) {
        QMX_TRACE(1, "AES_Decrypt %s failed.", lpLog);
        return -1;
    }
    plain[len] = '\0';
    std::memset(lpUserInfo, 0, UserInfoLen);
    if (static_cast<size_t>(len) >= UserInfoLen) {
        QMX_TRACE(1, "UserInfoLen < decryptedtext_len, failed.");
        return -1;
    }
    std::memcpy(lpUserInfo, plain, static_cast<size_t>(len));
    QMX_TRACE(0, "<");
    return len;
}

namespace {

int ReadBothFiles(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1) {
    if (LoadOpenSSLDLL() != 0) return -1;
    if (LoadOpenSSLFunc_Decode() != 0) return -1;
    const std::string path0 = QmxRootPath(g_ilofile[0]);
    const std::string path1 = QmxRootPath(g_ilofile[1]);
    // Not configured yet: no credentials, no noise.
    if (::access(path0.c_str(), R_OK) != 0 || ::access(path1.c_str(), R_OK) != 0) return -1;

    CREDENTIALKEYINFO info;
    SecretGuard infoGuard{&info, sizeof info};
    if (LoadCredentialKey(&info, nullptr, 0) != 0) return -1;
    unsigned char idBytes[16];
    SecretGuard idGuard{idBytes, sizeof idBytes};
    // dmidecode costs two processes per read; the identifier is asked for
    // again only after a failed decryption.
    if (!s_machineIdKnown) {
        if (GetMachineIdBytes(s_machineId) != 0) return -1;
        s_machineIdKnown = true;
    }
    std::memcpy(idBytes, s_machineId, sizeof idBytes);

    unsigned char fileKey[33];
    SecretGuard keyGuard{fileKey, sizeof fileKey};
    std::memset(fileKey, 0, sizeof fileKey);
    MakeFileKey(0, idBytes, &info, fileKey);
    if (ReadUserInfoFromFile(path0.c_str(), fileKey, info.iv[0], lpUserInfo0, dwSize0, "UserInfo0") < 0) {
        QMX_TRACE(1, "get UserInfo0 failed.");
        ForgetMachineId();
        return -1;
    }
    MakeFileKey(1, idBytes, &info, fileKey);
    if (ReadUserInfoFromFile(path1.c_str(), fileKey, info.iv[1], lpUserInfo1, dwSize1, "UserInfo1") < 0) {
        QMX_TRACE(1, "get UserInfo1 failed.");
        ForgetMachineId();
        return -1;
    }
    QMX_TRACE(0, "Get UserInfo succeeded!");
    return 0;
}

}  // namespace

namespace {
UserInfoSource s_userInfoSource = nullptr;
}  // namespace

void SetUserInfoSource(UserInfoSource source) { s_userInfoSource = source; }

int ReadUserInfo(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1) {
    if (s_userInfoSource) return s_userInfoSource(lpUserInfo0, dwSize0, lpUserInfo1, dwSize1);
    QMX_TRACE(0, ">");
    int result = ReadBothFiles(lpUserInfo0, dwSize0, lpUserInfo1, dwSize1);
    QMX_TRACE(0, "<");
    FreeOpensslDLL();
    return result;
}
