/*
 * Checks the readers that take integers, text and times out of Python dictionaries, by their
 * result, their flow-log entries and the interpreter's error state. Most tests walk a table: Dict
 * evaluates a Python expression into a dictionary, Key makes the lookup object, and ExpectLog
 * wraps the read so that only its own log lines are compared. Failed reads give zero or empty
 * text, so the log entry is what tells a missing key from a value of the wrong type. The last two
 * tests read a whole collector entry and hold the in-place readers against the general ones.
 */
#include "bridge/PyData.h"


#include "bridge/BridgeFixture.h"
#include "bridge/QmxDateTime.h"
#include "common/StringOperation.h"

namespace {

using Collector = ScriptedCollector;

class PyDataTest : public BridgeTest {
protected:
    // A dictionary with `key` set to the Python expression `value`, or
    // without the key when `value` is null.
    static PyRef Dict(const std::string& key, const char* value) {
        // The key is pasted between single quotes, so it must hold none itself. For null the
        // dictionary still has an entry, so the lookup fails on the key and not on an empty
        // dictionary.
        std::string expression = value ? "{'" + key + "': " + value + "}" : "{'Other': 1}";
        PyRef dict(PythonFixture::Eval(expression));
        // EXPECT, since ASSERT cannot be used in a function that returns a value; a bad expression
        // is named and the test goes on.
        EXPECT_TRUE(dict) << expression;
        return dict;
    }
    static PyRef Key(const char* name) { return PyRef(QmxPyKeyFromString(name)); }

    // Runs one read and checks the flow log holds exactly the expected entry.
    template <typename Read>
    void ExpectLog(const char* expectedEntry, Read read) {
        // Entries from earlier reads would otherwise count against this one.
        ClearFlowLog();
        read();
        std::vector<std::string> expected;
        // With null the list stays empty, so even a debug entry fails the check.
        if (expectedEntry) expected.push_back(expectedEntry);
        EXPECT_EQ(FlowLog(), expected);
        // An error left set could make a later, unrelated interpreter call appear to fail.
        EXPECT_FALSE(PythonFixture::ErrorPending());
    }
};

struct IntCase {
    const char* name;
    const char* value;  // Python expression; null: key missing
    int32_t expected;
    // The only line the read may log, without its time; null means it must log nothing.
    const char* logEntry;
};

TEST_F(PyDataTest, IntegerReaderTakesIntegersAndRejectsTheRest) {
    // The limit is that of int32_t: 2**31 - 1 is 2147483647 and passes, 2**31 is one more and
    // gives 0. A missing key also gives 0 but is logged at Debug, since an absent field is no
    // conversion error.
    const IntCase cases[] = {
        {"plain", "5", 5, nullptr},
        {"negative", "-3", -3, nullptr},
        {"largest", "2**31 - 1", 2147483647, nullptr},
        {"missing", nullptr, 0, "[PyDict_GetItem],Debug,Class NULL"},
        {"text", "'12'", 0, "[PyArg_Parse],Error,Class False"},
        {"None", "None", 0, "[PyArg_Parse],Error,Class False"},
        {"one past 32 bits", "2**31", 0, "[PyArg_Parse],Error,Class False"},
        {"huge", "2**100", 0, "[PyArg_Parse],Error,Class False"},
        {"huge negative", "-2**70", 0, "[PyArg_Parse],Error,Class False"},
    };
    PyRef key = Key("Class");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PyRef dict = Dict("Class", c.value);
        // The read runs inside the lambda so that its logging falls between ExpectLog's clearing
        // and its comparison.
        ExpectLog(c.logEntry, [&] { EXPECT_EQ(GetPyDataI(dict.get(), key.get(), "Class"), c.expected); });
    }
}

