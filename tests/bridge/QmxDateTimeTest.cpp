/*
 * Checks how a controller time gets from the collector's answer to the caller, and how the last
 * checked time is kept in the registry. A fetch calls get_datetime of a scripted Python module,
 * takes status and text from the answer, and shortens the text to 19 characters. The caller gets a
 * status and a time that is empty unless the fetch succeeded, while the flow log tells which step
 * failed. The cases share one interpreter and one list of recorded calls, so the flow log is
 * cleared before each case but the calls add up.
 */
#include "bridge/QmxDateTime.h"

#include <iterator>

#include "bridge/BridgeFixture.h"
#include "common/Reg.h"

namespace {

using Collector = ScriptedCollector;

// The conversion goes by length and position and does not check for a date: in the row of letters,
// the K at index 10 becomes a blank like any T would. Anything after 19 characters is cut off, and
// a shorter text, such as the one with 18, gives an empty string.
TEST(ConvertTimeString, KeepsNineteenCharactersWithABlankAtIndexTen) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"2021-07-15T08:09:10Z", "2021-07-15 08:09:10"},
        {"2021-07-15 08:09:10.123456", "2021-07-15 08:09:10"},
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJ LMNOPQRS"},
        {"2021-07-15T08:09:1", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertTimeString(c.text), c.expected) << "'" << c.text << "'";
}

class CheckedTimeTest : public BridgeTest {};

TEST_F(CheckedTimeTest, RoundTripsThroughTheRegistry) {
    // Nothing is stored yet: a missing value reads as an empty time and is logged with nothing
    // after the comma.
    EXPECT_EQ(GetCheckedTime(), "");
    EXPECT_TRUE(FlowLogHas("[GetCheckedTime],"));

    ASSERT_EQ(SetCheckedTime("2021-07-15 08:09:10"), 1);
    EXPECT_EQ(sandbox.value(Sandbox::kParameters, "CheckedTime"), "2021-07-15 08:09:10");
    EXPECT_EQ(GetCheckedTime(), "2021-07-15 08:09:10");
    EXPECT_TRUE(FlowLogHas("[SetCheckedTime],Debug,2021-07-15 08:09:10"));
    EXPECT_TRUE(FlowLogHas("[GetCheckedTime],2021-07-15 08:09:10"));

    // An empty time is stored as it is.
    ASSERT_EQ(SetCheckedTime(""), 1);
    EXPECT_EQ(GetCheckedTime(), "");
}

// Two ways to fail, a value that is too long and a registry key that does not open. Both return 0,
// log one error and leave the earlier time readable.
TEST_F(CheckedTimeTest, ARefusedWriteIsLoggedAndKeepsTheStoredValue) {
    ASSERT_EQ(SetCheckedTime("2021-07-15 08:09:10"), 1);
    ClearFlowLog();
    EXPECT_EQ(SetCheckedTime(std::string(128, '9')), 0);
    auto errors = FlowLogErrors();
    ASSERT_EQ(errors.size(), 1u);
    // Only the start is compared, so the error code of the refused length is left open.
    EXPECT_EQ(errors[0].rfind("[SetCheckedTime],Error,0x", 0), 0u) << errors[0];
    EXPECT_EQ(GetCheckedTime(), "2021-07-15 08:09:10");

    // Without this the error of the first refusal would still be in the log, and the exact
    // comparison below would find two entries.
    ClearFlowLog();
    QmxRegFailNext(QmxRegOp::Open, 3, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetCheckedTime("2021-07-15 09:00:00"), 0);
    // ERROR_ACCESS_DENIED is 5, logged in hexadecimal with at least two digits.
    EXPECT_EQ(FlowLogErrors(), std::vector<std::string>{"[SetCheckedTime],Error,0x05"});
    EXPECT_EQ(GetCheckedTime(), "2021-07-15 08:09:10");
}

class CurrentDateTimeTest : public BridgeTest {
protected:
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and does not compile
    // in a function that returns one. The two credentials have different lengths, 8 and 4, so the
    // recorded calls would show them swapped.
    int32_t Fetch(std::string& time) {
        PyRef module(PythonFixture::ImportCollector());
        EXPECT_TRUE(module);
        return GetCurrentDateTime(module.get(), "operator", "pass", time);
    }
};

struct DateTimeCase {
    const char* name;
    std::string answer;
    int32_t status;
    std::string time;
    // The expected error entries in their order: the step that failed first, then the status that
    // came of it.
    std::vector<std::string> errors;
};

