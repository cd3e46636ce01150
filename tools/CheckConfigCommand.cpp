// qmxsmctl check-config: loads the definition file with the daemon's own
// loader and shows the target table it builds, or why the daemon would refuse
// to start with it. Nothing is reported and no flow log is written: the
// alert library is never bound here and the flow-log path stays empty. The
// loader's own failure texts are taken from its trace, which goes to a
// private temporary file for the duration of the call. The collector's
// settings are then loaded by the collector itself (check_config(), no
// request to the controller).
#include "bridge/PyCompat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CollectorSession.h"
#include "RegistryTable.h"
#include "ServiceProcess.h"
#include "ToolCommand.h"
#include "ToolUtil.h"
#include "bridge/PyError.h"
#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "common/StringOperation.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "report/Setting.h"
#include "service/qmxsmsrv.h"

namespace {

// Starts with a slash because it is appended to a directory without one, both for the real
// installation and for the private directory of RedirectLoader.
const char* const kDefinitionFile = "/data/qmxsmsrv.conf";
// Has to equal the source field the loader writes in its trace lines; otherwise LoaderTraceLines
// drops them all and the loader's reasons go missing from the output.
const char* const kLoaderSource = "Setting";
const char* const kCollectorSettings = "/opt/veq/halvorn/etc/qmxsmsrv-collector.conf";

// The arguments fill the %s marks in order: tool name, settings path under the root in use,
// definition file.
void HelpCheckConfig(FILE* out) {
    std::fprintf(out,
                 "Usage: %s check-config [--file PATH] [--japanese]\n"
                 "\n"
                 "Loads the definition file of target events with the daemon's own loader and\n"
                 "prints the table it builds: per target event its index, event class and code,\n"
                 "short event ID and the report event IDs for informational (OK or repaired),\n"
                 "warning and critical entries, and with Japanese messages the three texts.\n"
                 "When the daemon would refuse the file, prints the report it would send, the\n"
                 "line where loading stopped and the loader's own reason. Nothing is reported\n"
                 "and the daemon's logs are not touched.\n"
                 "\n"
                 "Then the collector <QmxDir>/bin/qmxsmsrv loads its settings\n"
                 "%s\n"
                 "as on every call (no request to the controller) and they are shown in short,\n"
                 "or the collector's reason naming the key it refuses. Last, whether the\n"
                 "agent's core service VAVuverazud is active (a live process named in\n"
                 "/run/VAVuverazud.pid or /var/run/VAVuverazud.pid), which the daemon's start\n"
                 "needs; it does not change the exit status.\n"
                 "\n"
                 "Options:\n"
                 "  --file PATH   check PATH instead of <QmxDir>%s, and only that file\n"
                 "  --japanese    read the text lines (f=, w=, i=) as with JapaneseMessage 1;\n"
                 "                without it the registry value JapaneseMessage decides\n"
                 "\n"
                 "Exit status: 0 the daemon would load the file and the collector its settings,\n"
                 "1 either would not, 2 usage error.\n",
                 kToolName, QmxRootPath(kCollectorSettings).c_str(), kDefinitionFile);
}

// Removes what it was given on every way out.
struct TempPaths {
    // Files go before directories, since rmdir removes only empty ones. Paths are added as soon as
    // they exist, so a failure halfway through still cleans up what was made.
    std::vector<std::string> files;
    std::vector<std::string> dirs;  // removed last, innermost first
    ~TempPaths() {
        for (const std::string& f : files) ::unlink(f.c_str());
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
    }
};

std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// The loader reads <g_strQmxDir>/data/qmxsmsrv.conf: for another file, point
// it at a private directory whose data/qmxsmsrv.conf links to that file.
bool RedirectLoader(const std::string& file, TempPaths& temp, std::string& error) {
    // The link needs an absolute target: a relative one such as my.conf would be looked up in the
    // private data directory and not in the user's working directory.
    char resolved[PATH_MAX];
    if (!::realpath(file.c_str(), resolved)) {
        error = "cannot resolve " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string pattern = TempBase() + "/qmxsmctl.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!::mkdtemp(dir.data())) {
        error = "cannot create a directory in " + TempBase() + ": " + std::strerror(errno);
        return false;
    }
    const std::string base = dir.data();
    temp.dirs.push_back(base);
    const std::string data = base + "/data";
    if (::mkdir(data.c_str(), 0700) != 0) {
        error = "cannot create " + data + ": " + std::strerror(errno);
        return false;
    }
    temp.dirs.push_back(data);
    const std::string link = base + kDefinitionFile;
    if (::symlink(resolved, link.c_str()) != 0) {
        error = "cannot create " + link + ": " + std::strerror(errno);
        return false;
    }
    temp.files.push_back(link);
    // Set last, so a failed redirect leaves g_strQmxDir as it was. After success it keeps naming
    // the private directory, even once TempPaths has removed it.
    g_strQmxDir = base;
    return true;
}

// The text of trace lines of the loader at levels 1 and 2. A line is
//   <date> <time> L<level> <name>[<pid>/<tid>] <source> <function>(<line>): <text>
std::vector<std::string> LoaderTraceLines(const std::string& path) {
    // For "D T L1 qmxsmctl[7/7] Setting F(9): bad" the digit after " L" is 1, the word after "] "
    // is Setting, and the text after "): " gives "bad". Lines that lack one of these marks are
    // skipped, so an unexpected trace format yields fewer reasons, not an error.
    std::vector<std::string> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t level = line.find(" L");
        if (level == std::string::npos || level + 2 >= line.size()) continue;
        char digit = line[level + 2];
        if (digit != '1' && digit != '2') continue;
        size_t bracket = line.find("] ", level);
        size_t text = line.find("): ", level);
        if (bracket == std::string::npos || text == std::string::npos) continue;
        size_t sourceEnd = line.find(' ', bracket + 2);
        if (sourceEnd == std::string::npos || line.compare(bracket + 2, sourceEnd - bracket - 2, kLoaderSource) != 0)
            continue;
        result.push_back(line.substr(text + 3));
    }
    return result;
}