TEST_F(PyDataTest, AFailedConversionDoesNotDisturbTheNextKey) {
    // Bad and good values alternate: text for the integer reader, then 7, then an integer for the
    // wide reader, then text. Each good read therefore follows a failed one.
    PyRef dict(PythonFixture::Eval("{'Class': 'x', 'Code': 7, 'Message': 3, 'Severity': u'Critical'}"));
    PyRef classKey = Key("Class"), codeKey = Key("Code"), messageKey = Key("Message"), severityKey = Key("Severity");
    EXPECT_EQ(GetPyDataI(dict.get(), classKey.get(), "Class"), 0);
    EXPECT_EQ(GetPyDataI(dict.get(), codeKey.get(), "Code"), 7);
    EXPECT_EQ(GetPyDataW(dict.get(), messageKey.get(), "Message"), L"");
    EXPECT_EQ(GetPyDataA(dict.get(), severityKey.get(), "Severity"), "Critical");
    EXPECT_EQ(FlowLogErrors(),
              (std::vector<std::string>{"[PyArg_Parse],Error,Class False", "[PyArg_Parse],Error,Message False"}));
}

struct WideCase {
    const char* name;
    const char* value;
    std::wstring expected;
    const char* logEntry;
};

TEST_F(PyDataTest, WideReaderTakesOnlyText) {
    // The doubled backslashes leave the escapes for Python to decode, while the expected column is
    // decoded by the C++ compiler. "empty" and "missing" both give an empty string and differ only
    // in the log.
    const WideCase cases[] = {
        {"ascii", "u'Fan failure'", L"Fan failure", nullptr},
        {"japanese", "u'\\u65e5\\u672c\\u8a9e'", L"\u65e5\u672c\u8a9e", nullptr},
        {"beyond the basic plane", "u'A\\U0001F600B'", L"A\U0001F600B", nullptr},
        {"empty", "u''", L"", nullptr},
        {"missing", nullptr, L"", "[PyDict_GetItem],Debug,Message NULL"},
        {"integer", "5", L"", "[PyArg_Parse],Error,Message False"},
        {"None", "None", L"", "[PyArg_Parse],Error,Message False"},
        {"bytes", "b'abc'", L"", "[PyArg_Parse],Error,Message False"},
    };
    PyRef key = Key("Message");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PyRef dict = Dict("Message", c.value);
        ExpectLog(c.logEntry, [&] { EXPECT_EQ(GetPyDataW(dict.get(), key.get(), "Message"), c.expected); });
    }
}

TEST_F(PyDataTest, WideTextEndsUpAsEucJp) {
    PyRef dict(PythonFixture::Eval("{'Message': u'\\u65e5\\u672c\\u8a9e', 'RecommendedAction': u'A\\U0001F600B'}"));
    PyRef message = Key("Message"), action = Key("RecommendedAction");
    // Three characters of two bytes each, so six bytes.
    EXPECT_EQ(WideCharToChar(GetPyDataW(dict.get(), message.get(), "Message").c_str()), "\xC6\xFC\xCB\xDC\xB8\xEC");
    // No EUC-JP form: one replacement character, not two halves of a pair.
    EXPECT_EQ(WideCharToChar(GetPyDataW(dict.get(), action.get(), "RecommendedAction").c_str()), "A?B");
}

struct TextCase {
    const char* name;
    const char* value;
    std::string expected;
    const char* logEntry;
};

TEST_F(PyDataTest, ByteTextReaderTakesOnlyText) {
    // The list case holds a valid text, but the reader must not unwrap it.
    const TextCase cases[] = {
        {"plain", "'Critical'", "Critical", nullptr},
        {"empty", "''", "", nullptr},
        {"missing", nullptr, "", "[PyDict_GetItem],Debug,Severity NULL"},
        {"integer", "5", "", "[PyArg_Parse],Error,Severity False"},
        {"None", "None", "", "[PyArg_Parse],Error,Severity False"},
        {"list", "['Critical']", "", "[PyArg_Parse],Error,Severity False"},
    };
    PyRef key = Key("Severity");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PyRef dict = Dict("Severity", c.value);
        ExpectLog(c.logEntry, [&] { EXPECT_EQ(GetPyDataA(dict.get(), key.get(), "Severity"), c.expected); });
    }
}

