// Registry store value reads: the fuzzed bytes are the content of a value
// file of the service's Parameters key. Every reader is checked against the
// store's documented reading of that text: a number is decimal or
// 0x-hexadecimal with surrounding blanks that fits 32 bits unsigned (one
// trailing line feed dropped, blanks of any length); a
// string is the bytes without one trailing line feed, always terminated, and
// a buffer that is too small is refused without being written; %QmxDir% and
// set variables expand, unknown references stay. The first byte picks
// numbers, strings, a write/read round trip, an expansion, or the six values
// of the checked-event store read through GetCheckedImlInfo.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "report/Setting.h"

namespace {

// Writes fuzzed bytes to value files under the fuzz root, works out separately what they should
// read as, and compares the store's readers with that. StoredText and ReferenceNumber form the
// reference model; the Check functions each put their values in place, call the readers and
// compare the outcome through FUZZ_CHECK. LLVMFuzzerInitialize sets up the environment once, then
// LLVMFuzzerTestOneInput hands each input to one Check function. Value files and globals outlive a
// single input, so a check must write, remove or reset whatever it depends on before it reads.
const char* const kValueName = "FuzzValue";
const char* const kKeyPath = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SYSTEM/CURRENTCONTROLSET/SERVICES/"
                             "QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS";

// Gives the path of a value file below the fuzz root. A value's file is named "V_" plus the value
// name in upper case, so FuzzValue is V_FUZZVALUE. getreg is given kKeyPath without the root.
std::string ValuePath(const char* file) { return fuzz::Root() + kKeyPath + "/" + file; }

// The range from tab to carriage return includes the line feed, so "12\n\n" still holds the number
// 12: StoredText drops one line feed and the trimming takes the other.
bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string StoredText(const std::string& content) {
    if (!content.empty() && content.back() == '\n') return content.substr(0, content.size() - 1);
    return content;
}

// The number a value file holds, if any.
bool ReferenceNumber(const std::string& content, DWORD& value) {
    // Sets the caller's value only on success; on false it is left as it was.
    const std::string text = StoredText(content);
    size_t b = 0, e = text.size();
    while (b < e && Blank(text[b])) ++b;
    while (e > b && Blank(text[e - 1])) --e;
    std::string body = text.substr(b, e - b);
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal and fails at the 'x'.
    // After the prefix is cut at least one character is left, which means the empty test below
    // catches only empty or all-blank text.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        base = 16;
        body = body.substr(2);
    }
    if (body.empty()) return false;
    uint64_t result = 0;
    for (char c : body) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // Tested after each digit, so the 64-bit result never exceeds 0xFFFFFFFF before the next
        // multiplication and cannot wrap, however many digits follow. 4294967295 passes and
        // 4294967296 is refused, while leading zeros may go on without limit.
        if (result > 0xFFFFFFFFull) return false;
    }
    value = static_cast<DWORD>(result);
    return true;
}

// Holds the Parameters key open for the length of one check and closes it on leaving the scope.
struct Key {
    HKEY handle = nullptr;
    Key() {
        FUZZ_CHECK(RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_READ, &handle) == ERROR_SUCCESS,
                   "the Parameters key opens");
    }
    ~Key() { RegCloseKey(handle); }
};

