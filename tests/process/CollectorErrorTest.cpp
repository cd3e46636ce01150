// The collector's error text as failure notices take it: last_error() of the
// collector module in the embedded interpreter, whatever text type it
// returns, made one printable line; nothing when the module has no such
// function or it raises.
#include <gtest/gtest.h>

#include <string>

#include "health/FailureNotice.h"
#include "support/PythonFixture.h"
#include "support/Sandbox.h"

TEST(CollectorError, LastErrorTextOfTheCollectorModule) {
    struct Case {
        const char* name;
        const char* module;
        std::string expected;
    } cases[] = {
        {"native str", "def last_error():\n    return 'status 10005: cannot connect'\n", "status 10005: cannot connect"},
        {"unicode with a line end",
         "def last_error():\n    return u'status 10003: <html>\\n\\u00e9'\n", "status 10003: <html>???"},
        {"bytes", "def last_error():\n    return b'status 401: refused'\n", "status 401: refused"},
        {"empty after a good call", "def last_error():\n    return ''\n", ""},
        {"no such function", "x = 1\n", ""},
        {"raises", "def last_error():\n    raise ValueError('x')\n", ""},
        {"not text", "def last_error():\n    return 42\n", ""},
    };
    PythonFixture::Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py", c.module);
        PythonFixture::UseSandbox(sandbox);
        EXPECT_EQ(CollectorLastError(), c.expected);
        EXPECT_FALSE(PythonFixture::ErrorPending()) << "the interpreter's error must be cleared";
        PythonFixture::ClearError();
    }
}
