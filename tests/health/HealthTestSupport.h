// Shared by the health tests: a sandbox with a scripted dmidecode, the key
// file, credential files written by the openssl command line, and the trace
// and flow log captured below the root.
#pragma once

#include <string>
#include <vector>

#include "support/Sandbox.h"

// Test credentials: distinctive so that a leak into a file is found by grep.
extern const char* const kTestUser;
extern const char* const kTestPassword;
extern const char* const kTestUuid;   // as dmidecode prints it
extern const char* const kKeyHex;     // 64 digits
extern const char* const kIv0Hex;     // 32 digits
extern const char* const kIv1Hex;     // 32 digits

class HealthSandbox : public Sandbox {
public:
    HealthSandbox();
    ~HealthSandbox();

    std::string tracePath() const;
    std::string flowLogPath() const;
    std::string trace() const { return ReadWholeFile(tracePath()); }
    std::string flowLog() const { return ReadWholeFile(flowLogPath()); }
    // Lines of the flow log after their time stamp ("[Label],Debug,Start", "Check").
    std::vector<std::string> flowEntries() const;
    void clearLogs() const;

    // What the fake dmidecode prints (before the real grep filters it).
    void setDmidecodeOutput(const std::string& output) const;
    void setUuid(const std::string& uuid) const;
    void writeKeyFile(const std::string& content) const;
    void writeDefaultKeyFile() const;

    // Credential file `index` (0 or 1) as `openssl enc` writes it, keyed for `uuid`.
    void writeCredentialFile(int index, const std::string& plain, const std::string& uuid = kTestUuid) const;
    void writeCredentials(const std::string& user, const std::string& password) const;
};

// The hex file key the daemon builds for credential file `index`.
std::string FileKeyHex(int index, const std::string& uuid, const std::string& keyHex = kKeyHex);
// True when `text` occurs in `haystack` (no value printed on failure).
bool Contains(const std::string& haystack, const std::string& text);
// Runs a shell command line, stdin from `input`; returns the exit status and
// fills `output` with stdout and stderr.
int RunShell(const std::string& command, const std::string& input, std::string* output);
