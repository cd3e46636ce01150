/*
 * Builds the sandbox the health tests run in and reproduces the encryption of the credential files
 * with the openssl command line. The constructor points the process-wide log settings below the
 * sandbox root and lays down a scripted dmidecode and a key file; the destructor clears the flow
 * log path, trace log and sleep hook again. Writing a credential file joins a UUID and the key
 * constants in FileKeyHex and runs openssl through RunShell. The reader can decrypt the result
 * only while the scripted dmidecode prints that same UUID.
 */
#include "HealthTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "common/LogFile.h"
#include "platform/platform.h"
#include "platform/testing.h"

const char* const kTestUser = "op-user-Q7v";
const char* const kTestPassword = "Pw-7f3Kq!zz~secret";
const char* const kTestUuid = "4C4C4544-0042-3510-8052-B4C04F4E4B32";
const char* const kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char* const kIv0Hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char* const kIv1Hex = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

namespace {
const char* const kTraceFile = "/opt/veq/halvorn/log/QMXsmsrv.log";
const char* const kFlowFile = "/opt/veq/halvorn/log/qmxsmflw.log";
}  // namespace

bool Contains(const std::string& haystack, const std::string& text) {
    return haystack.find(text) != std::string::npos;
}

int RunShell(const std::string& command, const std::string& input, std::string* output) {
    char inName[] = "/tmp/qmxhealthin.XXXXXX";
    char outName[] = "/tmp/qmxhealthout.XXXXXX";
    int inFd = ::mkstemp(inName);
    int outFd = ::mkstemp(outName);
    if (inFd < 0 || outFd < 0) throw std::runtime_error("mkstemp failed");
    ::close(inFd);
    ::close(outFd);
    WriteWholeFile(inName, input, 0600);
    // The redirections are appended to the text, so in a pipeline or list the two files belong to
    // its last command only.
    std::string line = command + " <" + QmxShellQuote(inName) + " >" + QmxShellQuote(outName) + " 2>&1";
    int status = std::system(line.c_str());
    if (output) *output = ReadWholeFile(outName);
    ::unlink(inName);
    ::unlink(outName);
    // A shell ended by a signal has no exit status and is reported as 128, so callers that compare
    // with 0 see a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string FileKeyHex(int index, const std::string& uuid, const std::string& keyHex) {
    std::string id;
    for (char c : uuid)
        if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A UUID without hyphens has 32 hex digits, half of the 64 that AES-256 takes. File 0 puts
    // them before key digits 0 to 31, file 1 after digits 32 to 63: with the test constants, file
    // 0's key starts 4c4c4544 and file 1's starts 0f1e2d3c.
    return index == 0 ? id + keyHex.substr(0, 32) : keyHex.substr(32, 32) + id;
}

HealthSandbox::HealthSandbox() {
    // Registry retries of absent values pause for nothing here.
    QmxSetSleepHook([](DWORD) {});
    setNumber(kInternalKey, "Detail", 1);
    TraceLogInit(tracePath().c_str(), "QMXsmsrv", 4096, 1, 0);
    g_strLogFilePath = flowLogPath();
    g_dwLogLevel = LOG_LEVEL_DEBUG;
    g_dwLogMaxSize = 64 * 1024 * 1024;
    g_dwLogCurrentSize = 0;
    g_bLogBackup = 0;
    MakeDirs(path("/usr/sbin"));
    MakeDirs(path("/bin"));
    MakeDirs(path("/etc"));
    if (::symlink("/bin/grep", path("/bin/grep").c_str()) != 0) throw std::runtime_error("symlink grep failed");
    // The script reads dmi.out each time it runs, so a later setUuid takes effect without writing
    // the script again.
    writeFile("/usr/sbin/dmidecode", "#!/bin/sh\ncat \"$QMXSMSRV_ROOT/dmi.out\"\n", 0755);
    setUuid(kTestUuid);
    writeDefaultKeyFile();
}

HealthSandbox::~HealthSandbox() {
    // These settings are globals that outlive the sandbox; left alone, they would still name a log
    // below its root.
    g_strLogFilePath.clear();
    QmxTraceLogReset();
    QmxSetSleepHook(nullptr);
}

std::string HealthSandbox::tracePath() const { return path(kTraceFile); }
std::string HealthSandbox::flowLogPath() const { return path(kFlowFile); }

std::vector<std::string> HealthSandbox::flowEntries() const {
    std::vector<std::string> out;
    for (const std::string& line : lines(kFlowFile)) {
        // "YYYY-MM-DD hh:mm:ss," is followed by the entry.
        size_t comma = line.find(',');
        // Only the first comma is cut: "2024-05-06 07:08:09,[Label],Debug,Start" gives
        // "[Label],Debug,Start". A line without a comma is kept whole.
        out.push_back(comma == std::string::npos ? line : line.substr(comma + 1));
    }
    return out;
}

void HealthSandbox::clearLogs() const {
    ::unlink(tracePath().c_str());
    ::unlink(flowLogPath().c_str());
}

void HealthSandbox::setDmidecodeOutput(const std::string& output) const { writeFile("/dmi.out", output); }

void HealthSandbox::setUuid(const std::string& uuid) const {
    setDmidecodeOutput("# dmidecode 3.4\nHandle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
                       "\tManufacturer: Example\n\tUUID: " +
                       uuid + "\n\tWake-up Type: Power Switch\n");
}

void HealthSandbox::writeKeyFile(const std::string& content) const {
    writeFile("/opt/veq/halvorn/etc/credential.key", content, 0600);
}

void HealthSandbox::writeDefaultKeyFile() const {
    writeKeyFile(std::string("# test key\n") + kKeyHex + "\n\n" + kIv0Hex + "\n" + kIv1Hex + "\n");
}

void HealthSandbox::writeCredentialFile(int index, const std::string& plain, const std::string& uuid) const {
    const std::string plainPath = path("/plain.tmp");
    const std::string outPath = path(index == 0 ? "/etc/.VEQiLO0" : "/etc/.VEQiLO1");
    WriteWholeFile(plainPath, plain, 0600);
    std::string command = "openssl enc -aes-256-cbc -K " + FileKeyHex(index, uuid) + " -iv " +
                          (index == 0 ? kIv0Hex : kIv1Hex) + " -in " + QmxShellQuote(plainPath) + " -out " +
                          QmxShellQuote(outPath);
    std::string output;
    // The status is looked at after the unlink, so the plain text file is gone even when openssl
    // fails and this throws.
    int rc = RunShell(command, "", &output);
    ::unlink(plainPath.c_str());
    if (rc != 0) throw std::runtime_error("openssl enc failed: " + output);
}

void HealthSandbox::writeCredentials(const std::string& user, const std::string& password) const {
    writeCredentialFile(0, user);
    writeCredentialFile(1, password);
}
