#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "service/Service.h"

#define QMX_TRACE_SOURCE "Service"

int main(int argc, char** argv) {
    // Options first: --help must not create a trace file.
    bool foreground = false;
    int exitCode = ParseServiceArguments(argc, argv, foreground);
    if (exitCode >= 0) return exitCode;

    char szPath[504];
    std::memset(szPath, 0, sizeof(szPath));
    DWORD dwMaxSize = 0;
    DWORD dwGeneration = 0;
    // Only 503 bytes are offered, so the path always stays terminated.
    GetInternalLogInfo(szPath, 503, &dwMaxSize, &dwGeneration);
    // Under the service manager standard error is the journal: the trace
    // keeps to its own file there.
    const bool traceToStderr = foreground && !std::getenv("NOTIFY_SOCKET");
    TraceLogInit(szPath, "QMXsmsrv", dwMaxSize >> 10, dwGeneration, traceToStderr ? kTraceToStderr : 0);
    QMX_TRACE(3, "Starting up...");
    char szName[] = "QMXsmsrv";
    return daemon_run(szName, foreground);
}