// Puts one text to three readers, RegQueryValueEx, getreg and GetRegValue, and requires that they
// agree with ReferenceNumber on both validity and value.
void CheckNumber(const std::string& content) {
    fuzz::WriteFile(ValuePath("V_FUZZVALUE"), content);
    DWORD expected = 0;
    const bool valid = ReferenceNumber(content, expected);

    Key key;
    DWORD type = REG_DWORD;
    DWORD value = 0xA5A5A5A5;
    DWORD size = sizeof value;
    LONG rc = RegQueryValueEx(key.handle, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    FUZZ_CHECK((rc == ERROR_SUCCESS) == valid, "RegQueryValueEx reads exactly the texts that hold a number");
    if (valid) FUZZ_CHECK(value == expected && size == sizeof value, "RegQueryValueEx gives the number");

    // Two bytes offered: refused, nothing written, the size needed told.
    type = REG_DWORD;
    // The fill pattern shows whether a refused read touched the two bytes. For a valid number the
    // reader must raise size from 2 to 4; for an invalid one any error will do, and size is not
    // checked.
    uint16_t small = 0xA5A5;
    size = sizeof small;
    rc = RegQueryValueEx(key.handle, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&small), &size);
    if (valid)
        FUZZ_CHECK(rc == ERROR_MORE_DATA && size == sizeof(DWORD) && small == 0xA5A5,
                   "a short buffer is refused with the size needed and left alone");
    else
        FUZZ_CHECK(rc != ERROR_SUCCESS && small == 0xA5A5, "no number, no write");

    DWORD fromFile = 0;
    const int got = getreg(std::string(kKeyPath).append("/V_FUZZVALUE").c_str(), REG_DWORD, sizeof fromFile, &fromFile);
    // getreg reports the bytes delivered, 4 for a DWORD, and -1 when the text is no number.
    FUZZ_CHECK(got == (valid ? 4 : -1), "getreg reads exactly the texts that hold a number");
    if (valid) FUZZ_CHECK(fromFile == expected, "getreg gives the number");

    // Starts as a recognisable default, because GetRegValue must leave the caller's variable alone
    // when the text is no number.
    DWORD accessor = 0xA5A5A5A5;
    const int ok = GetRegValue(QMX_PARAMETERS_KEY, kValueName, accessor);
    FUZZ_CHECK(ok == (valid ? 1 : 0), "GetRegValue reads exactly the texts that hold a number");
    FUZZ_CHECK(accessor == (valid ? expected : 0xA5A5A5A5), "GetRegValue gives the number or keeps the default");
}

