// qmxsmctl cycle --wait and qmxsmctl status beside a daemon whose collector
// is still reading the controller's long log (get_iml answers 202): that is
// no failure, and both say what it is.
#include <gtest/gtest.h>

#include <string>

#include "support/ProcessFixture.h"
#include "support/ToolRun.h"
#include "support/Text.h"

namespace {

class ToolCycleProcess : public ProcessFixture {};

}  // namespace

TEST_F(ToolCycleProcess, CycleOfAFirstReadInProgressIsNoFailure) {
    StartSandbox({{"MonitorInterval", 600}});
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::Answer(202, "[]")}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);

    const struct {
        const char* args;
        int status;
        const char* text;
    } cases[] = {
        {"cycle --wait 20", 0, ": first read of the controller's log in progress (no failure)\n"},
        {"status", 0,
         "first read of the controller's log in progress (nothing reported until the whole log is known)"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string out = RunTool(c.args, status);
        EXPECT_EQ(status, c.status) << c.args << "\n" << out;
        EXPECT_TRUE(Contains(out, c.text)) << c.args << "\n" << out;
        EXPECT_FALSE(Contains(out, "failed")) << c.args << "\n" << out;
    }
    EXPECT_EQ(m_daemon.stop(), 0) << trace();
}
