// Trace facility: line layout, level filter, rotation, concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "HostileFiles.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "support/Sandbox.h"

namespace {

// One parsed trace line:
// "YYYY-MM-DD hh:mm:ss.mmm L<level> <name>[<pid>/<tid>] <source> <function>(<line>): <text>"
struct TraceLine {
    // Stays false unless the whole line matched, so callers check it before they trust the other
    // fields.
    bool ok = false;
    int level = -1;
    std::string name, source, function, text;
    long pid = 0, tid = 0;
    int line = 0;
};

// Checks the fixed-width time stamp character by character, then lets sscanf split the variable
// part. Any mismatch returns early with ok still false.
TraceLine Parse(const std::string& s) {
    TraceLine t;
    // Each d stands for one digit and every other character must match itself. The 25 characters
    // end with the L before the level.
    const char* layout = "dddd-dd-dd dd:dd:dd.ddd L";
    // The length check keeps both the loop and the scan from offset 25 inside the string.
    if (s.size() < 25) return t;
    for (size_t i = 0; i < 25; ++i)
        if (layout[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != layout[i]) return t;
    char name[64], source[64], function[64];
    // %n does not count towards sscanf's result, so 7 fields can be read although the closing "):
    // " is missing. A value still at -1 reveals that case.
    int consumed = -1;
    // The widths of 63 leave room for the null in the 64-byte buffers.
    if (std::sscanf(s.c_str() + 25, "%d %63[^[][%ld/%ld] %63s %63[^(](%d): %n", &t.level, name, &t.pid, &t.tid, source,
                    function, &t.line, &consumed) != 7 ||
        consumed < 0)
        return t;
    t.name = name;
    t.source = source;
    t.function = function;
    // consumed counts from offset 25, so the sum of both is where the message text begins.
    t.text = s.substr(25 + static_cast<size_t>(consumed));
    t.ok = true;
    return t;
}

// Each test gets its own sandbox and log path, but the trace functions are free functions whose
// state outlasts the fixture object. Tests therefore call init() themselves, after any change to
// m_path or the settings.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_box.qmxDir() + "/log/QMXsmsrv.log"; }
    // Without the reset a test such as NothingIsWrittenBeforeInit could start with tracing already
    // set up by an earlier one.
    void TearDown() override { QmxTraceLogReset(); }
    // kib is the size limit at which the file rotates and generations the number of numbered
    // backups kept.
    void init(DWORD kib = 4096, DWORD generations = 5) {
        TraceLogInit(m_path.c_str(), "QMXsmsrv", kib, generations, 0);
    }
    // Splits at line ends and leaves them out of the results. An unfinished last line is not
    // returned but reported as a failure, since pos then stops short of the content's end.
    std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        std::string content = ReadWholeFile(path);
        size_t pos = 0, end;
        while ((end = content.find('\n', pos)) != std::string::npos) {
            out.push_back(content.substr(pos, end - pos));
            pos = end + 1;
        }
        EXPECT_EQ(pos, content.size()) << "file must end with a complete line";
        return out;
    }
    void setDetail(const std::string& content) { m_box.setValue(Sandbox::kInternalKey, "Detail", content); }

    Sandbox m_box;
    std::string m_path;
};

TEST_F(TraceTest, NothingIsWrittenBeforeInit) {
    TraceLog(3, "Service", "main", 1, "early");
    init();
    TraceLog(3, "Service", "main", 2, "late");
    auto all = lines(m_path);
    // The early line is dropped for good, not held back and written once init has run.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("late"), std::string::npos);
}

