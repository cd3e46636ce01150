// Alert library: indication records with fuzzed numbers and EUC-JP byte
// strings (any bytes, null pointers, no string array, strings past the 64 KiB
// cut) go to SendIndication of a libsorrel.so loaded from an installation's
// lib/ directory, as the daemon loads it. Checked for every call:
//   - log/indications.log gained exactly one line, one JSON object with the
//     keys time, source, event_id, event_type, num_strings, strings in that
//     order, valid UTF-8, time in the fixed layout, event_id "0x" + eight
//     upper-case hex digits, the record's numbers, exactly five strings;
//   - every string round-trips: its ASCII bytes come back in order, each run
//     of other bytes becomes one character per one to three bytes (U+FFFD
//     where it does not decode), nothing of the string past the cut; a
//     string that is well-formed EUC-JP as a whole (without single C1
//     control bytes) reads as iconv reads it;
//   - the syslog message (captured here) is valid UTF-8 without control
//     characters, at most 4096 bytes, starts with the event ID, and has the
//     priority of the event type.
#include <dlfcn.h>
#include <iconv.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "report/Report.h"

// ---- syslog, captured ------------------------------------------------------------
// The executable's definitions come first in the library's symbol lookup.

namespace {
struct SyslogCall {
    int priority = -1;
    std::string message;
    std::string ident;
    bool identNull = false;
    int calls = 0;
};
SyslogCall g_syslog;
const char* g_ident = nullptr;

void Capture(int priority, const char* format, va_list args) {
    char buffer[16384];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    g_syslog.priority = priority;
    g_syslog.message = buffer;
    g_syslog.identNull = g_ident == nullptr;
    g_syslog.ident = g_ident ? g_ident : "";
    ++g_syslog.calls;
}
}  // namespace

extern "C" {
void openlog(const char* ident, int, int) { g_ident = ident; }
void closelog() { g_ident = nullptr; }
void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}
void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}
}

namespace {

constexpr size_t kCut = 64 * 1024;

// ---- A strict reader for the one line shape ----------------------------------------

struct Line {
    std::vector<std::string> keys;
    std::map<std::string, std::string> text;
    std::map<std::string, unsigned long long> number;
    std::vector<std::string> strings;
};

class Reader {
public:
    explicit Reader(const std::string& s) : m_s(s) {}

    bool Parse(Line& out) {
        if (!Eat('{')) return false;
        for (bool first = true;; first = false) {
            if (Eat('}')) return m_pos == m_s.size();
            if (!first && !Eat(',')) return false;
            std::string key;
            if (!String(key) || !Eat(':')) return false;
            out.keys.push_back(key);
            if (Peek('"')) {
                if (!String(out.text[key])) return false;
            } else if (Peek('[')) {
                ++m_pos;
                for (bool firstItem = true; !Eat(']'); firstItem = false) {
                    if (!firstItem && !Eat(',')) return false;
                    out.strings.emplace_back();
                    if (!String(out.strings.back())) return false;
                }
            } else {
                if (!Number(out.number[key])) return false;
            }
        }
    }

private:
    bool Peek(char c) const { return m_pos < m_s.size() && m_s[m_pos] == c; }
    bool Eat(char c) {
        if (!Peek(c)) return false;
        ++m_pos;
        return true;
    }
    bool Number(unsigned long long& value) {
        size_t start = m_pos;
        value = 0;
        while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') value = value * 10 + (m_s[m_pos++] - '0');
        const size_t digits = m_pos - start;
        return digits > 0 && (digits == 1 || m_s[start] != '0') && digits <= 10;
    }
    bool String(std::string& out) {
        if (!Eat('"')) return false;
        out.clear();
        while (m_pos < m_s.size()) {
            const unsigned char c = static_cast<unsigned char>(m_s[m_pos++]);
            if (c == '"') return fuzz::ValidUtf8(out);
            if (c < 0x20) return false;  // raw control characters are not JSON
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (m_pos >= m_s.size()) return false;
            const char e = m_s[m_pos++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (m_pos + 4 > m_s.size()) return false;
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = m_s[m_pos++];
                        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                                 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (d < 0) return false;
                        cp = cp * 16 + static_cast<unsigned>(d);
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // never written
                    if (cp < 0x80) {
                        out += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        out += static_cast<char>(0xC0 | (cp >> 6));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    const std::string& m_s;
    size_t m_pos = 0;
};

// ---- The round trip of one string ---------------------------------------------------

std::vector<unsigned> CodePoints(const std::string& utf8) {
    std::vector<unsigned> out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", c);
        out += pair;
    }
    return out;
}

// `input` is the C string handed over (null: nothing); `decoded` what the
// line holds.
void CheckRoundTrip(const char* input, const std::string& decoded) {
    const std::string bytes = input ? std::string(input) : std::string();
    const std::vector<unsigned> points = CodePoints(decoded);
    size_t p = 0;  // next code point
    size_t i = 0;  // next input byte
    while (i < bytes.size() && i < kCut) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            FUZZ_CHECK(p < points.size() && points[p] == static_cast<unsigned char>(bytes[i]),
                       "ASCII bytes come back in order");
            ++p;
            ++i;
            continue;
        }
        size_t run = 0;
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80 && i < kCut) ++i, ++run;
        // A character that starts before the cut may end up to two bytes after it.
        size_t past = 0;
        while (i == kCut + past && past < 2 && i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80)
            ++i, ++past;
        size_t count = 0;
        while (p < points.size() && points[p] >= 0x80) ++p, ++count;
        FUZZ_CHECK(count >= (run + 2) / 3 && count <= run + past,
                   "each run of other bytes gives one character per one to three bytes");
    }
    FUZZ_CHECK(p == points.size(), "nothing is added, nothing past the cut");

