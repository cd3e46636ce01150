// qmxsmctl check-config: the daemon's loader on the installed definition file
// or another one, its table or its refusal; then the collector's settings as
// the collector loads them; nothing leaves the tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ToolTestSupport.h"
#include "support/ScriptedCollector.h"
#include "support/SimulatedController.h"

namespace {

// Names just base_url and auth, so the other values in the "usable" case below (verify_certificate
// yes, generation 5, keep_session yes) are the collector's defaults. It ends inside [collector]
// with a newline because test cases append further keys to it, such as "timeout = 99".
const char* const kGoodSettings = "[collector]\nbase_url = https://bmc.example:8443\nauth = basic\n";

// Each test writes a definition file, runs the tool on the sandbox and compares exit status and
// output. SetUp supplies the real collector and usable settings, so a test has to break one of
// them on purpose to see the collector half fail. TearDown then applies the same log checks to
// every test, whatever the run printed.
class CheckConfig : public ::testing::Test {
protected:
    // The shipped collector with usable settings, so that only the
    // definition file decides unless a test changes them.
    void SetUp() override {
        InstallShippedCollector(box.qmxDir());
        writeSettings(kGoodSettings);
    }
    // gtest calls this even after a fatal ASSERT in the test body, so a run that already failed is
    // still checked for files it left behind.
    void TearDown() override {
        // The loader reports a refusal through the alert library and the
        // flow log; neither may be reached from the tool.
        EXPECT_FALSE(box.exists("/opt/veq/halvorn/log/indications.log")) << "a report was sent";
        EXPECT_FALSE(box.exists("/opt/veq/halvorn/log/qmxsmflw.log")) << "the flow log was written";
        EXPECT_FALSE(box.exists("/opt/veq/halvorn/log/QMXsmsrv.log")) << "the daemon's trace was written";
    }
    void writeConf(const std::string& content) { box.writeFile("/opt/veq/halvorn/data/qmxsmsrv.conf", content); }
    // Writes through the sandbox path, while settingsPath() builds the path that the tool prints.
    // The two must go on naming the same file, or the expected messages will not match.
    void writeSettings(const std::string& content) {
        box.writeFile("/opt/veq/halvorn/etc/qmxsmsrv-collector.conf", content);
    }
    std::string settingsPath() const { return box.qmxDir() + "/etc/qmxsmsrv-collector.conf"; }