// An empty reason means that no header or leading line explains the refusal; the loader's trace
// lines are then the only explanation printed.
struct StopPoint {
    size_t lineNumber = 0;  // 0: the end of the file
    std::string line;
    std::string reason;
};

// Finds where the loader stopped, with the loader's own classification of
// lines (first byte) and its own header conversion.
StopPoint FindStopPoint(const std::string& path) {
    // Reads the file a second time, after the loader has refused it, because the trace texts do
    // not give the line number. The checks have to keep step with the loader, or the line shown is
    // not the one where it stopped.
    StopPoint stop;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int index = -1;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            ++index;
            // index starts at -1 and counts headers from 0. With a limit of 4, say, the fifth
            // header gives index 4, which is greater than 3, and is reported as section 5.
            if (index > QMX_MAX_TARGET_EVENTS - 1) {
                stop = {number, line, "section " + std::to_string(index + 1) + ": at most " +
                                          std::to_string(QMX_MAX_TARGET_EVENTS) + " target events are loaded"};
                return stop;
            }
            WORD wClass = 0;
            WORD wCode = 0;
            // The converted class and code are thrown away; only whether the conversion succeeds
            // matters here.
            if (!ConvertTargetEventInfo(GetEnclosedString(line, "[", "]"), wClass, wCode)) {
                stop = {number, line,
                        "the section header needs [0xCCCCDDDD], hexadecimal digits only: class CCCC from 1 to 7F, "
                        "code DDDD from 1 to FFFF"};
                return stop;
            }
            continue;
        }
        // Once a header has been seen, other lines are passed over without judgement, so only
        // lines ahead of the first section can stop here.
        if (index < 0) {
            stop = {number, line, "a line other than a comment or a blank line stands before the first section header"};
            return stop;
        }
    }
    // lineNumber stays 0 here, which CheckDefinition prints as the end of the file.
    if (index < 0) stop.reason = "the file declares no target event (no section header)";
    return stop;
}

// Builds the ID with the daemon's own CreateReportEventID from a record holding just class, code
// and severity, so the table shows computed IDs and not a copy of the rule. PrintTable passes "OK"
// for the information column.
DWORD ReportID(const TARGETEVENTINFO& entry, const char* severity) {
    IMLINFO iml;
    iml.wEventClass = entry.wEventClass;
    iml.wEventCode = entry.wEventCode;
    iml.strSeverity = severity;
    return CreateReportEventID(0, iml);
}

