// qmxsmctl controller against the controller simulator through the shipped
// collector: what it lists is what the daemon reads, and a refused login
// ends it with the collector's status, never with the password.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

class ControllerCommandSimulator : public ::testing::Test {
protected:
    ToolRun controller() {
        const std::string out = m_sandbox.path("/ctl.out");
        const std::string err = m_sandbox.path("/ctl.err");
        // Both runs write to the same two files. The shell's > truncates them first, so the
        // refused run is not judged by text the listing left.
        int raw = std::system((QmxShellQuote(SimulatedController::Tool()) + " controller >" + QmxShellQuote(out) +
                               " 2>" + QmxShellQuote(err))
                                  .c_str());
        ToolRun run;
        // A shell that did not exit normally gives -1, which matches neither expected status.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = ReadWholeFile(out);
        run.err = ReadWholeFile(err);
        return run;
    }

    Sandbox m_sandbox;
};

}  // namespace

TEST_F(ControllerCommandSimulator, ListsTheSimulatorsEntriesWithTargetsAndRefusedLoginFails) {
    WriteWholeFile(m_sandbox.qmxDir() + "/data/qmxsmsrv.conf", "[0x00130120]\n[0x00070002]\n");
    SimulatedController sim(m_sandbox, R"([
 {"Created": "2026-01-05T10:00:00+00:00", "Severity": "OK", "Message": "Server power restored.",
  "Oem": {"Veq": {"Class": 33, "Code": 1}}},
 {"Created": "2026-01-06T10:00:00+00:00", "Severity": "Critical", "Message": "Power supply 2 lost input power.",
  "MessageId": "0x87000201"},
 {"Created": "2026-01-07T10:00:00+00:00", "Severity": "Warning", "Message": "System fan 3 failure.",
  "Oem": {"Veq": {"Class": 19, "Code": 288}}}
])");
    if (!sim.ready()) GTEST_SKIP() << sim.error();

    ToolRun run = controller();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Generation:   5, from ")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Event stream: none (the service root names no EventService)")) << run.out;
    sim.hook("config", R"({"stream": "on"})");
    const ToolRun streaming = controller();
    EXPECT_TRUE(Contains(streaming.out, "Event stream: offered at /redfish/v1/EventService/SSE")) << streaming.out;
    EXPECT_TRUE(Contains(run.out, "3 entries as the daemon reads them:")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[0x00210001]  no      Server power restored.")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[0x00070002]  yes     Power supply 2 lost input power.")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[0x00130120]  yes     System fan 3 failure.")) << run.out;
    EXPECT_TRUE(Contains(run.out, "      3  2026-01-07 10:00:00  2026-01-07 10:00:00  Warning ")) << run.out;
    EXPECT_FALSE(Contains(run.out + run.err, SimulatedController::Password()));

    // A stored password the controller does not accept (stored without the
    // try, which would refuse it).
    ASSERT_EQ(std::system(("printf 'monitor\\nwrong-Pw2\\n' | " + QmxShellQuote(SimulatedController::Tool()) +
                           " credentials --no-login-check >/dev/null")
                              .c_str()),
              0);
    ToolRun refused = controller();
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "status 401: the controller refused the login")) << refused.err;
    EXPECT_FALSE(Contains(refused.err, "no controller generation")) << refused.err;
    EXPECT_FALSE(Contains(refused.out + refused.err, "wrong-Pw2"));
    // The collector's diagnostics file is the daemon's log, not the tool's.
    EXPECT_FALSE(Contains(ReadWholeFile(m_sandbox.qmxDir() + "/log/qmxsmsrv-collector.log"), "status=401"));
}
