// The daemon's interpreter runs on the standard library of the libpython it
// links, whatever the environment it was started from says: another python
// of the same version first in PATH, PYTHONHOME at a tree without a library,
// PYTHONPATH holding a look-alike collector. And when the collector fails to
// import, the trace says why.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

// Sets environment variables for the scope; restores the previous values.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::string& value) {
        const char* old = ::getenv(name.c_str());
        m_saved.push_back({name, old ? old : "", old != nullptr});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->present)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool present;
    };
    std::vector<Saved> m_saved;
};

class InterpreterEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"MonitorInterval", 600}});
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(
                                                  200, "iLO 5; model=OpenBmc; generation from default_generation "
                                                       "setting")}));
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "2021-07-15T08:09:10Z")}));
        m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {{}})}));
    }

    // A python prefix of the linked version whose library cannot be used:
    // bin/python3 first in PATH, lib/pythonX.Y/os.py that refuses to load.
    // An interpreter that searches PATH for its home settles on it.
    std::string makeForeignPython() {
        const std::string prefix = m_sandbox.path("/foreign-python");
        const std::string version = QMX_PYTHON_VERSION;
        for (const std::string& name : {std::string("python3"), "python" + version, std::string("python")})
            m_sandbox.writeFile("/foreign-python/bin/" + name, "#!/bin/sh\nexit 1\n", 0755);
        const std::string lib = "/foreign-python/lib/python" + version;
        for (const char* module : {"/os.py", "/encodings/__init__.py", "/site.py"})
            m_sandbox.writeFile(lib + module, "raise ImportError('foreign standard library')\n");
        MakeDirs(m_sandbox.path(lib + "/lib-dynload"));
        return prefix;
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    std::string trace() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"); }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
};

}  // namespace

TEST_F(InterpreterEnvironment, HostilePathHomeAndModulePathDoNotReachTheInterpreter) {
    const std::string foreign = makeForeignPython();
    // A collector look-alike that PYTHONPATH would put ahead of the real one.
    m_sandbox.writeFile("/decoy/qmxsmsrv.py", "raise ImportError('decoy collector from PYTHONPATH')\n");
    {
        ScopedEnvironment env;
        env.set("PATH", foreign + "/bin:" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
        env.set("PYTHONHOME", m_sandbox.path("/no-such-python-home"));
        env.set("PYTHONPATH", m_sandbox.path("/decoy"));
        env.set("PYTHONSTARTUP", m_sandbox.path("/decoy/qmxsmsrv.py"));
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        EXPECT_TRUE(WaitUntil([&] { return Contains(flowLog(), ",Wait\n"); }, 20000)) << flowLog() << trace();
        EXPECT_EQ(daemon.stop(5000), 0);
    }
    const std::string flow = flowLog();
    EXPECT_TRUE(Contains(flow, ",[GetProdGenMain],iLO=05\n")) << flow;
    EXPECT_TRUE(Contains(flow, ",[GetProdGenMain],Source=default_generation setting\n")) << flow;
    EXPECT_FALSE(Contains(flow, "PyImport_ImportModule")) << flow;
    // The real collector answered the generation check and a whole cycle.
    EXPECT_EQ(m_collector.calls("get_prodgen").size(), 1u) << m_collector.callLog();
    EXPECT_EQ(m_collector.calls("get_iml").size(), 1u) << m_collector.callLog();
    EXPECT_FALSE(Contains(trace(), "decoy")) << trace();
}

TEST_F(InterpreterEnvironment, AFailedCollectorImportTracesTheExceptionTypeAndFirstLine) {
    // The collector's own error text, with a second line that must not follow.
    m_sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py",
                        "raise RuntimeError('settings file unreadable: "
                        "/opt/veq/halvorn/etc/qmxsmsrv-collector.conf\\nsecond line')\n");
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    EXPECT_EQ(daemon.waitExit(20000), 0);
    const std::string text = trace();
    EXPECT_TRUE(Contains(text, "PyImport_ImportModule NULL.")) << text;
    EXPECT_TRUE(Contains(text, "raised RuntimeError: settings file unreadable: "
                               "/opt/veq/halvorn/etc/qmxsmsrv-collector.conf.\n"))
        << text;
    EXPECT_FALSE(Contains(text, "second line")) << text;
    EXPECT_TRUE(Contains(flowLog(), "iLO=00")) << flowLog();
}
