#include "RegistryTable.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ToolUtil.h"
#include "common/Reg.h"

namespace {

// As a row's max this means no upper limit: the range check can never fail on it, and the help
// prints "or more" in place of the number.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;
// The daemon computes the cycle in milliseconds in 32 bits: a larger interval
// would wrap around to a short one.
constexpr DWORD kMaxIntervalSeconds = kMaxDword / 1000;
// Log rotation keeps at most this many generations (flow log, detection log
// and trace alike).
constexpr DWORD kMaxGenerations = 99;
// Longest string the daemon's accessors write or read back (128-byte buffer).
constexpr size_t kRegString = QMX_REG_STRING_SIZE - 1;
// Raw expandable strings are read into 4096 bytes, terminator included.
constexpr size_t kRegExpand = QMX_REG_EXPAND_SIZE - 1;
// The trace path is read by getreg into 503 bytes and must keep its terminator.
constexpr size_t kTracePath = 502;

const char* const kTraceKey = "SOFTWARE\\VEQ\\DUVARERA\\LOG\\QMXSMSRV_INTERNAL";

using G = RegGroup;
using K = RegKind;
using A = RegAdjust;
using F = RegForm;

const std::vector<RegValueInfo> kTable = {
    // Monitoring settings.
    {G::Parameters, "MonitorInterval", K::Number, "30", 10, kMaxIntervalSeconds, 0, A::RaiseToMin, F::Any, false,
     "seconds between monitoring cycles"},
    {G::Parameters, "JapaneseMessage", K::Number, "0", 0, 1, 0, A::OnlyOneIsOn, F::Any, false,
     "1: reports in Japanese, 0: in English"},
    {G::Parameters, "RecommendedAction", K::Number, "0", 0, 1, 0, A::OnlyOneIsOn, F::Any, false,
     "1: reports carry the controller's recommended action"},
    {G::Parameters, "NumberOfBackup", K::Number, "4", 0, kMaxGenerations, 0, A::CapAtMax, F::Any, false,
     "generations kept of the detection log"},
    {G::Parameters, "MaxDatSize", K::Number, "65536", 1024, kMaxDword, 0, A::RaiseToMin, F::Any, false,
     "bytes of the detection log before it is rotated"},
    {G::Parameters, "StallErrorSupport", K::Number, "1", 0, 1, 0, A::NonzeroIsOn, F::Any, false,
     "1: stall and stall-recovered reports are sent"},
    {G::Parameters, "StallErrorCount", K::Number, "100", 1, kMaxDword, 0, A::ZeroIsDefault, F::Any, false,
     "failed cycles in a row that raise the stall report"},
    {G::Parameters, "StallWaitTime", K::Number, "600", 0, kMaxDword, 0, A::None, F::Any, false,
     "seconds between attempts after a stall"},
    {G::Parameters, "LoginErrorSupport", K::Number, "0", 0, 1, 0, A::NonzeroIsOn, F::Any, false,
     "1: login-error reports are sent"},
    {G::Parameters, "LoginErrorCount", K::Number, "100", 1, kMaxDword, 0, A::ZeroIsDefault, F::Any, false,
     "failed logins in a row that raise the login-error report"},
    {G::Parameters, "LoginWaitTime", K::Number, "600", 0, kMaxDword, 0, A::None, F::Any, false,
     "seconds between login attempts after a login error"},
    {G::Parameters, "MetricsDirectory", K::String, "/var/lib/prometheus/node-exporter", 0, 0, kRegString, A::None,
     F::PathOrOff, false, "directory of the metrics file qmxsmsrv.prom for node_exporter (empty: none)"},
    {G::Parameters, "ServiceUser", K::String, "qmxsmsrv", 0, 0, kRegString, A::None, F::Any, false,
     "system user the daemon runs as once started by root (read at its start)"},
    // The daemon's own state.
    {G::Parameters, "ServiceStart", K::Number, "0", 0, 1, 0, A::None, F::Any, true,
     "1 once a monitoring cycle has completed on this system"},
    {G::Parameters, "CheckedTime", K::String, "", 0, 0, kRegString, A::None, F::TimeText, true,
     "controller time at the end of the last successful cycle"},
    {G::Parameters, "ReadEventNumber", K::Number, nullptr, 0, kMaxDword, 0, A::None,
     F::Any, true, "number of the last checked IML entry"},
    {G::Parameters, "ReadCreated", K::String, nullptr, 0, 0, kRegString, A::None, F::TimeText, true,
     "creation time of the last checked IML entry"},
    {G::Parameters, "ReadUpdated", K::String, nullptr, 0, 0, kRegString, A::None, F::TimeText, true,
     "update time of the last checked IML entry"},
    {G::Parameters, "ReadEventClass", K::Number, nullptr, 0, 0xFFFF, 0, A::Low16Bits, F::Any, true,
     "event class of the last checked IML entry"},
    {G::Parameters, "ReadEventCode", K::Number, nullptr, 0, 0xFFFF, 0, A::Low16Bits, F::Any, true,
     "event code of the last checked IML entry"},
    {G::Parameters, "ReadRepaired", K::Number, nullptr, 0, 1, 0, A::NonzeroIsOn, F::Any, true,
     "repaired flag of the last checked IML entry"},
    {G::Parameters, "StallErrorReport", K::Number, "0", 0, 1, 0, A::NonzeroIsOn, F::Any, true,
     "1: a stall report is outstanding"},
    {G::Parameters, "LoginErrorReport", K::Number, "0", 0, 1, 0, A::NonzeroIsOn, F::Any, true,
     "1: a login-error report is outstanding"},
    // Flow log.
    {G::Log, "FilePath", K::ExpandString, "/opt/veq/halvorn/log/qmxsmflw.log", 0, 0, kRegExpand, A::None, F::Path,
     false, "flow log file (%QmxDir% and other %NAME% are expanded)"},
    {G::Log, "LogLevel", K::Number, "3", 0, 5, 0, A::CapAtMax, F::Any, false,
     "flow-log detail: 1 errors, 3 information, 5 debug"},
    {G::Log, "Generation", K::Number, "2", 0, kMaxGenerations, 0, A::CapAtMax, F::Any, false,
     "generations kept of the flow log"},
    {G::Log, "MaxLogSize", K::Number, "524288", 1024, kMaxDword, 0, A::RaiseToMin, F::Any, false,
     "bytes of the flow log before it is rotated"},
    // Trace, read before the daemon detaches and again at a reload.
    {G::Trace, "Detail", K::Number, "0", 0, 1, 0, A::NonzeroIsOn, F::Any, false,
     "1: entry, exit and detail lines are traced too"},
    {G::Trace, "FilePath", K::String, "/opt/veq/halvorn/log/QMXsmsrv.log", 0, 0, kTracePath, A::None, F::Path, false,
     "trace file"},
    {G::Trace, "MaxLogSize", K::Number, "4194304", 1024, kMaxDword, 0, A::RaiseToMin, F::Any, false,
     "bytes of the trace file before it is rotated"},
    {G::Trace, "Generation", K::Number, "5", 0, kMaxGenerations, 0, A::CapAtMax, F::Any, false,
     "generations kept of the trace file"},
};

// Equal lengths are settled first, so the loop can index both strings with one counter. The casts
// are needed because tolower is undefined for negative char values, which bytes above 127 can be.
bool SameName(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The row matches itself, so a unique name counts 1. FilePath, present under Log and Trace, counts
// 2 and needs a qualifier.
bool IsAmbiguous(const RegValueInfo& info) {
    int count = 0;
    for (const RegValueInfo& other : kTable)
        if (SameName(info.name, other.name)) ++count;
    return count > 1;
}

// Checks the shape only: 19 characters, a digit wherever the pattern has 'd', and the pattern's
// own character everywhere else. Ranges of months or hours are not looked at. The size of the
// array includes its terminator, hence the minus one.
bool IsTimeText(const std::string& text) {
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof(pattern) - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (pattern[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
}

std::string Dec(DWORD value) { return std::to_string(value); }

// What the daemon does with a value outside the accepted range.
std::string RangeReason(const RegValueInfo& info, DWORD value) {
    // Called only for a number already found out of range, which is why several cases return
    // without testing it. Switch rows run from 0 to 1, so the value must be above 1; CapAtMax rows
    // start at 0, so it must be above max. A new row that breaks this pattern would get a wrong
    // explanation.
    switch (info.adjust) {
        case A::RaiseToMin:
            if (value < info.min) return "the daemon reads a value below " + Dec(info.min) + " as " + Dec(info.min);
            break;
        case A::ZeroIsDefault:
            if (value == 0) return "the daemon reads 0 as the default " + std::string(info.defaultText);
            break;
        case A::OnlyOneIsOn:
            return "the daemon reads any value other than 1 as 0";
        case A::NonzeroIsOn:
            return "the daemon reads any value other than 0 as 1";
        case A::CapAtMax:
            return "the daemon reads a value above " + Dec(info.max) + " as " + Dec(info.max);
        case A::Low16Bits:
            return "the daemon keeps only 16 bits of it";
        case A::None:
            break;
    }
    // RaiseToMin explains only values that are too low, so an interval that is too high falls
    // through to here. 4294967 seconds make 4294967000 ms, which fits; one second more passes
    // 4294967295.
    if (std::strcmp(info.name, "MonitorInterval") == 0 && value > info.max)
        return "the interval in milliseconds would not fit 32 bits";
    // Empty means that the range alone is the explanation, as for ServiceStart=2.
    return std::string();
}

// Returning a std::string copies the strerror text at once, so a later strerror call cannot change
// a message already built.
std::string Win32Text(LONG code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return std::strerror(ENOENT);
        case ERROR_PATH_NOT_FOUND:
            return std::strerror(ENOTDIR);
        case ERROR_ACCESS_DENIED:
            return std::strerror(EACCES);
        case ERROR_NOT_ENOUGH_MEMORY:
            return std::strerror(ENOMEM);
        case ERROR_WRITE_FAULT:
            return "write error (disk full or I/O error)";
        case ERROR_READ_FAULT:
            return std::strerror(EIO);
        case ERROR_INVALID_PARAMETER:
            return std::strerror(EINVAL);
        default:
            return "error " + std::to_string(code);
    }
}

// Owns one open registry key for the length of a scope, so every early return in the read and
// write functions closes it. The constructor does not throw on failure: callers must check rc()
// before they use get().
class OpenKey {
public:
    explicit OpenKey(RegGroup group, REGSAM access) {
        m_rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, GroupKey(group), 0, access, &m_key);
    }
    ~OpenKey() {
        if (m_key) RegCloseKey(m_key);
    }
    // A copy would hold the same handle and close it a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    LONG rc() const { return m_rc; }
    HKEY get() const { return m_key; }

private:
    // Null until the open succeeds, which is how the destructor knows whether there is anything to
    // close.
    HKEY m_key = nullptr;
    LONG m_rc;
};

// Names both the key and its directory in the store. A missing key gets its own wording because
// the tool does not create keys, so the user has to turn to the installation.
std::string KeyProblem(RegGroup group, LONG rc) {
    std::string where = std::string(GroupKey(group)) + " (" + GroupKeyDirectory(group) + ")";
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
        return "registry key " + where + " does not exist; the installation creates it";
    return "cannot open registry key " + where + ": " + Win32Text(rc);
}

}  // namespace

const std::vector<RegValueInfo>& RegistryTable() { return kTable; }

const char* GroupName(RegGroup group) {
    switch (group) {
        case G::Parameters:
            return "Parameters";
        case G::Log:
            return "Log";
        case G::Trace:
            return "Trace";
    }
    return "?";
}

// The result serves two purposes: it is the path given to RegOpenKeyEx and the text
// GroupKeyDirectory splits at backslashes, so the separators must stay single backslashes.
const char* GroupKey(RegGroup group) {
    switch (group) {
        case G::Parameters:
            return QMX_PARAMETERS_KEY;
        case G::Log:
            return QMX_LOG_KEY;
        case G::Trace:
            return kTraceKey;
    }
    return "";
}

// Turns the key path into a directory path, one upper-case directory per component: the trace key
// ends in /SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL.
std::string GroupKeyDirectory(RegGroup group) {
    std::string dir = QmxRootPath("/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE");
    std::string part;
    for (const char* p = GroupKey(group);; ++p) {
        // The terminator is handled like a separator, so the last component is appended before the
        // loop ends. The loop has no condition of its own for that reason.
        if (*p == '\\' || *p == '\0') {
            dir += "/" + part;
            part.clear();
            if (*p == '\0') break;
        } else {
            part += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        }
    }
    return dir;
}

std::string DisplayName(const RegValueInfo& info) {
    // Either form can be given back to FindRegValue and finds the same row.
    return IsAmbiguous(info) ? std::string(GroupName(info.group)) + "." + info.name : std::string(info.name);
}

const RegValueInfo* FindRegValue(const std::string& name, std::string& error) {
    std::string group;
    std::string plain = name;
    // Splitting at the first dot works because no name in the table contains one. Without a dot,
    // or with nothing before it, group stays empty and all three keys are searched.
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        group = name.substr(0, dot);
        plain = name.substr(dot + 1);
    }
    std::vector<const RegValueInfo*> found;
    for (const RegValueInfo& info : kTable)
        if (SameName(plain, info.name) && (group.empty() || SameName(group, GroupName(info.group))))
            found.push_back(&info);
    // Only a single match is accepted. "loglevel" finds one row, "Log.Detail" finds none and is
    // unknown, and "FilePath" finds two, so the message offers Log.FilePath or Trace.FilePath.
    if (found.size() == 1) return found[0];
    if (found.empty()) {
        error = "unknown registry value '" + name + "' (see 'qmxsmctl list')";
    } else {
        error = "'" + name + "' is ambiguous: use";
        for (size_t i = 0; i < found.size(); ++i)
            error += std::string(i == 0 ? " " : " or ") + GroupName(found[i]->group) + "." + found[i]->name;
    }
    return nullptr;
}

