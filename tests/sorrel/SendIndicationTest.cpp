// The alert library as the daemon uses it: a copy below an installation's
// lib/ directory, loaded at run time, called with indication records.

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../platform/HostileFiles.h"
#include "report/Report.h"
#include "support/Sandbox.h"
#include "support/Text.h"

namespace {

// The built library is only the source of the image. Load() copies it below a lib/ directory and
// opens the copy, because the library works out its log path from where it was loaded.
const char* const kLibrary = QMX_BINARY_DIR "/sorrel/libsorrel.so";
// UTF-8 form of U+FFFD, the replacement character expected where input bytes do not decode.
const char* const kReplacement = "\xEF\xBF\xBD";

// A strict reader for the one shape of line the library writes: an object of
// strings, unsigned numbers and one array of strings. Anything else fails.
struct JsonValue {
    // Tells which of the three members below holds the value; the other two keep their defaults.
    enum Kind { kString, kNumber, kArray } kind = kString;
    std::string text;
    unsigned long long number = 0;
    std::vector<std::string> items;
};

// Recursive descent over one line, with m_pos as the single cursor. The constructor does all the
// parsing, so ok() has to be checked before keys() and at(): after a failure they hold only what
// was read up to that point. White space between tokens is not skipped and therefore fails.
class JsonLine {
public:
    explicit JsonLine(const std::string& line) : m_text(line) {
        // The cursor must end exactly at the end of the text, so two records run together on one
        // line fail although the first is well formed.
        m_ok = ParseObject() && m_pos == m_text.size();
    }
    bool ok() const { return m_ok; }
    const std::vector<std::string>& keys() const { return m_keys; }
    // Throws std::out_of_range for a key the line did not have.
    const JsonValue& at(const std::string& key) const { return m_values.at(key); }

private:
    // Moves the cursor only on a match, so a caller can try one character and then another at the
    // same place.
    bool Eat(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    static bool ValidUtf8(const std::string& s) {
        size_t i = 0;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            // The high bits of the lead byte give the number of continuation bytes: 0xE6 >> 4 is
            // 14, so two follow. A byte that cannot start a character, such as 0x80, gets the
            // marker 9.
            size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
            // The remaining size counts the lead byte too, so a remainder equal to extra is
            // already one byte short: a final 0xC6 needs one more byte, and 1 <= 1 fails.
            if (extra == 9 || s.size() - i <= extra) return false;
            for (size_t k = 1; k <= extra; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
            i += extra + 1;
        }
        return true;
    }
    // Sets out only when the closing quote is reached. UTF-8 is checked on the unescaped bytes, so
    // a wrong conversion in the library fails the whole record.
    bool ParseString(std::string& out) {
        if (!Eat('"')) return false;
        std::string raw;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                out = raw;
                return ValidUtf8(out);
            }
            // JSON forbids raw control characters in strings. The cast matters where char is
            // signed: UTF-8 bytes from 0x80 up would be negative and count as below 0x20.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                raw += c;
                continue;
            }
            if (m_pos >= m_text.size()) return false;
            const char e = m_text[m_pos++];
            switch (e) {
                case '"': raw += '"'; break;
                case '\\': raw += '\\'; break;
                case '/': raw += '/'; break;
                case 'n': raw += '\n'; break;
                case 't': raw += '\t'; break;
                case 'r': raw += '\r'; break;
                case 'b': raw += '\b'; break;
                case 'f': raw += '\f'; break;
                case 'u': {
                    if (m_pos + 4 > m_text.size()) return false;
                    const std::string hex = m_text.substr(m_pos, 4);
                    // strtoul alone would also take a sign, leading blanks or a 0x prefix, so all
                    // four characters are checked first.
                    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
                    const unsigned long code = std::strtoul(hex.c_str(), nullptr, 16);
                    if (code >= 0x80) return false;  // the library escapes controls only
                    raw += static_cast<char>(code);
                    m_pos += 4;
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool ParseValue(JsonValue& value) {
        // Looks without consuming, because ParseString eats the opening quote itself.
        if (m_pos < m_text.size() && m_text[m_pos] == '"') {
            value.kind = JsonValue::kString;
            return ParseString(value.text);
        }
        if (Eat('[')) {
            value.kind = JsonValue::kArray;
            // The loop below needs at least one string, so the empty array is settled here. A
            // comma before the closing bracket fails, as a string must follow it.
            if (Eat(']')) return true;
            do {
                std::string item;
                if (!ParseString(item)) return false;
                value.items.push_back(item);
            } while (Eat(','));
            return Eat(']');
        }
        const size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
        // Whatever is not a string, an array or a digit ends here, among them a minus sign, true,
        // null and a nested object.
        if (m_pos == start) return false;
        value.kind = JsonValue::kNumber;
        value.number = std::stoull(m_text.substr(start, m_pos - start));
        return true;
    }
    bool ParseObject() {
        if (!Eat('{')) return false;
        do {
            std::string key;
            JsonValue value;
            if (!ParseString(key) || !Eat(':') || !ParseValue(value)) return false;
            // The map would silently keep just the later value of a repeated key.
            if (m_values.count(key)) return false;
            // The map sorts its keys; this list keeps the order in which they were written, which
            // LastRecord() compares with kKeys.
            m_keys.push_back(key);
            m_values[key] = value;
        } while (Eat(','));
        return Eat('}');
    }

    std::string m_text;
    size_t m_pos = 0;
    bool m_ok = false;
    std::vector<std::string> m_keys;
    std::map<std::string, JsonValue> m_values;
};

// The order counts as well as the names, since it is compared with JsonLine::keys().
const std::vector<std::string> kKeys = {"time", "source", "event_id", "event_type", "num_strings", "strings"};

std::time_t ParseUtc(const std::string& text) {
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strptime returns the first character it did not use, so text after the Z, like a missing Z,
    // makes the stamp invalid.
    if (!end || *end != '\0') return -1;
    // timegm reads the fields as UTC. mktime would apply the time zone set in SetUp() and be nine
    // hours off.
    return ::timegm(&parts);
}

// One installation below a sandbox root with its own copy of the library.
class SendIndicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A local time zone far from UTC shows a local-time stamp at once.
        m_oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
        ::setenv("TZ", "JST-9", 1);
        ::tzset();
        MakeDirs(m_sandbox.path("/run"));  // the spool's file system, as on a host
        Load(m_sandbox.qmxDir() + "/lib");
    }
    void TearDown() override {
        if (m_handle) ::dlclose(m_handle);
        if (m_oldTz.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", m_oldTz.c_str(), 1);
        ::tzset();
    }

    // Can be called again within a test to move to another installation. A failed ASSERT leaves
    // only this function, not the test that called it.
    void Load(const std::string& libDir) {
        if (m_handle) ::dlclose(m_handle);
        // A load that fails below must not leave a pointer into the library just closed.
        m_send = nullptr;
        MakeDirs(libDir);
        const std::string copy = libDir + "/libsorrel.so";
        bool present = false;
        const std::string image = ReadWholeFile(kLibrary, &present);
        ASSERT_TRUE(present) << "library not built: " << kLibrary;
        WriteWholeFile(copy, image, 0755);
        // RTLD_NOW resolves the library's functions here, so an undefined symbol fails at this
        // line with a dlerror text and not in the middle of a test.
        m_handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << ::dlerror();
        m_send = reinterpret_cast<SendIndicationFunc>(::dlsym(m_handle, "SendIndication"));
        ASSERT_NE(m_send, nullptr) << ::dlerror();
    }

    // Sends a record as the daemon forms it: five string pointers.
    void Send(const char* source, DWORD id, DWORD type, DWORD count, std::vector<const char*> strings) {
        // Pads to five pointers, so the array has that length even when a test names one string.
        // The vector is a by-value parameter and lives until the call has returned.
        strings.resize(5, "");
        INDICATIONINFO info{};
        info.dwHeaderTwo = 2;
        info.pszSource = source;
        info.dwEventID = id;
        info.dwEventType = type;
        // Passed on as given, independent of the padding: a count of 2 still goes with five
        // pointers.
        info.dwNumStrings = count;
        info.ppszStrings = strings.data();
        m_send(info);
    }

    std::string LogPath() const { return m_sandbox.qmxDir() + "/log/indications.log"; }
    // Reads the file anew on each call, through the path, so after a rename or unlink it shows
    // what the path names now.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        const std::string text = ReadWholeFile(LogPath());
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                // The marker makes an unfinished last line fail in JsonLine, which accepts nothing
                // after the closing brace.
                out.push_back(text.substr(start) + "<no line end>");
                break;
            }
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    // The last line, which must be a complete record of the fixed shape.
    JsonLine LastRecord() const {
        const auto lines = Lines();
        // EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_FALSE(lines.empty());
        // An empty log becomes an empty text, which does not parse. Callers stop at their own
        // check of ok() before they use at().
        JsonLine record(lines.empty() ? std::string() : lines.back());
        EXPECT_TRUE(record.ok()) << (lines.empty() ? "" : lines.back());
        if (record.ok()) {
            EXPECT_EQ(record.keys(), kKeys);
            EXPECT_EQ(record.at("strings").items.size(), 5u);
        }
        return record;
    }