    // Well-formed EUC-JP as a whole decodes as the system converter decodes it.
    if (bytes.empty() || bytes.size() > kCut) return;
    static iconv_t cd = ::iconv_open("UTF-8", "EUC-JP");
    FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1), "EUC-JP converter available");
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(bytes.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(bytes.data());
    size_t srcLeft = bytes.size();
    char* dst = &out[0];
    size_t dstLeft = out.size();
    if (::iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || srcLeft != 0) return;
    out.resize(out.size() - dstLeft);
    // The converter also passes single C1 control bytes (U+0080..U+009F); the
    // library takes only ASCII and the three multi-byte forms and replaces
    // those bytes.
    for (size_t i = 0; i + 1 < out.size(); ++i)
        if (static_cast<unsigned char>(out[i]) == 0xC2 && static_cast<unsigned char>(out[i + 1]) < 0xA0) return;
    if (decoded != out)
        std::fprintf(stderr, "input %s\nline  %s\niconv %s\n", Hex(bytes).c_str(), Hex(decoded).c_str(), Hex(out).c_str());
    FUZZ_CHECK(decoded == out, "well-formed EUC-JP decodes like the system converter");
}

// ---- The library ---------------------------------------------------------------

typedef void (*SendFunction)(INDICATIONINFO);
SendFunction g_send = nullptr;
std::string g_logPath;

bool IsTime(const std::string& t) {
    const char* layout = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != std::strlen(layout)) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (layout[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != layout[i]) return false;
    return true;
}

