#include <cstring>

#include "platform/platform.h"
#include "service/Service.h"

#define QMX_TRACE_SOURCE "Service"

int main() {
    char szPath[504];
    std::memset(szPath, 0, sizeof(szPath));
    DWORD dwMaxSize = 0;
    DWORD dwGeneration = 0;
    // Only 503 bytes are offered, so the path always stays terminated.
    GetInternalLogInfo(szPath, 503, &dwMaxSize, &dwGeneration);
    TraceLogInit(szPath, "QMXsmsrv", dwMaxSize >> 10, dwGeneration, 0);
    QMX_TRACE(3, "Starting up...");
    char szName[] = "QMXsmsrv";
    return daemon_start(szName);
}
