#include "support/Sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

const char* const Sandbox::kParameters = "SYSTEM\\CurrentControlSet\\Services\\QMXSystemManagementService\\Parameters";
const char* const Sandbox::kLogKey = "SOFTWARE\\VEQ\\DUVArera\\Log\\qmxsmsrv";
const char* const Sandbox::kInternalKey = "SOFTWARE\\VEQ\\DUVARERA\\LOG\\QMXSMSRV_INTERNAL";

namespace {

std::string Upper(std::string text) {
    // toupper is undefined for negative values, so each character is passed as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Callback for nftw. Returning 0 keeps the walk going, so one entry that cannot be removed does
// not stop the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

// A file that cannot be opened reads as an empty string; `exists` is the only way to tell it from
// an empty file.
std::string ReadWholeFile(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    if (exists) *exists = static_cast<bool>(in);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void EnsureServiceUser() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::getpwnam("qmxsmsrv")) return;
        if (::geteuid() != 0) return;  // an unprivileged run has no drop to test
        if (attempt % 10 == 0 &&
            std::system("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
                        "qmxsmsrv >/dev/null 2>&1") == 0)
            continue;
        ::usleep(50000);
    }
    throw std::runtime_error("the service user qmxsmsrv cannot be created");
}

// Creates one level after another: "/a//b" makes "/a/" and then "/a/b/", as empty parts are
// skipped. A level that is already there is accepted; another failure throws.
void MakeDirs(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part + "/";
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + partial + ": " + std::strerror(errno));
    }
}

void WriteWholeFile(const std::string& path, const std::string& content, int mode) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
    // The umask cuts the mode given here, and an existing file ignores it, so fchmod sets it again
    // after the writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    size_t done = 0;
    // write may take only part of the data, so each round continues at `done`.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

void RemoveTree(const std::string& path) {
    // Paths of up to five characters, such as "/" or "/tmp", are ignored, so a wrong argument
    // cannot wipe them. FTW_DEPTH visits the contents before their directory, because remove
    // deletes only empty directories. FTW_PHYS keeps the walk from following symbolic links out of
    // the tree.
    if (path.size() > 5) ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

Sandbox::Sandbox(bool installKeys) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qmxsandbox.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_root = buf.data();
    // A daemon started by root here runs as the service user, which must
    // reach the tree like on an installed host.
    ::chmod(m_root.c_str(), 0755);
    EnsureServiceUser();
    const char* previous = std::getenv("QMXSMSRV_ROOT");
    if (previous) {
        m_hadPreviousRoot = true;
        m_previousRoot = previous;
    }
    ::setenv("QMXSMSRV_ROOT", m_root.c_str(), 1);
    if (installKeys) {
        createKey(kParameters);
        createKey(kLogKey);
        createKey(kInternalKey);
        for (const char* dir : {"log", "data", "lib", "bin", "etc"}) MakeDirs(qmxDir() + "/" + dir);
    }
}

Sandbox::~Sandbox() {
    if (m_hadPreviousRoot)
        ::setenv("QMXSMSRV_ROOT", m_previousRoot.c_str(), 1);
    else
        ::unsetenv("QMXSMSRV_ROOT");
    // Setting QMX_KEEP_SANDBOX to any value, even an empty one, leaves the tree on disk for
    // inspection.
    if (!std::getenv("QMX_KEEP_SANDBOX")) RemoveTree(m_root);
}

std::string Sandbox::qmxDir() const { return m_root + "/opt/veq/halvorn"; }

std::string Sandbox::path(const std::string& p) const { return m_root + p; }

// Upper-cases each part, so keys match without regard to case as in a registry: "SOFTWARE\\Veq"
// and "software\\VEQ" both end in HKEY_LOCAL_MACHINE/SOFTWARE/VEQ. Doubled backslashes add no
// level.
std::string Sandbox::keyDir(const std::string& key) const {
    std::string dir = qmxDir() + "/registry/HKEY_LOCAL_MACHINE";
    std::stringstream parts(key);
    std::string part;
    while (std::getline(parts, part, '\\'))
        if (!part.empty()) dir += "/" + Upper(part);
    return dir;
}

void Sandbox::createKey(const std::string& key) const { MakeDirs(keyDir(key)); }

// A value is one file in the key's directory: "LogLevel" is stored as V_LOGLEVEL. WriteWholeFile
// creates the key directory if it is not there yet.
void Sandbox::setValue(const std::string& key, const std::string& name, const std::string& content) const {
    WriteWholeFile(keyDir(key) + "/V_" + Upper(name), content);
}

void Sandbox::setNumber(const std::string& key, const std::string& name, DWORD value) const {
    setValue(key, name, std::to_string(value));
}

std::string Sandbox::value(const std::string& key, const std::string& name, bool* exists) const {
    return ReadWholeFile(keyDir(key) + "/V_" + Upper(name), exists);
}

void Sandbox::removeValue(const std::string& key, const std::string& name) const {
    ::unlink((keyDir(key) + "/V_" + Upper(name)).c_str());
}

void Sandbox::writeFile(const std::string& p, const std::string& content, int mode) const {
    WriteWholeFile(path(p), content, mode);
}

std::string Sandbox::readFile(const std::string& p, bool* exists) const { return ReadWholeFile(path(p), exists); }

bool Sandbox::exists(const std::string& p) const { return ::access(path(p).c_str(), F_OK) == 0; }

std::vector<std::string> Sandbox::lines(const std::string& p) const {
    std::vector<std::string> out;
    std::stringstream in(readFile(p));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

void Sandbox::writeDaemonSettings(std::initializer_list<Setting> overrides) const {
    setNumber(kLogKey, "LogLevel", 3);
    setNumber(kLogKey, "Generation", 2);
    setNumber(kLogKey, "MaxLogSize", 524288);
    setValue(kLogKey, "FilePath", "%QmxDir%/log/qmxsmflw.log");
    const Setting defaults[] = {{"MonitorInterval", 10},  {"JapaneseMessage", 0},   {"RecommendedAction", 0},
                                {"ServiceStart", 1},      {"NumberOfBackup", 2},    {"MaxDatSize", 65536},
                                {"StallErrorCount", 100}, {"StallWaitTime", 600},   {"StallErrorSupport", 1},
                                {"StallErrorReport", 0},  {"LoginErrorCount", 100}, {"LoginWaitTime", 600},
                                {"LoginErrorSupport", 0}, {"LoginErrorReport", 0}};
    for (const Setting& setting : defaults) setNumber(kParameters, setting.name, setting.value);
    // Written after the defaults, so an override replaces the same value file, and a name without
    // a default is simply added. The log key's settings cannot be changed this way.
    for (const Setting& setting : overrides) setNumber(kParameters, setting.name, setting.value);
}

// A marker that no digit follows is skipped, and atoi stops at the first non-digit, so "Entry 12."
// gives 12. Repeated numbers are kept, which lets a test notice an entry reported twice.
std::vector<int> ReportedEntryNumbers(const std::string& indications) {
    std::vector<int> numbers;
    static const std::string marker = "Description : Entry ";
    for (size_t at = indications.find(marker); at != std::string::npos; at = indications.find(marker, at + 1)) {
        const size_t digits = at + marker.size();
        if (digits < indications.size() && std::isdigit(static_cast<unsigned char>(indications[digits])))
            numbers.push_back(std::atoi(indications.c_str() + digits));
    }
    return numbers;
}