TEST_F(TraceTest, LineCarriesTimeLevelIdsSourceFunctionLineAndText) {
    init();
    // Line ends at the end of the message are removed, while the one inside the next message
    // becomes a space, so each call yields exactly one line in the file.
    TraceLog(3, "Service", "daemon_start", 212, "fork success. Childpid is %d\n\n", 42);
    TraceLog(1, "Monitoring", "Cycle", 7, "two\nlines");
    auto all = lines(m_path);
    ASSERT_EQ(all.size(), 2u);
    TraceLine first = Parse(all[0]);
    ASSERT_TRUE(first.ok) << all[0];
    EXPECT_EQ(first.level, 3);
    EXPECT_EQ(first.name, "QMXsmsrv");
    EXPECT_EQ(first.pid, static_cast<long>(getpid()));
    EXPECT_GT(first.tid, 0);
    EXPECT_EQ(first.source, "Service");
    EXPECT_EQ(first.function, "daemon_start");
    EXPECT_EQ(first.line, 212);
    EXPECT_EQ(first.text, "fork success. Childpid is 42");
    TraceLine second = Parse(all[1]);
    EXPECT_EQ(second.level, 1);
    EXPECT_EQ(second.text, "two lines") << all[1];
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TraceTest, LevelZeroNeedsDetailTracing) {
    struct Case {
        // A value that is not a number counts as off, while a hexadecimal number followed by a
        // line end counts as on.
        const char* detail;  // nullptr: value absent
        bool written;
    } cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}, {"0x10\n", true}};
    for (const Case& c : cases) {
        ::unlink(m_path.c_str());
        if (c.detail)
            setDetail(c.detail);
        else
            m_box.removeValue(Sandbox::kInternalKey, "Detail");
        // init follows the change of the setting in each pass, so every case starts from its own
        // value.
        init();
        TraceLog(0, "Reg", "GetRegValue", 1, "> detail");
        TraceLog(1, "Reg", "GetRegValue", 2, "failure");
        TraceLog(2, "Reg", "GetRegValue", 3, "fatal");
        TraceLog(3, "Reg", "GetRegValue", 4, "setting");
        auto all = lines(m_path);
        // Levels 1 to 3 are written in all cases and make 3 lines; level 0 adds the fourth.
        EXPECT_EQ(all.size(), c.written ? 4u : 3u) << (c.detail ? c.detail : "(absent)");
        if (!all.empty()) {
            // The level 0 line was logged first, so it can only be the first line of the file.
            EXPECT_EQ(all[0].find("> detail") != std::string::npos, c.written);
        }
    }
}

TEST_F(TraceTest, RotatesBySizeIntoGenerations) {
    struct Case {
        DWORD generations;
    } cases[] = {{0}, {1}, {3}};
    for (const Case& c : cases) {
        // Backups left by the case before would spoil the check that no generation beyond the
        // limit exists.
        RemoveTree(m_box.qmxDir() + "/log");
        MakeDirs(m_box.qmxDir() + "/log");
        init(1, c.generations);
        // The text alone is 49 characters, so 100 lines exceed 4900 bytes. That is more than four
        // files of 1024 bytes, enough to fill the current file and three backups.
        for (int i = 0; i < 100; ++i) TraceLog(3, "Src", "Fn", i, "line %03d %s", i, std::string(40, 'x').c_str());

        auto current = lines(m_path);
        ASSERT_FALSE(current.empty());
        EXPECT_NE(current.back().find("line 099"), std::string::npos);
        std::string previous = m_path;
        // Goes from the newest backup to the oldest, comparing each with the file just newer than
        // it. With 0 generations the loop does not run.
        for (DWORD k = 1; k <= c.generations; ++k) {
            std::string backup = m_path + std::to_string(k);
            ASSERT_TRUE(::access(backup.c_str(), F_OK) == 0) << backup;
            auto older = lines(backup);
            ASSERT_FALSE(older.empty());
            // The last line of backup k is the one before the first line of the newer file.
            int last = std::stoi(older.back().substr(older.back().find("line ") + 5, 3));
            int firstNewer = std::stoi(lines(previous).front().substr(lines(previous).front().find("line ") + 5, 3));
            EXPECT_EQ(last + 1, firstNewer) << backup;
            EXPECT_LE(ReadWholeFile(backup).size(), 1024u);
            previous = backup;
        }
        // The oldest generation is dropped instead of moving to a number past the limit.
        EXPECT_NE(::access((m_path + std::to_string(c.generations + 1)).c_str(), F_OK), 0);
        EXPECT_LE(ReadWholeFile(m_path).size(), 1024u);
    }
}

