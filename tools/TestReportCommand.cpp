// qmxsmctl test-report: one report through the daemon's own delivery path
// (LoadReportFunc binds SendIndication from <QmxDir>/lib/libsorrel.so,
// ReportEventlog forms the record), then a look at the delivery log to see
// whether it arrived. The library reports no failure to its caller, so the
// log is the only proof of delivery.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "IndicationLog.h"
#include "ToolCommand.h"
#include "ToolUtil.h"
#include "common/LogFile.h"
#include "report/Report.h"
#include "service/qmxsmsrv.h"

namespace {

// No rule of the daemon produces this ID: an informational event of the
// daemon's own range, kept for delivery tests.
constexpr uint32_t kTestEventID = 0x400023FF;
// Plain ASCII, so FindReport can compare the default message with the strings in the log.
const char* const kTestMessage = "QMXsmsrv test report from qmxsmctl";
constexpr size_t kMaxMessage = 4096;
// Bytes of new log lines looked at for the report.
constexpr off_t kMaxLookBack = 1024 * 1024;

void HelpTestReport(FILE* out) {
    std::fprintf(out,
                 "Usage: %s test-report [--event-id ID] [--message TEXT] [--source common|service]\n"
                 "\n"
                 "Sends one report through the alert-delivery library the daemon uses,\n"
                 "<QmxDir>/lib/libsorrel.so, loaded and called the way the daemon does, so that\n"
                 "delivery can be checked before a real event. The library appends a line to\n"
                 "<QmxDir>/log/indications.log and sends a syslog message under the event source;\n"
                 "the tool then looks for that line.\n"
                 "\n"
                 "Options:\n"
                 "  --event-id ID    event ID, decimal or 0x-hexadecimal, not 0 (default\n"
                 "                   0x%08X, an informational ID no rule of the daemon uses);\n"
                 "                   bits 31-30 give the type: 11 error, 10 warning, else information\n"
                 "  --message TEXT   message text, EUC-JP or ASCII (default \"%s\")\n"
                 "  --source common  event source QMXCommonService (default), as IML reports use\n"
                 "  --source service event source QMXSystemManagementService\n"
                 "\n"
                 "Exit status: 0 delivered, 1 not sent or no line in the delivery log, 2 usage error.\n",
                 kToolName, kTestEventID, kTestMessage);
}

// The top two bits hold the type: 0xC0000001 gives 3, an error, and the default ID 0x400023FF
// gives 1. Both 0 and 1 read as information.
const char* TypeWord(uint32_t id) {
    switch (id >> 30) {
        case 3:
            return "error";
        case 2:
            return "warning";
        default:
            return "information";
    }
}

// A log that does not exist yet counts as size 0, so FindReport then searches the new file from
// its first byte.
off_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// True when the bytes appended after `from` hold a line of this report. The
// library writes the strings as UTF-8, so only an ASCII message can be
// compared as it was sent.
bool FindReport(const std::string& path, off_t from, const std::string& eventId, const std::string& source,
                const std::string& message) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // Nothing was appended. A file that is now shorter than before also ends here.
    if (::fstat(fd, &st) != 0 || st.st_size <= from) {
        ::close(fd);
        return false;
    }
    off_t size = st.st_size - from;
    // After more than 1 MiB of new data just the last 1 MiB is searched. The text may then start
    // in the middle of a line.
    if (size > kMaxLookBack) {
        from = st.st_size - kMaxLookBack;
        size = kMaxLookBack;
    }
    std::string text(static_cast<size_t>(size), '\0');
    ssize_t n = ::pread(fd, &text[0], text.size(), from);
    ::close(fd);
    if (n <= 0) return false;
    // pread may return fewer bytes than asked for; the rest of the buffer would be zero bytes, so
    // it is cut off.
    text.resize(static_cast<size_t>(n));
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        Indication indication;
        // A last line without a line end is tried as well. The ID is compared as text, so the
        // caller must pass it in the form the log uses.
        if (ParseIndicationLine(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start),
                                indication) &&
            indication.eventId == eventId && indication.source == source) {
            bool ascii = true;
            for (char c : message)
                if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
            // For a message with bytes of 0x80 and above, a matching ID and source are proof
            // enough, because its logged UTF-8 form differs from the EUC-JP text that was sent.
            if (!ascii) return true;
            for (const std::string& s : indication.strings)
                if (s == message) return true;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return false;
}

