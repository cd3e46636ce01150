// The collector's Redfish session through the whole daemon, on a simulated
// controller that allows few sessions: a daemon killed with SIGKILL leaves
// its session on the controller, and the next start deletes it first; a
// stop logs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

}  // namespace

TEST(ControllerSessionProcess, SessionOfAKilledDaemonIsDeletedAtTheNextStartAndAStopLogsOut) {
    Sandbox sandbox;
    DaemonProcess::PrepareRoot(sandbox);
    sandbox.writeDaemonSettings();
    SimulatedController sim(sandbox, SimulatedController::GeneratedSeed(20), {"--config", "{\"session_cap\": 3}"});
    if (!sim.ready()) GTEST_SKIP() << sim.error();
    const std::string flowLog = "/opt/veq/halvorn/log/qmxsmflw.log";
    const std::string record = "/opt/veq/halvorn/etc/qmxsmsrv-collector.session";

    // Three kills and restarts: never more than the one session of the
    // running daemon and the one the last kill left.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t waits = Count(sandbox.readFile(flowLog), ",Wait\n");
        DaemonProcess daemon(sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        const pid_t pid = daemon.waitForPid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(sandbox.readFile(flowLog), ",Wait\n") > waits; }, 30000))
            << sandbox.readFile(flowLog);
        EXPECT_EQ(sim.liveSessions(), 1) << "the session a kill left is deleted after the login";
        struct stat info;
        ASSERT_EQ(::stat(sandbox.path(record).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(sandbox.readFile(record).find("X-Auth-Token"), std::string::npos);
        EXPECT_EQ(sandbox.readFile(record).find(SimulatedController::Password()), std::string::npos);
        if (run == 3) {
            EXPECT_EQ(daemon.stop(5000), 0);
            EXPECT_EQ(sim.liveSessions(), 0) << "the stop logs out";
            EXPECT_FALSE(sandbox.exists(record)) << sandbox.readFile(record);
            break;
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(WaitUntil([&] { return !daemon.running(); }, 5000));
        ::unlink(sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        EXPECT_EQ(sim.liveSessions(), 1) << "a killed daemon cannot log out";
    }
}
