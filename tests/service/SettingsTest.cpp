// Service-wide settings: monitoring settings with their defaults and clamps,
// the service-start flag, and the internal trace settings read before the
// registry interface is used.
#include <gtest/gtest.h>

#include <string>

#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "platform/testing.h"
#include "service/Service.h"
#include "support/Sandbox.h"
#include "support/Text.h"

namespace {

// Stores text values in a sandboxed registry, calls the settings readers and checks the globals or
// out parameters they fill. The fixture points the flow log into the sandbox, so tests can also
// check what was logged, and replaces sleeping with a counter. That hook and the log settings are
// process-wide globals, set before a test and partly undone after it. The last test needs neither
// and uses a sandbox of its own.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QmxSetSleepHook([this](DWORD ms) { m_sleptMs += ms; });
        g_strLogFilePath = m_sandbox.qmxDir() + "/log/qmxsmflw.log";
        // The tests look for Debug lines, so the level has to let them through.
        g_dwLogLevel = 5;
        g_dwLogCurrentSize = 0;
        g_bLogBackup = 0;
    }
    void TearDown() override {
        // The hook holds this fixture's address and must not outlive it.
        QmxSetSleepHook(nullptr);
        g_strLogFilePath.clear();
    }
    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }

    Sandbox m_sandbox;
    DWORD m_sleptMs = 0;
};

}  // namespace

TEST_F(SettingsTest, MonitoringSettingsApplyDefaultsAndClamps) {
    // The interval is stored in seconds and read as milliseconds, with a floor of 10 s: "9" and
    // "0" give 10000, "60" gives 60000, while an absent value gives 30000. For the Japanese flag
    // "1" counts as on, "2" and "abc" as off. The action also takes hexadecimal, so "0x10" is 16.
    struct Case {
        const char* interval;  // nullptr: value absent
        DWORD expectedCycle;
        const char* japanese;
        DWORD expectedJapanese;
        const char* action;
        DWORD expectedAction;
    } cases[] = {
        {"0", 10000, "1", 1, "5", 5},
        {"9", 10000, "2", 0, "0", 0},
        {"10", 10000, "0", 0, "1", 1},
        {"60", 60000, nullptr, 0, nullptr, 0},
        {nullptr, 30000, "abc", 0, "0x10", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval ? c.interval : "(absent)");
        // The rows share one sandbox, so an absent value has to be removed. Otherwise the last row
        // would still find "60" and give 60000 instead of 30000.
        auto set = [&](const char* name, const char* value) {
            if (value)
                m_sandbox.setValue(Sandbox::kParameters, name, value);
            else
                m_sandbox.removeValue(Sandbox::kParameters, name);
        };
        set("MonitorInterval", c.interval);
        set("JapaneseMessage", c.japanese);
        set("RecommendedAction", c.action);
        GetMonitoringInfo();
        EXPECT_EQ(g_dwMonitoringCycle, c.expectedCycle);
        EXPECT_EQ(g_bJapaneseMessage, c.expectedJapanese);
        EXPECT_EQ(g_dwShowRecommendedAction, c.expectedAction);
    }
    // Read once after the loop, so it holds the lines of all five rows.
    std::string log = flowLog();
    EXPECT_TRUE(Contains(log, ",Cycle=10000\n")) << log;
    EXPECT_TRUE(Contains(log, ",Cycle=30000\n"));
    EXPECT_TRUE(Contains(log, ",JP=01\n"));
    EXPECT_TRUE(Contains(log, ",Action=05\n"));
    EXPECT_TRUE(Contains(log, "[GetMonitoringInfo],Debug,Start\n"));
}

TEST_F(SettingsTest, ServiceStartFlagIsReadAndWrittenAsOne) {
    GetServiceStart();
    EXPECT_EQ(g_dwServiceStart, 0u) << "absent value means first start";

    EXPECT_EQ(SetServiceStart(), 1);
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ServiceStart"), "1");
    GetServiceStart();
    EXPECT_EQ(g_dwServiceStart, 1u);
    EXPECT_TRUE(Contains(flowLog(), "[SetServiceStart],OK\n"));
}

TEST_F(SettingsTest, FailedFlagWriteLogsTheErrorCodeAndNoEnd) {
    // Without the key's directory the write has no key to go to.
    RemoveTree(m_sandbox.keyDir(Sandbox::kParameters));
    EXPECT_EQ(SetServiceStart(), 0);
    std::string log = flowLog();
    EXPECT_TRUE(Contains(log, "[SetServiceStart],Error,0x")) << log;
    EXPECT_FALSE(Contains(log, "[SetServiceStart],Debug,End"));
    // The counter is fed by the sleep hook, so a retry pause would show here.
    EXPECT_EQ(m_sleptMs, 0u) << "a missing key is final: no retry pauses";
}

TEST(InternalLogSettings, DefaultsAndAdjustments) {
    Sandbox sandbox;
    // One byte more than the 503 offered, which leaves the final zero in place.
    char path[504] = {};
    DWORD maxSize = 0, generations = 0;

    GetInternalLogInfo(path, 503, &maxSize, &generations);
    EXPECT_EQ(std::string(path), sandbox.qmxDir() + "/log/QMXsmsrv.log");
    EXPECT_EQ(maxSize, 4194304u);
    EXPECT_EQ(maxSize >> 10, 4096u);
    EXPECT_EQ(generations, 5u);

    sandbox.setValue(Sandbox::kInternalKey, "FilePath", "");
    sandbox.setValue(Sandbox::kInternalKey, "MaxLogSize", "500");
    sandbox.setValue(Sandbox::kInternalKey, "Generation", "0");
    GetInternalLogInfo(path, 503, &maxSize, &generations);
    EXPECT_EQ(std::string(path), sandbox.qmxDir() + "/log/QMXsmsrv.log") << "empty value takes the default";
    // The shift gives 1 for sizes from 1024 to 2047. A stored 500 must have been raised, since 500
    // >> 10 is 0.
    EXPECT_EQ(maxSize >> 10, 1u);
    EXPECT_EQ(generations, 0u) << "a stored 0 stays 0";

    sandbox.setValue(Sandbox::kInternalKey, "FilePath", "/var/tmp/custom.log\n");
    GetInternalLogInfo(path, 503, &maxSize, &generations);
    EXPECT_EQ(std::string(path), "/var/tmp/custom.log") << "a setting is taken as it is";

    // A long value cannot overrun the buffer: 503 bytes are offered.
    sandbox.setValue(Sandbox::kInternalKey, "FilePath", std::string(2000, 'x'));
    GetInternalLogInfo(path, 503, &maxSize, &generations);
    EXPECT_LT(std::string(path).size(), 504u);

    // Null arguments: nothing happens.
    GetInternalLogInfo(nullptr, 503, &maxSize, &generations);
    // These two calls have no checks after them; they pass by returning.
    GetInternalLogInfo(path, 0, &maxSize, &generations);
}
