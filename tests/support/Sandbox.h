// A throw-away file-system root for one test: sets QMXSMSRV_ROOT, lays out the
// registry keys of an installation and offers helpers to read and write
// registry values and files below the root.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/platform.h"

class Sandbox {
public:
    // Creates a fresh root below $TMPDIR and points QMXSMSRV_ROOT at it.
    // With `installKeys`, the registry key directories of an installation and
    // opt/veq/halvorn/{log,data,lib,bin,etc} are created.
    explicit Sandbox(bool installKeys = true);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return m_root; }
    // <root>/opt/veq/halvorn
    std::string qmxDir() const;
    // Absolute path of the fixed path `path` below the root.
    std::string path(const std::string& path) const;

    // Registry key directory for a key path such as "SYSTEM\\CurrentControlSet\\...".
    std::string keyDir(const std::string& key) const;
    void createKey(const std::string& key) const;
    void setValue(const std::string& key, const std::string& name, const std::string& content) const;
    void setNumber(const std::string& key, const std::string& name, DWORD value) const;
    // Content of the value file; `exists` tells whether the file is there.
    std::string value(const std::string& key, const std::string& name, bool* exists = nullptr) const;
    void removeValue(const std::string& key, const std::string& name) const;

    struct Setting {
        const char* name;
        DWORD value;
    };
    // Writes the flow-log settings and every monitoring setting of the
    // Parameters key at a value suited to a whole-daemon run (10-second cycle,
    // stall supervision on, login supervision off, no first start);
    // `overrides` replaces some of the Parameters values.
    void writeDaemonSettings(std::initializer_list<Setting> overrides = {}) const;

    // Parameters key of the service and the flow-log settings key.
    static const char* const kParameters;
    static const char* const kLogKey;
    static const char* const kInternalKey;

    void writeFile(const std::string& path, const std::string& content, int mode = 0644) const;
    std::string readFile(const std::string& path, bool* exists = nullptr) const;
    bool exists(const std::string& path) const;
    std::vector<std::string> lines(const std::string& path) const;

private:
    std::string m_root;
    std::string m_previousRoot;
    bool m_hadPreviousRoot = false;
};

// The daemon's default service user on this host, created as a system user
// when absent (several test processes may race; each waits for the user).
void EnsureServiceUser();

// File helpers on absolute paths.
std::string ReadWholeFile(const std::string& path, bool* exists = nullptr);
void WriteWholeFile(const std::string& path, const std::string& content, int mode = 0644);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);
// Entry numbers, in report order, of the reports "Description : Entry N" in
// the alert library's log text.
std::vector<int> ReportedEntryNumbers(const std::string& indications);
