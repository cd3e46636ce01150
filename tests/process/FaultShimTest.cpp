// The fault shim itself, on a small program (the system's Python): each call
// kind fails with the chosen errno at the Nth matching call for its count,
// and only on paths that match.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/Sandbox.h"

namespace {

const char* const kShim = QMX_BINARY_DIR "/tests/libqmxfaultshim.so";

// Runs `script` under the shim; its output (one word per attempt).
std::string RunUnderShim(const std::string& env, const std::string& script) {
    const std::string command = "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + std::string(kShim) + " " +
                                env + " /usr/bin/python3 -c '" + script + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    if (p) ::pclose(p);
    return out;
}

TEST(FaultShim, FailsTheChosenCallsAtTheirTurnOnMatchingPathsOnly) {
    if (::access(kShim, R_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "fault shim or /usr/bin/python3 missing";
    Sandbox sandbox;
    const std::string dir = sandbox.path("/shim");
    MakeDirs(dir);
    // Four attempts of each call on matching paths, one on another path;
    // the 2nd and 3rd matching ones fail.
    const std::string attempts =
        "import os,errno\n"
        "d=\"" + dir + "\"\n"
        "def t(f):\n"
        "  try: f(); return \"ok\"\n"
        "  except OSError as e: return errno.errorcode[e.errno]\n"
        "def mk(i): return lambda: os.mkdir(d+\"/m%d\"%i)\n"
        "def op(i): return lambda: os.close(os.open(d+\"/o%d\"%i, os.O_WRONLY|os.O_CREAT))\n"
        "fd=os.open(d+\"/w\", os.O_WRONLY|os.O_CREAT)\n"
        "def wr(i): return lambda: os.write(fd, b\"x\")\n"
        "def sy(i): return lambda: os.fsync(fd)\n"
        "def ds(i): return lambda: os.fdatasync(fd)\n"
        "def rn(i): return lambda: (os.close(os.open(d+\"/r%d\"%i, os.O_WRONLY|os.O_CREAT)), os.rename(d+\"/r%d\"%i, d+\"/R%d\"%i))\n"
        "k={\"mkdir\":mk,\"open\":op,\"write\":wr,\"fsync\":sy,\"fdatasync\":ds,\"rename\":rn}[os.environ[\"QMX_FAULT_CALLS\"]]\n"
        "print(\" \".join(t(k(i)) for i in range(4)))\n"
        "os.close(os.open(\"" + sandbox.path("/elsewhere") + "\", os.O_WRONLY|os.O_CREAT)); print(\"elsewhere ok\")\n";
    const struct {
        const char* call;
        const char* error;
        const char* expected;
    } cases[] = {
        {"mkdir", "EIO", "ok EIO EIO ok"},      {"open", "ENOSPC", "ENOSPC ENOSPC ok ok"},
        {"write", "EDQUOT", "ok EDQUOT EDQUOT ok"}, {"fsync", "EIO", "ok EIO EIO ok"},
        {"fdatasync", "ENOSPC", "ok ENOSPC ENOSPC ok"}, {"rename", "EDQUOT", "ok EDQUOT EDQUOT ok"},
    };
    for (const auto& c : cases) {
        // The descriptor of the write and sync cases is opened first: for
        // open, that is the first matching call.
        const std::string env = std::string("QMX_FAULT_CALLS=") + c.call + " QMX_FAULT_ERRNO=" + c.error +
                                " QMX_FAULT_AT=2 QMX_FAULT_COUNT=2 QMX_FAULT_PATH='" + dir + "/[mowrR]*'";
        const std::string out = RunUnderShim(env, attempts);
        EXPECT_NE(out.find(std::string(c.expected) + "\nelsewhere ok\n"), std::string::npos) << c.call << ": " << out;
    }
}

}  // namespace
