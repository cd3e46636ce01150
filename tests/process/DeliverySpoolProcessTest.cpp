// The whole daemon while its report log cannot be written: the reports of
// the pass reach log/indications.log in their order once it can, without
// another cycle; a daemon killed with reports spooled has them written by
// its next start, before that start's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/ProcessFixture.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;

std::vector<Entry> Entries(int count) {
    std::vector<Entry> entries;
    for (int n = 1; n <= count; ++n) {
        Entry e;
        e.eventNumber = n;
        e.eventClass = 0x13;
        e.eventCode = 0x120;
        e.severity = "Critical";
        e.created = e.updated = "2021-07-15T08:09:10Z";
        e.message = "Entry " + std::to_string(n);
        entries.push_back(e);
    }
    return entries;
}

std::vector<int> Upto(int count) {
    std::vector<int> numbers;
    for (int n = 1; n <= count; ++n) numbers.push_back(n);
    return numbers;
}

class DeliverySpoolProcess : public ProcessFixture {
protected:
    void SetUp() override {
        StartSandbox({{"MonitorInterval", 600}});
        ::setenv("LIBSORREL_FAULT_FILE", m_fault.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("LIBSORREL_FAULT_FILE"); }
    std::string m_fault = m_sandbox.root() + "/fault";
};

}  // namespace

TEST_F(DeliverySpoolProcess, AReportLogFailingDuringAPassGetsEveryReportInOrderOnceItWorks) {
    m_sandbox.writeFile("/fault", "write EIO");
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, Entries(30))}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    EXPECT_EQ(indications(), "") << "the log cannot be written yet";
    EXPECT_EQ(m_sandbox.lines("/run/libsorrel/indications." + std::to_string(m_daemon.pid()) + ".spool").size(), 30u);

    ::unlink(m_fault.c_str());
    ASSERT_TRUE(WaitUntil([&] { return ReportedEntryNumbers(indications()).size() == 30; }, 5000)) << indications();
    EXPECT_EQ(ReportedEntryNumbers(indications()), Upto(30));
    EXPECT_EQ(Count(flowLog(), ",Wait\n"), 1u) << "written by the library, not by another cycle";
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(DeliverySpoolProcess, ADaemonKilledWithReportsSpooledHasThemWrittenByItsNextStart) {
    m_sandbox.writeFile("/fault", "fdatasync EIO");
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, Entries(10))}));
    ASSERT_EQ(m_daemon.launch(), 0);
    const pid_t first = m_daemon.waitForPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    m_daemon.waitExit(5000);
    ASSERT_FALSE(m_daemon.running());
    EXPECT_EQ(indications(), "") << "a failed sync leaves no line behind";

    ::unlink(m_fault.c_str());
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, Entries(12))}));
    DaemonProcess next{m_sandbox};
    ASSERT_EQ(next.launch(), 0);
    ASSERT_GT(next.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 2; }, 15000)) << flowLog();
    // The killed run's ten, then the new run's two; none lost, none twice.
    EXPECT_EQ(ReportedEntryNumbers(indications()), Upto(12)) << indications();
    EXPECT_FALSE(m_sandbox.exists("/run/libsorrel/indications." + std::to_string(first) + ".spool"));
    EXPECT_EQ(next.stop(), 0);
}