TEST_F(PyDataTest, NullOrWrongArgumentsGiveEmptyResults) {
    PyRef dict = Dict("Class", "5");
    PyRef key = Key("Class");
    // The label is the reader's own name, not PyDict_GetItem: null arguments are reported before
    // any lookup takes place.
    ExpectLog("[GetPyDataI],Error,Class Item NULL", [&] { EXPECT_EQ(GetPyDataI(nullptr, key.get(), "Class"), 0); });
    ExpectLog("[GetPyDataI],Error,Class Key NULL", [&] { EXPECT_EQ(GetPyDataI(dict.get(), nullptr, "Class"), 0); });
    // The key object still stands for Class here; the name passed beside it is the one that
    // appears in the log.
    ExpectLog("[GetPyDataW],Error,Message Item NULL", [&] { EXPECT_EQ(GetPyDataW(nullptr, key.get(), "Message"), L""); });
    ExpectLog("[GetPyDataW],Error,Message Key NULL", [&] { EXPECT_EQ(GetPyDataW(dict.get(), nullptr, "Message"), L""); });
    ExpectLog("[GetPyDataA],Error,Severity Item NULL", [&] { EXPECT_EQ(GetPyDataA(nullptr, key.get(), "Severity"), ""); });
    ExpectLog("[GetPyDataA],Error,Severity Key NULL", [&] { EXPECT_EQ(GetPyDataA(dict.get(), nullptr, "Severity"), ""); });
    // A list item that is no dictionary holds no keys.
    PyRef notADict(PythonFixture::Eval("['Class', 5]"));
    ExpectLog("[PyDict_GetItem],Debug,Class NULL", [&] { EXPECT_EQ(GetPyDataI(notADict.get(), key.get(), "Class"), 0); });
}

// The upper bound comes before the lower one, in the order of CheckPyDataI's arguments. Both have
// the same type, so the compiler would not notice a swap.
struct BoundsCase {
    int32_t value;
    const char* name;
    int32_t upper;
    int32_t lower;
    int32_t expected;
    const char* logEntry;
};

