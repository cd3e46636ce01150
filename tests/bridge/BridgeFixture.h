// A sandbox with the scripted collector, the interpreter pointed at it and the
// flow log written (every level) below the sandbox.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/QmxDateTime.h"
#include "bridge/QmxiloInfo.h"
#include "common/LogFile.h"
#include "platform/testing.h"
#include "support/PythonFixture.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"

// Each test starts from process-wide settings that SetUp points at its own sandbox; TearDown puts
// back only some of them, so a setting a test changes beyond these reaches the next test.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        PythonFixture::UseSandbox(sandbox);
        QmxSetSleepHook([](DWORD) {});  // registry retries without real pauses
        g_strLogFilePath = flowLogPath();
        g_dwLogLevel = LOG_LEVEL_DEBUG;
        // With the count at zero, this highest signed 32-bit limit keeps a test's few entries far
        // below it.
        g_dwLogMaxSize = 0x7FFFFFFF;
        g_dwLogCurrentSize = 0;
        g_bLogBackup = 0;
        g_iProdGen = 0;
    }

    void TearDown() override {
        // Checked before ClearError, which would hide a leftover error.
        EXPECT_FALSE(PythonFixture::ErrorPending()) << "an interpreter error was left set";
        PythonFixture::ClearError();
        QmxRegClearFaults();
        QmxSetSleepHook(nullptr);
        QmxTraceLogReset();
        g_strLogFilePath.clear();
        g_dwLogLevel = LOG_LEVEL_INFO;
    }

    std::string flowLogPath() const { return sandbox.qmxDir() + "/log/qmxsmflw.log"; }

    // Flow-log lines without their time stamp: "[label],Error,text".
    std::vector<std::string> FlowLog() const {
        std::vector<std::string> entries;
        // Must name the same file as flowLogPath(), where the entries are written.
        for (const auto& line : sandbox.lines("/opt/veq/halvorn/log/qmxsmflw.log")) {
            // Only the first comma cuts, so commas in the text survive; a line without one stays
            // whole.
            size_t comma = line.find(',');
            entries.push_back(comma == std::string::npos ? line : line.substr(comma + 1));
        }
        return entries;
    }

    // Only the level-1 entries.
    std::vector<std::string> FlowLogErrors() const {
        std::vector<std::string> errors;
        // An entry without a label starts directly with "Error,", hence the second test.
        for (const auto& entry : FlowLog())
            if (entry.find("],Error,") != std::string::npos || entry.rfind("Error,", 0) == 0) errors.push_back(entry);
        return errors;
    }

    bool FlowLogHas(const std::string& entry) const {
        for (const auto& line : FlowLog())
            if (line == entry) return true;
        return false;
    }

    // The result is ignored, so a log that does not exist yet is fine.
    void ClearFlowLog() const { ::unlink(flowLogPath().c_str()); }

    // Declared before collector, which is built from it and destroyed first.
    Sandbox sandbox;
    ScriptedCollector collector{sandbox};
};