// Checks the options, loads the library, notes the size of the log, sends the report, unloads the
// library and then searches what was appended. Status 0 needs a matching line in the log; a report
// that was merely sent ends with 1.
int RunTestReport(int argc, char** argv) {
    uint32_t eventId = kTestEventID;
    std::string message = kTestMessage;
    // Goes to ReportEventlog and also picks the source name expected in the log, so both must
    // follow the same meaning: 1 for QMXCommonService, 0 for the other.
    int common = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (IsHelpOption(argv[i])) {
            HelpTestReport(stdout);
            return kExitOk;
        }
        std::string option = arg;
        std::string value;
        size_t eq = arg.find('=');
        // Splits at the first '=', so "--message=a=b" sends "a=b". An unknown option written with
        // '=' passes here and is refused at the end of the chain below.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            option = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg == "--event-id" || arg == "--message" || arg == "--source") {
            if (i + 1 >= argc) return ToolUsageError("test-report", arg + " needs a value");
            // The next argument is taken as it stands, even when it begins with "--".
            value = argv[++i];
        } else {
            return ToolUsageError("test-report", "unexpected argument '" + arg + "'");
        }
        if (option == "--event-id") {
            if (!ParseNumber32(value, eventId) || eventId == 0)
                return ToolUsageError("test-report", "--event-id takes a nonzero 32-bit number, not '" + value + "'");
        } else if (option == "--message") {
            if (value.empty() || value.size() > kMaxMessage)
                return ToolUsageError("test-report",
                                      "--message takes a text of 1 to " + std::to_string(kMaxMessage) + " bytes");
            message = value;
        } else if (option == "--source") {
            if (value == "common")
                common = 1;
            else if (value == "service")
                common = 0;
            else
                return ToolUsageError("test-report", "--source is 'common' or 'service', not '" + value + "'");
        } else {
            return ToolUsageError("test-report", "unexpected argument '" + arg + "'");
        }
    }

    GetQmxDirPath();
    g_strLogFilePath.clear();  // the daemon's flow log stays untouched
    const std::string library = g_strQmxDir + "/lib/libsorrel.so";
    const std::string log = g_strQmxDir + "/log/indications.log";
    if (!LoadReportFunc()) {
        // Fetched before any other dl call, because dlerror describes the latest failure and a
        // later call could replace or clear it.
        const char* why = ::dlerror();
        // A handle that is set means the library was loaded and just the function is missing;
        // without one the load itself failed.
        if (g_hReportLib)
            ToolError(library + " has no SendIndication");
        else
            ToolError("cannot load " + library + ": " + (why ? why : "unknown reason"));
        if (g_hReportLib) FreeLibrary(g_hReportLib);
        // Both globals would otherwise still refer to the unloaded library.
        g_hReportLib = nullptr;
        g_SendIndication = nullptr;
        return kExitFailure;
    }

    char idText[16];
    // Eight uppercase digits with leading zeros, so ID 1 becomes 0x00000001. FindReport compares
    // this very text with the log.
    std::snprintf(idText, sizeof idText, "0x%08X", eventId);
    const char* source = common ? "QMXCommonService" : "QMXSystemManagementService";
    // Must be taken before the report is sent: without this mark, a line from an earlier test with
    // the same ID and message would pass as proof of delivery.
    const off_t before = FileSize(log);
    int sent = ReportEventlog(eventId, message, "", common);
    FreeLibrary(g_hReportLib);
    g_hReportLib = nullptr;
    g_SendIndication = nullptr;
    // Zero means the report was turned down. Any other value does not prove delivery, which is why
    // the log is searched next.
    if (!sent) {
        ToolError("the report was refused before delivery");
        return kExitFailure;
    }
    std::printf("Sent %s (%s) from %s through %s:\n  %s\n", idText, TypeWord(eventId), source, library.c_str(),
                Printable(message).c_str());
    // Searched once, without waiting, so the line must be in the log by the time ReportEventlog
    // returns.
    if (!FindReport(log, before, idText, source, message)) {
        ToolError("no line of this report appeared in " + log +
                  " (the library could not write it; see its message above, and syslog)");
        return kExitFailure;
    }
    std::printf("Delivered: a line was appended to %s, and a syslog message went out under %s.\n", log.c_str(),
                source);
    return kExitOk;
}

}  // namespace

const ToolCommand g_commandTestReport = {"test-report", "send one report through the alert-delivery library",
                                         RunTestReport, HelpTestReport};
