// Flow log and detection log.
//
// Flow-log line: "YYYY-MM-DD hh:mm:ss," (year plain, other fields two digits),
// then "[label]," when a label is given, "Error," for level 1 or "Debug," for
// level 5, the text, one line feed. Detection-log line: the record composed by
// the report pass, one line feed.
//
// Each file keeps a running size count that adds the line length plus 2 per
// counted line; once the count passes the limit, the next counted line first
// rotates the file: path(N-1) -> pathN, ..., path -> path1 (generations 0:
// the file is deleted). The counts start from the file sizes found at start.
// No lock: only one thread writes at a time (see the service start and stop).
//
// Both files must be regular files: a symbolic link or a FIFO, device or
// socket at the path is refused (never followed, never waited on), as is a
// full disk: the line is dropped and not counted, and the trace tells why
// (the flow log once per run of failures). A line the disk took only in part
// is cut off again, so the next line starts on a line of its own.
//
// Each file stays open between its lines: a catch-up writes several lines per
// entry, and opening the file cost more than the line. A file removed or
// replaced meanwhile (no link left) is opened again at the next line; a
// rotation, a failed line and every cycle's end (CloseLogFiles) close it, so
// a file an operator renamed is left at the latest when the cycle ends.
#include "common/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Process.h"
#include "common/Reg.h"
#include "common/StringOperation.h"

#define QMX_TRACE_SOURCE "LogFile"

std::string g_strLogFilePath;
DWORD g_dwLogLevel = LOG_LEVEL_INFO;
DWORD g_dwLogGeneration = 2;
DWORD g_dwLogMaxSize = 524288;
DWORD g_dwLogCurrentSize = 0;
DWORD g_bLogBackup = 0;
DWORD g_dwDatGeneration = 4;
DWORD g_dwDatMaxSize = 65536;
DWORD g_dwDatCurrentSize = 0;
DWORD g_bDatBackup = 0;

namespace {

const char* const kDefaultFlowLogPath = "/opt/veq/halvorn/log/qmxsmflw.log";
const char* const kDatFileName = "qmxsmsel.log";
constexpr DWORD kMinMaxSize = 1024;
constexpr DWORD kMaxLogLevel = LOG_LEVEL_DEBUG;
// Bounds the renames of one rotation; the settings themselves have no limit,
// and a mistyped huge value must not turn a rotation into billions of renames.
constexpr DWORD kMaxBackupGenerations = 99;

std::string DatPath() { return g_strQmxDir + "/log/" + kDatFileName; }

// One log file kept open between lines.
struct OpenLog {
    std::string path;
    int fd = -1;
    dev_t dev = 0;  // the file it was opened on
    ino_t ino = 0;
};
OpenLog g_flowLog;
OpenLog g_datLog;
// The service thread writes the last lines at a stop while the monitoring
// thread may still be inside a call: the open files are shared.
std::mutex g_openLogsMutex;

// Closes `log`; false with `error` and `why` when the close reported a
// failure of earlier writes.
bool CloseOpenLog(OpenLog& log, int& error, std::string& why) {
    if (log.fd < 0) return true;
    const int rc = ::close(log.fd);
    log.fd = -1;
    log.path.clear();
    if (rc == 0) return true;
    error = errno;
    why = std::strerror(error);
    return false;
}

void CloseOpenLog(OpenLog& log) {
    int error = 0;
    std::string why;
    CloseOpenLog(log, error, why);
}

// Appends `line` and a line feed to `path` through `log`; false with `error`
// (an errno value) and `why` (in words) when the file cannot be opened or
// written. New files get mode 0640.
bool AppendLine(OpenLog& log, const std::string& path, const std::string& line, int& error, std::string& why) {
    std::lock_guard<std::mutex> lock(g_openLogsMutex);
    struct stat st;
    if (log.fd >= 0) {
        if (::fstat(log.fd, &st) != 0 || st.st_dev != log.dev || st.st_ino != log.ino) {
            // Closed behind this unit's back (a detach closes every
            // descriptor), perhaps reused: neither written nor closed here.
            log.fd = -1;
            log.path.clear();
        } else if (log.path != path || st.st_nlink == 0) {
            CloseOpenLog(log);
        }
    }
    if (log.fd < 0) {
        int fd = QmxOpenRegularFile(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640, &why);
        if (fd < 0) {
            error = errno;
            return false;
        }
        if (::fstat(fd, &st) != 0) {
            error = errno;
            why = std::strerror(error);
            ::close(fd);
            return false;
        }
        log.fd = fd;
        log.path = path;
        log.dev = st.st_dev;
        log.ino = st.st_ino;
    }
    std::string data;
    data.reserve(line.size() + 1);
    data += line;
    data += '\n';
    size_t written = 0;
    if (QmxWriteAll(log.fd, data.data(), data.size(), &written)) return true;
    error = errno;
    why = std::strerror(error);
    // Single writer: the part just stored ends the file.
    // A failed cut leaves the torn line (a void cast does not quiet the
    // fortified declaration).
    if (written > 0 && ::fstat(log.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= written &&
        ::ftruncate(log.fd, st.st_size - static_cast<off_t>(written)) != 0) {
    }
    CloseOpenLog(log);
    return false;
}

// Closes the open file of `path` before it is renamed or removed.
void CloseLogOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_openLogsMutex);
    if (g_flowLog.path == path) CloseOpenLog(g_flowLog);
    if (g_datLog.path == path) CloseOpenLog(g_datLog);
}

