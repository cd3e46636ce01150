// Flow log and detection log: line layouts, level filter, size count,
// rotation into generations, settings, and files that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "../platform/HostileFiles.h"
#include "common/LogFile.h"
#include "common/Reg.h"
#include "platform/testing.h"
#include "service/qmxsmsrv.h"
#include "support/Sandbox.h"

namespace {

// Drives WriteLog, WriteDat and the settings readers against real files below a sandbox root, then
// checks the bytes on disk and the global counters and flags these functions share. A counted line
// adds to the size count, passing the limit raises the backup flag, and the next counted line
// carries out the rotation. SetUp puts the globals back to known values before each test because
// they outlive a single test. WriteDat reports its start, end and error code through the flow log,
// so the detection-log tests read that log for the outcome.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Waits that go through the hook return at once, so the failure tests run without delay.
        QmxSetSleepHook([](DWORD) {});
        g_strQmxDir = m_box.qmxDir();
        m_flow = m_box.qmxDir() + "/log/qmxsmflw.log";
        m_dat = m_box.qmxDir() + "/log/qmxsmsel.log";
        g_strLogFilePath = m_flow;
        // Level 5 lets debug lines through, so under this default each WriteDat call also leaves
        // lines in the flow log. Tests that compare the last flow line after a failure lower it to
        // 3.
        g_dwLogLevel = 5;
        g_dwLogGeneration = 2;
        g_dwLogMaxSize = 1024;
        g_dwLogCurrentSize = 0;
        g_bLogBackup = 0;
        g_dwDatGeneration = 4;
        g_dwDatMaxSize = 1024;
        g_dwDatCurrentSize = 0;
        g_bDatBackup = 0;
    }
    // The write fault, the sleep hook, the trace log and the log path are all process-wide. Left
    // set, a fault not yet used up would hit the first write of the next test.
    void TearDown() override {
        QmxWriteFailNext(0);
        QmxSetSleepHook(nullptr);
        QmxTraceLogReset();
        g_strLogFilePath.clear();
    }
    // Lines of a file with the flow-log time stamp checked and removed.
    std::vector<std::string> flowLines(const std::string& path) {
        std::vector<std::string> out;
        // The sandbox takes paths as seen from its root, so the root prefix is cut off. The path
        // passed in must therefore lie below that root.
        for (std::string line : m_box.lines(path.substr(m_box.root().size()))) {
            // "YYYY-MM-DD hh:mm:ss,"
            const char* layout = "dddd-dd-dd dd:dd:dd,";
            bool ok = line.size() >= 20;
            // A 'd' in the layout accepts any digit and every other character must match itself.
            // Lines shorter than 20 characters fail before they are indexed, and the cast keeps
            // bytes above 127 within what isdigit accepts. A failing line is returned whole, so
            // the caller's comparison shows it.
            for (size_t i = 0; ok && i < 20; ++i)
                ok = layout[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == layout[i];
            EXPECT_TRUE(ok) << line;
            out.push_back(ok ? line.substr(20) : line);
        }
        return out;
    }
    // Fills the flow log with counted lines until a rotation is pending.
    void fillPastLimit() {
        // Each line counts 129: 20 for the stamp, 7 for "[Fill],", 100 for the text and 2 more.
        // Eight lines make 1032, just past the limit of 1024. The cap of 100 rounds turns a flag
        // that is never raised into a failed assertion instead of an endless loop.
        for (int i = 0; i < 100 && g_bLogBackup == 0; ++i) WriteLog(std::string(100, 'f'), "Fill", 3, 0);
        ASSERT_EQ(g_bLogBackup, 1u);
    }

    // The test framework builds a new fixture object for each test, so the sandbox and the paths
    // derived from it in SetUp are not carried over from the test before.
    Sandbox m_box;
    std::string m_flow, m_dat;
};