    ToolSandbox box;
};

const char* const kJapaneseFile =
    "# targets\n"
    "[0x00130120]\n"
    "f=\xA4\xA2\xA4\xA4\n"  // EUC-JP
    "w=disk warning\r\n"
    "[70002]\n"
    "i=informational\n"
    "[0x00130120]\n"
    "f=second copy\n";

TEST_F(CheckConfig, PrintsTheTargetTableWithReportIDs) {
    writeConf(kJapaneseFile);
    ToolResult r = RunTool({"check-config"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.has("3 target events, Japanese texts ignored (JapaneseMessage not set)")) << r.out;
    // The value 0x00130120 splits into class 0x13 (upper half) and code 0x0120 (lower half). The
    // next column puts the class between the two bytes of the code: 01, 13, 20 gives 0x011320. The
    // last three add bit 0x8000, turning 0x1320 into 0x9320, and differ only in their top two
    // bits: 0x4, 0x8 and 0xC.
    EXPECT_TRUE(r.has("    0  0x13   0x0120  0x011320  0x40019320   0x80019320  0xC0019320\n")) << r.out;
    EXPECT_TRUE(r.has("    1  0x07   0x0002  0x000702  0x40008702   0x80008702  0xC0008702\n")) << r.out;
    EXPECT_FALSE(r.has("critical")) << "texts shown although Japanese messages are off:\n" << r.out;
    EXPECT_TRUE(r.has("\nCore service: VAVuverazud not active (no live process named in ")) << r.out;
    // The test's own process id is certain to belong to a live process, so the second run must
    // find the service active. The checks on r, before and after this, concern the first run, when
    // no pid file had been written.
    box.writeFile("/run/VAVuverazud.pid", std::to_string(::getpid()));
    EXPECT_TRUE(RunTool({"check-config"}).has("\nCore service: VAVuverazud active (pid ")) << r.out;
    // Lines count from 1 and indexes from 0. The repeated section is a warning and no refusal: the
    // status is 0 and the section still counts among the 3 target events.
    EXPECT_TRUE(r.has("Warning: line 7, index 2 repeats class 0x13 code 0x0120 of line 2, index 0; only index 0 is "
                      "used, with its texts."))
        << r.out;
}

TEST_F(CheckConfig, JapaneseTextsFromTheRegistryOrTheOption) {
    writeConf(kJapaneseFile);
    box.setNumber(Sandbox::kParameters, "JapaneseMessage", 1);
    ToolResult fromRegistry = RunTool({"check-config"});
    // Switched off again before the second run, so that the texts there can come from the option
    // alone.
    box.setNumber(Sandbox::kParameters, "JapaneseMessage", 0);
    ToolResult fromOption = RunTool({"check-config", "--japanese"});
    for (const ToolResult& r : {fromRegistry, fromOption}) {
        ASSERT_EQ(0, r.status) << r.err;
        // The EUC-JP bytes A4 A2 A4 A4 are two hiragana letters, which the tool must print as
        // UTF-8: E3 81 82 and E3 81 84.
        EXPECT_TRUE(r.has("critical     \"\xE3\x81\x82\xE3\x81\x84\"\n")) << r.out;
        // The expected output holds a backslash and the letter r, two visible characters, in place
        // of the control character from the file.
        EXPECT_TRUE(r.has("warning      \"disk warning\\r\"\n")) << "carriage return not shown:\n" << r.out;
        EXPECT_TRUE(r.has("information  \"informational\"\n")) << r.out;
    }
    EXPECT_TRUE(fromRegistry.has("Japanese texts read (JapaneseMessage 1)")) << fromRegistry.out;
    EXPECT_TRUE(fromOption.has("Japanese texts read (--japanese)")) << fromOption.out;
}

TEST_F(CheckConfig, EachRefusalOfTheLoaderIsExplained) {
    std::string tooMany;
    for (int i = 1; i <= 2049; ++i) {
        char header[32];
        std::snprintf(header, sizeof header, "[0x%08X]\n", 0x00010000 + i);
        tooMany += header;
    }
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"no section", "# nothing\n\n", {"the file declares no target event", "<Index of conf(-1), error."}},
        {"text before the first section",
         "#c\nf=x\n[0x00130120]\n",
         {"line 2: f=x", "before the first section header", "<Index of conf(-1), error."}},
        {"no hexadecimal value", "[0x00130120]\n[zz]\n", {"line 2: [zz]", "Invalid dwTargetValue(zz)"}},
        {"a digit that is not hexadecimal", "[0x00130120]\n[0x0013012G]\n",
         {"line 2: [0x0013012G]", "hexadecimal digits only", "Invalid dwTargetValue(0x0013012G)"}},
        {"class above 7F", "[0x00800001]\n", {"line 1: [0x00800001]", "Invalid dwEventClass(0x80)"}},
        {"code 0", "\n[0x00130000]\n", {"line 2: [0x00130000]", "Invalid dwEventCode(0x0)"}},
        {"2049 sections", tooMany, {"line 2049: [0x00010801]", "at most 2048", "<Index of conf(2048), error."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConf(c.content);
        ToolResult r = RunTool({"check-config"});
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_TRUE(r.has("qmxsmsrv.conf: Definition File(qmxsmsrv.conf) Invalid")) << r.err;
        for (const std::string& message : c.messages) EXPECT_TRUE(r.has(message)) << message << "\n" << r.err;
        EXPECT_TRUE(r.has("The daemon does not start with this file.")) << r.err;
    }
}

// Run as another user, a settings file that exists but cannot be read is no
// missing file; the directory may be what keeps it closed.
TEST_F(CheckConfig, UnreadableCollectorSettingsNeedRoot) {
    writeConf("[0x00130120]\n");
    // Lets user 65534 pass through the sandbox root, so that the modes set in the loop decide what
    // it can read.
    ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
    const std::string etc = box.qmxDir() + "/etc";
    struct Case {
        const char* name;
        mode_t dirMode;
        // The first case closes the file itself. In the second the file is readable by its own
        // mode, but the 0700 directory stops the lookup before the file is reached, which must not
        // be taken for a missing file.
        mode_t fileMode;
    } cases[] = {{"private file", 0755, 0600}, {"private directory", 0700, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(etc.c_str(), c.dirMode), 0);
        ASSERT_EQ(::chmod(settingsPath().c_str(), c.fileMode), 0);
        // Both commands need the collector's settings and must give the same reason when they
        // cannot read them.
        for (const char* command : {"check-config", "controller"}) {
            ToolResult r = RunTool({command}, "", 65534);
            EXPECT_EQ(1, r.status) << command << ": " << r.out << r.err;
            EXPECT_TRUE(r.has("collector settings " + settingsPath() + ": permission denied (needs root)"))
                << command << ": " << r.err;
            EXPECT_FALSE(r.has("not found")) << command << ": " << r.err;
        }
    }
    ASSERT_EQ(::chmod(etc.c_str(), 0755), 0);
}

TEST_F(CheckConfig, AnotherFileOrAMissingOne) {
    // box.path() gives the real path for the tool's command line and for the expected message,
    // while writeFile() takes the path inside the sandbox.
    const std::string other = box.path("/elsewhere/targets.conf");
    box.writeFile("/elsewhere/targets.conf", "[0x00070002]\n");
    ToolResult r = RunTool({"check-config", "--file", other});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.has(other + ": 1 target event,")) << r.out;
    EXPECT_TRUE(r.has("0x07   0x0002  0x000702")) << r.out;

    // The first section is valid and the second has class 0: one bad section refuses the whole
    // file. This run also covers the "--file=" spelling. The quoted loader message keeps the name
    // qmxsmsrv.conf although another file was read.
    box.writeFile("/elsewhere/bad.conf", "[0x00130120]\n[0x00000005]\n");
    r = RunTool({"check-config", "--file=" + box.path("/elsewhere/bad.conf")});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.has(box.path("/elsewhere/bad.conf") + ": Definition File(qmxsmsrv.conf) Invalid")) << r.err;
    EXPECT_TRUE(r.has("Invalid dwEventClass(0x0)")) << r.err;

