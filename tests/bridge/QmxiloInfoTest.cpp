#include "bridge/QmxiloInfo.h"

#include <syslog.h>
#include <unistd.h>

#include "bridge/BridgeFixture.h"
#include "health/CycleStatus.h"
#include "health/FailureNotice.h"
#include "health/SettingExt.h"
#include "service/qmxsmsrv.h"

namespace {

using Collector = ScriptedCollector;

// The search is case-sensitive and only the first "iLO" counts: "Integrated iLO 4 (iLO 5)" gives
// 4. Blanks and tabs may stand before the number, but another character ends the attempt, so "iLO
// x 5" gives 0, the value for no generation.
TEST(PickupProdGen, TakesTheNumberAfterTheFirstILO) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"iLO 5", 5},          {"iLO5", 5},        {"iLO 6 Standard", 6}, {"ILO 5", 0},
        {"iLO", 0},            {"", 0},            {"iLO x 5", 0},        {"Integrated iLO 4 (iLO 5)", 4},
        {"iLO\t 12 Advanced", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(PickupProdGen(c.text), c.expected) << "'" << c.text << "'";
}

class ProdGenTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        m_savedWait = g_dwProdGenRetryWait;
        g_dwProdGenRetryWait = 0;  // a retry waits only for a stop request already made
        // Manual reset and not signalled at first: once a test sets the event it stays set, and a
        // wait that sees it does not use it up.
        g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        // As the monitoring thread registers them.
        ProdGenCallbacks callbacks;
        callbacks.readCredentials = CheckUserInfo;
        callbacks.noteRetry = NoteCollectorStartRetry;
        SetProdGenCallbacks(callbacks);
    }
    void TearDown() override {
        CloseHandle(g_hServerStopEvent);
        // Later tests must not find a handle that is already closed.
        g_hServerStopEvent = nullptr;
        g_dwProdGenRetryWait = m_savedWait;
        SetProdGenCallbacks(ProdGenCallbacks());
        BridgeTest::TearDown();
    }

    // The argument of get_prodgen tells the kind of attempt: 6 is sent with credentials, 7
    // without. A list of them thus shows the whole course of the retries.
    static std::vector<long long> Arguments(const std::vector<CollectorCall>& calls) {
        std::vector<long long> arguments;
        for (const auto& call : calls) arguments.push_back(call.argument);
        return arguments;
    }

    // Flow-log entries of one label, in order.
    std::vector<std::string> Entries(const std::string& label) const {
        // The closing bracket is part of the prefix compared, so "GetProdGen" does not pick up the
        // entries of "GetProdGenMain".
        std::vector<std::string> entries;
        for (const auto& entry : FlowLog())
            if (entry.rfind("[" + label + "],", 0) == 0) entries.push_back(entry);
        return entries;
    }

private:
    uint32_t m_savedWait = 0;
};

// An integer is passed on as it is, even 2. Text, None and an exception all give 0, and only the
// error entry tells them apart.
TEST_F(ProdGenTest, AddressCheckAcceptsOnlyAnInteger) {
    const struct {
        const char* name;
        std::string answer;
        int32_t expected;
        std::vector<std::string> errors;
    } cases[] = {
        {"assigned", "1", 1, {}},
        {"other value", "2", 2, {}},
        {"text", Collector::Quote("1"), 0, {"[PyArg_Parse],Error,IsIpAssigned False"}},
        {"None", "null", 0, {"[PyArg_Parse],Error,IsIpAssigned False"}},
        {"exception", Collector::Py("raise_(RuntimeError('no controller'))"), 0,
         {"[PyObject_CallMethod],Error,IsIpAssigned NULL"}},
    };
    PyRef module(PythonFixture::ImportCollector());
    ASSERT_TRUE(module);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.setAnswers("is_ip_assigned", Collector::List({c.answer}));
        ClearFlowLog();
        EXPECT_EQ(IsIpAssigned(module.get()), c.expected);
        EXPECT_EQ(FlowLogErrors(), c.errors);
        // The fixed 0 in front makes up the two digits of the log format; this works as long as
        // the expected values have one digit.
        EXPECT_EQ(FlowLog().back(), "[IsIpAssigned],IpAssigned=0" + std::to_string(c.expected));
    }
}