// The flow log whose failure was traced: once per run of failures.
std::string g_failingFlowLog;

// "YYYY-MM-DD hh:mm:ss," with the year as it is and the other fields two
// digits.
std::string Timestamp() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[64];
    std::snprintf(text, sizeof text, "%u-%02u-%02u %02u:%02u:%02u,", static_cast<unsigned>(now.wYear),
                  static_cast<unsigned>(now.wMonth), static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour),
                  static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond));
    return text;
}

DWORD ReadNumber(const char* key, const char* name, DWORD fallback) {
    DWORD value = fallback;
    if (!GetRegValue(key, name, value)) value = fallback;
    return value;
}

}  // namespace

void WriteLog(const std::string& text, const std::string& label, DWORD level, int flag) {
    if (level > g_dwLogLevel) return;
    if (g_strLogFilePath.empty()) return;
    if (flag == 0 && g_bLogBackup == 1) {
        BackupFile(g_strLogFilePath, g_dwLogGeneration);
        g_bLogBackup = 0;
        g_dwLogCurrentSize = 0;
    }
    std::string line = Timestamp();
    if (!label.empty()) line += "[" + label + "],";
    if (level == LOG_LEVEL_ERROR)
        line += "Error,";
    else if (level == LOG_LEVEL_DEBUG)
        line += "Debug,";
    line += text;
    int error = 0;
    std::string why;
    if (!AppendLine(g_flowLog, g_strLogFilePath, line, error, why)) {
        // Dropped, count unchanged.
        if (g_failingFlowLog != g_strLogFilePath)
            QMX_TRACE(1, "cannot write flow log %s: %s", g_strLogFilePath.c_str(), why.c_str());
        g_failingFlowLog = g_strLogFilePath;
        return;
    }
    g_failingFlowLog.clear();
    if (flag == 0) {
        g_dwLogCurrentSize += static_cast<DWORD>(line.size()) + 2;
        g_bLogBackup = g_dwLogCurrentSize > g_dwLogMaxSize ? 1 : 0;
    }
}

void WriteDat(const std::string& record) {
    WriteLog("Start", "WriteDat", LOG_LEVEL_DEBUG, 0);
    if (record.empty()) return;
    const std::string path = DatPath();
    if (g_bDatBackup == 1) {
        WriteLog(kDatFileName, "BackupFile", LOG_LEVEL_INFO, 0);
        BackupFile(path, g_dwDatGeneration);
        g_bDatBackup = 0;
        g_dwDatCurrentSize = 0;
    }
    int error = 0;
    std::string why;
    if (!AppendLine(g_datLog, path, record, error, why)) {
        SetLastError(QmxErrorFromErrno(error));
        const DWORD code = GetLastError();
        QMX_TRACE(1, "cannot write detection log %s: %s", path.c_str(), why.c_str());
        WriteLog("0x" + IntToString(static_cast<int32_t>(code), 16, 1), "WriteDat", LOG_LEVEL_ERROR, 0);
        return;
    }
    g_dwDatCurrentSize += static_cast<DWORD>(record.size()) + 2;
    g_bDatBackup = g_dwDatCurrentSize > g_dwDatMaxSize ? 1 : 0;
    WriteLog("End", "WriteDat", LOG_LEVEL_DEBUG, 0);
}