    Sandbox m_sandbox;
    void* m_handle = nullptr;
    SendIndicationFunc m_send = nullptr;
    std::string m_oldTz;
};

TEST_F(SendIndicationTest, WritesOneRecordPerCallWithAllFields) {
    // Both clock readings and the stamp are in whole seconds, so the stamp must lie between the
    // two, ends included.
    const std::time_t before = std::time(nullptr);
    Send("QMXCommonService", 0xC0019320, 1, 2, {"Temperature alert"});
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(Lines().size(), 1u);
    JsonLine record = LastRecord();
    ASSERT_TRUE(record.ok());
    const std::time_t stamp = ParseUtc(record.at("time").text);
    EXPECT_GE(stamp, before) << record.at("time").text;
    EXPECT_LE(stamp, after) << record.at("time").text;
    EXPECT_EQ(record.at("source").text, "QMXCommonService");
    EXPECT_EQ(record.at("event_id").text, "0xC0019320");
    EXPECT_EQ(record.at("event_type").number, 1u);
    EXPECT_EQ(record.at("num_strings").number, 2u);
    EXPECT_EQ(record.at("strings").items, (std::vector<std::string>{"Temperature alert", "", "", "", ""}));

    struct stat info {};
    ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A past-report record: five strings, the message second; appended.
    Send("QMXSystemManagementService", 0x40000581, 4, 5, {"", "Fan replaced"});
    ASSERT_EQ(Lines().size(), 2u);
    record = LastRecord();
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.at("source").text, "QMXSystemManagementService");
    EXPECT_EQ(record.at("event_type").number, 4u);
    EXPECT_EQ(record.at("num_strings").number, 5u);
    EXPECT_EQ(record.at("strings").items, (std::vector<std::string>{"", "Fan replaced", "", "", ""}));
}