// A generation counts only with status 200, so "iLO 5" with 503 gives 0. A 200 without a number
// also gives 0 but logs no error, since the call itself went well.
TEST_F(ProdGenTest, GenerationNeedsSuccessAndANumberAfterILO) {
    const std::string kFalse = "[PyArg_ParseTuple],Error,GetProdGen False";
    const std::string kStatusFailed = "[CallMethod],Error,GetProdGen Status=-1";
    const struct {
        const char* name;
        std::string answer;
        int32_t expected;
        // Whether the product text reaches the log. It does as soon as the answer could be parsed,
        // also with a failure status.
        bool textLogged;
        std::vector<std::string> errors;
    } cases[] = {
        {"generation 5", Collector::TextAnswer(200, "iLO 5"), 5, true, {}},
        {"no number", Collector::TextAnswer(200, "iLO"), 0, true, {}},
        {"failure status with a generation", Collector::TextAnswer(503, "iLO 5"), 0, true,
         {"[CallMethod],Error,GetProdGen Status=503"}},
        {"exception", Collector::Py("raise_(ValueError('x'))"), 0, false,
         {"[PyObject_CallMethod],Error,GetProdGen NULL", kStatusFailed}},
        {"one-element tuple", "[200]", 0, false, {kFalse, kStatusFailed}},
        {"text missing", Collector::Answer(200, "null"), 0, false, {kFalse, kStatusFailed}},
    };
    PyRef module(PythonFixture::ImportCollector());
    ASSERT_TRUE(module);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.setAnswers("get_prodgen", Collector::List({c.answer}));
        ClearFlowLog();
        EXPECT_EQ(GetProdGen(module.get(), 7, "", ""), c.expected);
        EXPECT_EQ(FlowLogErrors(), c.errors);
        auto entries = Entries("GetProdGen");
        // Guards the index below: an empty list ends the test here instead of being read out of
        // bounds.
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0], "[GetProdGen],GetSrc=07");
        // True only for exactly two entries, the second being the product text; otherwise GetSrc
        // stands alone.
        EXPECT_EQ(entries.size() == 2 && entries[1].rfind("[GetProdGen],PRODGEN=iLO", 0) == 0, c.textLogged);
    }
}

TEST_F(ProdGenTest, CredentialsReachTheCollectorButNoLog) {
    const std::string secret = "s3cr3t-Pa55";
    TraceLogInit((sandbox.qmxDir() + "/log/QMXsmsrv.log").c_str(), "QMXsmsrv", 1024, 1, 0);
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(401, "")}));
    PyRef module(PythonFixture::ImportCollector());
    ASSERT_TRUE(module);

    EXPECT_EQ(GetProdGen(module.get(), 6, "operator", secret.c_str()), 0);

    auto calls = collector.calls("get_prodgen");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argument, 6);
    EXPECT_EQ(calls[0].cred0Length, 8);
    EXPECT_EQ(calls[0].cred1Length, static_cast<long>(secret.size()));
    EXPECT_TRUE(FlowLogHas("[CallMethod],Error,GetProdGen Status=401"));
    for (const char* file : {"/opt/veq/halvorn/log/qmxsmflw.log", "/opt/veq/halvorn/log/QMXsmsrv.log",
                             "/opt/veq/halvorn/log/qmxsmsrv_calls.log"})
        EXPECT_EQ(sandbox.readFile(file).find(secret), std::string::npos) << file;
}

TEST_F(ProdGenTest, AssignedAddressAsksWithoutCredentials) {
    collector.setAnswers("is_ip_assigned", "[1]");
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(200, "iLO 5")}));
    EXPECT_EQ(GetProdGenMain(), 5);
    auto calls = collector.calls();
    // Exactly two calls in all: the address check, then one question that succeeds and needs no
    // retry.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "is_ip_assigned");
    EXPECT_EQ(calls[1].function, "get_prodgen");
    EXPECT_EQ(calls[1].argument, 7);
    EXPECT_EQ(calls[1].cred0Length, 0);
    EXPECT_EQ(calls[1].cred1Length, 0);
    EXPECT_TRUE(FlowLogHas("[GetProdGenMain],iLO=05"));
}

// Only an address answer of 1 leads to a call without credentials. The exception ends up here as
// well, because IsIpAssigned turns it into 0.
TEST_F(ProdGenTest, UnassignedOrUnknownAddressAsksWithCredentials) {
    for (const std::string& answer : {std::string("2"), std::string("0"), Collector::Py("raise_(OSError())")}) {
        SCOPED_TRACE(answer);
        // The calls of the round before would otherwise be counted again in the comparison below.
        collector.clearCalls();
        collector.setAnswers("is_ip_assigned", Collector::List({answer}));
        collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(200, "iLO 6 Standard")}));
        EXPECT_EQ(GetProdGenMain(), 6);
        EXPECT_EQ(Arguments(collector.calls("get_prodgen")), std::vector<long long>{6});
    }
}

