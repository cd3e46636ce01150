// qmxsmctl credentials tries the new pair on the controller through the
// collector before it writes anything: a refused pair or a login that cannot
// be tried leaves the files alone; --no-login-check stores without a try.
// The pair reaches the collector and nothing else, never the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ToolTestSupport.h"
#include "health/ilousercheck.h"
#include "support/ScriptedCollector.h"
#include "support/SimulatedController.h"

namespace {

using Collector = ScriptedCollector;
// TearDown searches the kept output for both texts, so they have to stay unlike anything the tool
// prints for another reason. Their lengths, 9 and 11 bytes, are what expectOneTry expects to find
// in the call record.
const char* const kUser = "op-fake-7";
const char* const kPassword = "Fake-Pw!42x";
// First 8 hex digits of the SHA-256 of kUser and kPassword (sha256sum).
const char* const kUserSha = "b0100616";
// Both digests depend on the two texts above and have to be recomputed when those change. They let
// a test recognise the pair in the recorded calls although the record does not show it in clear.
const char* const kPasswordSha = "4856ac19";
// The scripted collector answers this text with status 200, and the success message repeats it in
// parentheses. The accepted case thereby checks that the text passes through unchanged.
const char* const kProduct = "iLO 5; model=OpenBmc; firmware=2.14; generation from default";

// Builds the input for RunTool: the user name on the first line, the password on the second, both
// closed by a newline. For the pair above that is "op-fake-7\nFake-Pw!42x\n".
std::string Pair(const std::string& user, const std::string& password) { return user + "\n" + password + "\n"; }

// Starts a test with an old pair in the two files and a collector that accepts the login. store()
// runs the command and keeps the result, and TearDown searches the kept results for the pair. A
// test that calls RunTool directly bypasses this search and has to make its own check, as the
// UTF-8 test does.
class CredentialsCommand : public ::testing::Test {
protected:
    // Puts the dmidecode script and the grep link in place before the first tool run. The script
    // prints the same UUID on any machine, so the tests do not depend on the hardware below them.
    void SetUp() override {
        box.writeFile("/usr/sbin/dmidecode",
                      "#!/bin/sh\nprintf 'System Information\\n\\tUUID: 03000200-0400-0500-0006-000700080009\\n'\n",
                      0755);
        MakeDirs(box.path("/bin"));
        MakeDirs(box.path("/etc"));
        ASSERT_EQ(::symlink("/bin/grep", box.path("/bin/grep").c_str()), 0);
        // A fatal failure here keeps the test body from running, so a missing key shows up as a
        // setup error and not as a puzzling failure of the command. TearDown still runs then, with
        // no results to search.
        ASSERT_EQ(RunTool({"key", "generate"}).status, 0);
        // The two markers differ, so expectUntouched would also notice if the files had been
        // swapped.
        box.writeFile("/etc/.VEQiLO0", "old0", 0600);
        box.writeFile("/etc/.VEQiLO1", "old1", 0600);
        // Acceptance is the default. A test that needs another outcome sets its own answers under
        // the same function name before it calls store().
        collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(200, kProduct)}));
    }

    // Runs after failed and skipped tests too. The expectations are not fatal, so one leak does
    // not hide another in a later result.
    void TearDown() override {
        for (const ToolResult& r : results) {
            EXPECT_FALSE(r.has(kPassword)) << "password shown:\n" << r.out << r.err;
            EXPECT_FALSE(r.has(kUser)) << "user name shown:\n" << r.out << r.err;
        }
        EXPECT_FALSE(Contains(collector.callLog(), kPassword));
    }

    // Returns a copy. A reference into the vector would dangle as soon as a later call to store()
    // made the vector grow.
    ToolResult store(const std::vector<std::string>& args = {"credentials"}) {
        results.push_back(RunTool(args, Pair(kUser, kPassword)));
        return results.back();
    }

    // Compares with the exact markers from SetUp, so it can hold only while no run in the same
    // test has stored a pair.
    void expectUntouched() {
        EXPECT_EQ(box.readFile("/etc/.VEQiLO0"), "old0");
        EXPECT_EQ(box.readFile("/etc/.VEQiLO1"), "old1");
    }

    // Reads the pair back through ReadUserInfo instead of comparing file contents, so a pass means
    // that the stored form can be read as well as that it was written.
    void expectStored() {
        char user[256] = {0};
        char password[256] = {0};
        // The return code comes first because the buffers mean nothing after a failed read. As a
        // fatal assertion inside a helper it leaves this helper, not the calling test.
        ASSERT_EQ(ReadUserInfo(user, sizeof user, password, sizeof password), 0) << "the daemon cannot read them";
        // Both comparisons yield a plain bool. EXPECT_EQ would print the two texts on a failure
        // and so put the password into the test log.
        EXPECT_TRUE(std::string(kUser) == user) << "user name differs";
        EXPECT_TRUE(std::string(kPassword) == password) << "password differs";
    }

    // The one try: the daemon's start call with the typed pair, then the
    // session ended.
    void expectOneTry() {
        std::vector<CollectorCall> calls = collector.calls();
        // Guards the accesses to the first and last element below; a complete try has at least the
        // get_prodgen call and the closing call.
        ASSERT_GE(calls.size(), 2u) << collector.callLog();
        EXPECT_EQ(calls[0].function, "get_prodgen");
        EXPECT_EQ(calls[0].argument, 6) << "the source of a query with credentials";
        EXPECT_EQ(calls[0].cred0Length, static_cast<long>(std::string(kUser).size()));
        EXPECT_EQ(calls[0].cred0Sha, kUserSha);
        EXPECT_EQ(calls[0].cred1Length, static_cast<long>(std::string(kPassword).size()));
        EXPECT_EQ(calls[0].cred1Sha, kPasswordSha);
        // Covers the calls between the first and the last. With get_prodgen, last_error and
        // close_session it checks index 1; with two calls it does not run. A second login attempt
        // in between would fail here.
        for (size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].function, "last_error");
        EXPECT_EQ(calls.back().function, "close_session");
    }

    // Has to be declared before the collector, whose initialiser uses it. Members are built in
    // this order and destroyed in reverse, so the sandbox outlives the collector.
    ToolSandbox box;
    Collector collector{box};
    std::vector<ToolResult> results;
};

