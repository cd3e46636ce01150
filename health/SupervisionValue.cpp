/*
 * Reads one supervision setting from the registry, falls back to its default where needed, and
 * logs the value in effect.
 */
#include "health/SupervisionValue.h"

#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"

DWORD ReadSupervisionValue(const SupervisionValue& value) {
    WriteLog("Start", value.function, LOG_LEVEL_DEBUG, 0);
    DWORD dwValue = value.defaultValue;
    // The default is assigned again in case the failed call changed dwValue. A stored 0 gives 100
    // for StallErrorCount but stays 0 for StallWaitTime, which does not set zeroIsDefault.
    if (!GetRegValue(QMX_PARAMETERS_KEY, value.valueName, dwValue) || (value.zeroIsDefault && dwValue == 0))
        dwValue = value.defaultValue;
    WriteLog(std::string(value.line) + "=" + IntToString(static_cast<int32_t>(dwValue), 10, 1), "", LOG_LEVEL_INFO,
             0);
    if (value.traced)
        TraceLog(3, value.traceSource, value.function, __LINE__, "%s= %d", value.line, static_cast<int>(dwValue));
    WriteLog("End", value.function, LOG_LEVEL_DEBUG, 0);
    return dwValue;
}
