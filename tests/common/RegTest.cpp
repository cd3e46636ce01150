// Registry accessors: retries counted through the sleep seam, string limits,
// expansion, and the store seen through them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Reg.h"
#include "platform/testing.h"
#include "support/Sandbox.h"

namespace {

// Fixture that counts retry pauses in m_sleeps, so a test can tell how many attempts failed. gtest
// builds a new fixture for each test, which gives every test its own sandbox and a zero count; a
// test that runs several cases resets the count itself.
class RegTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this, so it must not stay installed once the fixture is gone;
        // TearDown removes it. A pause of any length other than 300 ms fails the test in which it
        // happens.
        QmxSetSleepHook([this](DWORD ms) {
            ++m_sleeps;
            EXPECT_EQ(ms, 300u);
        });
    }
    void TearDown() override {
        QmxSetSleepHook(nullptr);
        // Faults are armed through free functions, not held by the fixture, so leftovers are
        // cleared here before they can reach the next test's calls.
        QmxRegClearFaults();
    }
    Sandbox m_box;
    int m_sleeps = 0;
};

// With two armed failures the first two attempts fail and pause, and the third succeeds: result 1,
// two sleeps. With three, the last failure pauses as well before the call gives up: result 0,
// three sleeps.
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
        QmxRegFailNext(c.op, c.failures, ERROR_ACCESS_DENIED);
        // 7 differs from the stored 60, so a read that reports success without storing anything is
        // noticed.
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
    // Two refused opens and two refused writes make 2 + 2 = 4 pauses and the call still succeeds.
    // With one budget of three attempts shared by both steps it would have given up at the third
    // failure.
    QmxRegFailNext(QmxRegOp::Open, 2, ERROR_READ_FAULT);
    QmxRegFailNext(QmxRegOp::Set, 2, ERROR_WRITE_FAULT);
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "ServiceStart", 1u), 1);
    EXPECT_EQ(m_sleeps, 4);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "ServiceStart"), "1");
}

TEST_F(RegTest, MissingKeysAndValuesFailAtOnceWithoutCreatingAnything) {
    DWORD value = 0;
    char text[128];
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "Absent", value), 0);
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "Absent", text), 0);
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "Absent", text), 0);
    EXPECT_EQ(GetRegValue("SOFTWARE\\VEQ\\NoSuchKey", "X", text), 0);
    EXPECT_EQ(m_sleeps, 0) << "not found is an answer, not a passing fault";
    EXPECT_EQ(SetRegValue("SOFTWARE\\VEQ\\NoSuchKey", "X", 1u), 0);
    EXPECT_EQ(SetRegValue("SOFTWARE\\VEQ\\NoSuchKey", "X", "text"), 0);
    EXPECT_EQ(m_sleeps, 0);
    // The store spells key components in upper case. Looking for the mixed-case name used in the
    // calls would pass even if a key had been created.
    EXPECT_FALSE(m_box.exists("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/NOSUCHKEY"));
    m_sleeps = 0;
    EXPECT_EQ(CheckSubKey(QMX_LOG_KEY), 1);
    // Key lookup ignores letter case, so this spelling must find the key too.
    EXPECT_EQ(CheckSubKey("software\\veq\\duvarera\\log\\QMXSMSRV"), 1);
    EXPECT_EQ(m_sleeps, 0);
    EXPECT_EQ(CheckSubKey("SOFTWARE\\VEQ\\NoSuchKey"), 0);
    // An event without a report-table key, as a past report meets it.
    EXPECT_EQ(CheckSubKey("SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\"
                          "C0019320"),
              0);
    // A file where a key component must be a directory.
    m_box.setValue(QMX_PARAMETERS_KEY, "Plain", "x");
    // The value "Plain" is the file V_PLAIN in the key's directory, so this key path leads through
    // a file. It has to fail like a missing key, with no pause.
    EXPECT_EQ(GetRegValue(std::string(QMX_PARAMETERS_KEY).append("\\V_PLAIN").c_str(), "X", value), 0);
    EXPECT_EQ(m_sleeps, 0);

    EXPECT_EQ(FlushRegKey("SOFTWARE\\VEQ\\NoSuchKey"), 0);
    EXPECT_EQ(m_sleeps, 0);

    m_sleeps = 0;
    // A null key, value name or buffer is refused with 0 at once; a pause here would mean it was
    // treated as a passing fault.
    EXPECT_EQ(CheckSubKey(nullptr), 0);
    EXPECT_EQ(FlushRegKey(nullptr), 0);
    EXPECT_EQ(GetRegValue(nullptr, "X", value), 0);
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, nullptr, text), 0);
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, nullptr, "x"), 0);
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", nullptr), 0);
    EXPECT_EQ(m_sleeps, 0);
}

