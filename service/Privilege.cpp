// The drop runs once, in the only thread, after the pid file and the
// privileged part exist and before the service body: nothing that parses
// the controller's answers ever runs as root.
//
// Tree ownership is done through descriptors (openat with O_NOFOLLOW,
// fchownat without following): a link the unprivileged daemon might have
// planted in its own tree never makes root change a file elsewhere. A
// regular file with more than one link is left alone for the same reason.
//
// Metrics directory: it is shared with other textfile writers and belongs to
// the exporter's package, so its owner and mode stay; the service user gets
// one named entry (rwx) in its access ACL instead. The mask that an ACL
// needs is the union of the group-class entries, so `ls -l` then shows the
// group bits as rwx, while the owning group's own entry keeps its bits.
#include "service/Privilege.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/Metrics.h"
#include "common/Process.h"
#include "common/Reg.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "Privilege"

namespace {

const char* const kSettingName = "ServiceUser";
const char* const kStoreRoot = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE";
const char* const kKeyFileName = "credential.key";
constexpr int kMaxDepth = 16;

// Registry key path ("A\\B") to its directory below the store.
std::string KeyDirectory(const char* key) {
    std::string dir = QmxRootPath(kStoreRoot);
    std::string part;
    for (const char* p = key;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!part.empty()) dir += "/" + part;
            part.clear();
            if (*p == '\0') break;
        } else {
            part += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        }
    }
    return dir;
}

// Creates the missing directories of `path` (root's, 0755): the daemon adds
// values to its keys but cannot create a key below root's directories.
void MakeDirectories(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            QMX_TRACE(1, "Cannot create %s: %s", prefix.c_str(), std::strerror(errno));
            return;
        }
    }
}

void OwnEntries(int dirFd, const std::string& where, const ServiceIdentity& id, bool keepKeyFile, int depth) {
    if (::fchown(dirFd, id.uid, id.gid) != 0)
        QMX_TRACE(1, "Cannot give %s to %s: %s", where.c_str(), id.name.c_str(), std::strerror(errno));
    if (depth >= kMaxDepth) return;
    int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        QMX_TRACE(1, "Cannot list %s: %s", where.c_str(), std::strerror(errno));
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (keepKeyFile && name == kKeyFileName) continue;
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            OwnEntries(sub, where + "/" + name, id, false, depth + 1);
            ::close(sub);
        } else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid != id.uid || st.st_gid != id.gid)) {
            if (::fchownat(dirFd, name.c_str(), id.uid, id.gid, AT_SYMLINK_NOFOLLOW) != 0)
                QMX_TRACE(1, "Cannot give %s/%s to %s: %s", where.c_str(), name.c_str(), id.name.c_str(),
                          std::strerror(errno));
        }
    }
    ::closedir(dir);
}

void OwnTree(const std::string& path, const ServiceIdentity& id, bool keepKeyFile) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) QMX_TRACE(1, "Cannot open %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    OwnEntries(fd, path, id, keepKeyFile, 0);
    ::close(fd);
}

void OwnFile(const std::string& path, const ServiceIdentity& id) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    if (::lchown(path.c_str(), id.uid, id.gid) != 0)
        QMX_TRACE(1, "Cannot give %s to %s: %s", path.c_str(), id.name.c_str(), std::strerror(errno));
}

// Access ACL in the kernel's extended-attribute form: a version word, then
// entries of tag, permission and id, sorted by tag and id.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                   kAclOther = 0x20;
constexpr uint32_t kAclNoId = 0xffffffffu;

struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};

