// The store's health through the real store: each failing system call of a
// write, on a real full file system or a failing fsync, is told once with
// its path and error; later failures are counted; a retried write is counted
// and traced; the recovery waits for a cycle without a failure.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/Reg.h"
#include "common/StoreHealth.h"
#include "platform/testing.h"
#include "support/Sandbox.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A small tmpfs over the sandbox's registry directory, with the Parameters
// key in it; Fill takes its last block (or inode), Free gives it back.
class SmallDisk {
public:
    SmallDisk(const Sandbox& box, const std::string& options) : m_dir(box.path("/opt/veq/halvorn/registry")) {
        m_mounted = ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (m_mounted) box.createKey(QMX_PARAMETERS_KEY);
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    // Blocks: one file grown until the disk refuses.
    void FillBlocks() {
        const int fd = ::open((m_dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }
    // Inodes: empty files until none is left.
    void FillInodes() {
        for (int i = 0; i < 100000; ++i) {
            const int fd = ::open((m_dir + "/inode" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0) break;
            ::close(fd);
            m_inodes = i + 1;
        }
    }
    void Free() {
        ::unlink((m_dir + "/filler").c_str());
        for (int i = 0; i < m_inodes; ++i) ::unlink((m_dir + "/inode" + std::to_string(i)).c_str());
        m_inodes = 0;
    }

private:
    std::string m_dir;
    bool m_mounted = false;
    int m_inodes = 0;
};

// The store's health watched for one sandbox, its notices kept, its trace
// in the sandbox.
class Watched {
public:
    explicit Watched(const Sandbox& box) : m_box(box), m_trace(box.qmxDir() + "/log/trace.log") {
        QmxSetSleepHook([](DWORD) {});
        TraceLogInit(m_trace.c_str(), "QMXsmsrv", 256, 1, 0);
        StartStoreHealth([this](bool failing, const std::string& text) { notices.emplace_back(failing, text); });
    }
    ~Watched() {
        StopStoreHealth();
        QmxRegClearFaults();
        QmxSetSleepHook(nullptr);
        QmxTraceLogReset();
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    std::string Trace() const { return ReadWholeFile(m_trace); }
    static std::string Gauge() {
        const std::string metrics = FormatStoreMetrics(StoreHealthSnapshot());
        const std::string name = "\nqmxsmsrv_store_failing ";
        const size_t at = metrics.find(name);
        return at == std::string::npos ? "?" : metrics.substr(at + name.size(), 1);
    }
    // The store's whole flush, as the daemon's cycle ends.
    static void CycleEnd() { RegFlushKey(HKEY_LOCAL_MACHINE); }
    std::string Value(const char* name) const { return m_box.keyDir(QMX_PARAMETERS_KEY) + "/V_" + name; }

    std::vector<std::pair<bool, std::string>> notices;

private:
    const Sandbox& m_box;
    std::string m_trace;
};

// The ledger's way: one call of the store, no retry.
bool DirectWrite(const char* name, const std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key) != ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool Append(const char* name, const std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key) != ERROR_SUCCESS)
        return false;
    const LONG rc = QmxRegAppendValue(key, name, reinterpret_cast<const BYTE*>(text.data()),
                                      static_cast<DWORD>(text.size()));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Every failing call of a write, persisting: the first write gives one
// notice naming the call, the file and the error, the second only counts.
// Then the disk works again: the write passes, and the cycle's flush tells
// the recovery.
TEST(StoreHealth, EachFailingCallIsToldOnceWithItsPathAndErrorAndItsRecoveryAtTheCycleEnd) {
    struct Case {
        const char* name;
        const char* disk;  // tmpfs options, null: the sandbox's own disk
        std::function<void(const Sandbox&, SmallDisk&)> fail;
        std::function<void(SmallDisk&)> heal;
        std::function<bool(int)> write;  // entry n
        const char* call;
        std::string path;
        int error;
    } cases[] = {
        {"value content on a full disk", "size=64k",
         [](const Sandbox&, SmallDisk& d) { d.FillBlocks(); }, [](SmallDisk& d) { d.Free(); },
         [](int n) { return SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", std::to_string(n).c_str()) == 1; },
         "write", "V_CHECKEDTIME", ENOSPC},
        {"new file without an inode", "size=1m,nr_inodes=16",
         [](const Sandbox&, SmallDisk& d) { d.FillInodes(); }, [](SmallDisk& d) { d.Free(); },
         [](int n) { return DirectWrite("ReadRecord", "R1|" + std::to_string(n)); }, "create", "V_READRECORD", ENOSPC},
        // Each record more than a page: the file's last one never takes it.
        {"append on a full disk", "size=64k", [](const Sandbox&, SmallDisk& d) { d.FillBlocks(); },
         [](SmallDisk& d) { d.Free(); },
         [](int n) { return Append("ReadProgress", std::string(5000, 'a' + n) + "\n"); }, "write",
         "V_READPROGRESS", ENOSPC},
        {"fsync of the new content", nullptr,
         [](const Sandbox&, SmallDisk&) { QmxRegFailNext(QmxRegOp::Sync, 1000); },
         [](SmallDisk&) { QmxRegClearFaults(); },
         [](int n) { return SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", std::to_string(n).c_str()) == 1; },
         "fsync", "V_CHECKEDTIME", EIO},
        {"directory sync after the rename", nullptr,
         [](const Sandbox&, SmallDisk&) { QmxRegFailNext(QmxRegOp::SyncDirectory, 1000); },
         [](SmallDisk&) { QmxRegClearFaults(); },
         [](int n) { return DirectWrite("ReadRecord", "R1|" + std::to_string(n)); }, "directory sync", "", EIO},
        {"rename over a directory in the value's place", nullptr,
         [](const Sandbox& box, SmallDisk&) {
             ::unlink((box.keyDir(QMX_PARAMETERS_KEY) + "/V_READRECORD").c_str());
             MakeDirs(box.keyDir(QMX_PARAMETERS_KEY) + "/V_READRECORD/in-the-way");
         },
         [](SmallDisk&) {}, [](int n) { return DirectWrite("ReadRecord", "R1|" + std::to_string(n)); }, "rename",
         "V_READRECORD", EISDIR},
        {"open of a key gone", nullptr,
         [](const Sandbox& box, SmallDisk&) {
             ASSERT_EQ(::rename(box.keyDir(QMX_PARAMETERS_KEY).c_str(),
                                (box.keyDir(QMX_PARAMETERS_KEY) + ".away").c_str()),
                       0);
         },
         [](SmallDisk&) {},
         [](int n) { return SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", std::to_string(n).c_str()) == 1; },
         "open", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        SmallDisk disk(box, c.disk ? c.disk : "");
        if (c.disk && !disk.mounted()) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
        Watched w(box);
        const std::string key = box.keyDir(QMX_PARAMETERS_KEY);
        const std::string path = c.path.empty() ? key : key + "/" + c.path;
        ASSERT_TRUE(c.write(1));
        c.fail(box, disk);
        EXPECT_FALSE(c.write(2));
        const std::string traced = w.Trace();
        EXPECT_FALSE(c.write(3));
        EXPECT_EQ(w.Trace(), traced) << "the episode's later failures are counted, not traced";
        Watched::CycleEnd();
        ASSERT_EQ(w.notices.size(), 1u);
        EXPECT_TRUE(w.notices[0].first);
        const std::string told = c.call + std::string(" of ") + path + " failed: " + std::strerror(c.error);
        EXPECT_TRUE(Contains(w.notices[0].second, "Registry store cannot save: " + told)) << w.notices[0].second;
        StoreHealthState state = StoreHealthSnapshot();
        EXPECT_TRUE(state.failing);
        // The failing cycle's flush may fail too (a directory still to sync).
        EXPECT_GE(state.failedWrites, 2u);
        EXPECT_GE(state.failedCalls[c.call], 2u);
        EXPECT_EQ(Watched::Gauge(), "1");
        EXPECT_TRUE(Contains(traced, "Registry store: " + told)) << traced;

        c.heal(disk);
        if (std::string(c.call) == "rename") RemoveTree(key + "/V_READRECORD");
        if (std::string(c.call) == "open") {
            ASSERT_EQ(::rename((key + ".away").c_str(), key.c_str()), 0);
        }
        EXPECT_TRUE(c.write(4));
        EXPECT_EQ(w.notices.size(), 1u) << "a working write tells nothing before the cycle's end";
        Watched::CycleEnd();
        ASSERT_EQ(w.notices.size(), 2u);
        EXPECT_FALSE(w.notices[1].first);
        EXPECT_TRUE(Contains(w.notices[1].second, "Registry store saves again")) << w.notices[1].second;
        EXPECT_TRUE(Contains(w.notices[1].second, ", " + std::to_string(state.failedWrites) + " failed writes)"))
            << w.notices[1].second;
        EXPECT_EQ(Watched::Gauge(), "0");
        EXPECT_EQ(StoreHealthSnapshot().failedWrites, state.failedWrites);
    }
}

// The flush of the cycle fails: that is a failed write of its own.
TEST(StoreHealth, AFlushThatCannotSyncIsAFailure) {
    Sandbox box;
    Watched w(box);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, QMX_PARAMETERS_KEY, 0, KEY_ALL_ACCESS_QMX, &key), ERROR_SUCCESS);
    const char text[] = "x";
    ASSERT_EQ(QmxRegSetValueUnsynced(key, "ReadSeen1", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    RegCloseKey(key);
    QmxRegFailNext(QmxRegOp::Sync, 1);
    EXPECT_NE(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    ASSERT_EQ(w.notices.size(), 1u);
    EXPECT_TRUE(Contains(w.notices[0].second, "fsync of " + w.Value("READSEEN1") + " failed: " + std::strerror(EIO)))
        << w.notices[0].second;
    EXPECT_EQ(Watched::Gauge(), "1") << "the cycle whose flush failed is no clean cycle";
    // The next flush syncs the pending name again and works.
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(w.notices.size(), 2u);
    EXPECT_EQ(Watched::Gauge(), "0");
}

TEST(StoreHealth, AWriteThatWorksOnARetryIsCountedAndTracedButNotTold) {
    Sandbox box;
    Watched w(box);
    QmxRegFailNext(QmxRegOp::Sync, 2);
    EXPECT_EQ(SetRegValue(QMX_PARAMETERS_KEY, "CheckedTime", "20270104"), 1);
    const StoreHealthState state = StoreHealthSnapshot();
    EXPECT_EQ(state.retriedWrites, 1u);
    EXPECT_EQ(state.failedWrites, 0u);
    EXPECT_EQ(state.failedCalls.at("fsync"), 2u);
    EXPECT_FALSE(state.failing);
    EXPECT_TRUE(w.notices.empty());
    const std::string trace = w.Trace();
    EXPECT_EQ(Count(trace, "Registry store: fsync of " + w.Value("CHECKEDTIME") + " failed"), 2u) << trace;
    EXPECT_TRUE(Contains(trace, "a write worked on attempt 3")) << trace;
    EXPECT_TRUE(Contains(FormatStoreMetrics(state), "\nqmxsmsrv_store_retried_writes_total 1\n"));
}

// A nearly full disk that takes some writes and refuses others is one
// failure; the recovery comes with the first cycle without a failure.
TEST(StoreHealth, ADiskThatTakesSomeWritesAndRefusesOthersIsOneFailureUntilACleanCycle) {
    Sandbox box;
    Watched w(box);
    for (int cycle = 0; cycle < 3; ++cycle) {
        QmxRegFailNext(QmxRegOp::Sync, 1);
        EXPECT_FALSE(DirectWrite("ReadRecord", "R1|" + std::to_string(cycle)));
        EXPECT_TRUE(DirectWrite("CheckedTime", std::to_string(cycle)));
        Watched::CycleEnd();
    }
    ASSERT_EQ(w.notices.size(), 1u);
    EXPECT_EQ(StoreHealthSnapshot().failedWrites, 3u);
    EXPECT_EQ(Watched::Gauge(), "1");
    EXPECT_TRUE(DirectWrite("ReadRecord", "R1|9"));
    Watched::CycleEnd();
    ASSERT_EQ(w.notices.size(), 2u);
    EXPECT_TRUE(Contains(w.notices[1].second, "3 failed writes")) << w.notices[1].second;
}

// A cycle that writes nothing still finds out: a probe is written, synced
// and removed; on the full disk it fails and is counted. No helper file
// stays in the store's root, not even one a killed probe left.
TEST(StoreHealth, ACycleWithoutWritesProbesTheStoreAndLeavesNoFile) {
    Sandbox box;
    SmallDisk disk(box, "size=64k");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    Watched w(box);
    // A probe file a killed process left: removed by the next probe.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string root = box.path("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE");
    WriteWholeFile(root + "/.tmp.V_PROBE." + std::to_string(dead) + ".0", "");  // empty: frees no space
    disk.FillBlocks();
    EXPECT_FALSE(DirectWrite("ReadRecord", "R1|1"));
    Watched::CycleEnd();
    Watched::CycleEnd();
    EXPECT_EQ(w.notices.size(), 1u);
    EXPECT_EQ(StoreHealthSnapshot().failedWrites, 2u) << "the write, and a probe of the cycle without a write";
    disk.Free();
    Watched::CycleEnd();
    ASSERT_EQ(w.notices.size(), 2u);
    EXPECT_FALSE(w.notices[1].first);
    EXPECT_EQ(Watched::Gauge(), "0");
    std::vector<std::string> helpers;
    if (DIR* d = ::opendir(root.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                helpers.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_TRUE(helpers.empty()) << helpers.front();
}

}  // namespace
