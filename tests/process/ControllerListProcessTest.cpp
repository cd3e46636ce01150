// qmxsmctl controller on a slow controller with a long log, through the
// shipped collector: the list goes on over several collector calls with a
// progress line after each, within the time --wait allows, and --last N
// reads only the pages of the newest entries, in any log order and paging.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun Controller(const Sandbox& sandbox, const std::string& arguments) {
    const std::string out = sandbox.path("/ctl.out");
    const std::string err = sandbox.path("/ctl.err");
    int raw = std::system((QmxShellQuote(SimulatedController::Tool()) + " controller " + arguments + " >" +
                           QmxShellQuote(out) + " 2>" + QmxShellQuote(err))
                              .c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadWholeFile(out);
    run.err = ReadWholeFile(err);
    return run;
}

// The listing's entry rows (after the column header).
std::vector<std::string> Rows(const std::string& out) {
    std::vector<std::string> rows;
    std::istringstream in(out.substr(out.find(" NUMBER ") == std::string::npos ? out.size() : out.find(" NUMBER ")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty() && line.compare(0, 6, "never:") != 0) rows.push_back(line);
    return rows;
}

long Requests(const SimulatedController& sim) {
    const std::string state = sim.hook("state");
    const size_t at = state.find("\"requests\": ", state.find("\"counters\""));
    return at == std::string::npos ? -1 : std::atol(state.c_str() + at + 12);
}

void AddSetting(const Sandbox& sandbox, const std::string& line) {
    const std::string conf = sandbox.qmxDir() + "/etc/qmxsmsrv-collector.conf";
    WriteWholeFile(conf, ReadWholeFile(conf) + line + "\n");
}

}  // namespace

// 3,000 entries at 0.1 s a request with 5 s a call: 60 pages, so the
// first read spans calls (get_iml answers 202 meanwhile).
TEST(ControllerListProcess, LongLogOnASlowControllerIsListedOverSeveralCallsWithinItsWait) {
    Sandbox sandbox;
    SimulatedController sim(sandbox, "[]", {"--entries", "3000", "--config", R"({"latency": 0.1})"});
    if (!sim.ready()) GTEST_SKIP() << sim.error();
    AddSetting(sandbox, "time_limit = 5");

    ToolRun run = Controller(sandbox, "");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "3000 entries as the daemon reads them:")) << run.out;
    EXPECT_EQ(Rows(run.out).size(), 3000u);
    EXPECT_TRUE(Contains(run.err, "qmxsmctl: reading the IML: ")) << run.err;
    EXPECT_TRUE(Contains(run.err, " entries read after call 1, ")) << run.err;
    EXPECT_TRUE(Contains(run.err, "s of at most 600 s\n")) << run.err;
    // The embedded interpreter writes no compiled files (as root, into the
    // system's Python tree, they would outlive a purge): none in ours either.
    EXPECT_FALSE(sandbox.exists("/opt/veq/halvorn/bin/qmxredfish/__pycache__"));
    EXPECT_FALSE(sandbox.exists("/opt/veq/halvorn/bin/__pycache__"));

    // A wait shorter than the read: ended after the call that passed it,
    // with what to do.
    ToolRun cut = Controller(sandbox, "--wait 1");
    EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    EXPECT_TRUE(Contains(cut.err, "the IML is still being read after ")) << cut.err;
    EXPECT_TRUE(Contains(cut.err, "a longer --wait, or --last N, lists it")) << cut.err;
    EXPECT_FALSE(Contains(cut.out, "entries as the daemon reads them")) << cut.out;
}

// The newest entries cost a few requests, not the log's pages, and are the
// rows the whole listing ends with.
TEST(ControllerListProcess, LastReadsOnlyThePagesOfTheNewestEntries) {
    Sandbox sandbox;
    SimulatedController sim(sandbox, "[]", {"--entries", "4000"});
    if (!sim.ready()) GTEST_SKIP() << sim.error();
    const struct {
        const char* name;
        const char* config;
        long pages;  // requests of the log beyond its first page, at most
    } cases[] = {
        {"oldest first, $skip honoured", R"({"order": "oldest"})", 1},
        {"newest first", R"({"order": "newest"})", 0},
        // Without $skip the pages are walked; the newest are still right.
        {"oldest first, $skip refused", R"({"order": "oldest", "paging": "refuse"})", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.hook("config", c.config);
        ToolRun whole = Controller(sandbox, "");
        ASSERT_EQ(whole.status, 0) << whole.err;
        const std::vector<std::string> all = Rows(whole.out);
        ASSERT_EQ(all.size(), 4000u);

        // --last 0 reads the first page only: the cost of everything else.
        long before = Requests(sim);
        ASSERT_EQ(Controller(sandbox, "--last 0").status, 0);
        const long fixed = Requests(sim) - before;
        before = Requests(sim);
        ToolRun last = Controller(sandbox, "--last 15");
        const long spent = Requests(sim) - before;
        ASSERT_EQ(last.status, 0) << last.out << last.err;
        EXPECT_TRUE(Contains(last.out, "15 newest entries as the daemon reads them (only their pages read):"))
            << last.out;
        EXPECT_EQ(Rows(last.out), std::vector<std::string>(all.end() - 15, all.end()));
        EXPECT_LE(spent - fixed, c.pages);
        EXPECT_FALSE(Contains(last.out + last.err, SimulatedController::Password()));
    }
}