std::string WithoutControls(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string install = fuzz::Root() + "/opt/veq/halvorn";
    const std::string library = install + "/lib/libsorrel.so";
    if (::symlink(QMX_FUZZ_SORREL, library.c_str()) != 0) std::abort();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW);
    if (!handle) {
        std::fprintf(stderr, "dlopen %s: %s\n", library.c_str(), ::dlerror());
        std::abort();
    }
    g_send = reinterpret_cast<SendFunction>(::dlsym(handle, "SendIndication"));
    if (!g_send) std::abort();
    g_logPath = install + "/log/indications.log";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    INDICATIONINFO info{};
    info.dwHeaderZero = in.ConsumeIntegral<DWORD>();
    info.dwHeaderTwo = in.ConsumeIntegral<DWORD>();
    info.dwEventID = in.ConsumeIntegral<DWORD>();
    info.dwEventType = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 5) : in.ConsumeIntegral<DWORD>();
    info.dwNumStrings = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 5) : in.ConsumeIntegral<DWORD>();
    info.dwPadding = in.ConsumeIntegral<DWORD>();
    // Now and then one string runs past the 64 KiB cut.
    const int longString = in.ConsumeIntegralInRange(0, 63) == 0 ? in.ConsumeIntegralInRange(0, 4) : -1;
    const bool noArray = in.ConsumeIntegralInRange(0, 15) == 0;
    const bool noSource = in.ConsumeIntegralInRange(0, 15) == 0;
    bool isNull[5];
    for (bool& n : isNull) n = in.ConsumeIntegralInRange(0, 15) == 0;
    std::string source = in.ConsumeRandomLengthString(64);
    std::string texts[5];
    for (int i = 0; i < 5; ++i) {
        std::string& t = texts[i];
        t = in.ConsumeRandomLengthString(i == longString ? 64 : 1024);
        // Past the cut: the fuzzed bytes repeated beyond 64 KiB.
        if (i == longString && !t.empty()) {
            const std::string unit = t;
            while (t.size() < kCut + 8) t += unit;
        }
    }
    const char* pointers[5];
    for (int i = 0; i < 5; ++i) pointers[i] = isNull[i] ? nullptr : texts[i].c_str();
    info.pszSource = noSource ? nullptr : source.c_str();
    info.ppszStrings = noArray ? nullptr : pointers;

    ::unlink(g_logPath.c_str());
    g_syslog = SyslogCall();
    g_send(info);

    const std::string file = fuzz::ReadFile(g_logPath);
    FUZZ_CHECK(!file.empty() && file.back() == '\n' && file.find('\n') == file.size() - 1,
               "exactly one line per call");
    const std::string text = file.substr(0, file.size() - 1);
    FUZZ_CHECK(fuzz::ValidUtf8(text), "the line is valid UTF-8");
    Line line;
    FUZZ_CHECK(Reader(text).Parse(line), "the line is one JSON object");
    const std::vector<std::string> keys = {"time", "source", "event_id", "event_type", "num_strings", "strings"};
    FUZZ_CHECK(line.keys == keys, "the six keys in their order");
    FUZZ_CHECK(line.text.count("time") && IsTime(line.text["time"]), "time in the layout YYYY-MM-DDThh:mm:ssZ");
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(info.dwEventID));
    FUZZ_CHECK(line.text.count("event_id") && line.text["event_id"] == id, "event_id as 0x and eight hex digits");
    FUZZ_CHECK(line.number.count("event_type") && line.number["event_type"] == info.dwEventType,
               "event_type is the record's");
    FUZZ_CHECK(line.number.count("num_strings") && line.number["num_strings"] == info.dwNumStrings,
               "num_strings is the record's");
    FUZZ_CHECK(line.strings.size() == 5, "always five strings");
    FUZZ_CHECK(line.text.count("source"), "a source string");
    CheckRoundTrip(info.pszSource, line.text["source"]);
    for (int i = 0; i < 5; ++i) CheckRoundTrip(info.ppszStrings ? info.ppszStrings[i] : nullptr, line.strings[i]);

    FUZZ_CHECK(g_syslog.calls == 1, "one syslog message per call");
    const std::string& message = g_syslog.message;
    FUZZ_CHECK(message.size() <= 4096 && fuzz::ValidUtf8(message), "the message is valid UTF-8 of at most 4096 bytes");
    for (char c : message)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control characters in the message");
    FUZZ_CHECK(message.compare(0, 11, std::string(id) + ":") == 0, "the message starts with the event ID");
    const int priority = info.dwEventType == 1 ? LOG_ERR : info.dwEventType == 2 ? LOG_WARNING : LOG_INFO;
    FUZZ_CHECK(g_syslog.priority == (LOG_DAEMON | priority), "facility daemon, priority from the event type");
    const std::string ident = WithoutControls(line.text["source"]);
    FUZZ_CHECK(ident.empty() ? g_syslog.identNull : g_syslog.ident == ident, "the identity is the source");
    return 0;
}
