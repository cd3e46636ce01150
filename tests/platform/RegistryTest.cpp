// Registry store of the platform stand-in, driven through the Win32-style
// calls and getreg in a sandbox root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <sys/wait.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostileFiles.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "support/Deadline.h"
#include "support/Sandbox.h"

namespace {

// Checks a registry kept as files: a key is a directory, a value is a file in it named V_ plus the
// upper-case value name. Tests write through the registry calls and look at the files, or plant
// files and read them through the calls, so both sides of the mapping are covered. Later tests
// record the store's disk operations, inject failures or simulate a new process to pin down what
// survives a crash. Faults, the recorder and the directory-sync mode are process-wide, so they
// must be reset between tests.
const char* const kKey = "SOFTWARE\\VEQ\\DUVArera\\Log\\qmxsmsrv";

class RegistryTest : public ::testing::Test {
protected:
    // Injected faults, failing writes and the recorder belong to the process, not to the key. Left
    // on, they would hit the next test, and the recorder could write into locals of a test that
    // has ended.
    void TearDown() override {
        if (m_key) RegCloseKey(m_key);
        QmxRegClearFaults();
        QmxWriteFailNext(0);
        QmxRegSetRecorder(nullptr);
    }
    // Gives nullptr when the open fails, with the reason in rc if the caller wants it. The caller
    // closes the handle, unless it is stored in m_key, which TearDown closes.
    HKEY open(const char* key = kKey, LONG* rc = nullptr) {
        HKEY h = nullptr;
        LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS_QMX, &h);
        if (rc) *rc = r;
        return h;
    }
    LONG queryString(const char* name, std::string& out, DWORD size = 128) {
        // The buffer is 16 bytes longer than the size offered to the store and filled with 0xAB,
        // so a write past the offered size shows up in the check below.
        std::vector<BYTE> buf(size + 16, 0xAB);
        DWORD type = REG_SZ, cb = size;
        LONG rc = RegQueryValueEx(m_key, name, nullptr, &type, buf.data(), &cb);
        // Kept on failure too: with ERROR_MORE_DATA it holds the size the value would have needed.
        m_lastSize = cb;
        for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAB) << "written past the offered size";
        // The returned size counts the terminating zero: "hello" comes back as 6, so 5 characters
        // are copied. Taking the length from the size also keeps zeros inside the text.
        if (rc == ERROR_SUCCESS) out.assign(reinterpret_cast<char*>(buf.data()), cb - 1);
        return rc;
    }
    LONG queryNumber(const char* name, DWORD& value) {
        DWORD type = REG_DWORD, cb = sizeof(DWORD);
        return RegQueryValueEx(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
    }
    // Passes the terminating zero as part of the size, as the Win32 call expects for REG_SZ.
    LONG setString(const char* name, const std::string& text) {
        return RegSetValueEx(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1));
    }
    // Takes the on-disk name, such as V_HELD, not the value name. Used to reach the file around
    // the store.
    std::string valuePath(const char* file) { return m_box.keyDir(kKey) + "/" + file; }
    // Records the store's operations from now on into `ops`, one text each:
    // "kind name>target=data", temporary names as "tmp".
    static void recordOps(std::vector<std::string>& ops, bool withData) {
        // Keeps a reference to ops, so the vector must live until the recorder is replaced or the
        // last operation is done.
        QmxRegSetRecorder([&ops, withData](const QmxRegFsOp& op) {
            // Indexed by op.kind, so the order here has to follow the enumerators of QmxRegFsOp.
            static const char* const kinds[] = {"create", "write",  "sync",   "rename",
                                                "unlink", "syncdir", "append", "flushed"};
            // Temporary names carry a process id and a counter that differ from run to run.
            // Folding them into "tmp" lets a test compare whole lists.
            std::string name = op.name.compare(0, 5, ".tmp.") == 0 ? "tmp" : op.name;
            ops.push_back(std::string(kinds[op.kind]) + (name.empty() ? "" : " " + name) +
                          (op.target.empty() ? "" : ">" + op.target) +
                          (withData && !op.data.empty() ? "=" + op.data : ""));
        });
    }
    // Lists hidden names too, since leftovers start with a dot; only "." and ".." are dropped. A
    // directory that can't be opened gives an empty list.
    std::vector<std::string> dirEntries() {
        std::vector<std::string> names;
        DIR* dir = opendir(m_box.keyDir(kKey).c_str());
        while (struct dirent* e = dir ? readdir(dir) : nullptr)
            if (e->d_name[0] != '.' || (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")))
                names.push_back(e->d_name);
        if (dir) closedir(dir);
        return names;
    }

    Sandbox m_box;
    HKEY m_key = nullptr;
    DWORD m_lastSize = 0;
};

TEST_F(RegistryTest, KeysAndValueNamesAreCaseInsensitive) {
    m_box.setValue(kKey, "FilePath", "/x/y.log");
    // Differs from kKey in the case of several letters, and the value is asked for as "filepath"
    // after being stored as "FilePath".
    m_key = open("software\\veq\\DUVARERA\\log\\QmxSmSrv");
    ASSERT_NE(m_key, nullptr);
    std::string text;
    ASSERT_EQ(queryString("filepath", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "/x/y.log");
}

TEST_F(RegistryTest, OpenFailsForMissingKeysFilesAndEscapes) {
    // A plain file where a key's directory would be. Opening it must look like a missing key, not
    // like a key without values.
    m_box.writeFile("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/PLAIN", "not a key");
    struct Case {
        const char* key;
        LONG rc;
    } cases[] = {
        {"SOFTWARE\\NoSuchKey", ERROR_FILE_NOT_FOUND},
        {"SOFTWARE\\Plain", ERROR_FILE_NOT_FOUND},
        {"SOFTWARE\\..\\..\\..", ERROR_INVALID_PARAMETER},
        {"SOFTWARE/VEQ", ERROR_INVALID_PARAMETER},
    };
    // The first two names are well formed but lead to no key; the last two are refused for their
    // form, a step to the parent and a forward slash. The last error must agree with the returned
    // code in each case.
    for (const Case& c : cases) {
        LONG rc = 0;
        HKEY h = open(c.key, &rc);
        EXPECT_EQ(h, nullptr) << c.key;
        EXPECT_EQ(rc, c.rc) << c.key;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.rc)) << c.key;
    }
}

