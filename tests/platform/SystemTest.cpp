// Root path, shell quoting, environment expansion, files, libraries, errors
// and the sleep seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/testing.h"
#include "support/Sandbox.h"

namespace {

// Sets or unsets an environment variable for one scope.
class EnvGuard {
public:
    // The old value is saved before the new one is set, and the destructor puts it back, so nested
    // guards unwind in reverse order. A null value unsets the variable for the scope, which
    // differs from an empty string.
    EnvGuard(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        // getenv returns null only for an unset variable, so a variable that was set but empty is
        // restored as empty rather than removed.
        m_had = old != nullptr;
        // The text is copied because the later setenv or unsetenv may invalidate the string that
        // getenv returned.
        if (old) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests here pass string
    // literals.
    const char* m_name;
    bool m_had;
    std::string m_old;
};

TEST(RootPathTest, FollowsTheEnvironmentAtEveryCall) {
    {
        EnvGuard root("QMXSMSRV_ROOT", nullptr);
        EXPECT_EQ(QmxRootPath("/var/run/QMXsmsrv.pid"), "/var/run/QMXsmsrv.pid");
    }
    {
        // An empty root counts as no root, so the path comes back unchanged.
        EnvGuard root("QMXSMSRV_ROOT", "");
        EXPECT_EQ(QmxRootPath("/var/run/QMXsmsrv.pid"), "/var/run/QMXsmsrv.pid");
    }
    {
        // The root's trailing slash and the path's leading slash must merge into one.
        EnvGuard root("QMXSMSRV_ROOT", "/tmp/a/");
        EXPECT_EQ(QmxRootPath("/etc/.VEQiLO0"), "/tmp/a/etc/.VEQiLO0");
        // Changing the variable directly, with no new guard, shows that the root is not cached
        // from the call before. The guard still restores the value from before this block.
        setenv("QMXSMSRV_ROOT", "/tmp/b", 1);
        EXPECT_EQ(QmxRootPath("/etc/.VEQiLO0"), "/tmp/b/etc/.VEQiLO0");
    }
}

TEST(ShellQuoteTest, NoCharacterChangesTheCommand) {
    const char* texts[] = {"plain", "with space", "it's", "$(touch /tmp/qmx_quote_probe)", "`id`; echo x",
                           "a\"b\\c", "line\nbreak", "", "'''"};
    for (const char* text : texts) {
        // An argument split into words would show in the output: printf reuses its format, so an
        // unquoted "with space" would print as "withspace".
        std::string command = "printf %s " + QmxShellQuote(text);
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
        // pclose waits for the shell to end, so whatever the command did is finished before the
        // probe file is looked for.
        pclose(pipe);
        EXPECT_EQ(out, text);
    }
    // The probe file would exist if the shell had run the substitution in the fourth text.
    EXPECT_NE(access("/tmp/qmx_quote_probe", F_OK), 0);
}

TEST(ExpandTest, ReferencesExpandFromTheEnvironmentWithTheInstallationDirectoryFallback) {
    Sandbox box(false);
    EnvGuard home("QMX_TEST_VAR", "value");
    // Unsetting the name makes sure the unknown reference in the table really is unknown, whatever
    // the caller's environment holds; such a reference stays in the text as written.
    EnvGuard unknown("QMX_TEST_UNSET", nullptr);
    struct Case {
        const char* qmxDir;  // nullptr: unset
        const char* text;
        std::string expected;
    } cases[] = {
        {nullptr, "%QmxDir%/log/qmxsmflw.log", box.qmxDir() + "/log/qmxsmflw.log"},
        {"/srv/qmx", "%QmxDir%/log/a.log", "/srv/qmx/log/a.log"},
        {"/srv/qmx", "%QMXDIR%", "/srv/qmx"},
        {"", "%QmxDir%", box.qmxDir()},
        {nullptr, "%QMX_TEST_VAR%-%QMX_TEST_UNSET%-x", "value-%QMX_TEST_UNSET%-x"},
        {nullptr, "100% sure", "100% sure"},
        {nullptr, "%%", "%%"},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        EnvGuard qmxDir("QmxDir", c.qmxDir);
        char out[4096];
        DWORD n = ExpandEnvironmentStrings(c.text, out, sizeof(out));
        // The count includes the terminating null: "100% sure" has 9 characters and gives 10, and
        // the empty text gives 1.
        EXPECT_EQ(n, c.expected.size() + 1) << c.text;
        EXPECT_EQ(std::string(out), c.expected) << c.text;
    }
    EnvGuard qmxDir("QmxDir", "/srv/qmx");
    char small[8];
    // The fill pattern makes an untouched buffer recognisable after the call.
    std::memset(small, 'z', sizeof(small));
    // The result "/srv/qmx/long" has 13 characters, so 14 bytes are needed and 8 are offered. The
    // return value is the size needed, not the size stored.
    EXPECT_EQ(ExpandEnvironmentStrings("%QmxDir%/long", small, sizeof(small)), 14u);
    EXPECT_EQ(small[0], 'z') << "nothing is stored when it does not fit";
    EXPECT_EQ(ExpandEnvironmentStrings(nullptr, small, sizeof(small)), 0u);
}

TEST(FileTest, MoveReplacesOnlyWhenAskedAndDeleteReportsMissingFiles) {
    Sandbox box(false);
    box.writeFile("/a", "A");
    box.writeFile("/b", "B");
    std::string a = box.path("/a"), b = box.path("/b");
    // Without the replace flag an existing target makes the move fail, and the target keeps its
    // content.
    EXPECT_FALSE(MoveFileEx(a.c_str(), b.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(box.readFile("/b"), "B");
    EXPECT_TRUE(MoveFileEx(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(box.readFile("/b"), "A");
    EXPECT_FALSE(box.exists("/a"));
    EXPECT_TRUE(DeleteFile(b.c_str()));
    // The second delete of the same path finds nothing, which must be reported as a failure with
    // its own error code.
    EXPECT_FALSE(DeleteFile(b.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(LibraryTest, LoadsResolvesAndReportsFailures) {
    EXPECT_EQ(LoadLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    HMODULE libc = LoadLibrary("libc.so.6");
    ASSERT_NE(libc, nullptr);
    auto pid = reinterpret_cast<pid_t (*)()>(GetProcAddress(libc, "getpid"));
    ASSERT_NE(pid, nullptr);
    // Calling through the resolved pointer proves that it is the real function, not just a
    // non-null address.
    EXPECT_EQ(pid(), getpid());
    EXPECT_EQ(GetProcAddress(libc, "NoSuchSymbolAnywhere"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(libc));
}

TEST(MiscTest, LastErrorIsPerThreadAndStringHelpersAreNullSafe) {
    SetLastError(1234);
    // The start value 99 differs from the expected 0, so the 0 must come from the thread's own
    // GetLastError.
    DWORD seen = 99;
    // The join comes before seen is read, so the thread's write is complete and visible here.
    std::thread([&seen] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(lstrlen(nullptr), 0);
    EXPECT_EQ(lstrlen("abc"), 3);
    char buf[8];
    EXPECT_EQ(lstrcpy(buf, "xyz"), buf);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(lstrcpy(buf, nullptr), nullptr);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2020);
    EXPECT_LT(st.wMilliseconds, 1000);
}

TEST(SleepHookTest, HookReplacesThePause) {
    DWORD total = 0;
    int calls = 0;
    // The hook captures locals by reference, so it has to be removed before they go out of scope.
    QmxSetSleepHook([&](DWORD ms) {
        total += ms;
        ++calls;
    });
    Sleep(300);
    // Ten minutes pass at once, because the hook runs in place of the wait.
    Sleep(600000);
    QmxSetSleepHook(nullptr);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(total, 600300u);
    // With the hook removed this is a real pause, so the call count stays at 2.
    Sleep(1);
    EXPECT_EQ(calls, 2);
}

}  // namespace
