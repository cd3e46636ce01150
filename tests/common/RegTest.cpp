// Registry accessors: retries counted through the sleep seam, string limits,
// expansion, and the store seen through them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/Reg.h"
#include "platform/testing.h"
#include "support/Sandbox.h"

namespace {

class RegTest : public ::testing::Test {
protected:
    void SetUp() override {
        QmxSetSleepHook([this](DWORD ms) {
            ++m_sleeps;
            EXPECT_EQ(ms, 300u);
        });
    }
    void TearDown() override {
        QmxSetSleepHook(nullptr);
        QmxRegClearFaults();
    }
    Sandbox m_box;
    int m_sleeps = 0;
};

TEST_F(RegTest, EveryFailedAttemptSleepsAndThreeFailuresGiveUp) {
    m_box.setNumber(QMX_PARAMETERS_KEY, "MonitorInterval", 60);
    struct Case {
        QmxRegOp op;
        unsigned failures;
        int result;
        int sleeps;
    } cases[] = {
        {QmxRegOp::Open, 0, 1, 0},  {QmxRegOp::Open, 2, 1, 2},  {QmxRegOp::Open, 3, 0, 3},
        {QmxRegOp::Query, 2, 1, 2}, {QmxRegOp::Query, 3, 0, 3},
    };
    for (const Case& c : cases) {
        m_sleeps = 0;
        QmxRegFailNext(c.op, c.failures);
        DWORD value = 7;
        EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "MonitorInterval", value), c.result);
        EXPECT_EQ(m_sleeps, c.sleeps);
        if (c.result) {
            EXPECT_EQ(value, 60u);
        }
        QmxRegClearFaults();
    }
    // Open and value step have budgets of their own.
    m_sleeps = 0;
    QmxRegFailNext(QmxRegOp::Open, 2);
    QmxRegFailNext(QmxRegOp::Set, 2);
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "ServiceStart", 1u), 1);
    EXPECT_EQ(m_sleeps, 4);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "ServiceStart"), "1");
}

TEST_F(RegTest, MissingKeysAndValuesFailWithoutCreatingAnything) {
    DWORD value = 0;
    char text[128];
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "Absent", value), 0);
    EXPECT_EQ(m_sleeps, 3) << "open succeeds, three value attempts fail";
    m_sleeps = 0;
    EXPECT_EQ(GetRegValue("SOFTWARE\\VEQ\\NoSuchKey", "X", text), 0);
    EXPECT_EQ(m_sleeps, 3);
    EXPECT_EQ(SetRegValue("SOFTWARE\\VEQ\\NoSuchKey", "X", 1u), 0);
    EXPECT_FALSE(m_box.exists("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/NOSUCHKEY"));
    m_sleeps = 0;
    EXPECT_EQ(CheckSubKey(QMX_LOG_KEY), 1);
    EXPECT_EQ(CheckSubKey("software\\veq\\duvarera\\log\\QMXSMSRV"), 1);
    EXPECT_EQ(m_sleeps, 0);
    EXPECT_EQ(CheckSubKey("SOFTWARE\\VEQ\\NoSuchKey"), 0);
    EXPECT_EQ(m_sleeps, 3);

    m_sleeps = 0;
    EXPECT_EQ(CheckSubKey(nullptr), 0);
    EXPECT_EQ(GetRegValue(nullptr, "X", value), 0);
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, nullptr, text), 0);
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, nullptr, "x"), 0);
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", nullptr), 0);
    EXPECT_EQ(m_sleeps, 0);
}

TEST_F(RegTest, StringsUpTo127CharactersAreWrittenAndReadBack) {
    const std::string fits(127, 'a');
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", fits.c_str()), 1);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "CheckedTime"), fits);
    char buf[128 + 8];
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", buf), 1);
    EXPECT_EQ(std::string(buf), fits);

    // Too long: refused before the registry is touched, even for a missing key.
    const std::string tooLong(128, 'b');
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", tooLong.c_str()), 0);
    EXPECT_EQ(SetRegValue("SOFTWARE\\NoSuchKey", "X", tooLong.c_str()), 0);
    EXPECT_EQ(m_sleeps, 0);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "CheckedTime"), fits);

    // A stored value too long for the 128-byte buffer fails every attempt and
    // never writes past the buffer.
    m_box.setValue(QMX_PARAMETERS_KEY, "ReadCreated", std::string(300, 'c'));
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "ReadCreated", buf), 0);
    for (size_t i = 128; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], 'z');
}

TEST_F(RegTest, NumbersAreStoredInDecimal) {
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", 4294967295u), 1);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "ReadEventNumber"), "4294967295");
    DWORD value = 0;
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "readeventnumber", value), 1);
    EXPECT_EQ(value, 4294967295u);
    m_box.setValue(QMX_PARAMETERS_KEY, "StallErrorCount", "many");
    value = 5;
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "StallErrorCount", value), 0);
    EXPECT_EQ(value, 5u) << "a failed read leaves the destination alone";
}

TEST_F(RegTest, ExpandableStringsAreExpanded) {
    const char* saved = std::getenv("QmxDir");
    std::string savedValue = saved ? saved : "";
    unsetenv("QmxDir");
    char out[4096];
    m_box.setValue(QMX_LOG_KEY, "FilePath", "%QmxDir%/log/qmxsmflw.log\n");
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 1);
    EXPECT_EQ(std::string(out), m_box.qmxDir() + "/log/qmxsmflw.log");

    setenv("QmxDir", "/srv/qmx", 1);
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 1);
    EXPECT_EQ(std::string(out), "/srv/qmx/log/qmxsmflw.log");

    // Expanded past 4096 bytes: the read fails and the output stays as it was.
    setenv("QmxDir", std::string(4000, 'd').c_str(), 1);
    m_box.setValue(QMX_LOG_KEY, "FilePath", "%QmxDir%/%QmxDir%");
    std::strcpy(out, "kept");
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 0);
    EXPECT_STREQ(out, "kept");
    // The raw value itself must fit the 4096-byte buffer.
    m_box.setValue(QMX_LOG_KEY, "FilePath", std::string(4096, 'p'));
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 0);

    if (saved)
        setenv("QmxDir", savedValue.c_str(), 1);
    else
        unsetenv("QmxDir");
}

}  // namespace
