// The metrics file's place: a temporary file never follows or reuses
// anything planted in the exporter's directory, a change of the directory
// takes the old file away, and a file that cannot be written is told to the
// service (system log and status file) once per reason.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/Metrics.h"
#include "health/FailureNotice.h"
#include "support/Sandbox.h"
#include "support/Text.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// Links planted at the name a temporary file would most likely get (the
// fixed name of earlier versions) and at the file itself, aimed at a file
// root must not touch.
TEST(MetricsFile, PlantedLinksAreNeverFollowedTruncatedOrRepermissioned) {
    struct Case {
        const char* name;
        bool hard;
        const char* at;
    } cases[] = {
        {"symbolic link at the temporary name", false, "qmxsmsrv.prom.tmp"},
        {"hard link at the temporary name", true, "qmxsmsrv.prom.tmp"},
        {"symbolic link as the file", false, "qmxsmsrv.prom"},
        {"hard link as the file", true, "qmxsmsrv.prom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string dir = box.path("/exporter");
        MakeDirs(dir);
        // Same file system as the directory, so a hard link can be made.
        const std::string victim = box.path("/exporter-victim");
        WriteWholeFile(victim, "secret\n", 0600);
        const std::string planted = dir + "/" + c.at;
        ASSERT_EQ(c.hard ? ::link(victim.c_str(), planted.c_str()) : ::symlink(victim.c_str(), planted.c_str()), 0)
            << std::strerror(errno);

        std::string error;
        EXPECT_TRUE(ReplaceMetricsFile(dir, "qmxsmsrv_up 1\n", error)) << error;
        EXPECT_EQ(ReadWholeFile(victim), "secret\n");
        struct stat st;
        EXPECT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the victim's mode";
        // The file itself is a new regular file, the planted link replaced.
        if (::lstat((dir + "/qmxsmsrv.prom").c_str(), &st) != 0) {
            ADD_FAILURE() << "no metrics file";
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadWholeFile(dir + "/qmxsmsrv.prom"), "qmxsmsrv_up 1\n");
        // Nothing of ours is left behind: the file and what was planted.
        for (const std::string& name : Names(dir))
            EXPECT_TRUE(name == "qmxsmsrv.prom" || name == c.at) << name;
    }
}

TEST(MetricsFile, AFailedReplacementLeavesNoTemporaryFile) {
    Sandbox box;
    const std::string dir = box.path("/exporter");
    // The file's name taken by a directory: the rename fails.
    MakeDirs(dir + "/qmxsmsrv.prom");
    std::string error;
    EXPECT_FALSE(ReplaceMetricsFile(dir, "qmxsmsrv_up 1\n", error));
    EXPECT_TRUE(Contains(error, dir + "/qmxsmsrv.prom: ")) << error;
    const std::vector<std::string> names = Names(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "qmxsmsrv.prom");
}

// The exporter serves every *.prom it finds: a file left in a directory the
// daemon no longer writes would be served frozen.
TEST(MetricsFile, AChangedOrEmptiedDirectoryTakesTheOldFileAway) {
    Sandbox box;
    const std::string first = box.path("/first"), second = box.path("/second");
    MakeDirs(first);
    MakeDirs(second);
    WriteWholeFile(box.path("/victim"), "keep\n");
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        bool plantLink;  // the old file is a link planted there
    } cases[] = {
        {"another directory", first, second, false},
        {"emptied (metrics off)", first, "", false},
        {"the old file a planted link: the link goes, not its target", first, second, true},
        {"the same directory again keeps the file", first, first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMetrics();
        SetMetricsDirectory(c.from);
        NoteMetricsStart("1.0.0", "3.11.2", 30);
        if (c.plantLink) {
            ASSERT_EQ(::symlink(box.path("/victim").c_str(), (c.from + "/qmxsmsrv.prom").c_str()), 0);
        } else {
            ASSERT_TRUE(WriteMetricsFile());
        }
        SetMetricsDirectory(c.to);
        const bool same = c.from == c.to;
        struct stat st;
        EXPECT_EQ(::lstat((c.from + "/qmxsmsrv.prom").c_str(), &st) == 0, same);
        EXPECT_EQ(ReadWholeFile(box.path("/victim")), "keep\n");
        if (!c.to.empty()) {
            EXPECT_TRUE(WriteMetricsFile());
            EXPECT_TRUE(Contains(ReadWholeFile(c.to + "/qmxsmsrv.prom"), "qmxsmsrv_monitor_interval_seconds 30\n"));
        }
        ::unlink((first + "/qmxsmsrv.prom").c_str());
        ::unlink((second + "/qmxsmsrv.prom").c_str());
    }
    SetMetricsDirectory("");
    ResetMetrics();
}

// Wired as the service wires it: a directory that cannot be written is one
// system-log line (with the sandbox's way out when it is read-only) and a
// line of the status file, once per reason; a missing one (no exporter
// installed) only the latter; a write that works again clears it.
TEST(MetricsFile, AnUnwritableDirectoryIsToldOncePerReason) {
    Sandbox box;
    std::vector<std::pair<int, std::string>> notices;
    SetNoticeSink([&](int priority, const std::string& text) { notices.emplace_back(priority, text); });
    std::vector<std::string> told;
    SetMetricsErrorSink([&](const std::string& error) {
        told.push_back(error);
        NoteMetricsError(error);
    });
    ResetMetrics();
    const std::string dir = box.path("/metrics");
    SetMetricsDirectory(dir);
    NoteMetricsStart("1.0.0", "3.11.2", 30);

    EXPECT_FALSE(WriteMetricsFile());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(Contains(told[0], dir + "/qmxsmsrv.prom.tmp")) << told[0];
    EXPECT_TRUE(Contains(told[0], "No such file or directory")) << told[0];
    EXPECT_TRUE(notices.empty()) << "a missing directory stays out of the system log";

    // Not a directory: unwritable.
    WriteWholeFile(dir, "");
    EXPECT_FALSE(WriteMetricsFile());
    EXPECT_FALSE(WriteMetricsFile());
    ASSERT_EQ(told.size(), 2u) << "the same reason again is not told again";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, LOG_ERR);
    EXPECT_TRUE(Contains(notices[0].second, "Metrics file not written: " + dir)) << notices[0].second;
    EXPECT_TRUE(Contains(notices[0].second, "Not a directory; monitoring goes on.")) << notices[0].second;
    EXPECT_FALSE(Contains(notices[0].second, "ReadWritePaths")) << "not a read-only file system";

    ::unlink(dir.c_str());
    MakeDirs(dir);
    EXPECT_TRUE(WriteMetricsFile());
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2], "") << "written again";
    EXPECT_EQ(notices.size(), 1u) << "no line for the recovery";

    // A directory the unit's sandbox keeps read-only names the way out.
    NoteMetricsError(dir + "/qmxsmsrv.prom.tmp.*: " + std::strerror(EROFS));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(Contains(notices[1].second, "add the directory to the unit's ReadWritePaths= with a drop-in"))
        << notices[1].second;
    // The sandbox is made at the start: the default directory made later
    // stays read-only until a restart.
    EXPECT_TRUE(Contains(notices[1].second, "made after the service started is writable after 'systemctl restart "
                                            "QMXsmsrv'"))
        << notices[1].second;

    SetMetricsErrorSink(nullptr);
    SetNoticeSink(nullptr);
    SetMetricsDirectory("");
    ResetMetrics();
}

}  // namespace
