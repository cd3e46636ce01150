/*
 * Gives the commands their error output, number parsing, text display and private file writing.
 * The functions keep no state between calls; failures come back as return values, with a reason in
 * an error string or flag where there is one. Number parsers write their result just on success,
 * so a caller's default survives bad input. The two display functions return changed copies and
 * leave their input alone.
 */
#include "ToolUtil.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

void ToolError(const std::string& message) { std::fprintf(stderr, "%s: %s\n", kToolName, message.c_str()); }

// "status" gives "Try 'qmxsmctl status --help'."; an empty command points to the tool's general
// help. The 2 equals kExitUsage, so commands can return this result directly.
int ToolUsageError(const std::string& command, const std::string& message) {
    ToolError(message);
    std::fprintf(stderr, "Try '%s %s--help'.\n", kToolName, command.empty() ? "" : (command + " ").c_str());
    return 2;
}

bool IsHelpOption(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// Works byte for byte, so the length stays the same and bytes from 0x80 up pass unchanged. Line
// ends become blanks too, which keeps the output on one line.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return out;
}

bool ParseCount(const std::string& text, unsigned long max, unsigned long& value) {
    // At most nine digits, so the sum below cannot overflow even a 32-bit unsigned long.
    if (text.empty() || text.size() > 9) return false;
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<unsigned long>(c - '0');
    }
    if (result > max) return false;
    value = result;
    return true;
}

bool ParseNumber32(const std::string& text, uint32_t& value) {
    size_t i = 0;
    unsigned base = 10;
    // A bare "0x" does not get in here and fails later at the 'x'. A leading zero does not mean
    // octal: "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return false;
    uint64_t result = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        result = result * base + digit;
        // Tested after each digit, so the 64-bit sum cannot overflow however long the text is;
        // 4294967296 is the first decimal value refused.
        if (result > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(result);
    return true;
}

bool WritePrivateFile(const std::string& path, const unsigned char* data, size_t size, bool replace,
                      std::string& error) {
    // Made in the target's directory because rename and link work just within one file system.
    std::string temp = path + ".tmpXXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = "cannot create a file next to " + path + ": " + std::strerror(errno);
        return false;
    }
    // Takes the error number as a value because close and unlink may change errno. It is put back
    // last, so the caller can still test for EEXIST.
    auto fail = [&](const std::string& what, int err) {
        error = what + ": " + std::strerror(err);
        if (fd >= 0) ::close(fd);
        ::unlink(name.data());
        errno = err;
        return false;
    };
    // The umask can take bits away when the file is created; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail("cannot set mode 0600 on " + std::string(name.data()), errno);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write goes on with the rest. A return of 0 sets no errno, so EIO stands in for
        // it.
        if (n <= 0) return fail("cannot write " + std::string(name.data()), n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the name does, or a crash could leave the path with
    // incomplete content.
    if (::fsync(fd) != 0) return fail("cannot write " + std::string(name.data()), errno);
    int rc = ::close(fd);
    // Keeps fail from closing the descriptor a second time.
    fd = -1;
    if (rc != 0) return fail("cannot write " + std::string(name.data()), errno);
    if (replace) {
        if (::rename(name.data(), path.c_str()) != 0) return fail("cannot replace " + path, errno);
    } else {
        // link() fails when the path exists, so nothing is ever overwritten.
        if (::link(name.data(), path.c_str()) != 0) {
            int err = errno;
            return fail(err == EEXIST ? path + " already exists" : "cannot create " + path, err);
        }
        ::unlink(name.data());
    }
    return true;
}

std::string ShowText(const std::string& text, bool& bad) {
    bad = false;
    std::string utf8;
    iconv_t cd = ::iconv_open("UTF-8", "EUC-JP");
    // Without a converter the bytes are shown unconverted, and bad stays false.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        utf8 = text;
    } else {
        std::vector<char> in(text.begin(), text.end());
        char* inPtr = in.data();
        size_t inLeft = in.size();
        while (inLeft > 0) {
            char buf[256];
            char* outPtr = buf;
            size_t outLeft = sizeof buf;
            size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
            utf8.append(buf, static_cast<size_t>(outPtr - buf));
            // E2BIG just means that buf is full, and the loop goes on with an empty one. On any
            // other error one input byte is replaced and skipped and the converter reset, so each
            // round makes progress; a lone 0xA4 at the end becomes one U+FFFD.
            if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
                utf8 += "\xEF\xBF\xBD";
                bad = true;
                ++inPtr;
                --inLeft;
                ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
            }
        }
        ::iconv_close(cd);
    }
    std::string out;
    for (char c : utf8) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            // A line feed has no short form here and comes out as \x0A.
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

std::string ReadPermissionProblem(const std::string& path) {
    // Any other error, such as a missing file, gives an empty string, so the caller's own handling
    // of it applies.
    if (::access(path.c_str(), R_OK) == 0 || (errno != EACCES && errno != EPERM)) return std::string();
    return "permission denied" + std::string(::geteuid() != 0 ? " (needs root)" : "");
}