TEST_F(CurrentDateTimeTest, StatusAndTimeFollowTheCollectorsAnswer) {
    const std::string kFalse = "[PyArg_ParseTuple],Error,DateTime False";
    // A status of -1 stands for an answer that gave no usable one: an exception, a wrong shape, or
    // 1099511627776 (2 to the power of 40), which does not fit 32 bits. A time that is text but
    // too short is different: 200 stays, the time is empty and no error is logged.
    const DateTimeCase cases[] = {
        {"success", Collector::TextAnswer(200, "2021-07-15T08:09:10Z"), 200, "2021-07-15 08:09:10", {}},
        {"single-digit status", Collector::TextAnswer(5, "2021-07-15T08:09:10Z"), 5, "",
         {"[CallMethod],Error,DateTime Status=05"}},
        {"busy", Collector::TextAnswer(503, "2021-07-15T08:09:10Z"), 503, "",
         {"[CallMethod],Error,DateTime Status=503"}},
        {"exception", Collector::Py("raise_(ValueError('controller unreachable'))"), -1, "",
         {"[PyObject_CallMethod],Error,DateTime NULL", "[CallMethod],Error,DateTime Status=-1"}},
        {"one-element tuple", "[200]", -1, "", {kFalse, "[CallMethod],Error,DateTime Status=-1"}},
        {"not a tuple", Collector::Quote("2021-07-15T08:09:10Z"), -1, "",
         {kFalse, "[CallMethod],Error,DateTime Status=-1"}},
        {"status too big", "{\"status\": 1099511627776, \"value\": \"2021-07-15T08:09:10Z\"}", -1, "",
         {kFalse, "[CallMethod],Error,DateTime Status=-1"}},
        // A success whose time does not parse is no success.
        {"time not text", Collector::Answer(200, "5"), -1, "", {kFalse, "[CallMethod],Error,DateTime Status=-1"}},
        // A failure status survives a missing time: it tells a login error from a stall.
        {"login failure without time", Collector::Answer(401, "null"), 401, "",
         {kFalse, "[CallMethod],Error,DateTime Status=401"}},
        {"short time", Collector::TextAnswer(200, "2021-07-15 08:09"), 200, "", {}},
    };
    g_iProdGen = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.setAnswers("get_datetime", Collector::List({c.answer}));
        ClearFlowLog();
        // A failed fetch must empty the caller's string; an old time left in it would look like a
        // fresh one.
        std::string time = "stale";
        EXPECT_EQ(Fetch(time), c.status);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(FlowLogErrors(), c.errors);
        EXPECT_EQ(FlowLog().back(), "[GetCurrentDateTime],iLOTime=" + c.time);
        EXPECT_FALSE(PythonFixture::ErrorPending());
    }
    auto calls = collector.calls("get_datetime");
    // As many calls as cases: GetCurrentDateTime asks once and does not retry, whatever the
    // answer.
    ASSERT_EQ(calls.size(), std::size(cases));
    // The generation set in g_iProdGen before the loop is what the collector gets as its argument.
    EXPECT_EQ(calls[0].argument, 5);
    EXPECT_EQ(calls[0].cred0Length, 8);
    EXPECT_EQ(calls[0].cred1Length, 4);
}

// Each fetch takes the next answer of the list and the last one repeats, so the third fetch sees
// 08:09:40 again. A new list takes effect at the next fetch, in the same interpreter.
TEST_F(CurrentDateTimeTest, TheCollectorsAnswerListAndScriptChangesAreFollowed) {
    collector.setAnswers("get_datetime", Collector::List({Collector::TextAnswer(200, "2021-07-15T08:09:10Z"),
                                                          Collector::TextAnswer(200, "2021-07-15T08:09:40Z")}));
    std::string time;
    EXPECT_EQ(Fetch(time), 200);
    EXPECT_EQ(time, "2021-07-15 08:09:10");
    EXPECT_EQ(Fetch(time), 200);
    EXPECT_EQ(time, "2021-07-15 08:09:40");
    EXPECT_EQ(Fetch(time), 200);
    EXPECT_EQ(time, "2021-07-15 08:09:40");

    collector.setAnswers("get_datetime", Collector::List({Collector::TextAnswer(10011, "")}));
    // A status of five digits reaches the caller unchanged, and the time of the fetch before is
    // emptied.
    EXPECT_EQ(Fetch(time), 10011);
    EXPECT_EQ(time, "");
}

}  // namespace