// Numbers are settled entirely in the first branch. Strings go through the line, length and form
// checks in turn and leave number untouched.
bool ValidateRegValue(const RegValueInfo& info, const std::string& text, DWORD& number, std::string& error) {
    const std::string name = DisplayName(info);
    if (info.kind == K::Number) {
        if (!ParseNumber32(text, number)) {
            error = name + " takes a number from 0 to 4294967295 (decimal or 0x-hexadecimal), not '" + text + "'";
            return false;
        }
        // MonitorInterval=5 is refused with "the value must be from 10 to 4294967 (the daemon
        // reads a value below 10 as 10)". Refusing rather than adjusting keeps the stored number
        // equal to the one in use.
        if (number < info.min || number > info.max) {
            error = "refusing " + name + "=" + text + ": the value must be from " + Dec(info.min) + " to " +
                    Dec(info.max);
            std::string reason = RangeReason(info, number);
            if (!reason.empty()) error += " (" + reason + ")";
            return false;
        }
        return true;
    }
    if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) {
        error = "refusing " + name + ": the text must be a single line";
        return false;
    }
    // The limit counts bytes, not characters, and leaves out the terminator, so a path in UTF-8
    // with non-ASCII letters reaches it sooner than its visible length suggests.
    if (text.size() > info.maxLength) {
        error = "refusing " + name + ": the text has " + Dec(static_cast<DWORD>(text.size())) +
                " bytes, the daemon reads at most " + Dec(static_cast<DWORD>(info.maxLength));
        return false;
    }
    if (info.form == F::TimeText && !text.empty() && !IsTimeText(text)) {
        error = "refusing " + name + "='" + text + "': a time is written YYYY-MM-DD hh:mm:ss (or empty)";
        return false;
    }
    // An empty MetricsDirectory skips this block because it turns the feature off. An empty Path
    // enters it only to be refused.
    if (info.form == F::Path || (info.form == F::PathOrOff && !text.empty())) {
        if (text.empty()) {
            error = "refusing " + name + ": an empty path (the daemon would use its default " +
                    QmxRootPath(info.defaultText) + ")";
            return false;
        }
        // The checks below look at the expanded copy, while the caller's text is left as it is. A
        // flow log path beginning with %QmxDir% is thus accepted if it expands to an absolute
        // path, and is stored with the reference intact.
        std::string expanded = text;
        if (info.kind == K::ExpandString) {
            std::vector<char> buf(QMX_REG_EXPAND_SIZE, '\0');
            DWORD n = ExpandEnvironmentStrings(text.c_str(), buf.data(), QMX_REG_EXPAND_SIZE);
            // Expansion can lengthen a text that passed the length check, so the size is tested
            // again. The returned count includes the terminator; 0 means failure, and a count
            // above the buffer size means that the result did not fit.
            if (n == 0 || n > QMX_REG_EXPAND_SIZE) {
                error = "refusing " + name + ": the expanded path does not fit " + Dec(QMX_REG_EXPAND_SIZE) + " bytes";
                return false;
            }
            expanded = buf.data();
        }
        if (expanded.empty() || expanded[0] != '/') {
            error = "refusing " + name + "='" + text + "': the path must be absolute";
            return false;
        }
    }
    return true;
}

