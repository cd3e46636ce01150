// qmxsmctl controller: the controller as the daemon sees it. The collector
// runs in this process through the daemon's own interpreter start, generation
// check, clock and IML reading (the same functions), with the stored
// credentials read by the daemon's reader; the definition file is loaded by
// the daemon's loader. Nothing is reported and no state is written.
#include "bridge/PyCompat.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CollectorSession.h"
#include "ToolCommand.h"
#include "ToolUtil.h"
#include "bridge/PyData.h"
#include "bridge/PyError.h"
#include "bridge/QmxDateTime.h"
#include "bridge/QmxiloInfo.h"
#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "health/SettingExt.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "monitor/Monitoring.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "service/qmxsmsrv.h"

#define QMX_TRACE_SOURCE "controller"

namespace {

constexpr size_t kCredentialSize = 256;
constexpr unsigned long kMaxLast = 1000000;
constexpr int32_t kSourceNoCredentials = 7;
constexpr int32_t kSourceWithCredentials = 6;
constexpr int32_t kReading = 202;
constexpr unsigned long kDefaultWait = 600;
constexpr unsigned long kMaxWait = 3600;

void HelpController(FILE* out) {
    std::fprintf(out,
                 "Usage: %s controller [--last N] [--wait SECONDS]\n"
                 "\n"
                 "Logs in to the management controller with the stored credentials and the\n"
                 "collector's settings (<QmxDir>/etc/qmxsmsrv-collector.conf), and shows what the\n"
                 "daemon would see: the controller's clock, its generation and where the\n"
                 "collector took it from, the log(s) read, and every IML entry as the daemon\n"
                 "reads it: number, created and updated times, severity, repaired flag, class\n"
                 "and code written as a definition-file section [0xCCCCDDDD], whether\n"
                 "<QmxDir>/data/qmxsmsrv.conf targets it, and its message. TARGET is \"yes\"\n"
                 "for an entry the daemon would report, \"no\" for one the file does not target,\n"
                 "and \"never\" for a targeted entry whose severity (Caution, say) the daemon\n"
                 "never reports: it reports Critical, Warning, OK and repaired entries only.\n"
                 "\n"
                 "The collector <QmxDir>/bin/qmxsmsrv runs in this process through the\n"
                 "daemon's own code; nothing is reported and no state is written. To report\n"
                 "an entry, add its [0xCCCCDDDD] line to the definition file and check it with\n"
                 "'%s check-config'.\n"
                 "\n"
                 "A log too long for one collector call (a slow controller) is read over\n"
                 "several calls, as the daemon's first cycles read it, with a line on\n"
                 "standard error after each: entries read so far and the time spent.\n"
                 "\n"
                 "Options:\n"
                 "  --last N        list only the N newest entries (default: all); a\n"
                 "                  collector with get_iml_tail() reads only their pages\n"
                 "  --wait SECONDS  go on over further calls while the log is being read\n"
                 "                  for at most SECONDS (1 to %lu, default %lu); the call\n"
                 "                  running then ends within the collector's time_limit\n"
                 "\n"
                 "Exit status: 0 read, 1 the controller could not be read (the collector's\n"
                 "error is shown, or the log was still being read after --wait), 2 usage\n"
                 "error.\n",
                 kToolName, kToolName, kMaxWait, kDefaultWait);
}

// The credential pair, wiped however the command ends.
struct Credentials {
    // Zero-filled, so both are valid empty strings even when the reader stores nothing.
    char user[kCredentialSize] = {};
    char password[kCredentialSize] = {};
    ~Credentials() { Wipe(); }
    void Wipe() {
        QmxSecureZero(user, sizeof user);
        QmxSecureZero(password, sizeof password);
    }
};

// What describe() tells beyond the daemon's own calls.
struct Description {
    bool available = false;  // the collector has describe()
    std::string datetime, product, generationSource, manager, stream;
    long generation = 0;
    std::vector<std::string> logs;
};

// describe(user, password, generation) -> (status, {...}); status -1 when it
// raised or answered something else than that tuple.
int CallDescribe(PyObject* module, const Credentials& credentials, int32_t generation, Description& out) {
    out.available = PyObject_HasAttrString(module, "describe") != 0;
    if (!out.available) return 200;
    PyHold result(QmxPyCallMethod(module, "describe", "ssi", credentials.user, credentials.password, generation));
    if (!result.object) {
        QMX_TRACE_PY_ERROR("describe");
        return -1;
    }
    int status = -1;
    PyObject* dict = nullptr;
    if (!PyArg_ParseTuple(result.object, "iO", &status, &dict)) {
        QmxTakePyError();
        return -1;
    }
    if (status != 200) return status;
    if (!PyDict_Check(dict)) return -1;
    out.datetime = PyUtf8(PyDict_GetItemString(dict, "datetime"));
    out.product = PyUtf8(PyDict_GetItemString(dict, "product"));
    out.generationSource = PyUtf8(PyDict_GetItemString(dict, "generation_source"));
    out.manager = PyUtf8(PyDict_GetItemString(dict, "manager"));
    out.stream = PyUtf8(PyDict_GetItemString(dict, "stream"));
    PyObject* generation_ = PyDict_GetItemString(dict, "generation");
    if (generation_) {
        long value = PyLong_AsLong(generation_);
        if (value == -1 && PyErr_Occurred())
            PyErr_Clear();
        else
            out.generation = value;
    }
    PyObject* logs = PyDict_GetItemString(dict, "logs");
    if (logs && PyList_Check(logs))
        for (Py_ssize_t i = 0; i < PyList_Size(logs); ++i) out.logs.push_back(PyUtf8(PyList_GetItem(logs, i)));
    return 200;
}

// The product text from get_prodgen, for a collector without describe();
// `status` is -1 when the call raised or answered no (status, text) tuple.
std::string ProductText(PyObject* module, const Credentials& credentials, int32_t source, int& status) {
    PyHold result(QmxPyCallMethod(module, "get_prodgen", "ssi", source == kSourceWithCredentials ? credentials.user : "",
                                  source == kSourceWithCredentials ? credentials.password : "", source));
    status = -1;
    const char* text = nullptr;
    // The null test comes first, since PyArg_ParseTuple() must not be given a null tuple.
    if (!result.object || !PyArg_ParseTuple(result.object, "is", &status, &text)) {
        QMX_TRACE_PY_ERROR("get_prodgen");
        // Parsing may have stored the first item before it failed on the second, so a status of
        // 200 could be left here without a text. Setting -1 again keeps the caller from taking
        // that for success.
        status = -1;
        return std::string();
    }
    // Copied into a string because `text` points into the result, which is released on return.
    return text ? std::string(text) : std::string();
}

// "<function> answered status N", naming a refused login as such.
std::string Answered(const char* function, int status) {
    std::string text = std::string(function) + " answered status " + std::to_string(status);
    if (status == 401 || status == 403)
        text += ": the controller refused the login (check the stored credentials, '" + std::string(kToolName) +
                " credentials')";
    return text;
}

double MonotonicSeconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Entries the collector has read of its logs (cycle_stats()' entries_known),
// -1 when it does not say.
long EntriesKnown(PyObject* module) {
    if (PyObject_HasAttrString(module, "cycle_stats") == 0) return -1;
    PyHold stats(QmxPyCallMethod(module, "cycle_stats", ""));
    if (!stats.object || !PyDict_Check(stats.object)) {
        QmxTakePyError();
        return -1;
    }
    // A plain int on every interpreter (2.7 has two integer types).
    PyObject* value = PyDict_GetItemString(stats.object, "entries_known");
    int known = 0;
    if (!value || !QmxPyPlainInt(value, known) || known < 0) return -1;
    return known;
}

// get_iml_tail(user, password, generation, count) -> (status, [items]),
// each item read by the daemon's own parser into `storage`, which then is
// the IML list; -1 when it raised or answered no such tuple.
int ReadTail(PyObject* module, const Credentials& credentials, unsigned long count, std::vector<IMLINFO>& storage) {
    ClearImlList();
    PyHold result(QmxPyCallMethod(module, "get_iml_tail", "ssik", credentials.user, credentials.password,
                                  g_iProdGen, count));
    int status = -1;
    PyObject* list = nullptr;
    if (!result.object || !PyArg_ParseTuple(result.object, "iO", &status, &list)) {
        QMX_TRACE_PY_ERROR("get_iml_tail");
        return -1;
    }
    if (status != 200) return status;
    if (!PyList_Check(list)) return -1;
    const Py_ssize_t size = PyList_Size(list);
    if (size <= 0) return 200;
    storage.assign(static_cast<size_t>(size), IMLINFO());
    g_tagImlList = storage.data();
    g_dwMaxIndex = static_cast<DWORD>(size);
    InitImlList(static_cast<int>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GetItem(list, i);
        Py_XINCREF(item);
        ParsePyListItem(static_cast<DWORD>(i), item);
        Py_XDECREF(item);
    }
    return 200;
}

std::string Shown(const std::string& utf8) { return utf8.empty() ? "(not given)" : Printable(utf8); }

// Fails with the collector's error text and the daemon units' trace lines.
int Fail(const CollectorSession* collector, TraceCapture& trace, const std::string& what) {
    ToolError(what);
    std::string text = collector ? collector->lastError() : std::string();
    if (!text.empty()) std::fprintf(stderr, "  collector: %s\n", Printable(text).c_str());
    trace.printFailures("trace");
    return kExitFailure;
}

// Runs with the interpreter started and the module imported.
int ShowController(const CollectorSession& collector, TraceCapture& trace, unsigned long last, bool lastGiven,
                   unsigned long wait) {
    PyObject* module = collector.module();
    Credentials credentials;
    if (ReadUserInfo(credentials.user, sizeof credentials.user, credentials.password, sizeof credentials.password) !=
        0) {
        credentials.Wipe();
        std::fprintf(stderr,
                     "%s: the stored credentials cannot be read; going on without them, as the daemon does\n"
                     "  (write them with '%s credentials')\n",
                     kToolName, kToolName);
        trace.printFailures("reader");
    }
    credentials.user[kCredentialSize - 1] = '\0';
    credentials.password[kCredentialSize - 1] = '\0';

    // Generation, as the daemon's start-up asks for it (without its retries),
    // with the call's status kept: a refused login is no missing generation.
    const int32_t source = IsIpAssigned(module) == 1 ? kSourceNoCredentials : kSourceWithCredentials;
    int prodgenStatus = 200;
    const std::string prodgenText = ProductText(module, credentials, source, prodgenStatus);
    if (prodgenStatus != 200)
        return Fail(&collector, trace, "the controller cannot be read: " + Answered("get_prodgen", prodgenStatus));
    const int32_t generation = PickupProdGen(prodgenText);

    Description description;
    int status = CallDescribe(module, credentials, generation, description);
    if (status != 200)
        return Fail(&collector, trace, "the controller cannot be read: " + Answered("describe", status));
    const std::string product = description.available ? description.product : prodgenText;
    std::string from = description.available && !description.generationSource.empty()
                           ? description.generationSource
                           : GenerationSourceText(product);

    std::printf("Collector:    %s/bin/qmxsmsrv%s\n", g_strQmxDir.c_str(),
                description.available ? "" : " (no describe(): older collector)");
    if (description.available) std::printf("Manager:      %s\n", Shown(description.manager).c_str());
    std::printf("Product:      %s\n", Shown(product).c_str());
    if (generation == 0)
        return Fail(&collector, trace,
                    "no controller generation in the product text: the daemon would stop at its start "
                    "(event 0xC00023A1)");
    std::printf("Generation:   %d, from %s\n", generation, Printable(from).c_str());
    if (description.available && description.generation != generation)
        std::printf("Note:         describe() gives generation %ld; the daemon goes by the product text\n",
                    description.generation);
    if (generation >= 7 && ExistsUserInfo() == 0)
        return Fail(&collector, trace,
                    "generation 7 or later needs the credential files: the daemon would stop at its start "
                    "(event 0xC00023A2)");

    // Clock and list through the daemon's own cycle functions.
    g_iProdGen = generation;
    std::string time;
    status = GetCurrentDateTime(module, credentials.user, credentials.password, time);
    if (status != 200)
        return Fail(&collector, trace, "the controller's clock cannot be read: " + Answered("get_datetime", status));
    std::printf("Clock:        %s%s%s%s\n", time.empty() ? "(empty: the daemon skips the list)" : time.c_str(),
                description.datetime.empty() ? "" : " (controller: ", Printable(description.datetime).c_str(),
                description.datetime.empty() ? "" : ")");
    if (description.available) {
        if (description.logs.empty()) std::printf("Log:          (not given)\n");
        for (const std::string& log : description.logs) std::printf("Log:          %s\n", Printable(log).c_str());
        if (!description.stream.empty()) std::printf("Event stream: %s\n", Printable(description.stream).c_str());
    }

    // --last N: only the pages of the newest entries, where the collector
    // can read them so; else the whole log.
    std::vector<IMLINFO> tail;
    bool tailRead = false;
    if (lastGiven && collector.has("get_iml_tail")) {
        status = ReadTail(module, credentials, last, tail);
        tailRead = status == 200;
        if (status == 401 || status == 403) {
            credentials.Wipe();
            return Fail(&collector, trace, "the IML cannot be read: " + Answered("get_iml_tail", status));
        }
        if (!tailRead) {
            std::fprintf(stderr, "%s: get_iml_tail answered status %d (%s); reading the whole log\n", kToolName,
                         status, Printable(collector.lastError()).c_str());
            trace.printFailures("trace");
        }
    }
    // A log too long for one call is read over several: get_iml answers 202
    // while the collector keeps what it read, as in the daemon's cycles.
    const double began = MonotonicSeconds();
    for (int call = 1; !tailRead; ++call) {
        status = GetImlList(module, credentials.user, credentials.password);
        if (status != kReading) break;
        const double spent = MonotonicSeconds() - began;
        const long known = EntriesKnown(module);
        std::fprintf(stderr, "%s: reading the IML: %s after call %d, %.0f s of at most %lu s\n", kToolName,
                     known < 0 ? "in progress" : (std::to_string(known) + " entries read").c_str(), call, spent,
                     wait);
        if (spent >= static_cast<double>(wait)) {
            credentials.Wipe();
            return Fail(&collector, trace,
                        "the IML is still being read after " + std::to_string(static_cast<long>(spent)) +
                            " s (get_iml answers 202): a longer --wait, or --last N, lists it");
        }
    }
    credentials.Wipe();
    if (status != 200)
        return Fail(&collector, trace, "the IML cannot be read: " + Answered("get_iml", status));

    const std::string definition = g_strQmxDir + "/data/qmxsmsrv.conf";
    int targets = 0;
    if (GetTargetEventInfo()) {
        while (targets < QMX_MAX_TARGET_EVENTS &&
               (g_tagTargetEvent[targets].wEventClass != 0 || g_tagTargetEvent[targets].wEventCode != 0))
            ++targets;
        std::printf("Definition:   %s, %d target event%s\n", definition.c_str(), targets, targets == 1 ? "" : "s");
    } else {
        std::printf("Definition:   %s cannot be loaded (see '%s check-config'); no entry is a target\n",
                    definition.c_str(), kToolName);
    }
    trace.failures();

    const DWORD count = g_dwMaxIndex;
    const DWORD first = lastGiven && last < count ? count - static_cast<DWORD>(last) : 0;
    if (tailRead)
        std::printf("\n%u newest entr%s as the daemon reads %s (only their pages read):\n", count,
                    count == 1 ? "y" : "ies", count == 1 ? "it" : "them");
    else
        std::printf("\n%u entr%s as the daemon reads %s%s:\n", count, count == 1 ? "y" : "ies",
                    count == 1 ? "it" : "them",
                    first > 0 ? (", the last " + std::to_string(count - first)).c_str() : "");
    if (count > 0)
        std::printf("%7s  %-19s  %-19s  %-13s  %-8s  %-12s  %-6s  %s\n", "NUMBER", "CREATED", "UPDATED", "SEVERITY",
                    "REPAIRED", "EVENT", "TARGET", "MESSAGE");
    std::vector<std::string> unreported;  // severities of targeted entries the daemon never reports
    for (DWORD i = first; i < count; ++i) {
        const IMLINFO& entry = g_tagImlList[i];
        std::string text;
        // The daemon's own rule: a target with a severity it has no report
        // ID for is never reported.
        const bool targeted = IsTargetEvent(entry, text) != 0;
        const bool reported = targeted && CreateReportEventID(0, entry) != 0;
        if (targeted && !reported &&
            std::find(unreported.begin(), unreported.end(), entry.strSeverity) == unreported.end())
            unreported.push_back(entry.strSeverity);
        char event[16];
        std::snprintf(event, sizeof event, "[0x%04X%04X]", static_cast<unsigned>(entry.wEventClass),
                      static_cast<unsigned>(entry.wEventCode));
        bool bad = false;
        std::printf("%7d  %-19s  %-19s  %-13s  %-8s  %-12s  %-6s  %s\n", entry.iEventNumber,
                    Printable(entry.strCreated).c_str(), Printable(entry.strUpdated).c_str(),
                    Printable(entry.strSeverity).c_str(), entry.bRepaired ? "yes" : "no",
                    entry.wEventClass == 0 || entry.wEventCode == 0 ? "(unmapped)" : event,
                    reported ? "yes" : targeted ? "never" : "no", ShowText(entry.strMessage, bad).c_str());
    }
    trace.failures();  // the severity rule's own trace lines
    for (const std::string& severity : unreported)
        std::printf("never: targeted, but the daemon reports only the severities Critical, Warning and OK and "
                    "repaired entries, not severity \"%s\".\n",
                    Printable(severity).c_str());
    ClearImlList();
    return kExitOk;
}

int RunController(int argc, char** argv) {
    unsigned long last = 0;
    bool lastGiven = false;
    unsigned long wait = kDefaultWait;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpController(stdout);
            return kExitOk;
        }
        std::string arg = argv[i];
        std::string value;
        if (arg == "--wait") {
            if (i + 1 >= argc) return ToolUsageError("controller", "--wait needs a number of seconds");
            value = argv[++i];
            if (!ParseCount(value, kMaxWait, wait) || wait == 0)
                return ToolUsageError("controller", "--wait takes 1 to " + std::to_string(kMaxWait) +
                                                        " seconds, not '" + value + "'");
            continue;
        }
        if (arg == "--last" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.compare(0, 7, "--last=") == 0) {
            value = arg.substr(7);
        } else if (arg == "--last") {
            return ToolUsageError("controller", "--last needs a number");
        } else {
            return ToolUsageError("controller", "unexpected argument '" + arg + "'");
        }
        if (!ParseCount(value, kMaxLast, last))
            return ToolUsageError("controller",
                                  "--last takes a number from 0 to " + std::to_string(kMaxLast) + ", not '" + value + "'");
        lastGiven = true;
    }

    GetQmxDirPath();
    // Nothing may leave the tool: no alert, no flow-log line.
    g_SendIndication = nullptr;
    g_strLogFilePath.clear();
    g_bJapaneseMessage = 0;
    TraceCapture trace;
    std::string error;
    if (!trace.open(error)) {
        ToolError(error);
        return kExitFailure;
    }

    const std::string settings = QmxRootPath("/opt/veq/halvorn/etc/qmxsmsrv-collector.conf");
    const std::string denied = ReadPermissionProblem(settings);
    if (!denied.empty()) {
        ToolError("collector settings " + settings + ": " + denied);
        return kExitFailure;
    }
    CollectorSession collector;
    if (!collector.open(error)) {
        ToolError(error);
        trace.printFailures("trace");
        return kExitFailure;
    }
    int result = ShowController(collector, trace, last, lastGiven, wait);
    collector.close();
    return result;
}

}  // namespace

// The functions above have internal linkage, so other units reach this command through the two
// pointers held here.
const ToolCommand g_commandController = {"controller", "show the controller's clock, generation and IML as read",
                                         RunController, HelpController};
