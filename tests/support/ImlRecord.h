// An IML record for tests, field by field.
#pragma once

#include <string>

#include "report/Setting.h"

// Copies each argument into its field. The defaults describe an unrepaired Critical record without
// message or action, so a test spells out only number, times, class, code and whatever it checks
// beyond them.
inline IMLINFO ImlRecord(int32_t number, const std::string& created, const std::string& updated, WORD cls,
                         WORD code, int32_t repaired = 0, const std::string& severity = "Critical",
                         const std::string& message = "", const std::string& action = "") {
    IMLINFO iml;
    iml.iEventNumber = number;
    iml.strCreated = created;
    iml.strUpdated = updated;
    iml.wEventClass = cls;
    iml.wEventCode = code;
    iml.bRepaired = repaired;
    iml.strSeverity = severity;
    iml.strMessage = message;
    iml.strRecommendedAction = action;
    return iml;
}