// Line numbers of the section headers, by index, as the loader counts them.
std::vector<size_t> SectionLines(const std::string& path) {
    // Called only after a successful load, so the headers need no validation. Element i is the
    // line of table entry i, which holds only while headers are recognised by the same first byte
    // as in FindStopPoint.
    std::vector<size_t> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line) && lines.size() < static_cast<size_t>(QMX_MAX_TARGET_EVENTS)) {
        ++number;
        if (!line.empty() && line[0] == '[') lines.push_back(number);
    }
    return lines;
}

// Reads the global table that GetTargetEventInfo has just filled; count must not exceed its number
// of used entries. The second pass looks for repeated class and code pairs.
void PrintTable(int count, const std::vector<size_t>& lines) {
    std::printf("INDEX  CLASS  CODE    SHORT ID  INFORMATION  WARNING     CRITICAL\n");
    for (int i = 0; i < count; ++i) {
        const TARGETEVENTINFO& entry = g_tagTargetEvent[i];
        std::printf("%5d  0x%02X   0x%04X  0x%06X  0x%08X   0x%08X  0x%08X\n", i,
                    static_cast<unsigned>(entry.wEventClass), static_cast<unsigned>(entry.wEventCode),
                    static_cast<unsigned>(CreateShortEventID(entry.wEventClass, entry.wEventCode)),
                    static_cast<unsigned>(ReportID(entry, "OK")), static_cast<unsigned>(ReportID(entry, "Warning")),
                    static_cast<unsigned>(ReportID(entry, "Critical")));
        // Without Japanese messages the text lines of the file are ignored, so there is nothing to
        // show for the entry.
        if (!g_bJapaneseMessage) continue;
        const struct {
            const char* label;
            const std::string& text;
        } texts[] = {{"critical", entry.strCriticalText},
                     {"warning", entry.strWarningText},
                     {"information", entry.strInformationText}};
        for (const auto& t : texts) {
            bool bad = false;
            std::string shown = ShowText(t.text, bad);
            std::printf("       %-12s \"%s\"%s\n", t.label, shown.c_str(), bad ? "  (not valid EUC-JP)" : "");
        }
    }
    for (int i = 1; i < count; ++i)
        for (int j = 0; j < i; ++j)
            if (g_tagTargetEvent[i].wEventClass == g_tagTargetEvent[j].wEventClass &&
                g_tagTargetEvent[i].wEventCode == g_tagTargetEvent[j].wEventCode) {
                const size_t line = static_cast<size_t>(i) < lines.size() ? lines[i] : 0;
                const size_t first = static_cast<size_t>(j) < lines.size() ? lines[j] : 0;
                std::printf("Warning: line %zu, index %d repeats class 0x%02X code 0x%04X of line %zu, index %d; "
                            "only index %d is used, with its texts.\n",
                            line, i, static_cast<unsigned>(g_tagTargetEvent[i].wEventClass),
                            static_cast<unsigned>(g_tagTargetEvent[i].wEventCode), first, j, j);
                // The inner loop runs from 0 and stops at the first match, so each repeat gets one
                // warning naming the earliest entry. With equal pairs at 0, 2 and 5, both 2 and 5
                // are reported against index 0.
                break;
            }
}