// Works out the number the daemon ends up with and speaks only if it differs from the stored one.
// A LogLevel of 9 gives "used as 5", a JapaneseMessage of 2 "used as 0", a StallErrorSupport of 2
// "used as 1", and a ReadEventClass of 65537 "used as 1".
std::string EffectiveNote(const RegValueInfo& info, DWORD stored) {
    DWORD used = stored;
    switch (info.adjust) {
        case A::RaiseToMin:
            if (stored < info.min) used = info.min;
            break;
        case A::ZeroIsDefault:
            // Returns at once because the default is kept as text and need not be converted to a
            // number for the note.
            if (stored == 0) return std::string("used as the default ") + info.defaultText;
            break;
        case A::OnlyOneIsOn:
            used = stored == 1 ? 1 : 0;
            break;
        case A::NonzeroIsOn:
            used = stored != 0 ? 1 : 0;
            break;
        case A::CapAtMax:
            if (stored > info.max) used = info.max;
            break;
        case A::Low16Bits:
            used = stored & 0xFFFF;
            break;
        case A::None:
            break;
    }
    if (used != stored) return "used as " + Dec(used);
    // The number itself is not adjusted here, so the comparison above misses this case. With
    // 4294968 seconds the product 4294968000 wraps around to 704 ms.
    if (std::strcmp(info.name, "MonitorInterval") == 0 && stored > info.max)
        return "too large: the cycle in milliseconds wraps around in 32 bits";
    return std::string();
}