TEST_F(CredentialsCommand, AcceptedPairIsStoredAfterTheTry) {
    ToolResult r = store();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Comparing the whole output fixes the order of the three messages as well: the try, the
    // acceptance, then the two written paths.
    EXPECT_EQ(r.out, "Trying the login on the controller...\n"
                     "The controller accepted the login (" + std::string(kProduct) + ").\n"
                     "Credentials written to " + box.path("/etc/.VEQiLO0") + " and " + box.path("/etc/.VEQiLO1") +
                     ".\n");
    EXPECT_EQ(r.err, "");
    expectOneTry();
    expectStored();
}

TEST_F(CredentialsCommand, RefusedPairWritesNothing) {
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(401, "login refused")}));
    const std::string why = "status 401: POST /redfish/v1/SessionService/Sessions: the controller refused the "
                            "credentials (HTTP 401)";
    // The detail in the expected error is this text from last_error, not the "login refused" that
    // get_prodgen returned with its 401.
    collector.setAnswers("last_error", "[" + Collector::Quote(why) + "]");
    ToolResult r = store();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qmxsmctl: the controller refused the user name or password (" + why + "); nothing was written\n");
    EXPECT_FALSE(Contains(r.err, "--no-login-check")) << "a wrong pair is not to be stored anyway";
    expectUntouched();
    // Shows that a refusal leads to no second attempt with the same pair and that the session is
    // closed all the same.
    expectOneTry();
}