void GrantDirectoryWrite(const std::string& path, const ServiceIdentity& id) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) QMX_TRACE(1, "Cannot open the metrics directory %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid == id.uid) {
        ::close(fd);
        return;
    }
    std::vector<AclEntry> entries;
    unsigned char buffer[4 + 8 * 64];
    ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", buffer, sizeof buffer);
    if (size < 0 && errno != ENODATA) {
        // An ACL too long to read here (or none possible) is left as it is.
        QMX_TRACE(1, "Cannot read the ACL of the metrics directory %s: %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return;
    }
    uint32_t version = 0;
    if (size >= 4) std::memcpy(&version, buffer, 4);
    if (size >= 4 && version == kAclVersion && (size - 4) % 8 == 0) {
        for (ssize_t off = 4; off < size; off += 8) {
            AclEntry e;
            std::memcpy(&e.tag, buffer + off, 2);
            std::memcpy(&e.perm, buffer + off + 2, 2);
            std::memcpy(&e.id, buffer + off + 4, 4);
            if (e.tag != kAclMask && !(e.tag == kAclUser && e.id == id.uid)) entries.push_back(e);
        }
    } else {
        entries.push_back({kAclUserObj, static_cast<uint16_t>((st.st_mode >> 6) & 7), kAclNoId});
        entries.push_back({kAclGroupObj, static_cast<uint16_t>((st.st_mode >> 3) & 7), kAclNoId});
        entries.push_back({kAclOther, static_cast<uint16_t>(st.st_mode & 7), kAclNoId});
    }
    entries.push_back({kAclUser, 7, static_cast<uint32_t>(id.uid)});
    uint16_t mask = 0;
    for (const AclEntry& e : entries)
        if (e.tag == kAclUser || e.tag == kAclGroupObj || e.tag == kAclGroup) mask |= e.perm;
    entries.push_back({kAclMask, mask, kAclNoId});
    std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::vector<unsigned char> out(4 + 8 * entries.size());
    std::memcpy(out.data(), &kAclVersion, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(&out[4 + 8 * i], &entries[i].tag, 2);
        std::memcpy(&out[4 + 8 * i + 2], &entries[i].perm, 2);
        std::memcpy(&out[4 + 8 * i + 4], &entries[i].id, 4);
    }
    if (entries.size() > 64 || ::fsetxattr(fd, "system.posix_acl_access", out.data(), out.size(), 0) != 0)
        QMX_TRACE(1, "Cannot let %s write the metrics directory %s: %s", id.name.c_str(), path.c_str(),
                  entries.size() > 64 ? "too many ACL entries" : std::strerror(errno));
    ::close(fd);
}

bool NoCapabilities() {
    struct __user_cap_header_struct header;
    struct __user_cap_data_struct data[2];
    std::memset(&header, 0, sizeof header);
    std::memset(data, 0, sizeof data);
    header.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& d : data)
        if (d.effective || d.permitted || d.inheritable) return false;
    return true;
}

}  // namespace

std::string ServiceUserName() {
    char buffer[QMX_REG_STRING_SIZE] = {};
    if (GetRegValue(QMX_PARAMETERS_KEY, kSettingName, buffer) && buffer[0]) return buffer;
    return kDefaultServiceUser;
}

bool LookupServiceIdentity(const std::string& name, ServiceIdentity& identity, std::string& error) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    errno = 0;
    int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) {
        error = "the service user '" + name + "' does not exist" +
                (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : std::string());
        return false;
    }
    if (entry.pw_uid == 0 || entry.pw_gid == 0) {
        error = "the service user '" + name + "' has the id of root, which would leave the service privileged";
        return false;
    }
    identity.name = name;
    identity.uid = entry.pw_uid;
    identity.gid = entry.pw_gid;
    return true;
}

void PrepareOwnTree(const ServiceIdentity& identity, const std::string& tracePath) {
    const std::string qmxDir = QmxRootPath("/opt/veq/halvorn");
    OwnTree(qmxDir + "/log", identity, false);
    // The session record lives beside the key file, which stays root's.
    OwnTree(qmxDir + "/etc", identity, true);
    for (const char* key : {QMX_PARAMETERS_KEY, QMX_LOG_KEY}) {
        const std::string dir = KeyDirectory(key);
        MakeDirectories(dir);
        OwnTree(dir, identity, false);
    }
    // The alert library keeps the reports it could not write yet there, to
    // be written by the next process that loads it.
    const std::string spool = QmxRootPath("/run/libsorrel");
    MakeDirectories(spool);
    OwnTree(spool, identity, false);
    if (!tracePath.empty()) OwnFile(tracePath, identity);
    LoadMetricsSettings();
    const std::string metrics = MetricsDirectory();
    if (!metrics.empty()) GrantDirectoryWrite(metrics, identity);
}

bool DropToIdentity(const ServiceIdentity& identity, std::string& error) {
    auto fail = [&error](const char* step) {
        error = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // glibc applies each of these to every thread of the process.
    if (::setgroups(0, nullptr) != 0) return fail("setgroups");
    if (::setresgid(identity.gid, identity.gid, identity.gid) != 0) return fail("setresgid");
    if (::setresuid(identity.uid, identity.uid, identity.uid) != 0) return fail("setresuid");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("PR_SET_NO_NEW_PRIVS");
    // Leaving uid 0 clears the permitted and effective sets; anything left
    // (a keep-capabilities bit set by someone else) is cleared here.
    if (!NoCapabilities()) {
        struct __user_cap_header_struct header;
        struct __user_cap_data_struct data[2];
        std::memset(&header, 0, sizeof header);
        std::memset(data, 0, sizeof data);
        header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capset, &header, data) != 0) return fail("capset");
    }
    if (!NoCapabilities()) {
        errno = EPERM;
        return fail("capabilities left after the drop");
    }
    if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
        errno = EPERM;
        return fail("root could be taken back");
    }
    QMX_TRACE(3, "Running as %s (uid %d, gid %d).", identity.name.c_str(), static_cast<int>(identity.uid),
              static_cast<int>(identity.gid));
    return true;
}
