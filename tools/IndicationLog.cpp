/*
 * Turns the end of an alert log into lines for a terminal, in three steps that share no state.
 * TailLines fetches the last raw lines of the file, ParseIndicationLine runs a Reader over one of
 * them to fill an Indication, and FormatIndication makes the display text from that. The Reader is
 * a recursive-descent parser whose methods all advance one position in the line; the first false
 * from any of them, apart from a failed look-ahead, rejects the whole line.
 */
#include "IndicationLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ToolUtil.h"

namespace {

// The caller has already replaced surrogates and joined pairs, so cp is at most 0x10FFFF and four
// bytes are enough. Example: 0x8A73 takes the three-byte branch and gives E8 A9 B3.
void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A small JSON reader for one flat object per line.
class Reader {
public:
    // Only a reference is kept, so the text must outlive the Reader.
    explicit Reader(const std::string& text) : m_text(text) {}

    // Members may come in any order, and a repeated one overwrites the earlier value. "{}" is
    // accepted and leaves the defaults. A known member of the wrong type, such as "time":5, fails
    // the line, and so does a comma before the closing brace, because a key must follow it. On
    // false, out may be partly filled.
    bool parseObject(Indication& out) {
        if (!take('{')) return false;
        if (take('}')) return atEnd();
        for (;;) {
            std::string key;
            if (!string(key) || !take(':')) return false;
            if (key == "time" || key == "source" || key == "event_id") {
                std::string& field = key == "time" ? out.time : key == "source" ? out.source : out.eventId;
                if (!string(field)) return false;
            } else if (key == "event_type") {
                if (!number(out.eventType)) return false;
            } else if (key == "strings") {
                if (!stringArray(out.strings)) return false;
            } else if (!skipValue(0)) {
                return false;
            }
            if (take(',')) continue;
            if (take('}')) return atEnd();
            return false;
        }
    }

private:
    // '\r' counts as blank, so a line from a file with CRLF ends still passes atEnd. '\n' does
    // not; TailLines has already split there.
    void blanks() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r'))
            ++m_pos;
    }
    // Blanks are consumed even when c does not match, but the mismatching character stays, so
    // callers can try ',' and then '}' at the same place.
    bool take(char c) {
        blanks();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Rejects text behind the closing brace, such as a second object run into the same line.
    bool atEnd() {
        blanks();
        return m_pos == m_text.size();
    }
    // Builds the value from the left: "8A73" gives 0x8, 0x8A, 0x8A7, 0x8A73. On a bad digit the
    // position has already moved; string() then gives up or restores it.
    bool hex4(unsigned long& value) {
        if (m_pos + 4 > m_text.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned long>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned long>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned long>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) return false;
            char e = m_text[m_pos++];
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
                    unsigned long cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && m_pos + 6 <= m_text.size() && m_text[m_pos] == '\\' &&
                        m_text[m_pos + 1] == 'u') {
                        size_t save = m_pos;
                        m_pos += 2;
                        unsigned long low;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            m_pos = save;
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // unpaired surrogate
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool number(long& out) {
        blanks();
        const char* start = m_text.c_str() + m_pos;
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so an old
        // value would look like a failure. For "1.5" it stops after the 1, and the caller then
        // fails on the '.'.
        errno = 0;
        long value = std::strtol(start, &end, 10);
        if (end == start || errno != 0) return false;
        m_pos += static_cast<size_t>(end - start);
        out = value;
        return true;
    }
    // Empty strings are kept, so each entry stays at its position in the array; FormatIndication
    // skips them later.
    bool stringArray(std::vector<std::string>& out) {
        out.clear();
        if (!take('[')) return false;
        if (take(']')) return true;
        for (;;) {
            std::string item;
            if (!string(item)) return false;
            out.push_back(item);
            if (take(',')) continue;
            return take(']');
        }
    }
    // Any other JSON value; nesting is bounded so a hostile line cannot
    // exhaust the stack.
    bool skipValue(int depth) {
        // A member's own value has depth 0 and each array or object adds one. Depths 0 to 16 are
        // read; a value at depth 17 fails the line.
        if (depth > 16) return false;
        blanks();
        if (m_pos >= m_text.size()) return false;
        char c = m_text[m_pos];
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '[' || c == '{') {
            const char close = c == '[' ? ']' : '}';
            ++m_pos;
            if (take(close)) return true;
            for (;;) {
                // Arrays and objects share this loop; an object only has a key and colon to pass
                // before each value.
                if (c == '{') {
                    std::string key;
                    if (!string(key) || !take(':')) return false;
                }
                if (!skipValue(depth + 1)) return false;
                if (take(',')) continue;
                return take(close);
            }
        }
        // Numbers, true, false and null are passed over without checking their spelling. An empty
        // run, as in {"a":}, is refused.
        size_t start = m_pos;
        while (m_pos < m_text.size() && std::strchr(",]} \t", m_text[m_pos]) == nullptr) ++m_pos;
        return m_pos > start;
    }

    const std::string& m_text;
    // Next unread byte, shared by all methods. It moves forward only, except where string() gives
    // back an escape.
    size_t m_pos = 0;
};

const char* TypeWord(long type) {
    switch (type) {
        case 1:
            return "error";
        case 2:
            return "warning";
        case 4:
            return "information";
        default:
            return nullptr;
    }
}

}  // namespace