TEST_F(LogFileTest, FlowLogLineLayout) {
    WriteLog("GetSrc=07", "GetProdGen", 3, 0);
    WriteLog("DateTime Status=-1", "CallMethod", 1, 0);
    WriteLog("Start", "WriteDat", 5, 0);
    WriteLog("Check", "", 3, 0);
    WriteLog("a\nb", "Multi", 3, 1);
    // The level picks the word after the label: 1 gives "Error,", 5 gives "Debug,", and 3 gives
    // none. An empty label drops the brackets together with their comma, which leaves "Check"
    // alone behind the stamp.
    std::vector<std::string> expected = {"[GetProdGen],GetSrc=07", "[CallMethod],Error,DateTime Status=-1",
                                         "[WriteDat],Debug,Start", "Check", "[Multi],a"};
    struct stat st;
    ASSERT_EQ(stat(m_flow.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The text's own line feed is kept: "b" stands on a line of its own.
    auto raw = m_box.lines("/opt/veq/halvorn/log/qmxsmflw.log");
    ASSERT_EQ(raw.size(), 6u);
    EXPECT_EQ(raw.back(), "b");
    // The continuation line "b" has no time stamp and would fail the check in flowLines. It is
    // taken off, and the file is rebuilt from the five stamped lines before flowLines reads it.
    raw.pop_back();
    WriteWholeFile(m_flow, "");
    for (const auto& line : raw) WriteWholeFile(m_flow, ReadWholeFile(m_flow) + line + "\n");
    EXPECT_EQ(flowLines(m_flow), expected);
}

// The files stay open between lines. A file removed (or replaced) meanwhile
// is created anew at the next line; one renamed away keeps the lines of the
// running cycle, and the cycle's end lets the next line start a new file.
TEST_F(LogFileTest, OpenLogFilesFollowRemovalAtOnceAndARenameAtTheCycleEnd) {
    WriteLog("one", "", 3, 0);
    WriteDat("d1");
    ASSERT_EQ(::unlink(m_flow.c_str()), 0);
    ASSERT_EQ(::unlink(m_dat.c_str()), 0);
    WriteLog("two", "", 3, 0);
    WriteDat("d2");
    // The two debug lines come from the WriteDat("d2") call at level 5. Those of the "d1" call
    // went into the file that was removed.
    EXPECT_EQ(flowLines(m_flow), (std::vector<std::string>{"two", "[WriteDat],Debug,Start", "[WriteDat],Debug,End"}))
        << "the removed file's lines are gone, the new one has every line since";
    WriteLog("three", "", 3, 0);
    EXPECT_EQ(ReadWholeFile(m_dat), "d2\n");

    ASSERT_EQ(::rename(m_flow.c_str(), (m_flow + ".old").c_str()), 0);
    WriteLog("four", "", 3, 0);
    // Up to here the descriptor still points at the renamed file, so "four" lands in the .old
    // file. Closing forces "five" to open the configured path again.
    CloseLogFiles();
    WriteLog("five", "", 3, 0);
    EXPECT_EQ(flowLines(m_flow + ".old").back(), "four");
    EXPECT_EQ(flowLines(m_flow), std::vector<std::string>{"five"});
}

// A detach closes every descriptor: the number of the kept one may then name
// another file, which must be neither written nor closed.
TEST_F(LogFileTest, ADescriptorClosedBehindItsBackIsForgotten) {
    WriteLog("one", "", 3, 0);
    struct stat own;
    ASSERT_EQ(::stat(m_flow.c_str(), &own), 0);
    const std::string other = m_box.qmxDir() + "/log/other";
    int reused = -1;
    // Looks for the descriptor WriteLog has kept open by comparing device and inode with those of
    // the log's path. The search starts at 3, behind the standard streams, and ends with the first
    // match, whose number is then handed to another file.
    for (int fd = 3; fd < 64 && reused < 0; ++fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino) continue;
        const int otherFd = ::open(other.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(otherFd, 0);
        // dup2 closes the log's descriptor and puts the other file on the same number in one step,
        // so no other open can take the number in between.
        ASSERT_EQ(::dup2(otherFd, fd), fd);  // closed, and the number taken
        ::close(otherFd);
        reused = fd;
    }
    // Without a match no descriptor was swapped, and the checks below would pass without proving
    // anything.
    ASSERT_GE(reused, 0) << "the flow log is kept open";
    WriteLog("two", "", 3, 0);
    EXPECT_EQ(flowLines(m_flow), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(ReadWholeFile(other), "");
    struct stat st;
    // Opening the log again must not close the old number first, since by now it belongs to the
    // other file.
    EXPECT_EQ(::fstat(reused, &st), 0) << "the other file's descriptor stays open";
    ::close(reused);
}

TEST_F(LogFileTest, CountAddsTwoPerCountedLineAndFlagOneIsNotCounted) {
    WriteLog("Check", "", 3, 0);
    // 20 characters of stamp with its comma and 5 of "Check" make 25, so the first counted line
    // brings the count to 27.
    const DWORD lineLength = 20 + 5;
    EXPECT_EQ(g_dwLogCurrentSize, lineLength + 2);
    WriteLog("Check", "", 3, 1);
    EXPECT_EQ(g_dwLogCurrentSize, lineLength + 2);
    g_dwLogLevel = 3;
    DWORD before = g_dwLogCurrentSize;
    // Level 5 lies above the configured 3, so the line is dropped before it can touch the count.
    WriteLog("filtered", "Label", 5, 0);
    EXPECT_EQ(g_dwLogCurrentSize, before);
}

TEST_F(LogFileTest, LevelFilterAndPendingRotation) {
    // A line is written when its level is not above the configured one. Level 0 therefore silences
    // even errors, which have level 1.
    struct Case {
        DWORD logLevel;
        DWORD level;
        bool written;
    } cases[] = {{3, 5, false}, {3, 3, true}, {3, 1, true}, {0, 1, false}, {5, 5, true}, {1, 3, false}};
    for (const Case& c : cases) {
        ::unlink(m_flow.c_str());
        ::unlink((m_flow + "1").c_str());
        g_dwLogLevel = c.logLevel;
        // Setting the flag by hand saves filling the file. The log was removed just before, so the
        // rotation finds nothing to move and must still clear the flag.
        g_bLogBackup = 1;  // a rotation is due
        WriteLog("text", "L", c.level, 0);
        EXPECT_EQ(m_box.exists("/opt/veq/halvorn/log/qmxsmflw.log"), c.written) << c.logLevel << "/" << c.level;
        // Only a written line rotates.
        EXPECT_EQ(g_bLogBackup, c.written ? 0u : 1u) << c.logLevel << "/" << c.level;
    }
}

TEST_F(LogFileTest, RotationKeepsTheConfiguredGenerations) {
    // With 3 generations and backups old1 and old2, old2 moves to 3, old1 to 2 and the full log to
    // 1. When old3 exists as well, it falls off the end. With 1 generation the full log takes the
    // place of old1.
    struct Case {
        DWORD generations;
        std::vector<std::string> before;  // backups 1.. present before the rotation
        std::vector<std::string> after;   // expected backups 1.. after it ("" = current file's old content)
    } cases[] = {
        {0, {"old1"}, {"old1"}},
        {1, {"old1"}, {""}},
        {3, {"old1", "old2"}, {"", "old1", "old2"}},
        {3, {"old1", "old2", "old3"}, {"", "old1", "old2"}},
    };
    for (const Case& c : cases) {
        // Backups left by the previous case would otherwise be shifted along and upset the
        // expected numbering.
        RemoveTree(m_box.qmxDir() + "/log");
        MakeDirs(m_box.qmxDir() + "/log");
        for (size_t k = 0; k < c.before.size(); ++k) WriteWholeFile(m_flow + std::to_string(k + 1), c.before[k]);
        g_dwLogGeneration = c.generations;
        g_dwLogCurrentSize = 0;
        g_bLogBackup = 0;
        fillPastLimit();
        const DWORD count = g_dwLogCurrentSize;
        WriteLog("after", "", 3, 1);  // flag 1: no rotation, no count
        EXPECT_EQ(g_bLogBackup, 1u);
        EXPECT_EQ(g_dwLogCurrentSize, count);
        EXPECT_EQ(flowLines(m_flow).back(), "after");
        // Read after the uncounted line and before the rotating one, so "after" belongs to the
        // content expected in backup 1.
        const std::string full = ReadWholeFile(m_flow);
        WriteLog("next", "", 3, 0);
        EXPECT_EQ(g_bLogBackup, 0u);
        auto current = flowLines(m_flow);
        ASSERT_EQ(current.size(), 1u) << c.generations;
        EXPECT_EQ(current[0], "next");
        // The count restarts with the line that caused the rotation: 20 for the stamp, 4 for
        // "next" and 2 more make 26.
        EXPECT_EQ(g_dwLogCurrentSize, 20u + 4 + 2);
        if (c.generations == 0) {
            EXPECT_EQ(ReadWholeFile(m_flow + "1"), "old1") << "generation 0 deletes, it does not move";
            continue;
        }
        for (size_t k = 0; k < c.after.size(); ++k) {
            bool exists = false;
            std::string content = ReadWholeFile(m_flow + std::to_string(k + 1), &exists);
            EXPECT_TRUE(exists) << k + 1;
            EXPECT_EQ(content, c.after[k].empty() ? full : c.after[k]) << c.generations << " backup " << k + 1;
        }
        // The expected list is as long as the number of generations in the cases that get here, so
        // the next higher number must not exist. For 3 generations that is backup 4.
        EXPECT_FALSE(m_box.exists("/opt/veq/halvorn/log/qmxsmflw.log" + std::to_string(c.after.size() + 1)));
    }
}

TEST_F(LogFileTest, UnwritableFlowLogDropsLinesWithoutCrashing) {
    // The first path lacks its parent directories. The second treats the flow log as a directory,
    // which is why a plain file is written there before the loop.
    const std::vector<std::string> paths = {m_box.qmxDir() + "/missing/dir/flow.log",
                                            m_box.qmxDir() + "/log/qmxsmflw.log/inside"};
    WriteWholeFile(m_flow, "a plain file where a directory is expected\n");
    for (const std::string& path : paths) {
        g_strLogFilePath = path;
        // Starting from 10 instead of 0 tells a count left alone from one that was reset.
        g_dwLogCurrentSize = 10;
        g_bLogBackup = 0;
        WriteLog("lost", "L", 3, 0);
        EXPECT_EQ(g_dwLogCurrentSize, 10u) << path;
        // A pending rotation sends the call through the backup step as well, on a path where there
        // is nothing to rename. Here the test only asks that the call returns.
        g_bLogBackup = 1;
        WriteLog("lost", "L", 3, 0);
    }
    g_strLogFilePath.clear();
    WriteLog("nowhere", "L", 1, 0);
}

TEST_F(LogFileTest, FlowLogSettingsWithDefaultsAndCorrections) {
    // A level of 9 is cut to 5, and sizes of 100 and 1023 are raised to 1024, while 1024 itself
    // stays. Text that is no number gives the default level 3, just as an absent value does.
    // Generation is taken as given, including 0 and 12.
    struct Case {
        const char* filePath;  // nullptr: absent
        const char* level;
        const char* generation;
        const char* maxSize;
        std::string expectedPath;
        DWORD expectedLevel, expectedGeneration, expectedMax;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, m_box.qmxDir() + "/log/qmxsmflw.log", 3, 2, 524288},
        {"%QmxDir%/log/custom.log", "9", "0", "100", m_box.qmxDir() + "/log/custom.log", 5, 0, 1024},
        {"/var/tmp/taken/as/is.log", "0", "7", "1024", "/var/tmp/taken/as/is.log", 0, 7, 1024},
        {nullptr, "junk", "12", "1023", m_box.qmxDir() + "/log/qmxsmflw.log", 3, 12, 1024},
    };
    // With the variable gone from the environment, the expansion of %QmxDir% cannot come from
    // there and has to match the sandbox's directory.
    unsetenv("QmxDir");
    for (const Case& c : cases) {
        // An absent setting has to be removed, since the settings persist from one case to the
        // next and an old value would hide the default.
        auto set = [&](const char* name, const char* value) {
            if (value)
                m_box.setValue(QMX_LOG_KEY, name, value);
            else
                m_box.removeValue(QMX_LOG_KEY, name);
        };
        set("FilePath", c.filePath);
        set("LogLevel", c.level);
        set("Generation", c.generation);
        set("MaxLogSize", c.maxSize);
        // Clears the path of the previous case, so a reader that sets nothing cannot pass on a
        // leftover.
        g_strLogFilePath.clear();
        GetTraceLogInfo();
        EXPECT_EQ(g_strLogFilePath, c.expectedPath);
        EXPECT_EQ(g_dwLogLevel, c.expectedLevel);
        EXPECT_EQ(g_dwLogGeneration, c.expectedGeneration);
        EXPECT_EQ(g_dwLogMaxSize, c.expectedMax);
    }
}

TEST_F(LogFileTest, ExistingFileSizeStartsTheCount) {
    TraceLogInit((m_box.qmxDir() + "/log/trace.log").c_str(), "QMXsmsrv", 64, 1, 0);
    m_box.setNumber(QMX_LOG_KEY, "MaxLogSize", 2000);
    m_box.setNumber(QMX_LOG_KEY, "LogLevel", 3);
    // One byte above the limit of 2000, so reading the settings alone must raise the flag and the
    // very first line rotates the file.
    WriteWholeFile(m_flow, std::string(2001, 'x'));
    g_strLogFilePath.clear();  // as at start: the path is not known yet
    GetTraceLogInfo();
    EXPECT_EQ(g_dwLogCurrentSize, 2001u);
    EXPECT_EQ(g_bLogBackup, 1u);
    WriteLog("first", "", 3, 0);
    EXPECT_EQ(ReadWholeFile(m_flow + "1"), std::string(2001, 'x'));
    EXPECT_NE(ReadWholeFile(m_box.qmxDir() + "/log/trace.log").find("Trace Log Path : " + m_flow), std::string::npos);

    WriteWholeFile(m_dat, std::string(700, 'd'));
    m_box.setNumber(QMX_PARAMETERS_KEY, "NumberOfBackup", 0);
    // The 10 is raised to 1024, so the 700 bytes already in the file stay below the limit and the
    // flag stays down. Used as given, 10 would have raised it.
    m_box.setNumber(QMX_PARAMETERS_KEY, "MaxDatSize", 10);
    GetBackupDatInfo();
    EXPECT_EQ(g_dwDatGeneration, 0u);
    EXPECT_EQ(g_dwDatMaxSize, 1024u);
    EXPECT_EQ(g_dwDatCurrentSize, 700u);
    EXPECT_EQ(g_bDatBackup, 0u);
    m_box.removeValue(QMX_PARAMETERS_KEY, "NumberOfBackup");
    m_box.removeValue(QMX_PARAMETERS_KEY, "MaxDatSize");
    GetBackupDatInfo();
    EXPECT_EQ(g_dwDatGeneration, 4u);
    EXPECT_EQ(g_dwDatMaxSize, 65536u);
    EXPECT_EQ(GetLogFileSize(m_box.qmxDir() + "/log/none"), 0u);
}

TEST_F(LogFileTest, DetectionRecordsRotateAndFailuresReachTheFlowLog) {
    const std::string record = "05,0,Critical,0A,1B3,2021-07-15 08:09:10,2021-07-15 08:00:00,Fan failure,Replace the fan,";
    // An empty record is logged as started and then dropped: no end line follows and no detection
    // log is created.
    WriteDat("");
    EXPECT_FALSE(m_box.exists("/opt/veq/halvorn/log/qmxsmsel.log"));
    EXPECT_EQ(flowLines(m_flow), std::vector<std::string>{"[WriteDat],Debug,Start"});

    g_dwDatGeneration = 1;
    int written = 0;
    // A record of 89 characters counts 91, so the twelfth brings the count to 1092 and past 1024.
    // The record after that one rotates.
    while (g_bDatBackup == 0) {
        WriteDat(record);
        ++written;
    }
    // Two are counted per record, although the file holds a single line feed after each, as the
    // exact comparison further down shows.
    EXPECT_EQ(g_dwDatCurrentSize, static_cast<DWORD>(written) * (record.size() + 2));
    EXPECT_EQ(m_box.lines("/opt/veq/halvorn/log/qmxsmsel.log").size(), static_cast<size_t>(written));
    WriteDat(record);
    EXPECT_EQ(ReadWholeFile(m_dat), record + "\n");
    EXPECT_EQ(m_box.lines("/opt/veq/halvorn/log/qmxsmsel.log1").size(), static_cast<size_t>(written));
    auto flow = flowLines(m_flow);
    EXPECT_NE(std::find(flow.begin(), flow.end(), "[BackupFile],qmxsmsel.log"), flow.end());

    // The detection log's path follows g_strQmxDir, while the flow log keeps its own path. Only
    // WriteDat fails here, and its error can still be recorded.
    g_strQmxDir = m_box.qmxDir() + "/absent";
    DWORD count = g_dwDatCurrentSize;
    WriteDat(record);
    EXPECT_EQ(g_dwDatCurrentSize, count);
    flow = flowLines(m_flow);
    ASSERT_GE(flow.size(), 2u);
    // The error is the last line, so a failed call writes no end line after it.
    EXPECT_EQ(flow[flow.size() - 1], "[WriteDat],Error,0x02");
}

// The search moves on by one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

TEST_F(LogFileTest, PlantedLogFilesAreRefusedWithoutBlockingOrLeadingOutside) {
    const std::string trace = m_box.qmxDir() + "/log/trace.log";
    const std::string outside = m_box.root() + "/outside.txt";
    const std::string record =
        "05,0,Critical,0A,1B3,2021-07-15 08:09:10,2021-07-15 08:00:00,Fan failure,Replace the fan,";
    TraceLogInit(trace.c_str(), "QMXsmsrv", 64, 1, 0);
    g_dwLogLevel = 3;
    for (hostile::Kind kind : hostile::kAll) {
        SCOPED_TRACE(hostile::Name(kind));
        // Emptied for each kind, so the count of one refusal below cannot include messages from
        // the kind before.
        WriteWholeFile(trace, "");

        // The flow log: lines dropped, not counted, the refusal traced once.
        const std::string flow = m_box.qmxDir() + "/log/planted-flow.log";
        // Plant may hand back an open descriptor, which Untouched needs for its check. It is
        // closed only after that.
        int reader = hostile::Plant(kind, flow, outside);
        g_strLogFilePath = flow;
        g_dwLogCurrentSize = 10;
        // An open that blocks on a planted file would hang the whole run. The time limit turns
        // that into a failed expectation. Both lines are lost here, yet only one refusal may be
        // traced.
        EXPECT_TRUE(hostile::FinishesWithin(3, [] {
            WriteLog("lost", "L", 3, 0);
            WriteLog("lost again", "L", 1, 0);
            EXPECT_EQ(GetLogFileSize(g_strLogFilePath), 0u);
        }));
        EXPECT_EQ(g_dwLogCurrentSize, 10u);
        EXPECT_TRUE(hostile::Untouched(kind, flow, outside, reader));
        if (reader >= 0) ::close(reader);
        EXPECT_EQ(Count(ReadWholeFile(trace), "cannot write flow log " + flow + ": " + hostile::Reason(kind)), 1u)
            << ReadWholeFile(trace);

        // The detection log: record dropped, not counted, error code in the flow log.
        g_strLogFilePath = m_flow;
        reader = hostile::Plant(kind, m_dat, outside);
        const DWORD count = g_dwDatCurrentSize;
        EXPECT_TRUE(hostile::FinishesWithin(3, [&] {
            WriteDat(record);
            EXPECT_EQ(GetLogFileSize(m_dat), 0u);
        }));
        EXPECT_EQ(g_dwDatCurrentSize, count);
        EXPECT_TRUE(hostile::Untouched(kind, m_dat, outside, reader));
        if (reader >= 0) ::close(reader);
        EXPECT_EQ(flowLines(m_flow).back(), "[WriteDat],Error,0x05");
        EXPECT_NE(ReadWholeFile(trace).find("cannot write detection log " + m_dat + ": " + hostile::Reason(kind)),
                  std::string::npos);
        ::unlink(m_dat.c_str());

        // Rotation moves a planted backup as it is, without opening it.
        reader = hostile::Plant(kind, m_flow + "1", outside);
        // With two generations the planted backup 1 moves to number 2 and the current log takes
        // number 1, so the check below looks for the planted file at 2.
        g_dwLogGeneration = 2;
        g_bLogBackup = 1;
        EXPECT_TRUE(hostile::FinishesWithin(3, [] { WriteLog("rotated", "", 3, 0); }));
        EXPECT_TRUE(hostile::Untouched(kind, m_flow + "2", outside, reader));
        if (reader >= 0) ::close(reader);
        EXPECT_EQ(flowLines(m_flow), std::vector<std::string>{"rotated"});
        ::unlink((m_flow + "2").c_str());
    }
}

TEST_F(LogFileTest, FullDiskFailsTheWriteLeavesNoPartialLineAndCountsNothing) {
    const std::string trace = m_box.qmxDir() + "/log/trace.log";
    const std::string record =
        "05,0,Critical,0A,1B3,2021-07-15 08:09:10,2021-07-15 08:00:00,Fan failure,Replace the fan,";
    TraceLogInit(trace.c_str(), "QMXsmsrv", 64, 1, 0);
    g_dwLogLevel = 3;  // no debug lines: each injected fault meets the write meant
    WriteDat(record);
    const DWORD datCount = g_dwDatCurrentSize;
    ASSERT_EQ(datCount, record.size() + 2);

    // The disk takes part of the record (or nothing), then is full.
    for (size_t keep : {size_t{0}, size_t{10}, record.size()}) {
        SCOPED_TRACE(keep);
        // One write fails after the given number of bytes has been stored. With the full 89 only
        // the line feed is missing, so the record would look complete and the next one would be
        // joined to its line.
        QmxWriteFailNext(1, keep);
        WriteDat(record);
        EXPECT_EQ(ReadWholeFile(m_dat), record + "\n") << "the part written must be cut off again";
        EXPECT_EQ(g_dwDatCurrentSize, datCount);
        EXPECT_EQ(flowLines(m_flow).back(), "[WriteDat],Error,0x1D");
    }
    // Each of the three failed records is traced, unlike the flow log, which traces the first
    // failure of a run.
    EXPECT_EQ(Count(ReadWholeFile(trace), "cannot write detection log " + m_dat + ": No space left on device"), 3u);
    QmxWriteFailNext(0);

    // The flow log: dropped and not counted; traced once per run of failures.
    WriteWholeFile(trace, "");
    const std::string before = ReadWholeFile(m_flow);
    const DWORD flowCount = g_dwLogCurrentSize;
    // Covers two writes, one for each of the WriteLog calls below, and each stores 7 bytes before
    // it fails.
    QmxWriteFailNext(2, 7);
    WriteLog("full", "Disk", 3, 0);
    WriteLog("still full", "Disk", 1, 0);
    EXPECT_EQ(ReadWholeFile(m_flow), before);
    EXPECT_EQ(g_dwLogCurrentSize, flowCount);
    const std::string failure = "cannot write flow log " + m_flow + ": No space left on device";
    EXPECT_EQ(Count(ReadWholeFile(trace), failure), 1u);
    // A successful line ends the run of failures, so the failure after it is traced again and the
    // total becomes 2.
    WriteLog("room again", "Disk", 3, 0);
    EXPECT_EQ(flowLines(m_flow).back(), "[Disk],room again");
    QmxWriteFailNext(1, 3);
    WriteLog("full once more", "Disk", 3, 0);
    EXPECT_EQ(Count(ReadWholeFile(trace), failure), 2u);
    EXPECT_EQ(flowLines(m_flow).back(), "[Disk],room again");
}

}  // namespace