// Logging to a path whose directories are missing must neither fail the caller nor create those
// directories.
TEST_F(TraceTest, UnopenableFileDropsTheLine) {
    m_path = m_box.qmxDir() + "/no/such/dir/trace.log";
    init();
    TraceLog(1, "Src", "Fn", 1, "lost");
    EXPECT_FALSE(m_box.exists("/opt/veq/halvorn/no"));
}

// The file stays open between lines: one removed meanwhile is created anew
// at the next line, one renamed away is left when the cycle ends.
TEST_F(TraceTest, OpenFileFollowsRemovalAtOnceAndARenameAtTheCycleEnd) {
    init();
    TraceLog(3, "Src", "Fn", 1, "one");
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    TraceLog(3, "Src", "Fn", 2, "two");
    // The first line went away with the removed file, so only the second is found at the path.
    ASSERT_EQ(lines(m_path).size(), 1u);
    EXPECT_EQ(Parse(lines(m_path)[0]).text, "two");
    ASSERT_EQ(::rename(m_path.c_str(), (m_path + ".old").c_str()), 0);
    // The file is still open under its new name, so this line lands in the renamed file.
    TraceLog(3, "Src", "Fn", 3, "three");
    // Closing marks the end of the cycle; the next line opens the path anew and creates a fresh
    // file.
    QmxTraceCloseFile();
    TraceLog(3, "Src", "Fn", 4, "four");
    ASSERT_EQ(lines(m_path + ".old").size(), 2u);
    ASSERT_EQ(lines(m_path).size(), 1u);
    EXPECT_EQ(Parse(lines(m_path)[0]).text, "four");
}

// A detach closes every descriptor: the kept one may then name another file,
// which must be neither written nor closed.
TEST_F(TraceTest, ADescriptorClosedBehindItsBackIsForgotten) {
    init();
    TraceLog(3, "Src", "Fn", 1, "one");
    const std::string other = m_box.qmxDir() + "/log/other";
    struct stat own;
    ASSERT_EQ(::stat(m_path.c_str(), &own), 0);
    int reused = -1;
    // The facility does not reveal its descriptor, so it is found by comparing device and inode
    // numbers with those of the log file. The search starts after the three standard streams.
    for (int fd = 3; fd < 64 && reused < 0; ++fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino) {
            // Closed and its number taken by another file, in one step.
            const int otherFd = ::open(other.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(otherFd, 0);
            // dup2 closes the trace file's descriptor and gives its number to the other file, just
            // what a detach followed by an unrelated open would leave.
            ASSERT_EQ(::dup2(otherFd, fd), fd);
            ::close(otherFd);
            reused = fd;
        }
    }
    ASSERT_GE(reused, 0) << "the trace file is kept open";
    TraceLog(3, "Src", "Fn", 2, "two");
    // Both lines are in the log, so the second call noticed the change and opened the path again.
    EXPECT_EQ(lines(m_path).size(), 2u);
    EXPECT_EQ(ReadWholeFile(other), "");
    struct stat st;
    EXPECT_EQ(::fstat(reused, &st), 0) << "the other file's descriptor stays open";
    ::close(reused);
}

