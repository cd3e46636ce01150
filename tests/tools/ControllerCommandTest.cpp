// qmxsmctl controller with the scripted collector: the entries as the daemon
// reads them, with the definition file's verdict; the collector's error text
// when the controller cannot be read; never a credential in the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ToolTestSupport.h"
#include "support/ScriptedCollector.h"

namespace {

using Collector = ScriptedCollector;
// An unusual string, so that finding it in any output means a leak. Its length of 9 is what the
// scripted collector's call record is compared with.
const char* const kPassword = "ctl-Pw!7z";
// The generation passed to get_iml is read from this text: "iLO 5" gives 5. It is a constant so
// that a test that swaps the answer can put it back.
const std::string kProduct = ScriptedCollector::List(
    {ScriptedCollector::TextAnswer(200, "iLO 5; model=OpenBmc; generation from default_generation setting")});
// Source of the Generation, Manager and Log lines in the listing, with the logs printed in the
// order given here. The generation appears in the product text too, and the tests tell the two
// sources apart.
const std::string kDescribe = ScriptedCollector::List({ScriptedCollector::Answer(200, R"({
    "datetime": "2026-01-08T10:00:00+00:00", "product": "iLO 5; model=OpenBmc",
    "generation": 5, "generation_source": "default_generation setting",
    "manager": "/redfish/v1/Managers/bmc",
    "logs": ["/redfish/v1/Systems/system/LogServices/EventLog",
             "/redfish/v1/Systems/system/LogServices/SEL"]})")});

// SetUp stores a login with the tool itself, writes a definition file with two targets and scripts
// the collector's answers for a good run. A test then replaces single answers, or the whole
// collector module, before it runs the command. Besides the printed text, the tests read the
// scripted collector's record of calls to see which credentials and generation arrived and whether
// the session was closed.
class ControllerCommand : public ::testing::Test {
protected:
    void SetUp() override {
        box.writeFile("/usr/sbin/dmidecode",
                      "#!/bin/sh\nprintf 'System Information\\n\\tUUID: 03000200-0400-0500-0006-000700080009\\n'\n",
                      0755);
        MakeDirs(box.path("/bin"));
        MakeDirs(box.path("/etc"));
        ASSERT_EQ(::symlink("/bin/grep", box.path("/bin/grep").c_str()), 0);
        // The key has to exist before the credentials are stored, since they cannot be read back
        // without it. A failed ASSERT in SetUp makes gtest skip the test body.
        ASSERT_EQ(RunTool({"key", "generate"}).status, 0);
        // Stored without the try: the script is not written yet.
        ToolResult stored = RunTool({"credentials", "--no-login-check"}, std::string("monitor\n") + kPassword + "\n");
        ASSERT_EQ(stored.status, 0) << stored.out << stored.err;
        box.writeFile("/opt/veq/halvorn/data/qmxsmsrv.conf", "[0x00130120]\n[0x00070002]\n");

        collector.setAnswers("is_ip_assigned", "[0]");
        collector.setAnswers("get_prodgen", kProduct);
        collector.setAnswers("get_datetime", Collector::List({Collector::TextAnswer(200, "2026-01-08T10:00:00+00:00")}));
        collector.setAnswers("describe", kDescribe);
        // Class 0x13 and code 0x0120 together make 0x00130120, the first section of the definition
        // file, so this entry is a target.
        Collector::ImlEntry fan;
        fan.eventNumber = 7;
        fan.eventClass = 0x13;
        fan.eventCode = 0x0120;
        fan.severity = "Critical";
        fan.created = "2026-01-07T10:00:00+00:00";
        fan.updated = "2026-01-07T11:30:00+00:00";
        fan.message = "System fan 3 failure.";
        // Copied from fan, so the times stay the same. Class 0x0A with code 0x0502 makes
        // 0x000A0502, which the definition file does not list.
        Collector::ImlEntry link = fan;
        link.eventNumber = 8;
        link.eventClass = 0x0A;
        link.eventCode = 0x0502;
        link.severity = "OK";
        link.repaired = 1;
        link.message = "Network link up.";
        // Class and code 0 stand for an entry without an event ID. The listing must still show it,
        // as "(unmapped)" and not as a target.
        Collector::ImlEntry unmapped = fan;
        unmapped.eventNumber = 9;
        unmapped.eventClass = 0;
        unmapped.eventCode = 0;
        unmapped.message = "Journal entry without an ID.";
        // Kept in a member because a test that scripts an unreadable list must restore this one
        // for its next case.
        m_iml = Collector::List({Collector::ImlAnswer(200, {fan, link, unmapped})});
        collector.setAnswers("get_iml", m_iml);
    }

    // The call record keeps the lengths of the credentials, which is how the tests can tell that a
    // login arrived without its text being written anywhere.
    void TearDown() override {
        // Call log of the scripted collector: the password was passed.
        EXPECT_FALSE(Contains(collector.callLog(), kPassword));
    }

    // Returns the text from the first match of start up to the end of that line, without the
    // newline, or an empty string when nothing matches. The match may begin in the middle of a
    // line. On a last line without a newline, find() gives npos and substr() stops at the end of
    // the text.
    static std::string Line(const std::string& out, const std::string& start) {
        size_t at = out.find(start);
        if (at == std::string::npos) return std::string();
        return out.substr(at, out.find('\n', at) - at);
    }

    // Must stay declared before collector, which is constructed from it: members are initialised
    // in the order of their declaration.
    ToolSandbox box;
    Collector collector{box};
    std::string m_iml;
};

}  // namespace

TEST_F(ControllerCommand, ListsEntriesAsTheDaemonReadsThemWithTheDefinitionFilesVerdict) {
    ToolResult r = RunTool({"controller"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Line(r.out, "Generation:"), "Generation:   5, from default_generation setting") << r.out;
    EXPECT_EQ(Line(r.out, "Manager:"), "Manager:      /redfish/v1/Managers/bmc");
    // The first time is the controller's answer cut to seconds, without its offset. The text in
    // brackets is the answer as it was received.
    EXPECT_EQ(Line(r.out, "Clock:"), "Clock:        2026-01-08 10:00:00 (controller: 2026-01-08T10:00:00+00:00)");
    EXPECT_TRUE(Contains(r.out, "Log:          /redfish/v1/Systems/system/LogServices/EventLog\n"
                                "Log:          /redfish/v1/Systems/system/LogServices/SEL\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "/data/qmxsmsrv.conf, 2 target events")) << r.out;
    EXPECT_TRUE(Contains(r.out, "3 entries as the daemon reads them:")) << r.out;
    // Times cut as the daemon compares them; the event as a definition-file
    // section; only the listed class/code pair is a target.
    EXPECT_TRUE(Contains(r.out, "      7  2026-01-07 10:00:00  2026-01-07 11:30:00  Critical       no        "
                                "[0x00130120]  yes     System fan 3 failure.\n"))
        << r.out;
    // An entry that is no target is still listed, marked "no", so that an operator can copy its
    // section header into the definition file.
    EXPECT_TRUE(Contains(r.out, "      8  2026-01-07 10:00:00  2026-01-07 11:30:00  OK             yes       "
                                "[0x000A0502]  no      Network link up.\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "      9  ")) << r.out;
    EXPECT_TRUE(Contains(Line(r.out, "      9  "), "(unmapped)    no ")) << r.out;
    EXPECT_FALSE(r.has(kPassword));
    EXPECT_FALSE(box.exists("/opt/veq/halvorn/log/qmxsmflw.log")) << "the flow log was written";
    EXPECT_FALSE(box.exists("/opt/veq/halvorn/log/indications.log")) << "something was reported";

    // The collector got the stored login, as the daemon would pass it.
    std::vector<CollectorCall> calls = collector.calls("get_iml");
    // One run reads the list exactly once.
    ASSERT_EQ(calls.size(), 1u);
    // The length of "monitor", the user name stored in SetUp.
    EXPECT_EQ(calls[0].cred0Length, 7);
    EXPECT_EQ(calls[0].cred1Length, static_cast<long>(std::string(kPassword).size()));
    EXPECT_EQ(calls[0].argument, 5) << "the generation from the product text";
    ASSERT_FALSE(collector.calls().empty());
    EXPECT_EQ(collector.calls().back().function, "close_session") << "the session stays open on the controller";

    // The option shortens the listing, not the count: 3 entries are still announced, and the one
    // kept is the last in the collector's order, number 9.
    ToolResult last = RunTool({"controller", "--last", "1"});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(Contains(last.out, "3 entries as the daemon reads them, the last 1:")) << last.out;
    EXPECT_FALSE(Contains(last.out, "System fan 3 failure.")) << last.out;
    EXPECT_TRUE(Contains(last.out, "Journal entry without an ID.")) << last.out;
}

// A target whose severity the daemon has no report for is never reported:
// the listing says so instead of "yes".
TEST_F(ControllerCommand, TargetOfASeverityTheDaemonNeverReports) {
    // Class and code are the same for all entries and match a section of the definition file. The
    // last column can therefore differ only through severity and the repaired flag.
    Collector::ImlEntry entry;
    entry.eventClass = 0x13;
    entry.eventCode = 0x0120;
    entry.created = "2026-01-07T10:00:00+00:00";
    entry.updated = "2026-01-07T11:30:00+00:00";
    const struct {
        const char* severity;
        int repaired;
        // The two Caution rows show the rule: not repaired gives "never", while a repaired entry
        // is reported whatever its severity and gives "yes".
        const char* target;
    } cases[] = {{"Critical", 0, "yes"}, {"Warning", 0, "yes"}, {"OK", 0, "yes"},
                 {"Caution", 0, "never"}, {"Caution", 1, "yes"}, {"Informational", 0, "never"}};
    std::vector<Collector::ImlEntry> entries;
    for (const auto& c : cases) {
        // Taken before the push_back, so the numbers run from 1 to 6 and entry i + 1 belongs to
        // cases[i].
        entry.eventNumber = static_cast<int>(entries.size()) + 1;
        entry.severity = c.severity;
        entry.repaired = c.repaired;
        entry.message = std::string("entry ") + std::to_string(entry.eventNumber);
        entries.push_back(entry);
    }
    collector.setAnswers("get_iml", Collector::List({Collector::ImlAnswer(200, entries)}));
    ToolResult r = RunTool({"controller"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The number column is padded on the left, so six spaces fit numbers of one digit only. A
        // table of ten or more cases would need a different search text.
        const std::string line = Line(r.out, std::string("      ") + std::to_string(i + 1) + "  ");
        SCOPED_TRACE(line);
        EXPECT_TRUE(Contains(line, std::string("[0x00130120]  ") + cases[i].target + " ")) << r.out;
    }
    EXPECT_TRUE(Contains(r.out, "never: targeted, but the daemon reports only the severities Critical, Warning and "
                                "OK and repaired entries, not severity \"Caution\".\n"))
        << r.out;
    // Each severity without a report gets an explanation of its own, so the Caution line does not
    // cover this one.
    EXPECT_TRUE(Contains(r.out, "not severity \"Informational\".\n")) << r.out;
}

TEST_F(ControllerCommand, OlderCollectorWithoutDescribeStillShowsGenerationAndClock) {
    // Appended to the installed module, so everything but describe still works as scripted.
    ReplaceCollector(box, box.readFile("/opt/veq/halvorn/bin/qmxsmsrv.py") + "\ndel describe\n");
    collector.setAnswers("get_prodgen", Collector::List({Collector::TextAnswer(200, "iLO 5")}));
    ToolResult r = RunTool({"controller"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "(no describe(): older collector)")) << r.out;
    // Without describe the source can no longer be named, so the tool quotes the product text from
    // which it took the 5.
    EXPECT_EQ(Line(r.out, "Generation:"), "Generation:   5, from product text \"iLO 5\"") << r.out;
    // Compared as a whole line: the time now comes from get_datetime, and the bracketed controller
    // text of the full listing must be gone.
    EXPECT_EQ(Line(r.out, "Clock:"), "Clock:        2026-01-08 10:00:00");
    EXPECT_TRUE(Contains(r.out, "3 entries as the daemon reads them:")) << r.out;
}

TEST_F(ControllerCommand, UnreadableControllerExitsWithTheCollectorsError) {
    const struct {
        const char* name;
        const char* function;
        std::string answers;
        const char* message;
    } cases[] = {
        {"login refused", "describe", Collector::List({Collector::Answer(401, "{}")}),
         "the controller cannot be read: describe answered status 401: the controller refused the login"},
        // A session deleted under the call: a refused login, not a product
        // text without a generation.
        {"login refused at the product", "get_prodgen", Collector::List({Collector::TextAnswer(401, "")}),
         "the controller cannot be read: get_prodgen answered status 401: the controller refused the login"},
        {"login refused at the list", "get_iml", Collector::List({Collector::Answer(401, "[]")}),
         "the IML cannot be read: get_iml answered status 401: the controller refused the login"},
        {"list unreadable", "get_iml", Collector::List({Collector::Answer(10006, "[]")}),
         "the IML cannot be read: get_iml answered status 10006"},
        {"no generation", "get_prodgen", Collector::List({Collector::TextAnswer(200, "OpenBmc")}),
         "no controller generation in the product text"},
        {"describe raises", "describe", Collector::List({Collector::Py("raise_(ValueError('no manager found'))")}),
         "describe raised ValueError: no manager found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.setAnswers("last_error",
                             "[\"login to https://bmc.example/redfish/v1 refused (HTTP 401)\"]");
        std::string saved;
        if (std::string(c.function) == "describe") saved = kDescribe;
        if (std::string(c.function) == "get_iml") saved = m_iml;
        if (std::string(c.function) == "get_prodgen") saved = kProduct;
        collector.setAnswers(c.function, c.answers);
        ToolResult r = RunTool({"controller"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_EQ(Contains(r.err, "no controller generation"), std::string(c.name) == "no generation") << r.err;
        EXPECT_TRUE(Contains(r.err, "  collector: login to https://bmc.example/redfish/v1 refused (HTTP 401)\n"))
            << r.err;
        EXPECT_FALSE(r.has(kPassword));
        EXPECT_EQ(collector.calls().back().function, "close_session") << "not ended after a failure";
        collector.setAnswers(c.function, saved);
    }
}

TEST_F(ControllerCommand, MissingCredentialsAndBrokenCollectorAreNamed) {
    ::unlink(box.path("/opt/veq/halvorn/etc/credential.key").c_str());
    // With the key file gone, the stored login cannot be decrypted. The tool warns and still calls
    // the collector, with empty credentials.
    ToolResult noKey = RunTool({"controller"});
    EXPECT_TRUE(Contains(noKey.err, "the stored credentials cannot be read; going on without them")) << noKey.err;
    std::vector<CollectorCall> calls = collector.calls("get_iml");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().cred1Length, 0) << "empty credentials, as the daemon passes them";

    // The exception is raised while the module is being imported, before any of its functions can
    // be called, so its type and text are all there is to report.
    ReplaceCollector(box, "raise ImportError('settings: base_url missing')\n");
    ToolResult broken = RunTool({"controller"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(Contains(broken.err, "cannot import the collector " + box.qmxDir() +
                                         "/bin/qmxsmsrv: ImportError: settings: base_url missing\n"))
        << broken.err;
}

TEST_F(ControllerCommand, HelpAndUsage) {
    ToolResult help = RunTool({"controller", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Contains(help.out, "Usage: qmxsmctl controller [--last N]")) << help.out;
    EXPECT_TRUE(Contains(RunTool({"--help"}).out, "\n  controller ")) << "listed in the overview";
    // A missing value, a value that is no number, and a stray word: each must end with status 2
    // and the hint to the command's help.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"controller", "--last"}, {"controller", "--last", "x"}, {"controller", "extra"}}) {
        ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_TRUE(Contains(r.err, "Try 'qmxsmctl controller --help'.")) << r.err;
    }
    // This covers SetUp as well: its credentials command ran with --no-login-check and so made no
    // call to the collector either.
    EXPECT_TRUE(collector.calls().empty()) << "usage errors never reach the controller";
}

TEST_F(ControllerCommand, CollectorIsToldToWriteNoDiagnosticsLineOfTheDaemons) {
    // The collector's diagnostics file is the daemon's log: the tool tells
    // the collector to keep its failures to last_error().
    collector.setAnswers("last_error",
                         Collector::List({Collector::Py(
                             "'diagnostics ' + __import__('os').environ.get('QMXSMSRV_READ_ONLY', 'unset')")}));
    collector.setAnswers("get_iml", Collector::List({Collector::Answer(10006, "[]")}));
    ToolResult r = RunTool({"controller"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "  collector: diagnostics 1\n")) << r.err;
}

// --last N through a collector's get_iml_tail(): its items go through the
// daemon's parser; a failure other than a refused login falls back to the
// whole list.
TEST_F(ControllerCommand, LastTakesTheCollectorsTailElseTheWholeList) {
    ReplaceCollector(box, box.readFile("/opt/veq/halvorn/bin/qmxsmsrv.py") +
                              "\ndef get_iml_tail(c0, c1, gen, count):\n"
                              "    _log_call('get_iml_tail', count, (c0, c1))\n"
                              "    answer = _next('get_iml_tail')\n"
                              "    return answer['status'], [_iml_entry(item) for item in answer['value']]\n");
    Collector::ImlEntry fan;
    fan.eventNumber = 41;
    fan.eventClass = 0x13;
    fan.eventCode = 0x0120;
    fan.severity = "Critical";
    fan.message = "System fan 4 failure.";
    const struct {
        const char* name;
        std::string tail;
        int status;
        const char* shown;  // in the output
        size_t imlCalls;
    } cases[] = {
        {"tail read", Collector::List({Collector::ImlAnswer(200, {fan})}), 0,
         "1 newest entry as the daemon reads it (only their pages read):", 0},
        {"tail failed: the whole list", Collector::List({Collector::Answer(10006, "[]")}), 0,
         "3 entries as the daemon reads them, the last 2:", 1},
        {"login refused", Collector::List({Collector::Answer(401, "[]")}), 1,
         "get_iml_tail answered status 401: the controller refused the login", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector.setAnswers("get_iml_tail", c.tail);
        collector.clearCalls();
        ToolResult r = RunTool({"controller", "--last", "2"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, c.shown)) << r.out << r.err;
        ASSERT_EQ(collector.calls("get_iml_tail").size(), 1u);
        EXPECT_EQ(collector.calls("get_iml_tail")[0].argument, 2) << "the count asked for";
        EXPECT_EQ(collector.calls("get_iml").size(), c.imlCalls);
        EXPECT_EQ(collector.calls().back().function, "close_session");
    }
    // The tail's item as the daemon's parser made it, with the file's verdict.
    collector.setAnswers("get_iml_tail", cases[0].tail);
    ToolResult tail = RunTool({"controller", "--last", "2"});
    EXPECT_TRUE(Contains(tail.out, "[0x00130120]  yes     System fan 4 failure.")) << tail.out;
    EXPECT_TRUE(Contains(tail.out, "     41  ")) << tail.out;
}
