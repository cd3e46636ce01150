// Giving up root: the service user, the tree the daemon writes made that
// user's, and the drop itself. Started by root, the daemon runs its
// interpreter and its network code as the service user only.
#pragma once

#include <sys/types.h>

#include <string>

constexpr const char* kDefaultServiceUser = "qmxsmsrv";

struct ServiceIdentity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The ServiceUser setting, else kDefaultServiceUser.
std::string ServiceUserName();
// The user's ids; false with `error` saying why (absent, or root itself,
// which would leave the daemon privileged).
bool LookupServiceIdentity(const std::string& name, ServiceIdentity& identity, std::string& error);

// Makes what the daemon writes the identity's: the log and etc directories
// of the installation (the credential key file stays root's), its registry
// keys, the trace file and write access to the metrics directory. Files
// root made (the package, qmxsmctl, an editor, an older release) become the
// identity's; links are never followed. Each failure is traced and the start
// goes on: the write that fails later says so where the operator looks.
void PrepareOwnTree(const ServiceIdentity& identity, const std::string& tracePath);

// No supplementary groups, the identity's gid and uid, no capabilities in
// any thread, no_new_privs. False with `error` when any step failed; the
// caller must not go on then.
bool DropToIdentity(const ServiceIdentity& identity, std::string& error);
