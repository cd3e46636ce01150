#include <cstdlib>

#include "platform/platform.h"
#include "service/Service.h"

#define QMX_TRACE_SOURCE "Service"

int main(int argc, char** argv) {
    // A reload or cycle request that comes before its handler is in place
    // would end the process (their default action): they wait, blocked,
    // until daemon_run has installed the handlers.
    BlockRequestSignals();
    // Options first: --help must not create a trace file.
    bool foreground = false;
    int exitCode = ParseServiceArguments(argc, argv, foreground);
    if (exitCode >= 0) return exitCode;

    // Under the service manager standard error is the journal: the trace
    // keeps to its own file there.
    const bool traceToStderr = foreground && !std::getenv("NOTIFY_SOCKET");
    InitTraceFromSettings(traceToStderr ? kTraceToStderr : 0);
    QMX_TRACE(3, "Starting up...");
    char szName[] = "QMXsmsrv";
    return daemon_run(szName, foreground);
}