// Fixes where the reason in the message comes from. A text from last_error is used as it is, as in
// the first two cases; without one, the message describes what get_prodgen did: its status, its
// exception or the wrong shape of its answer.
TEST_F(CredentialsCommand, LoginThatCannotBeTriedWritesNothingAndNamesTheSkipOption) {
    const struct {
        const char* name;
        // Source text for the scripted answers. A Py entry is an expression, so "(200,)" yields a
        // tuple of one element, which cannot be unpacked into status and text.
        std::string answers;
        std::string lastError;
        std::string message;  // after "the login could not be tried, so nothing was written: "
    } cases[] = {
        {"controller unreachable", Collector::List({Collector::TextAnswer(10005, "x")}),
         "status 10005: connect to bmc.example:443: Connection refused",
         "status 10005: connect to bmc.example:443: Connection refused"},
        {"no collector settings", Collector::List({Collector::TextAnswer(10004, "x")}),
         "status 10004: configuration file /x/qmxsmsrv-collector.conf not found",
         "status 10004: configuration file /x/qmxsmsrv-collector.conf not found"},
        {"TLS failure without a text", Collector::List({Collector::TextAnswer(10002, "x")}), "",
         "get_prodgen answered status 10002"},
        {"collector raises", Collector::List({Collector::Py("raise_(ValueError('broken collector'))")}), "",
         "get_prodgen raised ValueError: broken collector"},
        {"answer of another shape", Collector::List({Collector::Py("(200,)")}), "",
         "get_prodgen answered no (status, text) pair: TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the close_session of the previous case would still be in the record, and
        // the last check of the loop could pass although this run had closed nothing.
        collector.clearCalls();
        collector.setAnswers("get_prodgen", c.answers);
        collector.setAnswers("last_error", "[" + Collector::Quote(c.lastError) + "]");
        ToolResult r = store();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Contains(r.err, "qmxsmctl: the login could not be tried, so nothing was written: " + c.message))
            << r.err;
        EXPECT_TRUE(Contains(r.err, "To store the user name and password without trying them, run "
                                    "'qmxsmctl credentials --no-login-check'.\n"))
            << r.err;
        expectUntouched();
        std::vector<CollectorCall> calls = collector.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().function, "close_session") << "the session is ended after a failure too";
    }

    ::unlink(box.path("/opt/veq/halvorn/bin/qmxsmsrv.py").c_str());
    ::unlink(box.path("/opt/veq/halvorn/bin/qmxsmsrv.pyc").c_str());
    // With both the source and the compiled module removed there is nothing left to import. This
    // comes last because the cases above need the collector. The text after the module path is the
    // interpreter's own and is not compared.
    ToolResult r = store();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "could not be tried, so nothing was written: cannot import the collector " +
                                    box.qmxDir() + "/bin/qmxsmsrv: "))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "--no-login-check")) << r.err;
    expectUntouched();
}

TEST_F(CredentialsCommand, SkipOptionStoresWithoutAnyCall) {
    // The collector would refuse the pair if it were asked, so status 0 below shows that the
    // option really bypasses the try.
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(401, "login refused")}));
    ToolResult r = store({"credentials", "--no-login-check"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, "Trying")) << r.out;
    EXPECT_TRUE(collector.calls().empty()) << collector.callLog();
    expectStored();

    ToolResult help = RunTool({"credentials", "--help"});
    EXPECT_TRUE(Contains(help.out, "Usage: qmxsmctl credentials [--no-login-check] [--help]")) << help.out;
    EXPECT_TRUE(Contains(help.out, "  --no-login-check  store without trying the login")) << help.out;
    // A shortened option is not taken for the full one. It counts as a bad command line, status 2,
    // which differs from the 1 of a failed login.
    EXPECT_EQ(RunTool({"credentials", "--no-login"}).status, 2);
}

TEST_F(CredentialsCommand, PairTheInterpreterCannotTakeIsRefusedBeforeAnyCall) {
    if (QMX_PYTHON_VERSION[0] != '3') GTEST_SKIP() << "Python 2 passes the bytes as they are";
    const struct {
        const char* name;
        // The bad cases break different rules of UTF-8: a lead byte followed by "(", a three-byte
        // form with two bytes, a longer form than needed, a surrogate, and a value past the last
        // code point.
        std::string password;
        bool usable;
    } cases[] = {
        {"bad second byte", "pw\xC3(", false},
        {"cut short", "pw\xE2\x82", false},
        {"overlong", "pw\xC0\xAF", false},
        {"surrogate", "pw\xED\xA0\x80", false},
        {"above U+10FFFF", "pw\xF4\x90\x80\x80", false},
        {"two, three and four bytes", "pw-\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x91", true},  // last: stored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.clearCalls();
        // Calls RunTool directly because store() sends a fixed password. The result is therefore
        // not among those TearDown searches, and the next line makes that check here.
        ToolResult r = RunTool({"credentials"}, Pair(kUser, c.password));
        EXPECT_FALSE(r.has(c.password));
        EXPECT_EQ(r.status, c.usable ? 0 : 1) << r.out << r.err;
        if (c.usable) {
            ASSERT_FALSE(collector.calls().empty());
            // The length counts bytes, not characters: "pw-" and the forms of two, three and four
            // bytes make 3 + 2 + 3 + 4 = 12.
            EXPECT_EQ(collector.calls()[0].cred1Length, static_cast<long>(c.password.size()));
            // The usable case has replaced the old files, so expectUntouched could not hold any
            // more. That is why this case has to stay last in the table.
            continue;
        }
        EXPECT_EQ(r.err, "qmxsmctl: the user name or the password is not valid UTF-8, which the collector cannot use; "
                         "nothing was written\n");
        EXPECT_TRUE(collector.calls().empty()) << collector.callLog();
        expectUntouched();
    }
}