TEST_F(RegistryTest, NumberValuesParseStrictly) {
    const std::string blanks(100, ' ');
    // Tabs, spaces and the four other C blanks, so the skipping can't be limited to the space
    // character.
    const std::string mixed = std::string(40, '\t') + std::string(40, ' ') + "\r\n\v\f";
    struct Case {
        std::string content;
        bool ok;
        DWORD value;
    } cases[] = {
        {"60\n", true, 60},
        // Blanks around a number, however many (the 64-byte limit is gone).
        {blanks + "60" + blanks + "\n", true, 60},
        {mixed + "0x1f" + mixed, true, 31},
        {blanks + std::string(5000, ' ') + "4294967295", true, 4294967295u},
        {std::string(200, '0') + "7", true, 7},
        {blanks + "0" + blanks, true, 0},
        {blanks + "4294967296" + blanks, false, 0},
        {blanks + "1 2" + blanks, false, 0},
        {blanks + blanks + "\n", false, 0},
        {blanks + "0x" + blanks, false, 0},
        {blanks + "60" + blanks + "x", false, 0},
        {" \t0x1F \n", true, 31},
        {"0X10", true, 16},
        {"4294967295", true, 4294967295u},
        {"0", true, 0},
        {"4294967296", false, 0},
        {"0x100000000", false, 0},
        {"99999999999999999999999", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"12 34", false, 0},
        {"0x", false, 0},
        {"12abc", false, 0},
    };
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    for (const Case& c : cases) {
        m_box.setValue(kKey, "Number", c.content);
        // A value no case expects, so a query that reports success without storing a number fails
        // the comparison.
        DWORD value = 12345;
        LONG rc = queryNumber("Number", value);
        EXPECT_EQ(rc == ERROR_SUCCESS, c.ok) << "'" << c.content << "'";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << "'" << c.content << "'";
        } else {
            // Malformed text must be told apart from a missing value. 4294967296 is one more than
            // a DWORD holds and must be refused, not wrapped to 0.
            EXPECT_EQ(rc, ERROR_INVALID_DATA) << "'" << c.content << "'";
        }
    }
}