// The log stays open between calls while its path names it: every line
// lands in the file the path names at the time of the call.
TEST_F(SendIndicationTest, EachLineGoesToTheFileThePathNamesThen) {
    Send("QMXCommonService", 0xC0019320, 1, 1, {"one"});
    // A descriptor held open would follow the file to its new name, so "two" reaches the path only
    // if the library notices the change and creates a new file.
    ASSERT_EQ(::rename(LogPath().c_str(), (LogPath() + ".1").c_str()), 0);
    Send("QMXCommonService", 0xC0019320, 1, 1, {"two"});
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(LastRecord().at("strings").items[0], "two");
    // The same with the file gone altogether: a write through an old descriptor would succeed and
    // be lost.
    ASSERT_EQ(::unlink(LogPath().c_str()), 0);
    Send("QMXCommonService", 0xC0019320, 1, 1, {"three"});
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(LastRecord().at("strings").items[0], "three");
    const std::string renamed = ReadWholeFile(LogPath() + ".1");
    EXPECT_EQ(std::count(renamed.begin(), renamed.end(), '\n'), 1) << "the renamed file keeps the first line only";
}

TEST_F(SendIndicationTest, EventIdIsEightUpperCaseHexDigits) {
    const struct {
        DWORD id;
        const char* text;
    } cases[] = {
        {0xC0019320, "0xC0019320"}, {0x400023A4, "0x400023A4"}, {0x800023a3, "0x800023A3"},
        {0x1, "0x00000001"},        {0xABCDEF12, "0xABCDEF12"}, {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    // Records pile up in one log; LastRecord() picks out the one just sent.
    for (const auto& c : cases) {
        Send("QMXCommonService", c.id, 4, 2, {"x"});
        JsonLine record = LastRecord();
        ASSERT_TRUE(record.ok());
        EXPECT_EQ(record.at("event_id").text, c.text);
    }
}

TEST_F(SendIndicationTest, ConvertsEucJpAndReplacesWhatDoesNotDecode) {
    const std::string r = kReplacement;
    const struct {
        const char* name;
        // Literals are split after a hex escape when a hex digit follows, since the escape would
        // swallow it: "\xC6" "A" is two bytes, "\xC6A" a single escape.
        const char* input;
        // A well-formed pair without a character gives one replacement for both bytes (A9 A1),
        // while an ASCII byte after a broken lead is kept: C6 41 gives the replacement and then A.
        // 8E E0 gives two, as E0 is outside the kana range and cannot start a pair without a trail
        // byte.
        std::string expected;
    } cases[] = {
        {"JIS X 0208 label", "\xC6\xFC\xBB\xFE", "\xE6\x97\xA5\xE6\x99\x82"},
        {"mixed with ASCII", "Temp \xB2\xB9\xC5\xD9 high", "Temp \xE6\xB8\xA9\xE5\xBA\xA6 high"},
        {"SS2 half-width kana", "\x8E\xB1\x8E\xDF", "\xEF\xBD\xB1\xEF\xBE\x9F"},
        {"SS3 JIS X 0212", "\x8F\xB0\xA1", "\xE4\xB8\x82"},
        {"byte that never starts a character", "a\xFF" "b\x80" "c", "a" + r + "b" + r + "c"},
        {"unassigned JIS X 0208 cell", "\xA9\xA1z", r + "z"},
        {"lead byte with ASCII trail keeps the trail", "\xC6" "A", r + "A"},
        {"truncated two-byte character", "ok\xC6", "ok" + r},
        {"SS2 without kana", "\x8E" "A\x8E\xE0", r + "A" + r + r},
        {"truncated SS3", "\x8F\xB0", r},
        {"SS3 with bad third byte", "\x8F\xB0" "Q", r + "Q"},
    };
    for (const auto& c : cases) {
        Send("QMXCommonService", 0xC0019320, 1, 2, {c.input});
        JsonLine record = LastRecord();
        ASSERT_TRUE(record.ok()) << c.name;
        EXPECT_EQ(record.at("strings").items[0], c.expected) << c.name;
    }
}

TEST_F(SendIndicationTest, EscapesQuotesBackslashesAndControlCharacters) {
    const std::string message = "say \"hi\"\\path\nnext\x01\x1F\t\x7F" "end";
    // The count is 2, yet the fifth string is expected in the record: the count does not limit
    // what is written.
    Send("QMX\"Src\n", 0xC0019320, 1, 2, {message.c_str(), "", "", "", "last\r"});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << "a line feed in a string must not split the record";
    EXPECT_NE(lines[0].find(R"("strings":["say \"hi\"\\path\nnext\u0001\u001F\u0009\u007Fend","","","","last\u000D"])"),
              std::string::npos)
        << lines[0];
    JsonLine record = LastRecord();
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.at("source").text, "QMX\"Src\n");
    // Parsed back, the text must equal the input, so escaping loses nothing.
    EXPECT_EQ(record.at("strings").items[0], message);
    EXPECT_EQ(record.at("strings").items[4], "last\r");
}