void GetTraceLogInfo() {
    WriteLog("Start", "GetTraceLogInfo", LOG_LEVEL_DEBUG, 0);
    char path[QMX_REG_EXPAND_SIZE] = {};
    if (GetRegExpandSZValue(QMX_LOG_KEY, "FilePath", path))
        g_strLogFilePath = path;
    else
        g_strLogFilePath = QmxRootPath(kDefaultFlowLogPath);

    g_dwLogLevel = ReadNumber(QMX_LOG_KEY, "LogLevel", LOG_LEVEL_INFO);
    if (g_dwLogLevel > kMaxLogLevel) g_dwLogLevel = kMaxLogLevel;
    g_dwLogGeneration = ReadNumber(QMX_LOG_KEY, "Generation", 2);
    g_dwLogMaxSize = ReadNumber(QMX_LOG_KEY, "MaxLogSize", 524288);
    if (g_dwLogMaxSize < kMinMaxSize) g_dwLogMaxSize = kMinMaxSize;

    g_dwLogCurrentSize = GetLogFileSize(g_strLogFilePath);
    g_bLogBackup = g_dwLogCurrentSize > g_dwLogMaxSize ? 1 : 0;

    WriteLog("Size=" + IntToString(static_cast<int32_t>(g_dwLogCurrentSize), 10, 1), "GetTraceLogInfo",
             LOG_LEVEL_DEBUG, 0);
    WriteLog("End", "GetTraceLogInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(3, "Trace Log Path : %s", g_strLogFilePath.c_str());
    QMX_TRACE(0, "LogLevel : %d", static_cast<int>(g_dwLogLevel));
    QMX_TRACE(0, "MaxSize : %d", static_cast<int>(g_dwLogMaxSize));
    QMX_TRACE(0, "Generation : %d", static_cast<int>(g_dwLogGeneration));
    QMX_TRACE(0, "CurrentSize : %d", static_cast<int>(g_dwLogCurrentSize));
}

void GetBackupDatInfo() {
    WriteLog("Start", "GetBackupDatInfo", LOG_LEVEL_DEBUG, 0);
    g_dwDatGeneration = ReadNumber(QMX_PARAMETERS_KEY, "NumberOfBackup", 4);
    g_dwDatMaxSize = ReadNumber(QMX_PARAMETERS_KEY, "MaxDatSize", 65536);
    if (g_dwDatMaxSize < kMinMaxSize) g_dwDatMaxSize = kMinMaxSize;

    g_dwDatCurrentSize = GetLogFileSize(DatPath());
    g_bDatBackup = g_dwDatCurrentSize > g_dwDatMaxSize ? 1 : 0;

    WriteLog("Size=" + IntToString(static_cast<int32_t>(g_dwDatCurrentSize), 10, 1), "GetBackupDatInfo",
             LOG_LEVEL_DEBUG, 0);
    WriteLog("End", "GetBackupDatInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "Backup Log Generation : %d", static_cast<int>(g_dwDatGeneration));
    QMX_TRACE(0, "MaxSize : %d", static_cast<int>(g_dwDatMaxSize));
    QMX_TRACE(0, "CurrentSize : %d", static_cast<int>(g_dwDatCurrentSize));
}

DWORD GetLogFileSize(const std::string& path) {
    int fd = QmxOpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end < 0 ? 0 : static_cast<DWORD>(end);  // cut to 32 bits
}

void CloseLogFiles() {
    int error = 0;
    std::string why;
    bool closed;
    {
        std::lock_guard<std::mutex> lock(g_openLogsMutex);
        closed = CloseOpenLog(g_datLog, error, why);
        closed = CloseOpenLog(g_flowLog, error, why) && closed;
    }
    if (!closed) QMX_TRACE(1, "closing a log file reported an earlier write failure: %s", why.c_str());
    QmxTraceCloseFile();
}

void BackupFile(const std::string& path, DWORD generations) {
    CloseLogOf(path);
    if (generations == 0) {
        DeleteFile(path.c_str());
        return;
    }
    if (generations > kMaxBackupGenerations) generations = kMaxBackupGenerations;
    for (DWORD k = generations; k >= 2; --k)
        MoveFileEx((path + IntToString(static_cast<int32_t>(k - 1), 10, 0)).c_str(),
                   (path + IntToString(static_cast<int32_t>(k), 10, 0)).c_str(), MOVEFILE_REPLACE_EXISTING);
    MoveFileEx(path.c_str(), (path + "1").c_str(), MOVEFILE_REPLACE_EXISTING);
}
