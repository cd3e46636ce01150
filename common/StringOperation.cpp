// Small text helpers. Positions and counts are 32-bit unsigned; every odd
// input has a defined result (empty text or 0).
#include "common/StringOperation.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/platform.h"

#define QMX_TRACE_SOURCE "StringOperation"

std::string IntToString(int32_t value, int32_t radix, int32_t pad) {
    char buf[16];
    if (radix == 16)
        std::snprintf(buf, sizeof(buf), pad == 1 ? "%02X" : "%X", static_cast<unsigned>(static_cast<uint32_t>(value)));
    else
        std::snprintf(buf, sizeof(buf), pad == 1 ? "%02d" : "%d", value);
    return buf;
}

// Reads like the scanf conversions "%d" (radix other than 16) and "%x":
// leading white space, an optional sign, for radix 16 an optional 0x prefix,
// then digits up to the first byte that does not fit. A number that does not
// fit saturates instead of wrapping: decimal to INT32_MIN / INT32_MAX,
// hexadecimal to the pattern 0xFFFFFFFF (-1), since "%x" reads 32 bits
// unsigned.
int32_t StringToInt(std::string text, int32_t radix) {
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    const bool hex = radix == 16;
    if (hex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    uint64_t magnitude = 0;
    bool overflow = false;
    const uint64_t limit = hex ? UINT32_MAX : static_cast<uint64_t>(INT32_MAX) + 1;
    for (;; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (hex && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (hex && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        else
            break;
        magnitude = magnitude * (hex ? 16 : 10) + digit;
        if (magnitude > limit) {
            overflow = true;
            magnitude = limit;
        }
    }
    if (hex) {
        if (overflow) return -1;
        uint32_t pattern = static_cast<uint32_t>(magnitude);
        if (negative) pattern = 0U - pattern;
        return static_cast<int32_t>(pattern);
    }
    if (negative) return magnitude >= limit ? INT32_MIN : -static_cast<int32_t>(magnitude);
    return magnitude >= limit ? INT32_MAX : static_cast<int32_t>(magnitude);
}

std::string GetLeftString(std::string text, std::string delimiter) {
    if (delimiter.empty()) return std::string();
    size_t pos = text.find(delimiter);
    if (pos == std::string::npos) return std::string();
    return text.substr(0, pos);
}

std::string GetRightString(std::string text, std::string delimiter) {
    if (delimiter.empty()) return std::string();
    size_t pos = text.find(delimiter);
    if (pos == std::string::npos) return std::string();
    return text.substr(pos + delimiter.size());
}

std::string GetSubString(std::string text, uint32_t position, uint32_t count) {
    if (text.empty()) return std::string();
    const uint64_t length = text.size();
    if (count == 0) count = static_cast<uint32_t>(length);
    // Compared without wrap-around: a position near 2^32 is out of range, not
    // a small one.
    if (static_cast<uint64_t>(position) + count > length) return std::string();
    return text.substr(position, count);
}

std::string GetReplaceString(std::string text, uint32_t position, std::string replacement) {
    if (text.empty() || position > text.size()) return std::string();
    if (position == text.size()) return text + replacement;
    return text.replace(position, 1, replacement);
}

std::string GetEnclosedString(std::string text, std::string open, std::string close) {
    if (open.empty() || close.empty()) return std::string();
    std::string right = GetRightString(text, open);
    if (right.empty()) return std::string();
    return GetLeftString(right, close);
}

namespace {

// Appends `length` wide characters as EUC-JP; one "?" for each that has no
// EUC-JP form.
void ConvertToEucJp(iconv_t cd, const wchar_t* wide, size_t length, std::string& text) {
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(wide));
    size_t inLeft = length * sizeof(wchar_t);
    char out[256];
    while (inLeft > 0) {
        char* outPtr = out;
        size_t outLeft = sizeof(out);
        size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        text.append(out, static_cast<size_t>(outPtr - out));
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // No EUC-JP form (EILSEQ) or a cut character (EINVAL): one "?", next
        // character.
        text += '?';
        size_t skip = inLeft < sizeof(wchar_t) ? inLeft : sizeof(wchar_t);
        in += skip;
        inLeft -= skip;
    }
}

}  // namespace

// EUC-JP through iconv, so the process locale is neither needed nor changed.
// A character without an EUC-JP form becomes "?" and the conversion goes on.
std::string WideCharToChar(const wchar_t* wide) {
    if (!wide) return std::string();
    size_t length = std::wcslen(wide);
    if (length == 0) return std::string();
    // Most controller texts are plain ASCII, which EUC-JP keeps as it is.
    size_t ascii = 0;
    while (ascii < length && wide[ascii] > 0 && wide[ascii] < 0x80) ++ascii;
    if (ascii == length) return std::string(wide, wide + length);

    // One converter per thread, opened at the first text that needs it: an
    // open costs more than converting a whole entry.
    struct Converter {
        iconv_t cd = reinterpret_cast<iconv_t>(-1);
        ~Converter() {
            if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
        }
    };
    thread_local Converter converter;
    if (converter.cd == reinterpret_cast<iconv_t>(-1)) converter.cd = ::iconv_open("EUC-JP", "WCHAR_T");
    iconv_t cd = converter.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        QMX_TRACE(1, "setlocale eucjp failed!");
        // Without a converter only ASCII survives.
        std::string text;
        for (size_t i = 0; i < length; ++i) text += (wide[i] >= 0 && wide[i] < 0x80) ? static_cast<char>(wide[i]) : '?';
        return text;
    }
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
    std::string text;
    // glibc's converters drop the language tags U+E0000 to U+E007F without
    // an error; they have no EUC-JP form either, so each becomes "?" here.
    size_t from = 0;
    while (from < length) {
        size_t to = from;
        while (to < length && !(wide[to] >= 0xE0000 && wide[to] <= 0xE007F)) ++to;
        ConvertToEucJp(cd, wide + from, to - from, text);
        if (to < length) {
            text += '?';
            ++to;
        }
        from = to;
    }
    // Flush any shift state.
    char out[16];
    char* outPtr = out;
    size_t outLeft = sizeof(out);
    ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    text.append(out, static_cast<size_t>(outPtr - out));
    return text;
}

std::string LocalTimeText(time_t when) {
    struct tm local;
    char text[32];
    if (!localtime_r(&when, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "?";
    return text;
}