TEST_F(SendIndicationTest, NullPointersCountAsEmptyStrings) {
    // Value initialisation leaves both pointers null. The test calls m_send directly since Send()
    // would supply an array.
    INDICATIONINFO info{};
    info.dwEventID = 0xC0019320;
    info.dwEventType = 1;
    info.dwNumStrings = 2;
    m_send(info);  // no source, no string array
    JsonLine record = LastRecord();
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.at("source").text, "");
    EXPECT_EQ(record.at("strings").items, std::vector<std::string>(5, ""));

    // Null entries between real ones must keep their places, so "third" stays at index 2.
    const char* strings[5] = {"first", nullptr, "third", nullptr, nullptr};
    info.pszSource = "QMXCommonService";
    info.ppszStrings = strings;
    m_send(info);
    record = LastRecord();
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.at("strings").items, (std::vector<std::string>{"first", "", "third", "", ""}));
    EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(SendIndicationTest, LongStringIsCutAndStaysValid) {
    // One ASCII byte, then two-byte kanji: any cut at an even offset splits one.
    std::string huge = "x";
    // The input grows to 1 + 2 * 102400 = 204801 bytes.
    for (int i = 0; i < 100 * 1024; ++i) huge += "\xC6\xFC";
    Send("QMXCommonService", 0xC0019320, 1, 2, {huge.c_str()});
    JsonLine record = LastRecord();
    ASSERT_TRUE(record.ok());
    const std::string& text = record.at("strings").items[0];
    EXPECT_GT(text.size(), 0u);
    // The limit itself is not fixed here, only that something is left and that it is shorter than
    // the input.
    EXPECT_LT(text.size(), huge.size());
    EXPECT_EQ(text.find(kReplacement), std::string::npos) << "the cut must fall between characters";
}

