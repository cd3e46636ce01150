// The sandbox start that most process tests share: an installation root, the
// daemon's settings for a whole-daemon run (`overrides` as for
// Sandbox::writeDaemonSettings) and a scripted collector whose controller is
// an iLO 5 at a fixed clock. The test then plans its own IML lists and
// starts the daemon (m_daemon).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"

class ProcessFixture : public ::testing::Test {
protected:
    static constexpr const char* kControllerClock = "2021-07-15T08:09:10Z";

    void StartSandbox(std::initializer_list<Sandbox::Setting> overrides = {}) {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings(overrides);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, kControllerClock)}));
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    std::string trace() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"); }
    std::string indications() const { return m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"); }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    DaemonProcess m_daemon{m_sandbox};
};