void CheckString(FuzzedDataProvider& in) {
    // Must be drawn before the content, which takes all the bytes that remain.
    const uint32_t offered = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    const std::string content = in.ConsumeRemainingBytesAsString();
    const std::string text = StoredText(content);
    fuzz::WriteFile(ValuePath("V_FUZZVALUE"), content);
    // GetCheckedTime takes no value name and reads its own value, so the same content is stored
    // there too.
    fuzz::WriteFile(ValuePath("V_CHECKEDTIME"), content);
    // Counts the terminator: "abc\n" is stored as three characters and needs 4 bytes, so an offer
    // of 3 is refused and an offer of 4 is filled.
    const DWORD needed = static_cast<DWORD>(text.size()) + 1;

    Key key;
    DWORD type = REG_SZ;
    DWORD size = 0;
    FUZZ_CHECK(RegQueryValueEx(key.handle, kValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                   size == needed,
               "a size query tells the length with terminator");

    // Exactly the bytes offered, so the sanitizer sees any write beyond them.
    std::unique_ptr<BYTE[]> buffer(new BYTE[offered ? offered : 1]);
    // An offer of 0 still gets one allocated byte, which keeps the pointer non-null; a null
    // pointer would turn the call into a size query. The size passed stays 0, and since needed is
    // at least 1 such a read is refused.
    std::memset(buffer.get(), 0xA5, offered ? offered : 1);
    type = REG_SZ;
    size = offered;
    LONG rc = RegQueryValueEx(key.handle, kValueName, nullptr, &type, buffer.get(), &size);
    if (offered < needed) {
        FUZZ_CHECK(rc == ERROR_MORE_DATA && size == needed, "a short buffer is refused with the size needed");
        for (uint32_t i = 0; i < offered; ++i) FUZZ_CHECK(buffer[i] == 0xA5, "a refused read writes nothing");
    } else {
        FUZZ_CHECK(rc == ERROR_SUCCESS && size == needed, "a large enough buffer is filled");
        // Compared by length, not as C strings, because the content may hold NUL bytes and those
        // after the first must match as well.
        FUZZ_CHECK(std::memcmp(buffer.get(), text.data(), text.size()) == 0 && buffer[text.size()] == '\0',
                   "the string is the file's bytes, terminated");
    }

    // The accessor's fixed 128 bytes.
    std::unique_ptr<char[]> fixed(new char[QMX_REG_STRING_SIZE]);
    std::memset(fixed.get(), 0x5A, QMX_REG_STRING_SIZE);
    const int ok = GetRegValue(QMX_PARAMETERS_KEY, kValueName, fixed.get());
    FUZZ_CHECK(ok == (needed <= QMX_REG_STRING_SIZE ? 1 : 0), "GetRegValue takes strings that fit 128 bytes");
    if (ok)
        FUZZ_CHECK(std::memcmp(fixed.get(), text.data(), text.size()) == 0 && fixed[text.size()] == '\0',
                   "GetRegValue gives the bytes, terminated");

    // getreg: at most `size` bytes, terminated when room is left.
    const int limit = static_cast<int>(offered ? offered : 1);
    std::unique_ptr<char[]> raw(new char[static_cast<size_t>(limit)]);
    const int got = getreg(std::string(kKeyPath).append("/V_FUZZVALUE").c_str(), REG_SZ, limit, raw.get());
    // Unlike RegQueryValueEx, getreg cuts long text instead of refusing it, and its result leaves
    // out the terminator. Five stored characters with a limit of 5 give 5 and no terminator; with
    // a limit of 8 they give 5 and a NUL at raw[5].
    const size_t count = text.size() < static_cast<size_t>(limit) ? text.size() : static_cast<size_t>(limit);
    FUZZ_CHECK(got == static_cast<int>(count), "getreg reads up to the size given");
    FUZZ_CHECK(std::memcmp(raw.get(), text.data(), count) == 0, "getreg gives the file's bytes");
    if (count < static_cast<size_t>(limit)) FUZZ_CHECK(raw[count] == '\0', "getreg terminates when room is left");

    // The checked time: the stored text up to its first NUL when it fits.
    const std::string checked = GetCheckedTime();
    // The fit is judged on the whole stored text, before the cut at the first NUL. A text of 200
    // bytes with a NUL near its start therefore gives an empty time, not the short beginning.
    const std::string expectedTime = needed <= QMX_REG_STRING_SIZE ? std::string(text.c_str()) : std::string();
    FUZZ_CHECK(checked == expectedTime, "GetCheckedTime gives the stored text that fits, else nothing");

    // Expandable strings: terminated within the 4096 bytes; without a '%'
    // nothing changes.
    std::unique_ptr<char[]> expanded(new char[QMX_REG_EXPAND_SIZE]);
    std::memset(expanded.get(), 0x5A, QMX_REG_EXPAND_SIZE);
    if (GetRegExpandSZValue(QMX_PARAMETERS_KEY, kValueName, expanded.get())) {
        // The bounded length keeps the check itself inside the buffer if no terminator was
        // written; the result then equals the buffer size and the check below fails.
        const size_t length = ::strnlen(expanded.get(), QMX_REG_EXPAND_SIZE);
        FUZZ_CHECK(length < QMX_REG_EXPAND_SIZE, "an expanded string is terminated within its buffer");
        if (text.find('%') == std::string::npos)
            FUZZ_CHECK(std::string(expanded.get()) == std::string(text.c_str()), "no reference, no change");
    } else {
        // With a '%' in the text both outcomes are accepted here, as the length after expansion is
        // not worked out; CheckExpand covers that with a single known reference.
        FUZZ_CHECK(needed > QMX_REG_EXPAND_SIZE || text.find('%') != std::string::npos,
                   "a string without references that fits always expands");
    }
}

// Stores a number and a string through SetRegValue, then looks at both the raw file and what
// GetRegValue returns, so matching errors in writer and reader cannot cancel out.
void CheckRoundTrip(FuzzedDataProvider& in) {
    const DWORD number = in.ConsumeIntegral<DWORD>();
    std::string text = in.ConsumeRandomLengthString(200);
    FUZZ_CHECK(SetRegValue(QMX_PARAMETERS_KEY, "FuzzNumber", number) == 1, "a number is stored");
    FUZZ_CHECK(fuzz::ReadFile(ValuePath("V_FUZZNUMBER")) == std::to_string(number), "numbers are stored in decimal");
    DWORD back = 0;
    FUZZ_CHECK(GetRegValue(QMX_PARAMETERS_KEY, "FuzzNumber", back) == 1 && back == number,
               "a stored number reads back");

    const int stored = SetRegValue(QMX_PARAMETERS_KEY, "FuzzText", text.c_str());
    // SetRegValue receives a C string, so anything after the first NUL never reaches it and the
    // expectations must use the cut text.
    const std::string cut(text.c_str());
    FUZZ_CHECK(stored == (cut.size() < QMX_REG_STRING_SIZE ? 1 : 0), "strings of up to 127 bytes are stored");
    if (!stored) return;
    FUZZ_CHECK(fuzz::ReadFile(ValuePath("V_FUZZTEXT")) == cut, "a string is stored as its bytes");
    char buffer[QMX_REG_STRING_SIZE];
    FUZZ_CHECK(GetRegValue(QMX_PARAMETERS_KEY, "FuzzText", buffer) == 1, "a stored string reads back");
    // One trailing line feed is the reader's to drop.
    const std::string expected = !cut.empty() && cut.back() == '\n' ? cut.substr(0, cut.size() - 1) : cut;
    FUZZ_CHECK(std::string(buffer) == expected, "a stored string reads back unchanged");
}

// One reference between text without '%' or NUL: %QmxDir% (unset in the
// environment: the installation directory below the root), a set variable,
// or an unknown name, which stays as it is.
void CheckExpand(FuzzedDataProvider& in) {
    // Drops '%' so that the reference inserted below is the only one, and NUL so that the result
    // can be compared as a C string.
    auto plain = [](std::string text) {
        std::string out;
        for (char c : text)
            if (c != '%' && c != '\0') out += c;
        return out;
    };
    const int which = in.ConsumeIntegralInRange(0, 2);
    // The limit lies above the 4096-byte buffer, so both fitting and oversized texts can occur.
    const std::string prefix = plain(in.ConsumeRandomLengthString(5000));
    const std::string suffix = plain(in.ConsumeRemainingBytesAsString());
    const char* names[3] = {"QmxDir", "QMX_FUZZ_SET", "QMX_FUZZ_UNSET"};
    // Must match the environment LLVMFuzzerInitialize sets up: the second value is the one given
    // to setenv, and the third is the reference itself because that name is unset.
    const std::string values[3] = {fuzz::QmxDir(), "set value", "%QMX_FUZZ_UNSET%"};
    const std::string content = prefix + "%" + names[which] + "%" + suffix;
    fuzz::WriteFile(ValuePath("V_FUZZVALUE"), content);
    // The reader drops one trailing line feed before anything else.
    const std::string stored = StoredText(content);
    // Dropping the line feed from the suffix alone is enough: with an empty suffix the content
    // ends in '%' and has none to drop.
    const std::string expected = prefix + values[which] + StoredText(suffix);

    std::unique_ptr<char[]> buffer(new char[QMX_REG_EXPAND_SIZE]);
    const int ok = GetRegExpandSZValue(QMX_PARAMETERS_KEY, kValueName, buffer.get());
    // Both lengths count, since an expansion may shrink the text. "%QMX_FUZZ_SET%" has 14
    // characters and its value 9, so a stored text of 4096 bytes is refused although it would
    // expand to 4091.
    const bool fits = stored.size() < QMX_REG_EXPAND_SIZE && expected.size() < QMX_REG_EXPAND_SIZE;
    FUZZ_CHECK(ok == (fits ? 1 : 0), "an expandable string is read when it and its expansion fit 4096 bytes");
    if (ok) FUZZ_CHECK(std::string(buffer.get()) == expected, "the reference expands as the store promises");
}

// The checked-event store: six values, each absent or of fuzzed content,
// read by GetCheckedImlInfo, which stops at the first one it cannot read.
void CheckCheckedStore(FuzzedDataProvider& in) {
    const char* names[6] = {"ReadEventNumber", "ReadCreated", "ReadUpdated",
                            "ReadEventClass",  "ReadEventCode", "ReadRepaired"};
    std::string contents[6];
    bool present[6];
    for (int i = 0; i < 6; ++i) {
        // One value in eight is absent. When the input runs out the provider returns the lower
        // bound 0, so the remaining values are absent too.
        present[i] = in.ConsumeIntegralInRange(0, 7) != 0;
        contents[i] = in.ConsumeRandomLengthString(160);
        std::string file = "V_";
        for (const char* c = names[i]; *c; ++c) file += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        if (present[i])
            fuzz::WriteFile(ValuePath(file.c_str()), contents[i]);
        else
            ::unlink(ValuePath(file.c_str()).c_str());
    }

    // Fields that are never reached keep the values of a fresh IMLINFO, and the final comparison
    // demands the same of the global.
    IMLINFO expected;
    int expectedResult = 0;
    DWORD expectedStart = 1;
    DWORD value = 0;
    std::string text;
    auto number = [&](int i) { return present[i] && ReferenceNumber(contents[i], value); };
    auto string = [&](int i) {
        text = StoredText(contents[i]);
        // The length is judged before the cut at the first NUL, as for GetCheckedTime, and the
        // terminator is counted.
        if (!present[i] || text.size() + 1 > QMX_REG_STRING_SIZE) return false;
        text = text.c_str();
        return true;
    };
    if (!number(0)) {
        expectedStart = 0;
    } else {
        // The nesting below follows the reading order, so the first unreadable value leaves all
        // later fields untouched. Numbers are narrowed to their fields: 4294967295 becomes event
        // number -1, and 65537 becomes class or code 1.
        expected.iEventNumber = static_cast<int32_t>(value);
        if (string(1)) {
            expected.strCreated = text;
            if (string(2)) {
                expected.strUpdated = text;
                if (number(3)) {
                    expected.wEventClass = static_cast<WORD>(value & 0xFFFF);
                    if (number(4)) {
                        expected.wEventCode = static_cast<WORD>(value & 0xFFFF);
                        if (number(5)) {
                            expected.bRepaired = value != 0 ? 1 : 0;
                            expectedResult = 1;
                        }
                    }
                }
            }
        }
    }

    // Values that a load must visibly replace: a stale event number has to disappear even when
    // nothing can be read, and the start flag must fall to 0 only if the event number is
    // unreadable.
    g_tagCheckedIml.iEventNumber = 12345;
    g_dwServiceStart = 1;
    const int result = GetCheckedImlInfo();
    FUZZ_CHECK(result == expectedResult, "the store loads exactly when all six values read");
    FUZZ_CHECK(g_dwServiceStart == expectedStart, "no readable event number: first start");
    const IMLINFO& got = g_tagCheckedIml;
    FUZZ_CHECK(got.iEventNumber == expected.iEventNumber && got.strCreated == expected.strCreated &&
                   got.strUpdated == expected.strUpdated && got.wEventClass == expected.wEventClass &&
                   got.wEventCode == expected.wEventCode && got.bRepaired == expected.bRepaired,
               "the identity holds the values read up to the first unreadable one");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Root();
    QmxSetSleepHook([](DWORD) {});  // failed reads are retried; the pause is not under test
    ::unsetenv("QmxDir");
    ::unsetenv("QMX_FUZZ_UNSET");
    ::setenv("QMX_FUZZ_SET", "set value", 1);
    g_strLogFilePath.clear();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The provider takes integers from the end of the data, so the last byte modulo 5 selects the
    // check: 7 gives 2, the round trip. For a number, all the bytes before it are the file
    // content.
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: CheckNumber(in.ConsumeRemainingBytesAsString()); break;
        case 1: CheckString(in); break;
        case 2: CheckRoundTrip(in); break;
        case 3: CheckExpand(in); break;
        default: CheckCheckedStore(in); break;
    }
    return 0;
}
