#include "ToolTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

const char* const kTool = QMX_BINARY_DIR "/tools/qmxsmctl";
const char* const kSorrel = QMX_BINARY_DIR "/sorrel/libsorrel.so";

// mkstemp creates the file as it picks the name, so the name is already taken when the descriptor
// is closed. The caller has to unlink it.
std::string TempFile(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qmxtool" + tag + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return name.data();
}

}  // namespace

void ReplaceCollector(const Sandbox& sandbox, const std::string& content) {
    sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py", content);
    ::unlink(sandbox.path("/opt/veq/halvorn/bin/qmxsmsrv.pyc").c_str());
}

// Files instead of pipes let the child write any amount of output without blocking while the
// parent just waits.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input, uid_t uid) {
    const std::string in = TempFile("in");
    const std::string out = TempFile("out");
    const std::string err = TempFile("err");
    WriteWholeFile(in, input, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool));
    // The pointers lead into the strings of args, which stay alive until execv has copied them.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int fdIn = ::open(in.c_str(), O_RDONLY);
        int fdOut = ::open(out.c_str(), O_WRONLY | O_TRUNC);
        int fdErr = ::open(err.c_str(), O_WRONLY | O_TRUNC);
        if (fdIn < 0 || fdOut < 0 || fdErr < 0) ::_exit(125);
        ::dup2(fdIn, 0);
        ::dup2(fdOut, 1);
        ::dup2(fdErr, 2);
        // The streams are already open, so the user needs no rights to the files. The group goes
        // first, because after setuid the process could no longer change it.
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(124);
        ::execv(kTool, argv.data());
        ::_exit(126);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ToolResult result;
    // A child killed by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadWholeFile(out);
    result.err = ReadWholeFile(err);
    ::unlink(in.c_str());
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return result;
}

ToolSandbox::ToolSandbox() {
    if (const char* previous = std::getenv("QmxDir")) {
        m_hadQmxDir = true;
        m_previousQmxDir = previous;
    }
    ::unsetenv("QmxDir");
    WriteWholeFile(qmxDir() + "/data/qmxsmsrv.conf", ReadWholeFile(QMX_SOURCE_DIR "/packaging/qmxsmsrv.conf"));
    bool exists = false;
    std::string library = ReadWholeFile(kSorrel, &exists);
    if (!exists) throw std::runtime_error(std::string(kSorrel) + " is not built");
    WriteWholeFile(qmxDir() + "/lib/libsorrel.so", library, 0755);
}

ToolSandbox::~ToolSandbox() {
    // Puts back the value the constructor removed; if there was none, QmxDir is left alone.
    if (m_hadQmxDir) ::setenv("QmxDir", m_previousQmxDir.c_str(), 1);
}

FakeDaemon::FakeDaemon(const Sandbox& sandbox) {
    MakeDirs(sandbox.path("/sbin"));
    const std::string link = sandbox.path("/sbin/QMXsmsrv");
    if (::symlink("/bin/sleep", link.c_str()) != 0 && errno != EEXIST) throw std::runtime_error("symlink failed");
    // The process takes its name at exec; the close-on-exec pipe tells when.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(ready[0]);
        char* const argv[] = {const_cast<char*>("QMXsmsrv"), const_cast<char*>("600"), nullptr};
        ::execv(link.c_str(), argv);
        char failed = 1;
        ssize_t ignored = ::write(ready[1], &failed, 1);
        (void)ignored;
        ::_exit(126);
    }
    m_pid = pid;
    ::close(ready[1]);
    char byte;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // A successful exec closes the write end, so read returns 0; a failed one sends a byte, so n
    // is 1. The pid file is written only after a good start.
    if (n != 0) throw std::runtime_error("the stand-in daemon did not start");
    sandbox.writeFile("/run/QMXsmsrv.pid", std::to_string(pid));
}

FakeDaemon::~FakeDaemon() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}