// Status 200 with a text that holds no generation is a failure too. The first attempt goes out as
// 6, with credentials, and the three retries as 7.
TEST_F(ProdGenTest, FailedFirstAttemptIsRetriedThreeTimesWithoutCredentials) {
    collector.setAnswers("is_ip_assigned", "[0]");
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(200, "no generation here")}));
    EXPECT_EQ(GetProdGenMain(), 0);
    auto calls = collector.calls("get_prodgen");
    EXPECT_EQ(Arguments(calls), (std::vector<long long>{6, 7, 7, 7}));
    // Starts at 1 because the first attempt is the one that has credentials.
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].cred0Length, 0);
        EXPECT_EQ(calls[i].cred1Length, 0);
    }
    // GetProdGen also logs the product text under the same label, so only the entries that name
    // the source are kept.
    std::vector<std::string> sources;
    for (const auto& entry : Entries("GetProdGen"))
        if (entry.find("GetSrc=") != std::string::npos) sources.push_back(entry);
    EXPECT_EQ(sources, (std::vector<std::string>{"[GetProdGen],GetSrc=06", "[GetProdGen],GetSrc=07",
                                                 "[GetProdGen],GetSrc=07", "[GetProdGen],GetSrc=07"}));
    EXPECT_EQ(FlowLog().back(), "[GetProdGenMain],iLO=00");
}

// The three retries take minutes: the operator hears of the failure at the
// first one, once, with the collector's own text.
TEST_F(ProdGenTest, FailedFirstAttemptIsNoticedAtOnce) {
    std::vector<std::pair<int, std::string>> sent;
    // The sink holds a reference to the local list. It is taken out again before the first ASSERT,
    // which could leave the test early with the sink still in place.
    SetNoticeSink([&](int priority, const std::string& text) { sent.emplace_back(priority, text); });
    // Puts the status file under the sandbox, where it is read back below.
    g_strQmxDir = sandbox.qmxDir();
    collector.setAnswers("is_ip_assigned", "[1]");
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(10004, "base_url is not set")}));
    collector.setAnswers("last_error", "[\"base_url is not set\"]");
    NoteServiceStarted();
    EXPECT_EQ(GetProdGenMain(), 0);
    SetNoticeSink(nullptr);
    g_strQmxDir.clear();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, LOG_ERR);
    // The notice joins two answers: the status from get_prodgen and the text from last_error.
    EXPECT_NE(sent[0].second.find("(status 10004): base_url is not set"), std::string::npos) << sent[0].second;
    // Not the monitoring interval: the start's own retries.
    EXPECT_NE(sent[0].second.find("the start tries again in 0 s (3 tries left), then the service ends."),
              std::string::npos)
        << sent[0].second;
    CycleStatus status;
    ASSERT_TRUE(ParseCycleStatus(sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), status));
    EXPECT_EQ(status.state, "starting");
    EXPECT_EQ(status.result, 10004);
    // The notice still says 3 tries left, from the first failure, while the file is written anew
    // before each retry: 3, 2, then 1 before the last.
    EXPECT_EQ(status.triesLeft, 1u) << "the status file follows every retry";
    EXPECT_NE(status.nextTry, 0);
}

// The first answer names generation 5 but fails with 503, the second raises, the third succeeds.
// The scripted iLO 9 would show up as the result if one more question were asked.
TEST_F(ProdGenTest, RetryStopsAtTheFirstGeneration) {
    collector.setAnswers("is_ip_assigned", "[1]");
    collector.setAnswers("get_prodgen",
                         Collector::List({Collector::TextAnswer(503, "iLO 5"), Collector::Py("raise_(IOError())"),
                                          Collector::TextAnswer(200, "iLO 5"), Collector::TextAnswer(200, "iLO 9")}));
    EXPECT_EQ(GetProdGenMain(), 5);
    EXPECT_EQ(Arguments(collector.calls("get_prodgen")), (std::vector<long long>{7, 7, 7}));
}

TEST_F(ProdGenTest, StopRequestEndsTheRetriesBeforeTheCollectorIsAskedAgain) {
    collector.setAnswers("is_ip_assigned", "[1]");
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(503, "")}));
    // Set before the start: the first attempt is still made, and the wait before the first retry
    // ends the matter. One call is recorded instead of four.
    SetEvent(g_hServerStopEvent);
    EXPECT_EQ(GetProdGenMain(), 0);
    EXPECT_EQ(collector.calls("get_prodgen").size(), 1u);
    EXPECT_EQ(FlowLog().back(), "[GetProdGenMain],iLO=00");
}

// The script is deleted before the interpreter is pointed at the sandbox again, so the import
// fails. The result is 0, as for a collector that names no generation, with one error entry.
TEST_F(ProdGenTest, MissingCollectorGivesNoGeneration) {
    ASSERT_EQ(::unlink((collector.moduleDir() + "/qmxsmsrv.py").c_str()), 0);
    PythonFixture::UseSandbox(sandbox);
    EXPECT_EQ(GetProdGenMain(), 0);
    EXPECT_EQ(FlowLogErrors(), std::vector<std::string>{"[PyImport_ImportModule],Error,NULL"});
    EXPECT_EQ(FlowLog().back(), "[GetProdGenMain],iLO=00");
}

}  // namespace
