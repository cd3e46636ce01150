// The daemon as a whole, started like an init system starts it, in a sandbox
// root: refusals and their exit codes, the pid file, settings in the flow log,
// the release sequence, start-up failures that end the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/Text.h"

namespace {

std::string FlowLog(const Sandbox& sandbox) { return sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
std::string Trace(const Sandbox& sandbox) { return sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"); }
std::string Indications(const Sandbox& sandbox) { return sandbox.readFile("/opt/veq/halvorn/log/indications.log"); }

// Every optional value present, so no read pays the accessor's retry sleeps.
void FillSettings(const Sandbox& sandbox) {
    // These writes go into the sandbox's own settings, so they must be made before launch(), which
    // starts the daemon that reads them.
    sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 5);
    sandbox.setNumber(Sandbox::kLogKey, "Generation", 2);
    sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 524288);
    sandbox.setValue(Sandbox::kLogKey, "FilePath", "%QmxDir%/log/qmxsmflw.log");
    // One loop gives 0 to the four switches and counts that the tests below leave at their plain
    // setting.
    for (const char* name : {"JapaneseMessage", "RecommendedAction", "ServiceStart", "NumberOfBackup"})
        sandbox.setNumber(Sandbox::kParameters, name, 0);
    sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 10);
    sandbox.setNumber(Sandbox::kParameters, "MaxDatSize", 65536);
}

}  // namespace

TEST(ServiceProcess, InactiveCoreServiceExitsWithOneAndWritesNoPidFile) {
    Sandbox sandbox;
    DaemonProcess::PrepareRoot(sandbox);
    ::unlink(sandbox.path("/run/VAVuverazud.pid").c_str());
    // The file exists but holds no number. With the copy under /run removed first, the test shows
    // that the presence of a pid file does not count as an active core service.
    sandbox.writeFile("/var/run/VAVuverazud.pid", "not-a-pid\n");
    DaemonProcess daemon(sandbox);

    // The refusal comes back from launch() itself as 1, so there is no daemon process to wait for.
    // A start that fails later gives 5 in the tests below, and a running service gives 0.
    EXPECT_EQ(daemon.launch(), 1);
    EXPECT_FALSE(sandbox.exists("/var/run/QMXsmsrv.pid"));
    EXPECT_TRUE(Contains(Trace(sandbox), "VAVuverazud is not active!So QMXsmsrv exit")) << Trace(sandbox);
}

TEST(ServiceProcess, MissingAlertLibraryEndsTheStartWithStatusZero) {
    Sandbox sandbox;
    DaemonProcess::PrepareRoot(sandbox, /*withAlertLibrary=*/false);
    FillSettings(sandbox);
    DaemonProcess daemon(sandbox);

    // The launching process tells the caller that the start failed.
    ASSERT_EQ(daemon.launch(), 5);
    // Two processes are checked here. The launching one has already answered 5, yet the daemon
    // process still has a pid to find, and it ends by itself with status 0 because the failed
    // start is handled as an orderly stop.
    ASSERT_GT(daemon.waitForPid(), 0);
    EXPECT_EQ(daemon.waitExit(10000), 0);

    std::string flow = FlowLog(sandbox);
    EXPECT_TRUE(Contains(flow, "[LoadReportFunc],Error,libsorrel.so\n")) << flow;
    EXPECT_TRUE(Contains(flow, "[LoadReportFunc],Error,LoadReportFunc\n")) << flow;
    // The search is for a part of the name, so a line such as "[QmxMonitoringThread],End" would
    // fail this check too.
    EXPECT_FALSE(Contains(flow, "MonitoringThread")) << "no thread may start: " << flow;
    // Both events are closed even though no thread was started, so this early exit goes through
    // the normal release of handles.
    EXPECT_TRUE(Contains(flow, "[CloseHandle],Debug,ServerStopEvent\n"));
    EXPECT_TRUE(Contains(flow, "[CloseHandle],Debug,ExitThreadEvent\n"));
    // Read after waitExit(), so this is the final state and not one from the middle of the
    // shutdown.
    std::string status = sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status");
    EXPECT_TRUE(Contains(status, "state=stopped\n")) << status;
    EXPECT_TRUE(Contains(status, "stopped_by=The alert library " + sandbox.qmxDir() +
                                     "/lib/libsorrel.so cannot be used; the service ends.\n"))
        << status;
}

// Here the alert library is present, so the failure can be sent out as a report before the service
// ends. That is why this test looks in the indications log and expects the library to be released
// afterwards.
TEST(ServiceProcess, MissingDefinitionFileIsReportedAndEndsTheService) {
    Sandbox sandbox;
    DaemonProcess::PrepareRoot(sandbox);
    FillSettings(sandbox);
    ::unlink((sandbox.qmxDir() + "/data/qmxsmsrv.conf").c_str());
    DaemonProcess daemon(sandbox);

    ASSERT_EQ(daemon.launch(), 5);
    ASSERT_GT(daemon.waitForPid(), 0);
    EXPECT_EQ(daemon.waitExit(10000), 0);

    std::string indications = Indications(sandbox);
    // Source and event ID are matched as one string, so the two fields must stay next to each
    // other and in this order in the log line.
    EXPECT_TRUE(Contains(indications, "\"source\":\"QMXSystemManagementService\",\"event_id\":\"0xC000238D\""))
        << indications;
    EXPECT_TRUE(Contains(indications, "Definition File(qmxsmsrv.conf) Not Found"));
    std::string flow = FlowLog(sandbox);
    EXPECT_TRUE(Contains(flow, "[GetTargetEventInfo],Error,File Open\n")) << flow;
    EXPECT_TRUE(Contains(flow, "[FreeLibrary],Debug,ReportLib\n")) << flow;
    std::string status = sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status");
    EXPECT_TRUE(Contains(status, "stopped_by=The target-event definition file " + sandbox.qmxDir() +
                                     "/data/qmxsmsrv.conf is missing (report 0xC000238D)"))
        << status;
}

TEST(ServiceProcess, SystemdModeWritesTheChildPidToRunAndTheLauncherExitsZero) {
    Sandbox sandbox;
    // No collector: the service runs until its monitoring thread gives up.
    DaemonProcess::PrepareRoot(sandbox);
    DaemonProcess::MakeSystemd(sandbox);
    FillSettings(sandbox);
    DaemonProcess daemon(sandbox);

    ASSERT_EQ(daemon.launch(), 0);
    pid_t pid = daemon.waitForPid();
    ASSERT_GT(pid, 0);
    // The file is read before waitExit() because this service ends on its own, without a call to
    // stop().
    std::string text = sandbox.readFile("/run/QMXsmsrv.pid");
    // The whole content is compared: for pid 1234 the file must be exactly "1234", and "1234\n"
    // would fail.
    EXPECT_EQ(text, std::to_string(pid)) << "digits only, no line end";
    EXPECT_EQ(daemon.waitExit(10000), 0);
}