TEST_F(TraceTest, ConcurrentWritersKeepLinesWhole) {
    // 800 short lines stay far below 4096 KiB, so no rotation spreads them over several files.
    init(4096, 2);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads are running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) TraceLog(3, "Src", "Fn", i, "thread %d entry %d end", t, i);
        });
    for (auto& th : threads) th.join();
    auto all = lines(m_path);
    ASSERT_EQ(all.size(), 800u);
    for (const auto& line : all) {
        TraceLine t = Parse(line);
        int thread = -1, entry = -1, consumed = -1;
        ASSERT_TRUE(t.ok) << line;
        ASSERT_EQ(std::sscanf(t.text.c_str(), "thread %d entry %d end%n", &thread, &entry, &consumed), 2) << line;
        // %n is stored only after "end" has matched, and equality with the text's size rules out
        // leftovers from another writer.
        ASSERT_EQ(static_cast<size_t>(consumed), t.text.size()) << line;
        // Each writer passes i both as the line number and inside the text, so a line mixed from
        // two calls would show different numbers.
        EXPECT_EQ(entry, t.line);
    }
}

TEST_F(TraceTest, PlantedTraceFileIsRefusedWithoutBlockingAndToldOnce) {
    const std::string outside = m_box.root() + "/outside.txt";
    for (hostile::Kind kind : hostile::kAll) {
        SCOPED_TRACE(hostile::Name(kind));
        // The reset lets each kind of planted object be reported afresh; otherwise an earlier
        // refusal could silence the message.
        QmxTraceLogReset();
        int reader = hostile::Plant(kind, m_path, outside);
        init();
        testing::internal::CaptureStderr();
        // The time limit turns a call that blocks on the planted object into a test failure. Two
        // lines are logged, yet the captured text must hold a single message.
        EXPECT_TRUE(hostile::FinishesWithin(3, [] {
            TraceLog(1, "Src", "Fn", 1, "dropped");
            TraceLog(3, "Src", "Fn", 2, "dropped too");
        }));
        const std::string told = testing::internal::GetCapturedStderr();
        // This check takes the reader descriptor, so the descriptor is closed only afterwards.
        EXPECT_TRUE(hostile::Untouched(kind, m_path, outside, reader));
        if (reader >= 0) ::close(reader);
        const std::string expected = "trace file " + m_path + " refused: " + hostile::Reason(kind) + "\n";
        EXPECT_EQ(told, expected);
    }
    // Once a plain file is back, lines are written again.
    ::unlink(m_path.c_str());
    // There is no new init here: a refusal drops the lines of the moment but does not switch
    // tracing off.
    TraceLog(3, "Src", "Fn", 3, "back");
    auto all = lines(m_path);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("back"), std::string::npos);
}

TEST_F(TraceTest, RotationMovesPlantedBackupsWithoutOpeningThem) {
    const std::string outside = m_box.root() + "/outside.txt";
    for (hostile::Kind kind : hostile::kAll) {
        SCOPED_TRACE(hostile::Name(kind));
        QmxTraceLogReset();
        // The file holds 1001 bytes, and a line with 60 characters of text takes it past the
        // 1024-byte limit.
        WriteWholeFile(m_path, std::string(1000, 'o') + "\n");  // the next line rotates
        int reader = hostile::Plant(kind, m_path + "1", outside);
        // Two generations leave room for the planted object to move from backup 1 to backup 2
        // instead of being dropped.
        init(1, 2);
        EXPECT_TRUE(
            hostile::FinishesWithin(3, [] { TraceLog(3, "Src", "Fn", 1, "%s", std::string(60, 'r').c_str()); }));
        // The full log has taken the place of the planted object, with its content intact and
        // nothing written through that object.
        EXPECT_EQ(ReadWholeFile(m_path + "1"), std::string(1000, 'o') + "\n");
        // The planted object moved down one generation as it is.
        EXPECT_TRUE(hostile::Untouched(kind, m_path + "2", outside, reader));
        if (reader >= 0) ::close(reader);
        // The line that caused the rotation must itself arrive in the new file.
        EXPECT_FALSE(lines(m_path).empty());
        ::unlink((m_path + "1").c_str());
        ::unlink((m_path + "2").c_str());
    }
}

}  // namespace