TEST_F(SendIndicationTest, FindsTheLogDirectoryFromItsOwnLocation) {
    // Another installation, unrelated to QMXSMSRV_ROOT, whose lib/ is a link
    // into a shared store: the log belongs next to the link, not the store.
    const std::string other = m_sandbox.root() + "/elsewhere/agent";
    const std::string store = m_sandbox.root() + "/store/libs";
    MakeDirs(other + "/log");
    MakeDirs(store);
    // With a log directory beside the store as well, a library that resolved the link could write
    // there, and the check below would find the file.
    MakeDirs(m_sandbox.root() + "/store/log");
    ASSERT_EQ(::symlink(store.c_str(), (other + "/lib").c_str()), 0);
    // The copy is written through the link and so lies in the store, while dlopen is given the
    // path below the agent directory.
    Load(other + "/lib");
    Send("QMXCommonService", 0xC0019320, 1, 2, {"moved"});
    EXPECT_NE(ReadWholeFile(other + "/log/indications.log").find("\"moved\""), std::string::npos);
    EXPECT_FALSE(m_sandbox.exists("/store/log/indications.log"));
    EXPECT_FALSE(m_sandbox.exists("/opt/veq/halvorn/log/indications.log"));
}

TEST_F(SendIndicationTest, UnwritableLogNeverReachesTheCaller) {
    RemoveTree(m_sandbox.qmxDir() + "/log");
    Send("QMXCommonService", 0xC0019320, 1, 2, {"lost"});
    EXPECT_FALSE(m_sandbox.exists("/opt/veq/halvorn/log"));

    // The log file's place taken by a directory: open fails even for root.
    MakeDirs(LogPath());
    Send("QMXCommonService", 0xC0019320, 1, 2, {"lost too"});

    // Once the directory is back, the next call writes the held reports
    // first, in their order, then its own.
    RemoveTree(LogPath());
    Send("QMXCommonService", 0xC0019320, 1, 2, {"back"});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"lost\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"lost too\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"back\""), std::string::npos) << lines[2];
}

TEST_F(SendIndicationTest, PlantedLogIsRefusedWithoutBlockingOrLeadingOutside) {
    const std::string outside = m_sandbox.root() + "/outside.txt";
    for (hostile::Kind kind : hostile::kAll) {
        SCOPED_TRACE(hostile::Name(kind));
        const int reader = hostile::Plant(kind, LogPath(), outside);
        testing::internal::CaptureStderr();
        // The time limit turns a call that blocks on the planted entry into a failure.
        EXPECT_TRUE(hostile::FinishesWithin(3, [&] { Send("QMXCommonService", 0xC0019320, 1, 2, {"lost"}); }));
        const std::string told = testing::internal::GetCapturedStderr();
        // Checked before the descriptor is closed and the entry unlinked, since it needs both as
        // the call left them.
        EXPECT_TRUE(hostile::Untouched(kind, LogPath(), outside, reader));
        if (reader >= 0) ::close(reader);
        EXPECT_NE(told.find("libsorrel: " + LogPath() + " refused: " + hostile::Reason(kind)), std::string::npos)
            << told;
        ::unlink(LogPath().c_str());
    }
    // With the last planted entry gone, logging must work again: a refusal is not remembered.
    Send("QMXCommonService", 0xC0019320, 1, 2, {"back"});
    EXPECT_NE(LastRecord().at("strings").items.at(0).find("back"), std::string::npos);
}

TEST_F(SendIndicationTest, ConcurrentCallersWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 150;
    const std::string padding(6000, 'p');  // larger than a stdio buffer
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run. The reference to padding
        // holds because the threads are joined before it goes out of scope.
        threads.emplace_back([this, t, &padding] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string tag = std::to_string(t) + ":" + std::to_string(i);
                Send("QMXCommonService", 0xC0019320, 1, 2, {tag.c_str(), padding.c_str()});
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls));
    std::set<std::string> tags;
    for (const auto& line : lines) {
        JsonLine record(line);
        // Lines mixed from two threads would not parse. The message is cut to 200 characters, as a
        // record is over 6000 long.
        ASSERT_TRUE(record.ok()) << line.substr(0, 200);
        EXPECT_EQ(record.at("strings").items[1], padding);
        tags.insert(record.at("strings").items[0]);
    }
    // 8 * 150 = 1200 lines with 1200 different tags: no record is missing and none is doubled.
    EXPECT_EQ(tags.size(), static_cast<size_t>(kThreads * kCalls));
}

