// qmxsmctl beside the running daemon on one controller, the tool seeing
// another boot id and mount namespace than the daemon (a container beside
// the sandboxed unit): neither deletes the other's live session, so the
// daemon's next cycle goes on with its own session and no new login.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/ToolRun.h"
#include "support/Text.h"

namespace {

long Counter(const SimulatedController& sim, const std::string& name) {
    const std::string state = sim.hook("state");
    const size_t at = state.find("\"" + name + "\": ");
    return at == std::string::npos ? -1 : std::atol(state.c_str() + at + name.size() + 4);
}

}  // namespace

TEST(SessionsBesideProcess, ToolInAnotherBootIdLeavesTheDaemonsSessionAlone) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    Sandbox sandbox;
    DaemonProcess::PrepareRoot(sandbox);
    sandbox.writeDaemonSettings({{"MonitorInterval", 600}});
    SimulatedController sim(sandbox, SimulatedController::GeneratedSeed(20));
    if (!sim.ready()) GTEST_SKIP() << sim.error();
    const std::string flowLog = "/opt/veq/halvorn/log/qmxsmflw.log";
    DaemonProcess daemon(sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(sandbox.readFile(flowLog), ",Wait\n") >= 1; }, 30000))
        << sandbox.readFile(flowLog);
    ASSERT_EQ(sim.liveSessions(), 1);
    const long logins = Counter(sim, "sessions_created");

    // The tool in its own mount namespace, where the boot id reads otherwise.
    sandbox.writeFile("/other-boot-id", "11111111-2222-3333-4444-555555555555\n");
    int status = -1;
    const std::string out =
        Shell("/usr/bin/unshare -m --propagation private sh -c " +
                  QmxShellQuote("mount --bind " + QmxShellQuote(sandbox.path("/other-boot-id")) +
                                " /proc/sys/kernel/random/boot_id && exec " +
                                QmxShellQuote(SimulatedController::Tool()) + " controller --last 3"),
              status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("3 newest entries"), std::string::npos) << out;
    EXPECT_EQ(sim.liveSessions(), 1) << "the daemon's session is left, the tool's logged out";
    EXPECT_EQ(Counter(sim, "sessions_created"), logins + 1) << "the tool's one login";

    // The daemon's next cycle goes on with its own session.
    const std::string cycle = RunTool("cycle --wait 30", status);
    EXPECT_EQ(status, 0) << cycle;
    EXPECT_EQ(Counter(sim, "sessions_created"), logins + 1) << "no new login of the daemon";
    EXPECT_EQ(sim.liveSessions(), 1);
    EXPECT_EQ(daemon.stop(5000), 0);
    EXPECT_EQ(sim.liveSessions(), 0);
}
