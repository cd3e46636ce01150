// Alert delivery stand-in: SendIndication writes each indication record as one
// JSON line and one syslog message.
//
// Line format of <install dir>/log/indications.log, where the install dir is
// the directory above the lib/ directory this library was loaded from:
//
//   {"time":"2026-12-16T06:40:00Z","source":"QMXCommonService",
//    "event_id":"0xC0019320","event_type":1,"num_strings":2,
//    "strings":["...","","","",""]}
//
// (one line, no blanks). time is the UTC time of the call; event_id is 0x and
// eight upper-case hex digits; event_type and num_strings are the record's
// numbers in decimal; strings always holds all five strings of the record.
// Source and strings arrive in EUC-JP and are written as UTF-8: a byte or
// sequence that does not decode becomes U+FFFD. Escapes: \" \\ \n, other
// control characters as \u00XX. A null pointer counts as an empty string; a
// string is cut after kMaxStringBytes input bytes, between characters.
//
// The syslog message has the source as identity, facility daemon, priority
// from the event type (1 error, 2 warning, 4 and others information) and the
// text "<event id>: <non-empty strings joined by ' | '>", control characters
// turned into blanks.
//
// Each line is on the disk (written and synced) when the call returns, or,
// when the log cannot be written, kept in a spool and written in order once
// it can (sorrel/DurableLog.h); nothing here reaches the caller, and the
// call always returns. indications.log must be a regular file: a symbolic
// link, FIFO, device or socket in its place is refused (noted on standard
// error), never followed or waited on.

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "report/Report.h"
#include "sorrel/DurableLog.h"

namespace {

constexpr size_t kStringCount = 5;
constexpr size_t kMaxStringBytes = 64 * 1024;
// Longer datagrams are dropped by the local syslog socket or relays.
constexpr size_t kMaxSyslogBytes = 4096;

// The syslog identity is process-wide state: one caller at a time between
// openlog and closelog. O_APPEND alone keeps lines of other processes apart.
std::mutex g_indicationLock;

void AppendUtf8(std::string& out, unsigned int codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

constexpr unsigned int kReplacement = 0xFFFD;

bool IsEucByte(unsigned char c) { return c >= 0xA1 && c <= 0xFE; }

// EUC-JP to UTF-8. The byte structure (ASCII, two-byte JIS X 0208, SS2
// half-width kana, SS3 JIS X 0212) is checked here; iconv only maps one
// well-formed character at a time, so a bad byte never makes iconv skip or
// swallow its neighbours. A lead byte with a bad trail byte becomes U+FFFD
// and the trail byte is decoded on its own.
class EucJpDecoder {
public:
    // The converter is opened at the first two-byte character: most records
    // are ASCII, and opening one costs more than the whole record.
    EucJpDecoder() = default;
    ~EucJpDecoder() {
        if (m_opened && m_cd != kNoConverter) ::iconv_close(m_cd);
    }
    EucJpDecoder(const EucJpDecoder&) = delete;
    EucJpDecoder& operator=(const EucJpDecoder&) = delete;

    std::string Decode(const char* text) {
        std::string out;
        if (!text) return out;
        // A character that starts before the limit may end after it: read a
        // few bytes more; the terminating NUL stops a short string anyway.
        const auto* bytes = reinterpret_cast<const unsigned char*>(text);
        const size_t length = ::strnlen(text, kMaxStringBytes + 2);
        size_t pos = 0;
        while (pos < length && pos < kMaxStringBytes) {
            const unsigned char lead = bytes[pos];
            if (lead < 0x80) {
                out += static_cast<char>(lead);
                ++pos;
            } else if (lead == 0x8E) {
                if (pos + 1 < length && bytes[pos + 1] >= 0xA1 && bytes[pos + 1] <= 0xDF) {
                    AppendUtf8(out, 0xFF61 + (bytes[pos + 1] - 0xA1));
                    pos += 2;
                } else {
                    AppendUtf8(out, kReplacement);
                    ++pos;
                }
            } else if (lead == 0x8F) {
                if (pos + 1 < length && IsEucByte(bytes[pos + 1])) {
                    if (pos + 2 < length && IsEucByte(bytes[pos + 2])) {
                        Convert(out, bytes + pos, 3);
                        pos += 3;
                    } else {
                        AppendUtf8(out, kReplacement);
                        pos += 2;
                    }
                } else {
                    AppendUtf8(out, kReplacement);
                    ++pos;
                }
            } else if (IsEucByte(lead)) {
                if (pos + 1 < length && IsEucByte(bytes[pos + 1])) {
                    Convert(out, bytes + pos, 2);
                    pos += 2;
                } else {
                    AppendUtf8(out, kReplacement);
                    ++pos;
                }
            } else {
                AppendUtf8(out, kReplacement);
                ++pos;
            }
        }
        return out;
    }

private:
    // One well-formed multi-byte character; unmapped code points (and a
    // missing converter) give U+FFFD.
    void Convert(std::string& out, const unsigned char* sequence, size_t size) {
        if (!m_opened) {
            m_cd = ::iconv_open("UTF-8", "EUC-JP");
            m_opened = true;
        }
        if (m_cd == kNoConverter) {
            AppendUtf8(out, kReplacement);
            return;
        }
        char input[4] = {};
        std::memcpy(input, sequence, size);
        char output[16];
        char* in = input;
        size_t inLeft = size;
        char* outPtr = output;
        size_t outLeft = sizeof(output);
        ::iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        const size_t result = ::iconv(m_cd, &in, &inLeft, &outPtr, &outLeft);
        if (result == static_cast<size_t>(-1) || inLeft != 0 || outPtr == output) {
            AppendUtf8(out, kReplacement);
            return;
        }
        out.append(output, static_cast<size_t>(outPtr - output));
    }

    static inline const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
    bool m_opened = false;
    iconv_t m_cd = kNoConverter;
};

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string FormatEventId(DWORD dwEventID) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned int>(dwEventID));
    return text;
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "1970-01-01T00:00:00Z";
    if (::gmtime_r(&now, &parts)) std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

struct DecodedRecord {
    std::string source;
    std::string strings[kStringCount];
};

std::string FormatLine(const INDICATIONINFO& info, const DecodedRecord& record) {
    std::string line = "{\"time\":\"" + UtcNow() + "\",\"source\":";
    AppendJsonString(line, record.source);
    line += ",\"event_id\":\"" + FormatEventId(info.dwEventID) + "\"";
    line += ",\"event_type\":" + std::to_string(info.dwEventType);
    line += ",\"num_strings\":" + std::to_string(info.dwNumStrings);
    line += ",\"strings\":[";
    for (size_t i = 0; i < kStringCount; ++i) {
        if (i) line += ',';
        AppendJsonString(line, record.strings[i]);
    }
    line += "]}\n";
    return line;
}

// Control characters would break the syslog line apart or garble it.
std::string WithoutControls(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) ch = ' ';
    }
    return out;
}

