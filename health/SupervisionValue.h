// What the stall and login supervision share: how one of their number
// settings is read and logged, and the text of their reports.
#pragma once

#include <string>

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

// "(Last Time:" + the checked controller time + ")".
std::string SupervisionReportText();