// The shipped collector against the simulator: a wrong pair refused with
// sessions and with HTTP Basic, no session left open, and a controller that
// is gone named with the skip option.
TEST(CredentialsCommandSimulator, RealCollectorRefusesAWrongPairAndLeavesNoSession) {
    ToolSandbox box;
    SimulatedController sim(box, "[]");  // stores the right pair through the try
    if (!sim.ready()) GTEST_SKIP() << sim.error();
    // Taken after the simulator has stored its pair, since these are the contents that the refused
    // runs must leave in place.
    const std::string right0 = box.readFile("/etc/.VEQiLO0");
    const std::string right1 = box.readFile("/etc/.VEQiLO1");
    const std::string state = "import json,ssl,sys,urllib.request\n"
                              "ready=json.load(open(sys.argv[1]))\n"
                              "c=ssl.create_default_context(cafile=ready['ca'])\n"
                              "s=json.load(urllib.request.urlopen(ready['control']+'/state',context=c,timeout=10))\n"
                              "print('active=%d' % s['active_sessions'])\n";
    box.writeFile("/state.py", state);
    // Runs the script and returns what it prints. If the pipe cannot be opened or the script fails
    // before printing, the result differs from "active=0\n", so a broken query cannot pass for a
    // closed session.
    auto activeSessions = [&] {
        std::string out;
        FILE* pipe = ::popen(("/usr/bin/python3 " + box.path("/state.py") + " " + box.path("/sim-ready.json")).c_str(),
                             "r");
        if (!pipe) return std::string("popen failed");
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
        return out;
    };
    EXPECT_EQ(activeSessions(), "active=0\n") << "the try left its session open";

    for (const bool basic : {false, true}) {
        SCOPED_TRACE(basic ? "HTTP Basic" : "sessions");
        // Appends to the settings, and the line stays there after the loop. The accepted login
        // further down therefore runs with HTTP Basic too.
        if (basic) box.writeFile("/opt/veq/halvorn/etc/qmxsmsrv-collector.conf",
                                 box.readFile("/opt/veq/halvorn/etc/qmxsmsrv-collector.conf") + "auth = basic\n");
        // The user name is the right one and only the password is wrong, as the accepted run below
        // with the same name shows.
        ToolResult r = RunTool({"credentials"}, Pair("monitor", kPassword));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "qmxsmctl: the controller refused the user name or password (status 401: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, "(HTTP 401)); nothing was written\n")) << r.err;
        EXPECT_FALSE(r.has(kPassword));
        EXPECT_EQ(box.readFile("/etc/.VEQiLO0"), right0);
        EXPECT_EQ(box.readFile("/etc/.VEQiLO1"), right1);
    }
    EXPECT_EQ(activeSessions(), "active=0\n");

    const std::string password = SimulatedController::Password();
    ToolResult good = RunTool({"credentials"}, Pair("monitor", password));
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_TRUE(Contains(good.out, "The controller accepted the login (iLO ")) << good.out;
    EXPECT_FALSE(good.has(password));

    // Replaces the whole settings file with an address where the connection fails. The pair is
    // still the right one, so the failure can only be reported as a login that could not be tried.
    box.writeFile("/opt/veq/halvorn/etc/qmxsmsrv-collector.conf", "[collector]\nbase_url = https://127.0.0.1:1\n");
    ToolResult gone = RunTool({"credentials"}, Pair("monitor", password));
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(Contains(gone.err, "the login could not be tried, so nothing was written: status 10005: ")) << gone.err;
    EXPECT_TRUE(Contains(gone.err, "--no-login-check")) << gone.err;
    EXPECT_FALSE(gone.has(password));
}

}  // namespace