// Needs g_strQmxDir and g_bJapaneseMessage set beforehand, since the loader takes its path and the
// handling of texts from these globals. Messages name the path the user gave, even when the loader
// reads it through the link.
int CheckDefinition(const std::string& file, bool fileGiven, const std::string& language) {
    // The loader's own open failure would name the redirected path; say it here.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        ToolError("cannot open " + file + ": " + std::strerror(errno));
        std::fprintf(stderr, "The daemon reports \"Definition File(qmxsmsrv.conf) Not Found\" and does not start.\n");
        return kExitFailure;
    }
    struct stat st;
    // The type is taken from the open descriptor, so it belongs to the file just opened.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the FIFO is then refused
    // here.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        ToolError(file + " is not a regular file");
        return kExitFailure;
    }

    // Lives until the function returns, so the link and the trace file are still there while the
    // loader runs and its trace is read.
    TempPaths temp;
    std::string error;
    if (fileGiven && !RedirectLoader(file, temp, error)) {
        ToolError(error);
        return kExitFailure;
    }
    std::string tracePattern = TempBase() + "/qmxsmctl-trace.XXXXXX";
    std::vector<char> traceName(tracePattern.begin(), tracePattern.end());
    traceName.push_back('\0');
    int traceFd = ::mkostemp(traceName.data(), O_CLOEXEC);
    if (traceFd < 0) {
        ToolError("cannot create a file in " + TempBase() + ": " + std::strerror(errno));
        return kExitFailure;
    }
    ::close(traceFd);
    // The descriptor is closed because the trace log is given the name, not the descriptor.
    temp.files.push_back(traceName.data());

    // Nothing may leave the tool: no alert library, no flow log.
    g_SendIndication = nullptr;
    g_strLogFilePath.clear();
    TraceLogInit(traceName.data(), kToolName, 64 * 1024, 0, 0);
    // Runs between TraceLogInit and QmxTraceLogReset, so the trace file holds what this call
    // wrote. The file is read only after the reset.
    int loaded = GetTargetEventInfo();
    QmxTraceLogReset();
    std::vector<std::string> reasons = LoaderTraceLines(traceName.data());

    if (loaded) {
        // The used entries end at the first one whose class and code are both 0. Accepted headers
        // have both from 1 up, so no loaded entry is mistaken for the end; a full table ends at
        // the limit.
        int count = 0;
        while (count < QMX_MAX_TARGET_EVENTS &&
               (g_tagTargetEvent[count].wEventClass != 0 || g_tagTargetEvent[count].wEventCode != 0))
            ++count;
        std::printf("%s: %d target event%s, %s\n", file.c_str(), count, count == 1 ? "" : "s", language.c_str());
        PrintTable(count, SectionLines(file));
        return kExitOk;
    }

    // Only reasons that begin with the open or read failure text count as Not Found. No line is
    // then looked up, because the refusal did not come from the contents.
    bool notFound = false;
    for (const std::string& reason : reasons)
        if (reason.find("<open qmxsmsrv.conf failed.") == 0 || reason.find("<read ") == 0) notFound = true;
    ToolError(file + ": Definition File(qmxsmsrv.conf) " + (notFound ? "Not Found" : "Invalid"));
    if (!notFound) {
        StopPoint stop = FindStopPoint(file);
        if (stop.lineNumber > 0)
            std::fprintf(stderr, "  line %zu: %s\n", stop.lineNumber, Printable(stop.line).c_str());
        else
            std::fprintf(stderr, "  at the end of the file\n");
        if (!stop.reason.empty()) std::fprintf(stderr, "  %s\n", stop.reason.c_str());
    }
    // Printed in both cases, after the tool's own finding. Printable is applied because the text
    // may quote bytes from the file.
    for (const std::string& reason : reasons) std::fprintf(stderr, "  loader: %s\n", Printable(reason).c_str());
    std::fprintf(stderr, "The daemon does not start with this file.\n");
    return kExitFailure;
}

// The collector's settings, loaded by the collector's own loader. Unusable
// settings fail every call of the daemon, just as an unusable definition file
// stops it, so either fails the check.
int CheckCollectorSettings() {
    // Goes from cheap to costly: read permission first, then a session with the collector, then
    // its check_config(). A session that cannot be opened fails the check, as the settings were
    // not examined.
    const std::string path = QmxRootPath(kCollectorSettings);
    const std::string denied = ReadPermissionProblem(path);
    if (!denied.empty()) {
        ToolError("collector settings " + path + ": " + denied);
        return kExitFailure;
    }
    CollectorSession collector;
    std::string error;
    if (!collector.open(error)) {
        ToolError("collector settings " + path + " not checked: " + error);
        return kExitFailure;
    }
    // A collector without this function is no fault of the settings, so the check passes and the
    // output says that nothing was checked.
    if (!collector.has("check_config")) {
        std::printf("\nCollector settings %s: not checked (the collector has no check_config())\n", path.c_str());
        return kExitOk;
    }
    // -1 stands for a call that raised or gave an answer of the wrong form, with the explanation
    // in error; otherwise text holds the collector's own words.
    int status = -1;
    std::string text;
    {
        // The block ends the hold on the result before collector.close(). answer points into the
        // returned tuple, so it is copied to text while the tuple is still held.
        PyHold result(QmxPyCallMethod(collector.module(), "check_config", ""));
        const char* answer = nullptr;
        if (!result.object) {
            error = "check_config raised " + QmxTakePyError();
        } else if (!PyArg_ParseTuple(result.object, "is", &status, &answer)) {
            // The parser stores items as it goes: for (200, 5) it has already written 200 to
            // status when the second item fails. Without this reset the bad answer would be shown
            // as OK.
            status = -1;
            error = "check_config answered no (status, text) pair: " + QmxTakePyError();
        } else {
            text = answer ? answer : "";
        }
    }
    collector.close();
    // Only 200 counts as usable; any other status the collector returns is printed along with its
    // text.
    if (status == 200) {
        std::printf("\nCollector settings %s: OK\n  %s\n", path.c_str(), Printable(text).c_str());
        return kExitOk;
    }
    ToolError("collector settings " + path + " unusable");
    if (status == -1)
        std::fprintf(stderr, "  %s\n", Printable(error).c_str());
    else
        std::fprintf(stderr, "  status %d: %s\n  Every call of the collector fails this way until they are fixed.\n",
                     status, Printable(text).c_str());
    return kExitFailure;
}