// Syslog goes to the fixed socket /dev/log. A child process gets a private
// /dev with a socket of its own there, sends records and passes on what
// arrived; the parent checks it.
TEST_F(SendIndicationTest, SyslogMessageCarriesSourcePriorityAndText) {
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        auto report = [&](const std::string& text) {
            const std::string framed = text + '\x1E';
            ssize_t ignored = ::write(channel[1], framed.data(), framed.size());
            (void)ignored;
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            report(std::string("SKIP ") + std::strerror(errno));
            ::_exit(0);
        }
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            report(std::string("SKIP bind /dev/log: ") + std::strerror(errno));
            ::_exit(0);
        }
        const struct {
            const char* source;
            DWORD type;
            std::vector<const char*> strings;
        } sends[] = {
            {"QMXCommonService", 1, {"Fan failed\nreplace it"}},
            {"QMXSystemManagementService", 2, {"", "\xC6\xFC\xBB\xFE"}},
            {"QMXCommonService", 4, {"recovered"}},
            {"QMXCommonService", 3, {"odd type"}},
            {nullptr, 1, {"no source"}},
        };
        for (const auto& s : sends) {
            Send(s.source, 0xC00023A0, s.type, 2, s.strings);
            char buffer[8192];
            pollfd ready{sock, POLLIN, 0};
            ssize_t n = ::poll(&ready, 1, 10000) == 1 ? ::recv(sock, buffer, sizeof(buffer), 0) : -1;
            report(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("NOTHING"));
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    const std::string received = ReadPipe(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (received.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no private mount namespace: " << received;

    std::vector<std::string> messages;
    size_t start = 0, end;
    while ((end = received.find('\x1E', start)) != std::string::npos) {
        messages.push_back(received.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(messages.size(), 5u) << received;
    const std::string pid = "[" + std::to_string(child) + "]: ";
    // Facility daemon (3 << 3) plus error 3, warning 4, information 6.
    const struct {
        const char* priority;
        std::string ident;
        std::string text;
    } expected[] = {
        {"<27>", "QMXCommonService", "0xC00023A0: Fan failed replace it"},
        {"<28>", "QMXSystemManagementService", "0xC00023A0: \xE6\x97\xA5\xE6\x99\x82"},
        {"<30>", "QMXCommonService", "0xC00023A0: recovered"},
        {"<30>", "QMXCommonService", "0xC00023A0: odd type"},
        {"<27>", "test_sorrel", "0xC00023A0: no source"},
    };
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        EXPECT_EQ(m.rfind(expected[i].priority, 0), 0u) << m;
        const std::string tail = " " + expected[i].ident + pid + expected[i].text;
        ASSERT_GE(m.size(), tail.size()) << m;
        EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
    }
}

// The log failing for 2 s in the middle of a pass of 1,000 reports, as a
// full disk (a real tmpfs) or a disk that answers EIO at write or at
// fdatasync: no report is lost, none is written twice, their order stays,
// and the whole episode is told twice: when it starts and when the spool is
// written out (by the retry thread: the pass has ended by then).
TEST_F(SendIndicationTest, ALogFailingForTwoSecondsDuringAThousandReportsLosesNoneAndKeepsTheirOrder) {
    const std::string faultFile = m_sandbox.root() + "/fault";
    const std::string logDir = m_sandbox.qmxDir() + "/log";
    struct Case {
        const char* name;
        const char* fault;  // seam file content, null: a real full tmpfs
    } cases[] = {{"full tmpfs", nullptr}, {"write EIO", "write EIO"}, {"fdatasync EIO", "fdatasync EIO"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(logDir);
        MakeDirs(logDir);
        // Unmounted on every way out, a failed assertion's too.
        struct Mount {
            std::string dir;
            ~Mount() {
                if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
            }
        } mount;
        if (!c.fault) {
            if (::mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=2m") != 0) {
                std::printf("no tmpfs mount here (%s): case skipped\n", std::strerror(errno));
                continue;
            }
            mount.dir = logDir;
        }
        ::setenv("LIBSORREL_FAULT_FILE", faultFile.c_str(), 1);
        Load(m_sandbox.qmxDir() + "/lib");
        const std::string filler = logDir + "/filler";
        std::thread disk([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (c.fault) {
                WriteWholeFile(faultFile, c.fault);
            } else {
                const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
                const std::string chunk(4096, 'f');
                while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
                }
                if (fd >= 0) ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ::unlink(c.fault ? faultFile.c_str() : filler.c_str());
        });
        testing::internal::CaptureStderr();
        for (int i = 0; i < 1000; ++i) {
            const std::string tag = "report " + std::to_string(i);
            Send("QMXCommonService", 0xC0019320, 1, 1, {tag.c_str()});
            std::this_thread::sleep_for(std::chrono::microseconds(3000));  // a pass of 3 s or more
        }
        disk.join();
        // The pass is over; the retry thread writes what is left.
        std::vector<std::string> lines;
        for (int wait = 0; wait < 300 && (lines = Lines()).size() < 1000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string told = testing::internal::GetCapturedStderr();
        ::unsetenv("LIBSORREL_FAULT_FILE");
        size_t inOrder = 0, torn = 0;
        std::set<std::string> found;
        for (size_t i = 0; i < lines.size(); ++i) {
            JsonLine record(lines[i]);
            if (!record.ok()) {
                ++torn;
                continue;
            }
            found.insert(record.at("strings").items[0]);
            if (record.at("strings").items[0] == "report " + std::to_string(i)) ++inOrder;
        }
        std::printf("%s: %zu of 1000 reports lost, %zu torn lines, %zu lines in their place\n", c.name,
                    1000 - found.size(), torn, inOrder);
        EXPECT_EQ(found.size(), 1000u);
        EXPECT_EQ(torn, 0u);
        EXPECT_EQ(lines.size(), 1000u) << "no report twice";
        EXPECT_EQ(inOrder, 1000u);
        size_t starts = 0, ends = 0;
        for (size_t at = told.find("and written in their order once it works"); at != std::string::npos;
             at = told.find("and written in their order once it works", at + 1))
            ++starts;
        for (size_t at = told.find(" spooled reports written to " + LogPath()); at != std::string::npos;
             at = told.find(" spooled reports written to " + LogPath(), at + 1))
            ++ends;
        EXPECT_EQ(starts, 1u) << told.substr(0, 2000);
        EXPECT_EQ(ends, 1u) << told.substr(0, 2000);
        EXPECT_FALSE(m_sandbox.exists("/run/libsorrel/indications." + std::to_string(::getpid()) + ".spool"));
        if (m_handle) ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

// A process killed with reports spooled leaves its spool file; the next one
// that loads the library writes them, in order, before anything else and
// without waiting for a report of its own. A live process's spool is not
// taken.
TEST_F(SendIndicationTest, ReportsSpooledByAKilledProcessAreWrittenWhenTheLibraryIsLoadedAgain) {
    const std::string faultFile = m_sandbox.root() + "/fault";
    WriteWholeFile(faultFile, "write ENOSPC");
    ::setenv("LIBSORREL_FAULT_FILE", faultFile.c_str(), 1);
    if (m_handle) ::dlclose(m_handle);
    m_handle = nullptr;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        Load(m_sandbox.qmxDir() + "/lib");
        for (const char* tag : {"first", "second", "third"}) Send("QMXCommonService", 0xC0019320, 1, 1, {tag});
        ssize_t ignored = ::write(ready[1], "x", 1);
        (void)ignored;
        ::pause();  // killed
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const std::string spool = "/run/libsorrel/indications." + std::to_string(child) + ".spool";
    EXPECT_EQ(m_sandbox.lines(spool).size(), 3u);
    // Alive, its spool is its own.
    ::unlink(faultFile.c_str());
    Load(m_sandbox.qmxDir() + "/lib");
    EXPECT_TRUE(m_sandbox.exists(spool));
    EXPECT_TRUE(Lines().empty());
    ::dlclose(m_handle);
    m_handle = nullptr;

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    Load(m_sandbox.qmxDir() + "/lib");
    ::unsetenv("LIBSORREL_FAULT_FILE");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"first\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"second\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"third\""), std::string::npos) << lines[2];
    EXPECT_FALSE(m_sandbox.exists(spool));
    Send("QMXCommonService", 0xC0019320, 1, 1, {"fourth"});
    EXPECT_EQ(Lines().size(), 4u);
}

// Where the spool cannot be kept on disk (its directory's name taken by a
// file), the reports wait in memory and the notice says what a crash would
// cost; a spool beyond its bound takes no more, counted and told once. In
// both cases the reports it holds come out in order.
TEST_F(SendIndicationTest, ASpoolWithoutItsFileOrBeyondItsBoundSaysSoAndKeepsWhatItHolds) {
    const std::string faultFile = m_sandbox.root() + "/fault";
    ::setenv("LIBSORREL_FAULT_FILE", faultFile.c_str(), 1);
    const std::string big(64 * 1024, 'b');  // four of them: a line of 256 KiB
    struct Case {
        const char* name;
        bool spoolDirTaken;
        int reports;
        const char* told;
        bool bounded;  // the spool's 16 MiB, not the reports sent, decide what is kept
    } cases[] = {
        {"no spool file", true, 3, "they are held in memory only, a crash loses them", false},
        {"spool full", false, 80, "is full (", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(m_sandbox.path("/run/libsorrel"));
        RemoveTree(LogPath());
        if (c.spoolDirTaken) m_sandbox.writeFile("/run/libsorrel", "in the way");
        Load(m_sandbox.qmxDir() + "/lib");
        WriteWholeFile(faultFile, "write EIO");
        testing::internal::CaptureStderr();
        for (int i = 0; i < c.reports; ++i) {
            const std::string tag = "held " + std::to_string(i);
            Send("QMXCommonService", 0xC0019320, 1, 5, {tag.c_str(), big.c_str(), big.c_str(), big.c_str(), big.c_str()});
        }
        ::unlink(faultFile.c_str());
        Send("QMXCommonService", 0xC0019320, 1, 1, {"after"});
        const std::string told = testing::internal::GetCapturedStderr();
        size_t notices = 0;
        for (size_t at = told.find(c.told); at != std::string::npos; at = told.find(c.told, at + 1)) ++notices;
        EXPECT_EQ(notices, 1u) << told.substr(0, 3000);
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        const size_t kept = c.bounded ? 16 * 1024 * 1024 / (lines[0].size() + 1) : static_cast<size_t>(c.reports);
        ASSERT_LT(kept, static_cast<size_t>(c.reports) + 1);
        ASSERT_EQ(lines.size(), kept + 1);
        for (size_t i = 0; i < kept; ++i) {
            JsonLine record(lines[i]);
            ASSERT_TRUE(record.ok()) << i;
            EXPECT_EQ(record.at("strings").items[0], "held " + std::to_string(i));
        }
        EXPECT_NE(lines.back().find("\"after\""), std::string::npos);
        if (c.bounded) {
            const std::string dropped = std::to_string(c.reports - kept) + " reports dropped in all";
            EXPECT_NE(told.find(dropped), std::string::npos) << dropped << "\n" << told.substr(0, 3000);
        }
        ::unlink(m_sandbox.path("/run/libsorrel").c_str());
    }
    ::unsetenv("LIBSORREL_FAULT_FILE");
}

// The spool's notices go to the system log (identity libsorrel, facility
// daemon) besides standard error: error when it starts, notice when done.
TEST_F(SendIndicationTest, SpoolNoticesReachTheSystemLog) {
    const std::string faultFile = m_sandbox.root() + "/fault";
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            out = std::string("SKIP ") + std::strerror(errno);
        } else {
            const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "/dev/log");
            if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                out = std::string("SKIP bind /dev/log: ") + std::strerror(errno);
            } else {
                ::setenv("LIBSORREL_FAULT_FILE", faultFile.c_str(), 1);
                WriteWholeFile(faultFile, "write ENOSPC");
                Send("QMXCommonService", 0xC0019320, 1, 1, {"held"});
                ::unlink(faultFile.c_str());
                Send("QMXCommonService", 0xC0019320, 1, 1, {"after"});
                char buffer[8192];
                pollfd ready{sock, POLLIN, 0};
                while (::poll(&ready, 1, 1000) == 1) {
                    const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    out += std::string(buffer, static_cast<size_t>(n)) + "\n";
                }
            }
        }
        ssize_t ignored = ::write(channel[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    const std::string received = ReadPipe(channel[0]);
    ::waitpid(child, nullptr, 0);
    if (received.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no private mount namespace: " << received;
    const std::string pid = "[" + std::to_string(child) + "]: ";
    // Error (daemon 3 << 3 | 3) when it starts; notice (| 5) when the held
    // report and the one queued behind it are written.
    const size_t start = received.find(" libsorrel" + pid + "libsorrel: cannot write " + LogPath() + ": " +
                                       std::strerror(ENOSPC) + "; reports are kept in ");
    ASSERT_NE(start, std::string::npos) << received;
    EXPECT_EQ(received.rfind("<27>", start), received.rfind('<', start)) << received;
    const size_t done = received.find(" libsorrel" + pid + "libsorrel: 2 spooled reports written to " + LogPath());
    ASSERT_NE(done, std::string::npos) << received;
    EXPECT_EQ(received.rfind("<29>", done), received.rfind('<', done)) << received;
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"held\""), std::string::npos);
}

}  // namespace