// A failure to open the key is kept apart from a failure to read the value, since only the first
// makes `list` and `get` exit with status 1.
RegRead ReadRegValue(const RegValueInfo& info) {
    RegRead result;
    OpenKey key(info.group, KEY_READ);
    if (key.rc() != ERROR_SUCCESS) {
        result.status = (key.rc() == ERROR_FILE_NOT_FOUND || key.rc() == ERROR_PATH_NOT_FOUND) ? RegRead::KeyMissing
                                                                                                : RegRead::KeyError;
        result.detail = KeyProblem(info.group, key.rc());
        return result;
    }
    if (info.kind == K::Number) {
        DWORD type = REG_DWORD;
        DWORD size = sizeof(DWORD);
        DWORD value = 0;
        LONG rc = RegQueryValueEx(key.get(), info.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (rc == ERROR_SUCCESS) {
            result.status = RegRead::Present;
            result.number = value;
        } else if (rc == ERROR_FILE_NOT_FOUND) {
            // The key is open by now, so "not found" can only refer to the value.
            result.status = RegRead::Absent;
        } else {
            result.status = RegRead::Unreadable;
            result.detail = rc == ERROR_INVALID_DATA ? "not a number that fits 32 bits" : Win32Text(rc);
        }
        return result;
    }
    // Strings: ask for the size first, so that an over-long value is named
    // rather than cut.
    DWORD type = info.kind == K::String ? REG_SZ : REG_EXPAND_SZ;
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key.get(), info.name, nullptr, &type, nullptr, &size);
    // The status of a new RegRead is already Absent, so the result can be returned unchanged.
    if (rc == ERROR_FILE_NOT_FOUND) return result;
    if (rc != ERROR_SUCCESS) {
        result.status = RegRead::Unreadable;
        result.detail = Win32Text(rc);
        return result;
    }
    // The reported size includes the terminator, so size - 1 is the text length. For the trace
    // path, with a limit of 502, a size of 503 passes and 504 does not. Zero is tested first
    // because the unsigned subtraction would wrap around.
    if (size == 0 || size - 1 > info.maxLength) {
        result.status = RegRead::Unreadable;
        result.detail = "longer than the " + Dec(static_cast<DWORD>(info.maxLength)) + " bytes the daemon reads";
        return result;
    }
    std::vector<char> buf(size, '\0');
    DWORD got = size;
    // The query takes the type and size by pointer and may have changed them in the first call, so
    // both are set again before the second.
    type = info.kind == K::String ? REG_SZ : REG_EXPAND_SZ;
    rc = RegQueryValueEx(key.get(), info.name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc != ERROR_SUCCESS) {
        // The value can disappear between the two queries, and it then counts as absent. The
        // detail set along with it is not shown for that status.
        result.status = rc == ERROR_FILE_NOT_FOUND ? RegRead::Absent : RegRead::Unreadable;
        result.detail = Win32Text(rc);
        return result;
    }
    result.status = RegRead::Present;
    // Stops at the first null byte, so the terminator counted in the size does not become part of
    // the text.
    result.text.assign(buf.data(), std::strlen(buf.data()));
    return result;
}

// Uses number for a numeric row and text for a string row, and ignores the other. It trusts its
// caller to have run ValidateRegValue on the same row and text.
bool WriteRegValue(const RegValueInfo& info, const std::string& text, DWORD number, std::string& error) {
    // Opening does not create a key, so a missing one ends here with an error and nothing is
    // stored.
    OpenKey key(info.group, KEY_ALL_ACCESS_QMX);
    if (key.rc() != ERROR_SUCCESS) {
        error = KeyProblem(info.group, key.rc());
        return false;
    }
    LONG rc;
    // A string is written with its terminator, hence size() + 1; ReadRegValue takes that byte off
    // again when it compares the size with maxLength.
    if (info.kind == K::Number)
        rc = RegSetValueEx(key.get(), info.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    else
        rc = RegSetValueEx(key.get(), info.name, 0, info.kind == K::String ? REG_SZ : REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
    if (rc != ERROR_SUCCESS) {
        error = "cannot write " + DisplayName(info) + " in " + GroupKeyDirectory(info.group) + ": " + Win32Text(rc);
        return false;
    }
    return true;
}
