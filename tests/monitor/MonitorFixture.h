// Fixture of the monitoring tests: a sandbox root with a scripted collector
// module, the interpreter (started once per test program), reports captured
// from g_SendIndication, and helpers to read the flow log, the detection log
// and the registry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Sandbox.h"

struct CapturedReport {
    unsigned eventId = 0;
    unsigned eventType = 0;
    unsigned numStrings = 0;
    std::string source;
    std::vector<std::string> strings;  // all five
};

// Reports handed to g_SendIndication since the fixture started.
extern std::vector<CapturedReport> g_capturedReports;
// Called after each captured report (may be empty).
extern void (*g_onReport)(const CapturedReport&);

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs Python statements in __main__ (the collector is imported there as
    // `qmxsmsrv`); fails the test when they raise.
    void Py(const std::string& code);
    // Evaluates a Python expression to an int (in __main__).
    long PyInt(const std::string& expression);
    // Binds a text to a name in __main__ without passing through source code.
    void PySet(const std::string& name, const std::string& value);

    // Collector answers. Each takes a Python expression list: a value, or a
    // zero-argument callable whose result (or exception) is the answer. The
    // last answer repeats.
    void PlanTime(const std::string& answers) { Py("qmxsmsrv.plan['get_datetime'] = [" + answers + "]"); }
    void PlanIml(const std::string& answers) { Py("qmxsmsrv.plan['get_iml'] = [" + answers + "]"); }
    void PlanProdGen(const std::string& answers) { Py("qmxsmsrv.plan['get_prodgen'] = [" + answers + "]"); }
    long Calls(const std::string& function) { return PyInt("qmxsmsrv.count('" + function + "')"); }

    // Last checked entry in the registry.
    void SaveCheckedEntry(int number, const std::string& created, const std::string& updated, int cls, int code,
                          int repaired = 0);
    std::string Param(const std::string& name, bool* exists = nullptr) const;

    std::vector<std::string> FlowLog() const;
    bool FlowHas(const std::string& fragment) const;
    std::vector<std::string> DetectionLog() const;

    Sandbox m_sandbox;
};

// Time text as the collector delivers it and as the daemon keeps it.
std::string CollectorTime(const std::string& daemonTime);