// Arguments are handled from left to right, so the first help option or bad argument ends the run
// and a repeated --file keeps the last path. Settings are looked up only once all arguments are
// accepted.
int RunCheckConfig(int argc, char** argv) {
    std::string file;
    bool fileGiven = false;
    bool japanese = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (IsHelpOption(argv[i])) {
            HelpCheckConfig(stdout);
            return kExitOk;
        }
        if (arg == "--japanese") {
            japanese = true;
        } else if (arg == "--file" && i + 1 < argc) {
            // Takes the next argument whatever it looks like, so "--file --japanese" checks a file
            // named --japanese.
            file = argv[++i];
            fileGiven = true;
        } else if (arg.compare(0, 7, "--file=") == 0) {
            file = arg.substr(7);
            fileGiven = true;
        } else if (arg == "--file") {
            // Reached only when --file is the last argument, because the earlier branch takes it
            // whenever something follows.
            return ToolUsageError("check-config", "--file needs a path");
        } else {
            return ToolUsageError("check-config", "unexpected argument '" + arg + "'");
        }
    }
    // Catches both "--file=" and an empty separate argument, which the loop accepts.
    if (fileGiven && file.empty()) return ToolUsageError("check-config", "--file needs a path");

    // Has to come before g_strQmxDir is used for the default path, and before RedirectLoader,
    // which overwrites that variable.
    GetQmxDirPath();
    if (!fileGiven) file = g_strQmxDir + kDefinitionFile;

    std::string language;
    if (japanese) {
        g_bJapaneseMessage = 1;
        language = "Japanese texts read (--japanese)";
    } else {
        std::string error;
        const RegValueInfo* info = FindRegValue("JapaneseMessage", error);
        RegRead read = ReadRegValue(*info);
        // Only a value that is present and equal to 1 turns the texts on. A stored 2 gives
        // "Japanese texts ignored (JapaneseMessage 2)", a missing value "(JapaneseMessage not
        // set)".
        g_bJapaneseMessage = read.status == RegRead::Present && read.number == 1 ? 1 : 0;
        language = std::string(g_bJapaneseMessage ? "Japanese texts read" : "Japanese texts ignored") +
                   " (JapaneseMessage " +
                   (read.status == RegRead::Present ? std::to_string(read.number) : std::string("not set")) + ")";
    }

    int result = CheckDefinition(file, fileGiven, language);
    // Runs even if the definition file has failed, so one call shows both problems; a good result
    // here never clears an earlier failure. With --file it is skipped, as only that file was asked
    // about.
    if (!fileGiven && CheckCollectorSettings() != kExitOk) result = kExitFailure;
    // Not a setting, but the other thing a start needs.
    if (!fileGiven) std::printf("\nCore service: VAVuverazud %s\n", FindCoreService().text.c_str());
    return result;
}

}  // namespace

// The functions above have internal linkage, so the rest of the tool reaches them through the
// pointers in this entry.
const ToolCommand g_commandCheckConfig = {"check-config",
                                          "check the target-event definition file and the collector settings",
                                          RunCheckConfig, HelpCheckConfig};