// The size is the text after the line feed is dropped, plus one for the terminator. So 127
// characters and a line feed, a file of 128 bytes, still fit the 128 offered, while 128 characters
// need 129 and fail.
TEST_F(RegistryTest, StringValuesDropOneLineFeedAndReportNeededSize) {
    struct Case {
        std::string content;
        LONG rc;
        std::string text;
        DWORD size;
    } cases[] = {
        {"hello\n", ERROR_SUCCESS, "hello", 6},
        {"hello\n\n", ERROR_SUCCESS, "hello\n", 7},
        {"", ERROR_SUCCESS, "", 1},
        {std::string("a\0b", 3), ERROR_SUCCESS, std::string("a\0b", 3), 4},
        {std::string(127, 'x'), ERROR_SUCCESS, std::string(127, 'x'), 128},
        {std::string(127, 'x') + "\n", ERROR_SUCCESS, std::string(127, 'x'), 128},
        {std::string(128, 'x'), ERROR_MORE_DATA, "", 129},
    };
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    for (const Case& c : cases) {
        m_box.setValue(kKey, "Text", c.content);
        std::string text;
        EXPECT_EQ(queryString("Text", text), c.rc) << c.content.size();
        // Checked for the failing case as well, because a caller uses this size to retry with a
        // larger buffer.
        EXPECT_EQ(m_lastSize, c.size) << c.content.size();
        if (c.rc == ERROR_SUCCESS) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST_F(RegistryTest, MissingValueAndDirectoryValueFail) {
    // A directory under a value's file name. It must be reported as a missing value.
    MakeDirs(m_box.keyDir(kKey) + "/V_ADIR");
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    std::string text;
    EXPECT_EQ(queryString("Absent", text), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(queryString("ADir", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HugeValueFileIsNotReadWhole) {
    // A sparse 8 GiB file: reading it whole would exhaust memory or time.
    std::string path = m_box.keyDir(kKey) + "/V_HUGE";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes almost no disk space. The
    // LL matters: 8 << 30 doesn't fit an int.
    ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);
    ::close(fd);
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    std::string text;
    EXPECT_EQ(queryString("Huge", text), ERROR_INVALID_DATA) << "larger than a registry size can tell";
    fd = ::open((m_box.keyDir(kKey) + "/V_BIG").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100LL << 20), 0);
    ::close(fd);
    EXPECT_EQ(queryString("Big", text), ERROR_MORE_DATA);
    // 100 MiB still fits a DWORD, so the needed size is reported: 104857600 bytes and the
    // terminator make 104857601.
    EXPECT_EQ(m_lastSize, (100u << 20) + 1);
    DWORD value = 0;
    EXPECT_EQ(queryNumber("Huge", value), ERROR_INVALID_DATA);
    char buf[17];
    std::memset(buf, 'z', sizeof(buf));
    std::string file = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV/V_HUGE";
    // The path is given as the daemon would name it, without the sandbox root. Only the 16 bytes
    // asked for are read from the huge file, and their count is returned.
    EXPECT_EQ(getreg(file.c_str(), 1, 16, buf), 16);
    // The 17th byte lies just past the offered size and must keep its filler.
    EXPECT_EQ(buf[16], 'z');
}

TEST_F(RegistryTest, SetStoresPlainTextAtomicallyAndSkipsUnchangedContent) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    const char text[] = "2024-01-02 03:04:05";
    // sizeof counts the terminator, yet the file must hold the text without it.
    ASSERT_EQ(RegSetValueEx(m_key, "CheckedTime", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    EXPECT_EQ(m_box.value(kKey, "CheckedTime"), "2024-01-02 03:04:05");
    // Above 2147483647, so a store that printed or parsed the number as signed would be caught.
    DWORD number = 4000000000u;
    ASSERT_EQ(RegSetValueEx(m_key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    EXPECT_EQ(m_box.value(kKey, "Count"), "4000000000");
    DWORD back = 0;
    ASSERT_EQ(queryNumber("count", back), ERROR_SUCCESS);
    EXPECT_EQ(back, number);

    struct stat before, after;
    std::string path = m_box.keyDir(kKey) + "/V_COUNT";
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Writes the same number again. An unchanged inode shows that no new file was renamed over the
    // old one.
    ASSERT_EQ(RegSetValueEx(m_key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "unchanged content was rewritten";

    number = 7;
    ASSERT_EQ(RegSetValueEx(m_key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The new file exists beside the old one until the rename, so the two can't share an inode
    // number. Equal numbers would mean a rewrite in place, which readers could see half done.
    EXPECT_NE(before.st_ino, after.st_ino) << "changed content must be a new file";
    EXPECT_EQ(m_box.value(kKey, "Count"), "7");
    // Only values stay behind: no temporary file.
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    for (const std::string& name : dirEntries()) EXPECT_EQ(name.compare(0, 2, "V_"), 0) << "left over: " << name;
    ASSERT_EQ(queryNumber("count", back), ERROR_SUCCESS);
    EXPECT_EQ(back, 7u);
}

TEST_F(RegistryTest, ConcurrentWritersNeverLeaveAMixedValue) {
    const std::string shortText = "2024-01-02 03:04:05";
    const std::string longText(120, 'L');
    {
        // Gives the value a first content before the threads start, so the reader finds a complete
        // one from the beginning.
        HKEY h = open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(RegSetValueEx(h, "Mixed", 0, REG_SZ, reinterpret_cast<const BYTE*>(shortText.c_str()),
                                static_cast<DWORD>(shortText.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
    std::atomic<bool> stop{false};
    // Each writer opens its own handle, as separate users of the key would.
    auto writer = [&](const std::string& text) {
        HKEY h = open();
        for (int i = 0; i < 300; ++i)
            RegSetValueEx(h, "Mixed", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
        RegCloseKey(h);
    };
    std::thread a(writer, shortText), b(writer, longText);
    std::thread reader([&] {
        while (!stop) {
            std::string seen = m_box.value(kKey, "Mixed");
            // An empty reading is passed over; only text that was read is judged. The two contents
            // are 19 and 120 characters long and share no letters, so any blend of them is
            // recognised.
            if (!seen.empty()) {
                EXPECT_TRUE(seen == shortText || seen == longText) << "mixed: " << seen;
            }
        }
    });
    a.join();
    b.join();
    stop = true;
    reader.join();
    std::string last = m_box.value(kKey, "Mixed");
    EXPECT_TRUE(last == shortText || last == longText) << last;
}

TEST_F(RegistryTest, SetIntoRemovedKeyFailsWithoutCreatingIt) {
    m_box.createKey("SOFTWARE\\Gone");
    m_key = open("SOFTWARE\\Gone");
    ASSERT_NE(m_key, nullptr);
    // Takes the directory away behind an open handle. The write must fail, not bring the key back
    // by creating directories.
    RemoveTree(m_box.keyDir("SOFTWARE\\Gone"));
    DWORD number = 1;
    EXPECT_NE(RegSetValueEx(m_key, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(m_box.exists("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/GONE"));
}

TEST_F(RegistryTest, InjectedFaultsFailTheNextCallsOnly) {
    m_box.setNumber(kKey, "LogLevel", 5);
    // Two opens fail with the given error and the third goes through, which shows that the fault
    // counts calls and then ends by itself.
    QmxRegFailNext(QmxRegOp::Open, 2, ERROR_ACCESS_DENIED);
    LONG rc = 0;
    EXPECT_EQ(open(kKey, &rc), nullptr);
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(open(kKey, &rc), nullptr);
    m_key = open(kKey, &rc);
    ASSERT_NE(m_key, nullptr);
    // Without an error argument the failing query returns ERROR_FILE_NOT_FOUND, although the value
    // exists.
    QmxRegFailNext(QmxRegOp::Query, 1);
    DWORD value = 0;
    EXPECT_EQ(queryNumber("LogLevel", value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(queryNumber("LogLevel", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);
}

TEST_F(RegistryTest, CloseRejectsUnknownHandles) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    EXPECT_EQ(RegCloseKey(m_key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(m_key), ERROR_INVALID_HANDLE);
    // The handle is already closed, so TearDown must not see it.
    m_key = nullptr;
    int local = 0;
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&local)), ERROR_INVALID_HANDLE);
    DWORD value;
    // The type and size pointers are null as well, yet the answer is about the handle: it is
    // checked first.
    EXPECT_EQ(RegQueryValueEx(reinterpret_cast<HKEY>(&local), "X", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                              nullptr),
              ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, GetregReadsRootedValueFiles) {
    const std::string dir = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL";
    m_box.writeFile(dir + "/V_FILEPATH", "/var/log/trace.log\n");
    m_box.writeFile(dir + "/V_MAXLOGSIZE", " 0x400\n");
    m_box.writeFile(dir + "/V_LONG", std::string(600, 'p'));
    m_box.writeFile(dir + "/V_BAD", "12k");

    // One byte longer than the 503 offered. As getreg copies bytes and the buffer is zeroed first,
    // that last byte ends the string even when the 600-character value is cut.
    char path[504];
    std::memset(path, 0, sizeof(path));
    EXPECT_NE(getreg((dir + "/V_FILEPATH").c_str(), 1, 503, path), -1);
    EXPECT_STREQ(path, "/var/log/trace.log");
    std::memset(path, 0, sizeof(path));
    EXPECT_NE(getreg((dir + "/V_LONG").c_str(), 1, 503, path), -1);
    EXPECT_EQ(std::strlen(path), 503u) << "at most the offered bytes; the caller's last byte stays 0";

    DWORD number = 0;
    // Type 4 parses the file as a number: " 0x400" gives 1024. Type 1 above copies text.
    EXPECT_NE(getreg((dir + "/V_MAXLOGSIZE").c_str(), 4, 4, &number), -1);
    EXPECT_EQ(number, 1024u);
    EXPECT_EQ(getreg((dir + "/V_BAD").c_str(), 4, 4, &number), -1);
    EXPECT_EQ(getreg((dir + "/V_ABSENT").c_str(), 4, 4, &number), -1);
    // A number needs its full four bytes; a target of two is refused instead of getting half of
    // it.
    EXPECT_EQ(getreg((dir + "/V_MAXLOGSIZE").c_str(), 4, 2, &number), -1);
    EXPECT_EQ(getreg(nullptr, 4, 4, &number), -1);
}

// Content read from a descriptor, from its start.
std::string ReadFd(int fd) {
    std::string out;
    char buf[512];
    off_t offset = 0;
    ssize_t n;
    // pread takes its own offset and leaves the descriptor's position alone, so the same
    // descriptor can be read from the start again and again.
    while ((n = ::pread(fd, buf, sizeof(buf), offset)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

TEST_F(RegistryTest, ReaderHoldingAValueNeverSeesItChange) {
    // Contents of different lengths, so a rewrite in place shows in the size too.
    const std::vector<std::string> texts = {"2024-03-01 10:00:00|0000000042", "short", std::string(120, 'L'), "x"};
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Held", texts[0]), ERROR_SUCCESS);
    // Readers open the value before each write and keep the last few
    // descriptors: they hold the value and the earlier files the store may
    // want to recycle.
    struct Held {
        int fd;
        std::string content;
    };
    // Holds up to four descriptors while a write is checked. An open descriptor keeps its file
    // alive after the name has moved on, so a reused file would show up as changed content.
    std::deque<Held> held;
    for (int i = 1; i <= 60; ++i) {
        int fd = ::open(valuePath("V_HELD").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The content is remembered at the time of opening and is what later reads of this
        // descriptor must return.
        held.push_back({fd, ReadFd(fd)});
        if (i % 7 == 0) {
            ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);  // mixes first writes after a flush in
        }
        // Steps through the four texts in turn, so each write differs from the one before and
        // can't be skipped as unchanged.
        ASSERT_EQ(setString("Held", texts[static_cast<size_t>(i) % texts.size()]), ERROR_SUCCESS);
        for (const Held& h : held) {
            ASSERT_EQ(ReadFd(h.fd), h.content) << "a held value changed at write " << i;
        }
        // Drops the oldest once four are held, and one more at each multiple of 11, so the number
        // of files still in use varies between writes.
        if (held.size() > 3 || i % 11 == 0) {
            ::close(held.front().fd);
            held.pop_front();
        }
    }
    for (const Held& h : held) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), h.content), texts.end()) << h.content;
        ::close(h.fd);
    }
    std::string last;
    EXPECT_EQ(queryString("Held", last), ERROR_SUCCESS);
    // 60 is a multiple of 4, so the last write stored texts[0].
    EXPECT_EQ(last, texts[60 % texts.size()]);
}

TEST_F(RegistryTest, ConcurrentReaderSeesOnlyCompleteContentsThatStayPut) {
    const std::string a(100, 'a'), b = "bb";
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Busy", a), ERROR_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::thread reader([&] {
        while (!stop) {
            int fd = ::open(valuePath("V_BUSY").c_str(), O_RDONLY);
            // A failed open is tried again and not counted as a check.
            if (fd < 0) continue;
            const std::string first = ReadFd(fd);
            EXPECT_TRUE(first == a || first == b) << "not a complete content: " << first;
            // Reads the same descriptor repeatedly while the writer goes on, to catch a rewrite in
            // place that a single read could miss.
            for (int k = 0; k < 20; ++k) {
                EXPECT_EQ(ReadFd(fd), first) << "changed under an open descriptor";
            }
            ::close(fd);
            // The main thread waits for at least ten of these before stopping, so the test can't
            // pass with the reader hardly having run.
            ++checks;
        }
    });
    // Through the store too: a read never fails while the writer works.
    std::thread querier([&] {
        HKEY h = open();
        while (!stop) {
            std::vector<BYTE> buf(128);
            DWORD type = REG_SZ, cb = 128;
            ASSERT_EQ(RegQueryValueEx(h, "Busy", nullptr, &type, buf.data(), &cb), ERROR_SUCCESS);
            const std::string seen(reinterpret_cast<char*>(buf.data()), cb - 1);
            EXPECT_TRUE(seen == a || seen == b) << "not a complete content: " << seen;
        }
        RegCloseKey(h);
    });
    // Synced and unsynced writes take the same way (a new file renamed over
    // the value); most skip the fsync, which costs milliseconds on a disk.
    for (int i = 0; i < 2000; ++i) {
        // The two texts alternate, so no write is skipped as unchanged. One write in ten is
        // synced.
        const std::string& text = i % 2 ? a : b;
        if (i % 10 == 0) {
            EXPECT_EQ(setString("Busy", text), ERROR_SUCCESS);
        } else {
            EXPECT_EQ(QmxRegSetValueUnsynced(m_key, "Busy", REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                             static_cast<DWORD>(text.size() + 1)),
                      ERROR_SUCCESS);
        }
    }
    while (checks.load() < 10) std::this_thread::yield();
    stop = true;
    reader.join();
    querier.join();
}

TEST_F(RegistryTest, PlantedValueFilesNeverBlockNorLeadOutside) {
    const std::string trace = m_box.qmxDir() + "/log/trace.log";
    // Opens the trace log that the refusals below must appear in.
    TraceLogInit(trace.c_str(), "QMXsmsrv", 64, 1, 0);
    const std::string outside = m_box.root() + "/outside.txt";
    const std::string storeFile =
        "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV/V_PLANTED";
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    for (hostile::Kind kind : hostile::kAll) {
        SCOPED_TRACE(hostile::Name(kind));
        // Emptied for each kind, so a line from an earlier kind can't satisfy the search below.
        WriteWholeFile(trace, "");
        // In place of a value: reads are refused and traced.
        int reader = hostile::Plant(kind, valuePath("V_PLANTED"), outside);
        LONG rc = ERROR_SUCCESS;
        std::string text;
        DWORD number = 0;
        char buf[64];
        // Opening a FIFO can wait for its other end. All three read paths run under the
        // three-second alarm, so one that waits fails the test instead of hanging it.
        EXPECT_TRUE(hostile::FinishesWithin(3, [&] {
            rc = queryString("Planted", text);
            EXPECT_NE(queryNumber("Planted", number), ERROR_SUCCESS);
            EXPECT_EQ(getreg(storeFile.c_str(), 1, sizeof(buf), buf), -1);
        }));
        EXPECT_EQ(rc, ERROR_INVALID_DATA);
        // Checked before the write below, which is meant to replace the planted object.
        EXPECT_TRUE(hostile::Untouched(kind, valuePath("V_PLANTED"), outside, reader));
        EXPECT_NE(ReadWholeFile(trace).find("registry value " + valuePath("V_PLANTED") + " refused: " +
                                            hostile::Reason(kind)),
                  std::string::npos)
            << ReadWholeFile(trace);
        // Only the kind with a reader returns a descriptor; the others give -1.
        if (reader >= 0) ::close(reader);
        // A write replaces it with a plain value and leaves the outside alone.
        EXPECT_TRUE(hostile::FinishesWithin(3, [&] { EXPECT_EQ(setString("Planted", "plain"), ERROR_SUCCESS); }));
        EXPECT_EQ(m_box.value(kKey, "Planted"), "plain");
        if (kind == hostile::Kind::SymlinkOut) {
            // The rename replaced the link itself. Had the write followed it, the target would now
            // hold "plain".
            EXPECT_EQ(ReadWholeFile(outside), "outside\n");
        }
    }
}

TEST_F(RegistryTest, FullDiskKeepsTheOldValueAndLeavesNoTemporaryFile) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Full", "old content"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);  // the next write is a new file
    // Tries the failing write with two values for its second argument. Both times the error must
    // come before the rename, so the old value stays in place.
    for (size_t keep : {size_t{0}, size_t{4}}) {
        QmxWriteFailNext(1, keep);
        EXPECT_EQ(setString("Full", "new content"), ERROR_WRITE_FAULT) << keep;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
        EXPECT_EQ(m_box.value(kKey, "Full"), "old content");
    }
    QmxWriteFailNext(0);
    // Looks for temporary names only: a failed write has to remove its own file.
    for (const std::string& name : dirEntries()) {
        EXPECT_NE(name.compare(0, 5, ".tmp."), 0) << "left over: " << name;
    }
}

TEST_F(RegistryTest, GetregTakesNumbersWithLongBlanks) {
    const std::string dir = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL";
    m_box.writeFile(dir + "/V_MAXLOGSIZE", std::string(100, ' ') + "2048" + std::string(100, ' ') + "\n");
    DWORD number = 0;
    // The return value is the number of bytes stored, 4 for a number, not the 205 characters in
    // the file.
    EXPECT_EQ(getreg((dir + "/V_MAXLOGSIZE").c_str(), 4, 4, &number), 4);
    EXPECT_EQ(number, 2048u);
}

// What the store does on the disk, in order; the crash points at the top of
// Registry.cpp follow from it.
TEST_F(RegistryTest, SyncedWritesReachTheDiskBeforeTheirRenameUnsyncedOnesAndAppendsAtTheFlush) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    std::vector<std::string> ops;
    recordOps(ops, true);
    ASSERT_EQ(setString("Often", "p1"), ERROR_SUCCESS);  // synced
    const BYTE lazy[] = "p2";
    ASSERT_EQ(QmxRegSetValueUnsynced(m_key, "Often", REG_SZ, lazy, sizeof(lazy)), ERROR_SUCCESS);
    const BYTE more[] = "+p3";
    // The length is 3, without the terminator: appended bytes go into the file as they are, and a
    // zero would end up in the middle of the value.
    ASSERT_EQ(QmxRegAppendValue(m_key, "Often", more, 3), ERROR_SUCCESS);
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 3), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);  // nothing left to sync
    // The first row syncs the content before the rename, so a crash can't leave the name on an
    // unwritten file. The second leaves that sync out, and the appends do too. The first flush
    // makes up for it: each changed file once, then the directory once. The second flush adds
    // nothing.
    const std::vector<std::string> expected = {
        "create tmp", "write tmp=p1", "sync tmp", "rename tmp>V_OFTEN", "syncdir",
        "create tmp", "write tmp=p2", "rename tmp>V_OFTEN",
        "append V_OFTEN=+p3", "create V_LOG", "append V_LOG=+p3",
        "sync V_LOG", "sync V_OFTEN", "syncdir", "flushed",
    };
    EXPECT_EQ(ops, expected);
    std::string text;
    ASSERT_EQ(queryString("Often", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "p2+p3");
}

// A process that flushes after each batch leaves the directory of its synced
// writes to the flush, except for a durable write; the flush syncs it once.
TEST_F(RegistryTest, DeferredDirectorySyncLeavesRenamesToTheFlushButNotADurableWriteAndNoFlushWaitsForALazyOne) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    std::vector<std::string> ops;
    recordOps(ops, false);
    // From here on a plain synced write still syncs its content, but not the directory that holds
    // the renamed entry.
    QmxRegDeferDirectorySync(true);
    ASSERT_EQ(setString("Record", "r1"), ERROR_SUCCESS);
    const BYTE set[] = "s1";
    ASSERT_EQ(QmxRegSetValueDurable(m_key, "Set", REG_SZ, set, sizeof(set)), ERROR_SUCCESS);
    ASSERT_EQ(setString("Record", "r2"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    // A lazy write: synced content, and no flush waits for its rename.
    const BYTE time[] = "t1";
    ASSERT_EQ(QmxRegSetValueLazy(m_key, "Time", REG_SZ, time, sizeof(time)), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    QmxRegForgetProcessState();  // a new process: directory syncs as before
    ASSERT_EQ(setString("Record", "r3"), ERROR_SUCCESS);
    // Only the durable write of Set syncs the directory at once. The rename of r2 waits for the
    // flush. The flush after Time leaves no entry at all, and r3 syncs its directory again because
    // forgetting the process state also ended the deferral.
    const std::vector<std::string> expected = {
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_RECORD",
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_SET", "syncdir",
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_RECORD",
        "syncdir", "flushed",
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_TIME",
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_RECORD", "syncdir",
    };
    EXPECT_EQ(ops, expected);
}

// A lazy rename stays pending through flushes with nothing else to do, and
// the next flush with work in its directory syncs it: an append-only one too
// (its file's fsync alone would leave the rename off the disk).
TEST_F(RegistryTest, LazyRenameIsSyncedByTheNextFlushWithWorkEvenAnAppendOnlyOne) {
    QmxRegForgetProcessState();  // nothing pending from earlier tests' keys
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    const BYTE more[] = "+a";
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);  // the log exists before
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    std::vector<std::string> ops;
    recordOps(ops, false);
    QmxRegDeferDirectorySync(true);
    const BYTE time[] = "t1";
    ASSERT_EQ(QmxRegSetValueLazy(m_key, "Time", REG_SZ, time, sizeof(time)), ERROR_SUCCESS);
    // Neither this flush nor the one through the root key may record anything: a lazy rename alone
    // is no work.
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);  // nothing left
    // A lazy rename and an append in the same flush, through the root key.
    const BYTE later[] = "t2";
    ASSERT_EQ(QmxRegSetValueLazy(m_key, "Time", REG_SZ, later, sizeof(later)), ERROR_SUCCESS);
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);
    // Flushing the root key covers the keys below it, so the result must equal a flush through
    // m_key.
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // The mode is process-wide and TearDown doesn't reset it.
    QmxRegDeferDirectorySync(false);
    // The two halves are alike. In each the append gives the flush something to do, and the
    // syncdir after the log's own sync carries the waiting rename of Time to the disk.
    const std::vector<std::string> expected = {
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_TIME",
        "append V_LOG", "sync V_LOG", "syncdir", "flushed",
        "create tmp", "write tmp", "sync tmp", "rename tmp>V_TIME",
        "append V_LOG", "sync V_LOG", "syncdir", "flushed",
    };
    EXPECT_EQ(ops, expected);
}

// Appends keep the value's file open: a file replaced or removed in between
// is not written to any more, the next append goes to the value's file.
TEST_F(RegistryTest, AppendsFollowTheValueWhenItIsReplacedOrRemoved) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    const BYTE more[] = "+a";
    std::string text;
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);
    // Puts a new file under the name, while the append before it may still hold the old one open.
    // An append to that old file would be lost, and the value would read "new" instead of "new+a".
    ASSERT_EQ(setString("Log", "new"), ERROR_SUCCESS);
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);
    ASSERT_EQ(queryString("Log", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "new+a");
    // With the file gone the next append starts a fresh one, so the text is "+a" alone.
    ASSERT_EQ(::unlink(valuePath("V_LOG").c_str()), 0);
    ASSERT_EQ(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);
    ASSERT_EQ(queryString("Log", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "+a");
    // Replaced from outside by a link: refused, never followed.
    ASSERT_EQ(::unlink(valuePath("V_LOG").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", valuePath("V_LOG").c_str()), 0);
    // Following the link would append to a file outside the store.
    EXPECT_NE(QmxRegAppendValue(m_key, "Log", more, 2), ERROR_SUCCESS);
}

// A value written by a process that was then killed, written again by a later
// process whose flush succeeded, and a restart of the system: the later
// content stands. Copies left by the earlier store are removed, never restored.
TEST_F(RegistryTest, NoEarlierContentComesBackAfterARestart) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Stale", "a1"), ERROR_SUCCESS);
    ASSERT_EQ(setString("Stale", "a2"), ERROR_SUCCESS);
    // The earlier store's helper files, as a killed process of it left them.
    m_box.writeFile("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV/"
                    ".flushed.00000000-earlier-run.V_STALE",
                    "a0");
    m_box.writeFile("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV/.swap.V_STALE",
                    "a1");
    RegCloseKey(m_key);
    // Drops what the store remembers in memory, so the next open acts as a new process would. It
    // must then also clear away the two helper files planted above.
    QmxRegForgetProcessState();  // killed
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Stale", "b1"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    // One failed fsync, then two good flushes.
    ASSERT_EQ(setString("Stale", "b2"), ERROR_SUCCESS);
    const BYTE lazy[] = "b3";
    ASSERT_EQ(QmxRegSetValueUnsynced(m_key, "Stale", REG_SZ, lazy, sizeof(lazy)), ERROR_SUCCESS);
    // Fails the next sync, which is that of b3's file. The content was already renamed into place,
    // so the store has to remember that it isn't on the disk yet.
    QmxRegFailNext(QmxRegOp::Sync, 1);
    EXPECT_NE(RegFlushKey(m_key), ERROR_SUCCESS);
    std::vector<std::string> synced;
    // Records only the syncs of the repeated flush.
    QmxRegSetRecorder([&](const QmxRegFsOp& op) {
        if (op.kind == QmxRegFsOp::SyncFile || op.kind == QmxRegFsOp::SyncDir) synced.push_back(op.name);
    });
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    // The directory was synced by the failed flush already.
    EXPECT_EQ(synced, (std::vector<std::string>{"V_STALE"})) << "a failed flush is done again by the next";
    ASSERT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    // The recorder refers to the local list, so it is taken off once that has been checked.
    QmxRegSetRecorder(nullptr);
    RegCloseKey(m_key);
    QmxRegForgetProcessState();  // a new boot
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    std::string text;
    ASSERT_EQ(queryString("Stale", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "b3");
    for (const std::string& name : dirEntries()) EXPECT_EQ(name.compare(0, 2, "V_"), 0) << "left over: " << name;
}

TEST_F(RegistryTest, FailedSyncOfAWriteKeepsTheOldValue) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Synced", "old"), ERROR_SUCCESS);
    // The sync comes before the rename, so when it fails the new content never gets the value's
    // name and "old" stays readable.
    QmxRegFailNext(QmxRegOp::Sync, 1);
    EXPECT_NE(setString("Synced", "new"), ERROR_SUCCESS);
    EXPECT_EQ(m_box.value(kKey, "Synced"), "old");
    for (const std::string& name : dirEntries()) EXPECT_EQ(name.compare(0, 2, "V_"), 0) << "left over: " << name;
}

// A writer killed between creating its temporary file and renaming it leaves
// the file behind; the next process that opens the key removes it, and only
// files whose writer is gone.
TEST_F(RegistryTest, TemporaryFilesOfDeadWritersAreRemovedAtOpen) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Killed", "old"), ERROR_SUCCESS);
    // A real child process is needed: the store tells abandoned files from live ones by the
    // process id in their names.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies the way kill -9 would leave it: content written, no rename.
        QmxRegSetRecorder([](const QmxRegFsOp& op) {
            // _exit ends the child at once, without destructors or test teardown, so the parent's
            // fixture stays as it is. Status 0 means it died here; 1 means the write ran to its
            // end.
            if (op.kind == QmxRegFsOp::Write) ::_exit(0);
        });
        setString("Killed", "new");
        ::_exit(1);
    }
    int status = 0;
    Deadline deadline(std::chrono::seconds(10), "the child's write");
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The limit is for the wait alone and is lifted once the child has been collected.
    deadline.end();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not die in its write";
    std::string dead;
    for (const std::string& name : dirEntries())
        if (name.compare(0, 14, ".tmp.V_KILLED.") == 0) dead = name;
    // The prefix ".tmp.V_KILLED." has 14 characters, followed by the process id and a dot. For the
    // id 4321 that makes 14 + 4 + 1 = 19 characters to compare.
    ASSERT_EQ(dead.compare(0, 14 + std::to_string(child).size() + 1, ".tmp.V_KILLED." + std::to_string(child) + "."), 0)
        << "the killed writer's file: " << dead;
    // The parent of the test process is running, so a file with its id must be left alone.
    const std::string live = ".tmp.V_OTHER." + std::to_string(::getppid()) + ".3";  // a writer at work
    // Carries this process's own id although this process didn't create it, as happens when an id
    // is used again. Being alive isn't enough to keep it.
    const std::string mine = ".tmp.V_MINE." + std::to_string(::getpid()) + ".99";  // an earlier run's pid
    for (const std::string& name : {live, mine}) WriteWholeFile(valuePath(name.c_str()), "x");
    std::vector<std::string> names = dirEntries();
    EXPECT_EQ(m_box.value(kKey, "Killed"), "old");

    // This process opened the key before: only a new process looks again.
    RegCloseKey(m_key);
    m_key = open();
    // The count is the same as before, so reopening in the same process removed nothing.
    EXPECT_EQ(dirEntries().size(), names.size());
    RegCloseKey(m_key);
    QmxRegForgetProcessState();
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    names = dirEntries();
    std::sort(names.begin(), names.end());
    // The dead child's file and the one under our own id are gone. The dot sorts before V, hence
    // the order.
    EXPECT_EQ(names, (std::vector<std::string>{live, "V_KILLED"}));
    ::unlink(valuePath(live.c_str()).c_str());
}

// A writer stalled between writing its new file and renaming it: reads
// through the store and plain opens of the value go on, at once.
TEST_F(RegistryTest, ReadersNeitherFailNorWaitWhileAWriterStalls) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    ASSERT_EQ(setString("Stalled", "before"), ERROR_SUCCESS);
    std::mutex mutex;
    std::condition_variable cv;
    bool stalled = false, release = false;
    QmxRegSetRecorder([&](const QmxRegFsOp& op) {
        // The store reports the sync after writing the temporary file and before renaming it, so
        // blocking here holds the writer just where both files exist.
        if (op.kind != QmxRegFsOp::SyncFile) return;
        std::unique_lock<std::mutex> lock(mutex);
        stalled = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    std::thread writer([&] { EXPECT_EQ(setString("Stalled", "after"), ERROR_SUCCESS); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Reads start only once the writer is really held; the limit covers a writer that never
        // gets there.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stalled; }));
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::duration slowest{};
    int reads = 0;
    Deadline deadline(std::chrono::seconds(10), "reads while a writer stalls");
    // Opened while the writer is held, so opening a key is shown not to wait for it either.
    HKEY reader = open();
    ASSERT_NE(reader, nullptr);
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        const Clock::time_point one = Clock::now();
        std::vector<BYTE> buf(64);
        DWORD type = REG_SZ, cb = 64;
        ASSERT_EQ(RegQueryValueEx(reader, "Stalled", nullptr, &type, buf.data(), &cb), ERROR_SUCCESS);
        // The rename is still to come, so both the query and the plain open must find the old
        // content.
        EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), "before");
        int fd = ::open(valuePath("V_STALLED").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadFd(fd), "before");
        ::close(fd);
        // Keeps the longest single round, since an average over many quick reads could hide one
        // that waited.
        slowest = std::max(slowest, Clock::now() - one);
        ++reads;
    }
    RegCloseKey(reader);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the writer can't miss the change between testing the flag and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    // The writer and the recorder use this function's locals, so the thread has to end before they
    // do.
    writer.join();
    // Shows that the loop made real progress, so the time limit below is judged on more than a few
    // rounds.
    EXPECT_GT(reads, 10);
    // Generous for a loaded machine; a wait on the writer would last until
    // the release, i.e. the whole loop.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 150) << reads << " reads";
    // Once released, the held write completes normally and its content takes the name.
    EXPECT_EQ(m_box.value(kKey, "Stalled"), "after");
}

}  // namespace

// What the store tells its observer for each kind of call: a write's end
// only when it went to the disk (a write that found its content is no
// evidence that the disk works), each failed system call with its file and
// errno, a flush's end with whether it had work; reads and injected faults
// nothing.
TEST_F(RegistryTest, TheObserverHearsEveryWriteThatWentToTheDiskAndEveryFailedCall) {
    m_key = open();
    ASSERT_NE(m_key, nullptr);
    std::vector<std::string> events;
    QmxRegSetObserver([&events](const QmxRegEvent& e) {
        if (e.kind == QmxRegEvent::CallFailed)
            events.push_back(std::string(e.call) + " " + e.path + " " + std::strerror(e.error));
        else if (e.kind == QmxRegEvent::WriteDone)
            events.push_back(e.ok ? "done" : "failed");
        else
            events.push_back(std::string(e.root ? "root " : "key ") + "flush" + (e.synced ? " synced" : "") +
                             (e.ok ? "" : " failed"));
    });
    const std::string key = m_box.keyDir(kKey);
    const std::string missing = m_box.keyDir(kKey) + "/GONE";
    const BYTE text[] = "x";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> heard;
    } cases[] = {
        {"new content", [&] { setString("LogLevel", "5"); }, {"done"}},
        {"the same content", [&] { setString("LogLevel", "5"); }, {}},
        {"a read", [&] { DWORD v; queryNumber("LogLevel", v); }, {}},
        {"an append", [&] { QmxRegAppendValue(m_key, "Progress", text, 1); }, {"done"}},
        {"an unsynced write", [&] { QmxRegSetValueUnsynced(m_key, "Seen", REG_SZ, text, sizeof text); }, {"done"}},
        {"the flush after them", [&] { RegFlushKey(HKEY_LOCAL_MACHINE); }, {"root flush synced"}},
        {"a flush with nothing to do", [&] { RegFlushKey(HKEY_LOCAL_MACHINE); }, {"root flush"}},
        {"a failing fsync", [&] {
             QmxRegFailNext(QmxRegOp::Sync, 1);
             setString("LogLevel", "6");
         },
         {"fsync " + key + "/V_LOGLEVEL " + std::strerror(EIO), "failed"}},
        {"a failing directory sync", [&] {
             QmxRegFailNext(QmxRegOp::SyncDirectory, 1);
             setString("LogLevel", "7");
         },
         {"directory sync " + key + " " + std::strerror(EIO), "failed"}},
        {"a full disk", [&] {
             QmxWriteFailNext(1);
             setString("LogLevel", "8");
         },
         {"write " + key + "/V_LOGLEVEL " + std::strerror(ENOSPC), "failed"}},
        {"a key opened for writing that is gone", [&] {
             HKEY h = nullptr;
             RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kKey) + "\\Gone").c_str(), 0, KEY_ALL_ACCESS_QMX, &h);
         },
         {"open " + missing + " " + std::strerror(ENOENT), "failed"}},
        {"the same key opened for reading", [&] {
             HKEY h = nullptr;
             RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kKey) + "\\Gone").c_str(), 0, KEY_READ, &h);
         },
         {}},
        {"an injected set fault", [&] {
             QmxRegFailNext(QmxRegOp::Set, 1, ERROR_WRITE_FAULT);
             setString("LogLevel", "9");
         },
         {}},
        {"a probe", [&] { EXPECT_EQ(QmxRegProbeWrite(), ERROR_SUCCESS); }, {"done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        c.call();
        EXPECT_EQ(events, c.heard);
    }
    QmxRegSetObserver(nullptr);
}
