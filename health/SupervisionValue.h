// How the stall and login supervision read and log their number settings.
#pragma once

#include "platform/platform.h"

struct SupervisionValue {
    const char* traceSource;  // unit of the getter
    const char* function;     // getter: labels its "Start"/"End" lines and its trace
    const char* valueName;    // registry value in the Parameters key
    const char* line;         // flow-log line "<line>=NN" and trace "<line>= %d"
    DWORD defaultValue;       // when the value cannot be read
    bool zeroIsDefault;       // a stored 0 also takes the default
    bool traced;              // whether the getter traces the value
};

DWORD ReadSupervisionValue(const SupervisionValue& value);