// Cuts at a character boundary so the message stays valid UTF-8.
void TruncateUtf8(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

int SyslogPriority(DWORD dwEventType) {
    switch (dwEventType) {
        case 1: return LOG_ERR;
        case 2: return LOG_WARNING;
        default: return LOG_INFO;
    }
}

void SendToSyslog(const INDICATIONINFO& info, const DecodedRecord& record) {
    std::string message = FormatEventId(info.dwEventID) + ":";
    const char* separator = " ";
    for (const std::string& text : record.strings) {
        if (text.empty()) continue;
        message += separator + WithoutControls(text);
        separator = " | ";
    }
    TruncateUtf8(message, kMaxSyslogBytes);
    // openlog keeps the pointer, not a copy: the identity must outlive closelog.
    const std::string ident = WithoutControls(record.source);
    ::openlog(ident.empty() ? nullptr : ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(LOG_DAEMON | SyslogPriority(info.dwEventType), "%s", message.c_str());
    ::closelog();
}

// Directory part of a path, by its text: a symbolic link on the way (lib/
// linked elsewhere) must not move the installation directory.
std::string ParentDirectory(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return (path == "." || path == "..") ? path + "/.." : ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// <installation>/log/indications.log, the installation being the directory
// above the one the loader found this library in.
std::string IndicationLogPath() {
    Dl_info info{};
    std::string library = "libsorrel.so";
    if (::dladdr(reinterpret_cast<void*>(&IndicationLogPath), &info) != 0 && info.dli_fname && *info.dli_fname)
        library = info.dli_fname;
    std::string installation = ParentDirectory(ParentDirectory(library));
    if (installation.back() != '/') installation += '/';
    return installation + "log/indications.log";
}

// Spool files live on /run (below QMXSMSRV_ROOT): a tmpfs that a full or
// failing data disk does not take down with the log.
std::string SpoolDirectory() {
    const char* root = std::getenv("QMXSMSRV_ROOT");
    return std::string(root && *root ? root : "") + "/run/libsorrel";
}

// The library's own notices: system log (identity libsorrel) under the
// identity lock.
void SyslogNotice(int priority, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_indicationLock);
    ::openlog("libsorrel", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_DAEMON | priority, "%s", WithoutControls(text).c_str());
    ::closelog();
}

DurableLog& TheLog() {
    static DurableLog log(IndicationLogPath(), SpoolDirectory(), SyslogNotice);
    return log;
}

// Reports spooled by a process that is gone are written as soon as the
// library is loaded again, not only with the next report.
__attribute__((constructor)) void WriteLeftoversAtLoad() {
    try {
        if (DurableLog::LeftoverSpool(SpoolDirectory())) TheLog();
    } catch (...) {
        // Out of memory: the next report takes them over.
    }
}

void Deliver(const INDICATIONINFO& info) {
    DecodedRecord record;
    {
        EucJpDecoder decoder;
        record.source = decoder.Decode(info.pszSource);
        if (info.ppszStrings)
            for (size_t i = 0; i < kStringCount; ++i) record.strings[i] = decoder.Decode(info.ppszStrings[i]);
    }
    TheLog().Append(FormatLine(info, record));
    std::lock_guard<std::mutex> lock(g_indicationLock);
    SendToSyslog(info, record);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void SendIndication(INDICATIONINFO info) {
    try {
        Deliver(info);
    } catch (...) {
        // Out of memory while formatting: the report is lost, the caller goes on.
    }
}