    ::unlink(box.path("/opt/veq/halvorn/data/qmxsmsrv.conf").c_str());
    r = RunTool({"check-config"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.has("cannot open " + box.qmxDir() + "/data/qmxsmsrv.conf: No such file or directory")) << r.err;
    EXPECT_TRUE(r.has("\"Definition File(qmxsmsrv.conf) Not Found\"")) << r.err;

    // Status 2 stands for a wrong command line, here a missing value and an unknown option, as
    // against 1 for a file that was refused.
    EXPECT_EQ(2, RunTool({"check-config", "--file"}).status);
    EXPECT_EQ(2, RunTool({"check-config", "--english"}).status);
}

TEST_F(CheckConfig, CollectorSettingsAreLoadedByTheCollector) {
    writeConf("[0x00070002]\n");
    // The common start of every settings failure. It is part of one expected text and is also
    // searched for in each case, to tell failing runs from good ones.
    const std::string unusable = "qmxsmctl: collector settings " + settingsPath() + " unusable\n  status 10004: ";
    struct Case {
        const char* name;
        std::string settings;  // empty: no file
        int status;
        std::string expected;
    };
    // The second case shows how values are normalised: an empty message_map counts as 0 maps, and
    // the generation is marked "(setting)" where the first case has "(default)". The misspelt key
    // must yield both complaints at once, the unknown key and the base_url that is therefore not
    // set.
    const std::vector<Case> cases = {
        {"usable", kGoodSettings, 0,
         "\nCollector settings " + settingsPath() +
             ": OK\n  base_url https://bmc.example:8443, verify_certificate yes, auth basic, manager (with a clock), "
             "log_service IML, generation 5 (default), keep_session yes, 0 message maps\n"},
        {"usable, every summarised key set",
         "[collector]\nbase_url = https://10.0.0.9\nverify_certificate = no\nmanager = bmc\n"
         "log_service = SEL, EventLog\ngeneration = 6\nkeep_session = no\nmessage_map =\n",
         0,
         ": OK\n  base_url https://10.0.0.9, verify_certificate no, auth auto, manager bmc, log_service SEL, "
         "EventLog, generation 6 (setting), keep_session no, 0 message maps\n"},
        {"missing", "", 1,
         unusable + "configuration file " + settingsPath() +
             " not found; it must set base_url in section [collector]\n"
             "  Every call of the collector fails this way until they are fixed.\n"},
        {"value out of range", std::string(kGoodSettings) + "timeout = 99\n", 1,
         "bad value for timeout: must be a number from 1 to 60\n"},
        {"misspelt key", "[collector]\nbase-url = https://bmc.example\n", 1,
         ": unknown key \"base-url\"; base_url is not set\n"},
        {"message map missing", std::string(kGoodSettings) + "message_map = /nowhere/map.json\n", 1,
         "bad value for message_map: no such file: /nowhere/map.json\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its settings file in place, so the "missing" case has to remove
        // it.
        if (c.settings.empty())
            ::unlink(settingsPath().c_str());
        else
            writeSettings(c.settings);
        ToolResult r = RunTool({"check-config"});
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_TRUE(r.has(c.expected)) << c.expected << "\n---\n" << r.out << r.err;
        // The definition file's verdict stays in front, whatever the settings.
        EXPECT_TRUE(Contains(r.out, "/data/qmxsmsrv.conf: 1 target event,")) << r.out;
        // Looks at the error stream alone and in both directions: the prefix must be there when
        // the case fails and absent when the settings are usable.
        EXPECT_EQ(c.status != 0, Contains(r.err, unusable)) << r.err;
    }

    // Both unusable: both named, one failure status.
    writeConf("[zz]\n");
    // The settings are still those of the last case, with the missing message map. A refused
    // definition file must not keep the tool from going on to check them.
    ToolResult both = RunTool({"check-config"});
    EXPECT_EQ(1, both.status);
    EXPECT_TRUE(both.has("Definition File(qmxsmsrv.conf) Invalid")) << both.err;
    EXPECT_TRUE(both.has(unusable)) << both.err;

    // --file checks that file only.
    box.writeFile("/elsewhere/targets.conf", "[0x00070002]\n");
    // At this point the installed definition file is "[zz]" and the settings are unusable as well,
    // so status 0 shows that neither was taken into account.
    ToolResult other = RunTool({"check-config", "--file", box.path("/elsewhere/targets.conf")});
    EXPECT_EQ(0, other.status) << other.err;
    EXPECT_FALSE(other.has("Collector settings")) << other.out;
}

TEST_F(CheckConfig, CollectorThatCannotCheckItsSettings) {
    writeConf("[0x00070002]\n");
    ScriptedCollector collector(box);
    // "raise" is a statement in Python and cannot stand in an expression, so the scripted answer
    // calls raise_() to throw the exception.
    collector.setAnswers("check_config", ScriptedCollector::List({ScriptedCollector::Py("raise_(KeyError('x'))")}));
    ToolResult raised = RunTool({"check-config"});
    EXPECT_EQ(1, raised.status);
    EXPECT_TRUE(raised.has("unusable\n  check_config raised KeyError: 'x'\n")) << raised.err;
    // The collector's session must be ended last even when check_config raised, so the tool cannot
    // simply leave at the error.
    EXPECT_EQ(collector.calls().back().function, "close_session");

    // The del runs at the end of the module, after the function was defined, so the import
    // succeeds and only check_config is missing. That counts as "not checked" and leaves the
    // status at 0, unlike the failed import below, which gives 1.
    ReplaceCollector(box, box.readFile("/opt/veq/halvorn/bin/qmxsmsrv.py") + "\ndel check_config\n");
    ToolResult older = RunTool({"check-config"});
    EXPECT_EQ(0, older.status) << older.err;
    EXPECT_TRUE(older.has("Collector settings " + settingsPath() +
                          ": not checked (the collector has no check_config())\n"))
        << older.out;

    ReplaceCollector(box, "import no_such_module\n");
    ToolResult broken = RunTool({"check-config"});
    EXPECT_EQ(1, broken.status);
    EXPECT_TRUE(broken.has("collector settings " + settingsPath() + " not checked: cannot import the collector " +
                           box.qmxDir() + "/bin/qmxsmsrv: "))
        << broken.err;
    EXPECT_TRUE(broken.has("0x07   0x0002")) << "the definition file is still checked:\n" << broken.out;
}

}  // namespace
