// Shared pieces of the fuzz harnesses: property checks that stop the run so
// libFuzzer keeps the input, a throw-away file-system root, file helpers.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A violated property is a finding like a crash: name it, then trap.
#define FUZZ_CHECK(cond, what)                                                         \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "\n*** property violated: %s\n    (%s)\n", (what), #cond); \
            __builtin_trap();                                                          \
        }                                                                              \
    } while (0)

namespace fuzz {

inline void MakeDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "mkdir %s: %s\n", part.c_str(), std::strerror(errno));
            std::abort();
        }
        if (slash == std::string::npos) break;
    }
}

// Replaces the file with exactly these bytes.
inline void WriteBytes(const std::string& path, const void* data, size_t size, int mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) std::abort();
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
    WriteBytes(path, text.data(), text.size(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

namespace detail {
inline std::string& RootPath() {
    static std::string root;
    return root;
}
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
inline void RemoveRoot() {
    if (RootPath().size() > 5) ::nftw(RootPath().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace detail

// One file-system root per process below $TMPDIR, QMXSMSRV_ROOT pointing at
// it, with the registry keys and directories of an installation; removed at
// exit. Returns the root.
inline const std::string& Root() {
    std::string& root = detail::RootPath();
    if (!root.empty()) return root;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qmxfuzz.XXXXXX";
    if (!::mkdtemp(&pattern[0])) std::abort();
    root = pattern;
    ::setenv("QMXSMSRV_ROOT", root.c_str(), 1);
    const std::string store = root + "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE";
    for (const char* key : {"/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS",
                            "/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV", "/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL"})
        MakeDirs(store + key);
    for (const char* dir : {"log", "data", "lib", "bin", "etc"}) MakeDirs(root + "/opt/veq/halvorn/" + dir);
    MakeDirs(root + "/etc");
    std::atexit(detail::RemoveRoot);
    return root;
}

inline std::string QmxDir() { return Root() + "/opt/veq/halvorn"; }

// Valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
inline bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace fuzz

namespace fuzz {

// Reference of the number reading the text helpers promise (scanf "%d" and
// "%x" with saturation), built on strtoull: leading white space, one sign,
// for radix 16 an optional 0x, digits up to the first other byte. Decimal
// saturates to INT32_MIN/INT32_MAX, hexadecimal beyond 32 bits gives -1.
inline int32_t RefScanInt(const std::string& text, int radix) {
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // strtoull would accept blanks and a sign a second time.
    if (*p == ' ' || (*p >= '\t' && *p <= '\r') || *p == '+' || *p == '-') return 0;
    const int base = radix == 16 ? 16 : 10;
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, base);
    const bool overflow = errno == ERANGE;
    if (end == p) return 0;
    if (base == 16) {
        if (overflow || magnitude > 0xFFFFFFFFull) return -1;
        uint32_t pattern = static_cast<uint32_t>(magnitude);
        if (negative) pattern = 0u - pattern;
        return static_cast<int32_t>(pattern);
    }
    const unsigned long long limit = 0x80000000ull;
    if (negative) return (overflow || magnitude >= limit) ? INT32_MIN : -static_cast<int32_t>(magnitude);
    return (overflow || magnitude >= limit) ? INT32_MAX : static_cast<int32_t>(magnitude);
}

}  // namespace fuzz