// Not-found errors end the call at the first failure, whichever step reports them. The other
// errors listed are retried within the three attempts: a write fault armed twice gives 1 after two
// pauses, armed three times it gives 0 after three.
TEST_F(RegTest, OnlyErrorsThatMayPassAreRetried) {
    m_box.setNumber(QMX_PARAMETERS_KEY, "MonitorInterval", 60);
    struct Case {
        QmxRegOp op;
        LONG error;
        unsigned failures;
        int result;
        int sleeps;
    } cases[] = {
        {QmxRegOp::Open, ERROR_FILE_NOT_FOUND, 1, 0, 0},  {QmxRegOp::Open, ERROR_PATH_NOT_FOUND, 1, 0, 0},
        {QmxRegOp::Query, ERROR_FILE_NOT_FOUND, 1, 0, 0}, {QmxRegOp::Query, ERROR_PATH_NOT_FOUND, 1, 0, 0},
        {QmxRegOp::Set, ERROR_FILE_NOT_FOUND, 1, 0, 0},   {QmxRegOp::Open, ERROR_ACCESS_DENIED, 3, 0, 3},
        {QmxRegOp::Query, ERROR_READ_FAULT, 2, 1, 2},     {QmxRegOp::Query, ERROR_INVALID_DATA, 3, 0, 3},
        {QmxRegOp::Set, ERROR_WRITE_FAULT, 2, 1, 2},      {QmxRegOp::Set, ERROR_WRITE_FAULT, 3, 0, 3},
    };
    for (const Case& c : cases) {
        m_sleeps = 0;
        // One armed fault is enough for the not-found cases: the value exists, so a second attempt
        // would succeed and turn the expected 0 into 1.
        QmxRegFailNext(c.op, c.failures, c.error);
        int result;
        if (c.op == QmxRegOp::Set) {
            // Writes the number already stored, so the read cases do not depend on their place in
            // the table.
            result = SetRegValue(QMX_PARAMETERS_KEY, "MonitorInterval", 60u);
        } else {
            DWORD value = 0;
            result = GetRegValue(QMX_PARAMETERS_KEY, "MonitorInterval", value);
        }
        EXPECT_EQ(result, c.result) << static_cast<int>(c.op) << " error " << c.error << " x" << c.failures;
        EXPECT_EQ(m_sleeps, c.sleeps) << static_cast<int>(c.op) << " error " << c.error << " x" << c.failures;
        QmxRegClearFaults();
    }
    m_sleeps = 0;
    QmxRegFailNext(QmxRegOp::Open, 1, ERROR_ACCESS_DENIED);
    DWORD value = 0;
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "Absent", value), 0);
    EXPECT_EQ(m_sleeps, 1) << "one pause for the refused open, none for the absent value";
}

// 127 characters and the terminator fill the 128-byte buffer exactly, which makes 127 the longest
// string that can be read back.
TEST_F(RegTest, StringsUpTo127CharactersAreWrittenAndReadBack) {
    const std::string fits(127, 'a');
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", fits.c_str()), 1);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "CheckedTime"), fits);
    // The 8 bytes after the first 128 are a guard: filled with 'z', they show any write past the
    // size the accessor may use.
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
    m_sleeps = 0;
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "ReadCreated", buf), 0);
    EXPECT_EQ(m_sleeps, 3) << "a value too long is not an absent one";
    // Checks the guard bytes 128 to 135 only; what a failed read leaves in the first 128 bytes is
    // not fixed by this test.
    for (size_t i = 128; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], 'z');
}