// The reset keeps fields of an earlier line out of a reused Indication when this line lacks them.
bool ParseIndicationLine(const std::string& line, Indication& out) {
    out = Indication();
    return Reader(line).parseObject(out);
}

namespace {

// The description line of a report message ("Description : ..." in English,
// the EUC-JP label decoded to UTF-8 in Japanese), empty when there is none.
std::string DescriptionOf(const std::string& message) {
    static const char* const kLabels[] = {"Description : ", "\xE8\xA9\xB3\xE7\xB4\xB0 : "};
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        std::string line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The label must begin the line. If nothing follows it the result is empty, which
        // FormatIndication treats like a message without a description.
        for (const char* label : kLabels)
            if (line.compare(0, std::strlen(label), label) == 0) return line.substr(std::strlen(label));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string();
}

}  // namespace

// The first string that yields any text wins, even if a later one has a description. For {"", "\n
// \nDisk 2 failed\nx"} the empty string is skipped, no label is found, and the first line that is
// not blank gives "Disk 2 failed".
std::string FormatIndication(const Indication& indication) {
    std::string text;
    for (const std::string& s : indication.strings) {
        if (s.empty()) continue;
        // A target-event report: its description says what happened (the
        // first line is only the date).
        text = DescriptionOf(s);
        if (!text.empty()) break;
        // First line with something on it.
        size_t start = 0;
        // start may equal size() after a final line end; substr accepts that position and returns
        // an empty line.
        while (start <= s.size()) {
            size_t end = s.find('\n', start);
            std::string line = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.find_first_not_of(" \t\r") != std::string::npos) {
                text = line;
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (!text.empty()) break;
    }
    const char* word = TypeWord(indication.eventType);
    // An unlisted type is still shown by number, for example "type 3".
    std::string type = word ? word : "type " + std::to_string(indication.eventType);
    return Printable(indication.time) + "  " + Printable(indication.eventId) + "  " + type + "  " +
           Printable(indication.source) + "  " + Printable(text);
}

bool TailLines(const std::string& path, size_t count, std::vector<std::string>& lines, bool& missing,
               std::string& error) {
    lines.clear();
    missing = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The fstat below then turns such files away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        missing = errno == ENOENT;
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        ::close(fd);
        return false;
    }
    // Comes after the checks, so a missing or unsuitable file is reported even when no lines are
    // wanted.
    if (count == 0) {
        ::close(fd);
        return true;
    }
    // Read backwards in blocks until enough line ends are seen.
    constexpr size_t kBlock = 16384;
    // The size is fixed here: lines appended during the read are left out, and a file that shrinks
    // makes pread come up short, which is an error.
    off_t end = st.st_size;
    std::string tail;
    size_t newlines = 0;
    // Looks for one line end more than count, because the text up to the first one is cut off
    // below. With count 2 and no empty lines, three line ends leave two whole lines. A 40000-byte
    // file is read from offsets 23616, 7232 and 0.
    while (end > 0 && newlines <= count) {
        size_t size = static_cast<size_t>(end) < kBlock ? static_cast<size_t>(end) : kBlock;
        std::string block(size, '\0');
        off_t at = end - static_cast<off_t>(size);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, &block[done], size - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done < size) {
            error = "cannot read " + path + ": " + std::strerror(errno ? errno : EIO);
            ::close(fd);
            return false;
        }
        for (char c : block)
            if (c == '\n') ++newlines;
        tail.insert(0, block);
        end = at;
    }
    ::close(fd);
    // Reading stopped mid-file: the text before the first line end may be
    // the end of a longer line.
    if (end > 0) tail.erase(0, tail.find('\n') + 1);
    std::vector<std::string> all;
    size_t start = 0;
    while (start < tail.size()) {
        size_t nl = tail.find('\n', start);
        std::string line = tail.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) all.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // A block usually holds more lines than asked for: with 120 lines and count 50, copying starts
    // at index 70. The comparison also keeps the unsigned subtraction from wrapping.
    size_t from = all.size() > count ? all.size() - count : 0;
    lines.assign(all.begin() + static_cast<long>(from), all.end());
    return true;
}
