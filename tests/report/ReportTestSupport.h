// Shared fixture of the report tests: a sandbox root with the flow log at
// level 5, the alert library replaced by a recorder, and the settings and
// state that the report units read reset to a known start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LogFile.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "support/Sandbox.h"

// One indication as the library saw it during the call.
struct CapturedIndication {
    DWORD dwHeaderZero = 0;
    DWORD dwHeaderTwo = 0;
    std::string strSource;
    DWORD dwEventID = 0;
    DWORD dwEventType = 0;
    DWORD dwNumStrings = 0;
    DWORD dwPadding = 0;
    bool bNullString = false;
    std::vector<std::string> strings;
};

extern std::vector<CapturedIndication> g_captured;
void CaptureIndication(INDICATIONINFO info);

class ReportUnitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Flow-log lines without their time stamp, e.g. "[IsUpdatedEvent],Checked Time Not Found".
    std::vector<std::string> FlowLines() const;
    bool HasFlowLine(const std::string& line) const;
    std::string FlowText() const;

    // Writes <QmxDir>/data/qmxsmsrv.conf.
    void WriteDefinitionFile(const std::string& content) const;

    Sandbox m_sandbox;
};