TEST_F(PyDataTest, RangeCheckKeepsValuesWithinBothBounds) {
    // Both bounds belong to the range: 127 passes, 128 gives 0. The rejected value is logged in
    // hexadecimal with at least two digits, so 0 appears as 0x00 and 65536 as 0x10000, and a
    // negative one as its unsigned 32-bit pattern, so -1 appears as 0xFFFFFFFF.
    const BoundsCase cases[] = {
        {1, "Class", 127, 1, 1, nullptr},
        {127, "Class", 127, 1, 127, nullptr},
        {128, "Class", 127, 1, 0, "[GetPyDataI],Error,Class=0x80"},
        {0, "Class", 127, 1, 0, "[GetPyDataI],Error,Class=0x00"},
        {-1, "Class", 127, 1, 0, "[GetPyDataI],Error,Class=0xFFFFFFFF"},
        {65535, "Code", 65535, 1, 65535, nullptr},
        {65536, "Code", 65535, 1, 0, "[GetPyDataI],Error,Code=0x10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
        ExpectLog(c.logEntry, [&] { EXPECT_EQ(CheckPyDataI(c.value, c.name, c.upper, c.lower), c.expected); });
    }
}

// The scripted collector hands its entries over in the types the daemon's
// readers expect, on Python 2 as well as 3.
TEST_F(PyDataTest, ReadsAnEntryAsTheCollectorDeliversIt) {
    Collector::ImlEntry entry;
    entry.eventNumber = 42;
    entry.eventClass = 10;
    entry.eventCode = 0x1B3;
    entry.repaired = 1;
    entry.severity = "Critical";
    entry.created = "2021-07-15T08:00:00Z";
    entry.updated = "2021-07-15T08:09:10Z";
    entry.message = "ファン故障";
    entry.recommendedAction = "交換してください";
    // The answer must be in place before get_iml is called below.
    collector.setAnswers("get_iml", Collector::List({Collector::ImlAnswer(200, {entry})}));
    // [1] takes the list of entries out of the answer and [0] its first entry, the one set up
    // above.
    PyRef item(PythonFixture::Eval("__import__('qmxsmsrv').get_iml('', '', 5)[1][0]"));
    // ASSERT, because the reads below would otherwise run on a null item.
    ASSERT_TRUE(item);

    // The temporary key lives until the end of the full expression, so its pointer stays valid
    // during the read.
    auto readI = [&](const char* name) { return GetPyDataI(item.get(), Key(name).get(), name); };
    auto readW = [&](const char* name) { return WideCharToChar(GetPyDataW(item.get(), Key(name).get(), name).c_str()); };
    auto readA = [&](const char* name) { return GetPyDataA(item.get(), Key(name).get(), name); };
    EXPECT_EQ(readI("EventNumber"), 42);
    EXPECT_EQ(readI("Class"), 10);
    EXPECT_EQ(readI("Code"), 0x1B3);
    EXPECT_EQ(readI("Repaired"), 1);
    EXPECT_EQ(readA("Severity"), "Critical");
    EXPECT_EQ(readA("Created"), "2021-07-15T08:00:00Z");
    EXPECT_EQ(readA("Updated"), "2021-07-15T08:09:10Z");
    // Five characters of two bytes each: the wide text has gone through WideCharToChar into
    // EUC-JP.
    EXPECT_EQ(readW("Message"), "\xA5\xD5\xA5\xA1\xA5\xF3\xB8\xCE\xBE\xE3");
    EXPECT_EQ(readW("RecommendedAction"), "\xB8\xF2\xB4\xB9\xA4\xB7\xA4\xC6\xA4\xAF\xA4\xC0\xA4\xB5\xA4\xA4");
    EXPECT_TRUE(FlowLogErrors().empty());
}

// The readers into a record take plain values in place and hand everything
// else to the general readers: for every kind of value they must give what
// the general readers give, with the same log lines, and leave no error.
TEST_F(PyDataTest, InPlaceReadersGiveWhatTheGeneralReadersGive) {
    // Chosen where a shortcut could differ from the general path: both ends of the 32-bit range
    // and one step past them, True as a subclass of int, a subclass of str, embedded zero
    // characters, a lone surrogate, and time texts that are cut short or carry a fraction and an
    // offset.
    const char* const values[] = {
        nullptr, "5", "-1", "0", "2**31 - 1", "-2**31", "2**31", "-2**31 - 1", "2**100", "True", "5.0",
        "'12'", "''", "'Critical'", "u'Fan failure'", "u'caf\\xe9'", "u'\\u65e5\\u672c'", "u'A\\U0001F600B'",
        "u'a\\x00b'", "'a\\x00b'", "b'bytes'", "None", "['x']", "type('S', (str,), {})('subclass')",
        "'2024-03-01T10:00:00Z'", "'2024-03-01T10:00:00.123+09:00'", "'2024-03-01'", "'2024-03-01 10:00:0'",
        "u'2024-03-01T10:00:00\\u65e5'", "u'\\ud800'",
    };
    PyRef key = Key("Message");
    for (const char* value : values) {
        SCOPED_TRACE(value ? value : "missing");
        PyRef dict = Dict("Message", value);
        // Returns the result together with the log, so one comparison covers both. Each call
        // clears the log first, so it does not matter which side of EXPECT_EQ is evaluated first.
        auto logOf = [&](auto read) {
            ClearFlowLog();
            const auto result = read();
            EXPECT_FALSE(PythonFixture::ErrorPending());
            return std::make_pair(result, FlowLog());
        };
        EXPECT_EQ(logOf([&] { return ReadPyDataI(dict.get(), key.get(), "Message"); }),
                  logOf([&] { return GetPyDataI(dict.get(), key.get(), "Message"); }));
        // A reader that left its output untouched on a missing or wrong value would hand back
        // "stale" and fail against the general reader. The text is set again before each reader,
        // as the one before may have overwritten it.
        std::string out = "stale";
        EXPECT_EQ(logOf([&] { ReadPyDataA(dict.get(), key.get(), "Message", out); return out; }),
                  logOf([&] { return GetPyDataA(dict.get(), key.get(), "Message"); }));
        out = "stale";
        // The general path passes on only a pointer to zero-terminated text, so nothing after the
        // zero in u'a\x00b' can come through, and the in-place reader must match that.
        EXPECT_EQ(logOf([&] { ReadPyDataText(dict.get(), key.get(), "Message", out); return out; }),
                  logOf([&] { return WideCharToChar(GetPyDataW(dict.get(), key.get(), "Message").c_str()); }));
        out = "stale";
        // The general path converts whatever text it gets, including the empty one from a missing
        // key, so the in-place reader must agree there as well.
        EXPECT_EQ(logOf([&] { ReadPyDataTime(dict.get(), key.get(), "Message", out); return out; }),
                  logOf([&] { return ConvertTimeString(GetPyDataA(dict.get(), key.get(), "Message")); }));
    }
}

}  // namespace