TEST_F(RegTest, FlushReachesTheKeyTheWritesWentTo) {
    std::vector<std::string> synced;
    // Writing a value reports other operations to the recorder as well, so only completed flushes
    // are kept.
    QmxRegSetRecorder([&](const QmxRegFsOp& op) {
        if (op.kind == QmxRegFsOp::Flushed) synced.push_back(op.dir);
    });
    for (DWORD v : {1u, 2u, 3u}) ASSERT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", v), 1);
    // The key is spelled in lower case here and must still lead to the directory that the three
    // writes used.
    EXPECT_EQ(FlushRegKey("system\\currentcontrolset\\services\\qmxsystemmanagementservice\\parameters"), 1);
    EXPECT_EQ(FlushRegKey(QMX_PARAMETERS_KEY), 1);  // nothing left to flush
    QmxRegSetRecorder(nullptr);
    // Exactly one entry is expected: the first flush covers all three writes, and the second finds
    // nothing pending, reports nothing and still returns 1.
    EXPECT_EQ(synced, std::vector<std::string>{m_box.keyDir(QMX_PARAMETERS_KEY)});
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "ReadEventNumber"), "3");
    EXPECT_EQ(m_sleeps, 0);
}

TEST_F(RegTest, NumbersAreStoredInDecimal) {
    // The largest DWORD shows that numbers are handled as unsigned: signed formatting would store
    // "-1".
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "ReadEventNumber", 4294967295u), 1);
    EXPECT_EQ(m_box.value(QMX_PARAMETERS_KEY, "ReadEventNumber"), "4294967295");
    DWORD value = 0;
    // Value names, like key names, are found whatever their letter case.
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "readeventnumber", value), 1);
    EXPECT_EQ(value, 4294967295u);
    m_box.setValue(QMX_PARAMETERS_KEY, "StallErrorCount", "many");
    value = 5;
    EXPECT_EQ(GetRegValue(QMX_PARAMETERS_KEY, "StallErrorCount", value), 0);
    EXPECT_EQ(value, 5u) << "a failed read leaves the destination alone";
}

TEST_F(RegTest, ExpandableStringsAreExpanded) {
    const char* saved = std::getenv("QmxDir");
    // Copied because the pointer from getenv may become invalid once the variable is changed;
    // afterwards saved is only tested for null.
    std::string savedValue = saved ? saved : "";
    unsetenv("QmxDir");
    char out[4096];
    m_box.setValue(QMX_LOG_KEY, "FilePath", "%QmxDir%/log/qmxsmflw.log\n");
    // With QmxDir unset, the expansion falls back to the sandbox's own directory. The newline that
    // ends the stored text is not part of the value.
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 1);
    EXPECT_EQ(std::string(out), m_box.qmxDir() + "/log/qmxsmflw.log");

    setenv("QmxDir", "/srv/qmx", 1);
    // Once the variable is set, it takes precedence over the fallback.
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 1);
    EXPECT_EQ(std::string(out), "/srv/qmx/log/qmxsmflw.log");

    // Expanded past 4096 bytes: the read fails and the output stays as it was.
    setenv("QmxDir", std::string(4000, 'd').c_str(), 1);
    // The raw text has only 17 characters, but it expands to 4000 + 1 + 4000 = 8001, so it is the
    // expansion that breaks the limit.
    m_box.setValue(QMX_LOG_KEY, "FilePath", "%QmxDir%/%QmxDir%");
    std::strcpy(out, "kept");
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 0);
    EXPECT_STREQ(out, "kept");
    // The raw value itself must fit the 4096-byte buffer.
    m_box.setValue(QMX_LOG_KEY, "FilePath", std::string(4096, 'p'));
    // 4096 characters leave no room for the terminator. Without a percent sign in the text,
    // expansion plays no part in this failure.
    EXPECT_EQ(GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", out), 0);

    // A variable that was absent is removed again, not set to an empty string, since later code
    // can tell the two apart.
    if (saved)
        setenv("QmxDir", savedValue.c_str(), 1);
    else
        unsetenv("QmxDir");
}

}  // namespace
