// What the trace learns of a failed collector call, where the generation came
// from, and where the interpreter's home is.
#include "bridge/PyCompat.h"

#include "bridge/PyError.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "bridge/BridgeFixture.h"
#include "bridge/PyInterpreter.h"

namespace {

// Each statement leaves one exception pending, and QmxTakePyError turns it into the type's name, a
// colon and the first line of its text. The cap of kMaxPyErrorText counts bytes of that text
// alone, not the type in front. In the case with the accent, kMaxPyErrorText - 1 letters and a
// two-byte character make one byte too many, and cutting at the cap would leave half a character.
TEST(PyErrorText, TypeAndFirstLineOfTheRaisersOwnText) {
    const std::string longText(300, 'x');
    const struct {
        std::string statement;
        std::string expected;
    } cases[] = {
        {"raise ValueError('no manager at /redfish/v1/Managers')",
         "ValueError: no manager at /redfish/v1/Managers"},
        {"raise RuntimeError('first line\\nsecond line with more')", "RuntimeError: first line"},
        {"raise RuntimeError('windows line\\r\\nnext')", "RuntimeError: windows line"},
        {"raise KeyError('Members')", "KeyError: 'Members'"},
        {"raise ValueError('tab\\there')", "ValueError: tab here"},
        {"raise ValueError('')", "ValueError"},
        {"raise ValueError('" + longText + "')", "ValueError: " + longText.substr(0, kMaxPyErrorText)},
        // A multi-byte character across the cap is dropped whole.
        {"raise ValueError(u'" + std::string(kMaxPyErrorText - 1, 'a') + "\\u00e9')",
         "ValueError: " + std::string(kMaxPyErrorText - 1, 'a')},
        // A __str__ that raises leaves the type alone.
        {"class Odd(Exception):\n    def __str__(self):\n        raise TypeError('no text')\nraise Odd()", "Odd"},
    };
    for (const auto& c : cases) {
        PythonFixture::Start();
        // Both calls give borrowed references, so neither the module nor its dictionary is
        // released here.
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        // PythonFixture::Run prints and clears the exception: keep it here.
        PyObject* result = PyRun_String(c.statement.c_str(), Py_file_input, globals, globals);
        // Normally null, which Py_XDECREF accepts. Below, the pointer is only compared with null,
        // never followed, so releasing it first does no harm.
        Py_XDECREF(result);
        EXPECT_EQ(result, nullptr) << c.statement;
        // Has to come before QmxTakePyError, which clears the indicator as it reads it.
        EXPECT_TRUE(PythonFixture::ErrorPending()) << c.statement;
        EXPECT_EQ(QmxTakePyError(), c.expected) << c.statement;
        EXPECT_FALSE(PythonFixture::ErrorPending()) << "the indicator is cleared";
    }
    EXPECT_EQ(QmxTakePyError(), "") << "nothing pending";
}

TEST(GenerationSourceText, NamesTheClauseOrTheWholeProductText) {
    const struct {
        const char* product;
        const char* expected;
    } cases[] = {
        {"iLO 5; model=OpenBmc; firmware=2.14; generation from default_generation setting",
         "default_generation setting"},
        {"iLO 5; generation from model name; model=iLO 5", "model name"},
        {"iLO 5", "product text \"iLO 5\""},
    };
    // The source is what follows "generation from ", up to the next semicolon or the end of the
    // text, so the clause may stand in the middle or last. A text without the clause is quoted
    // whole.
    for (const auto& c : cases) EXPECT_EQ(GenerationSourceText(c.product), c.expected) << c.product;
}

TEST(InterpreterPrefix, HoldsTheStandardLibraryOfTheBuildsInterpreter) {
    const std::string prefix = QmxInterpreterPrefix();
    ASSERT_FALSE(prefix.empty());
    struct stat st;
    // os.py lies directly in the standard library's directory, so finding it there shows that the
    // prefix fits this Python version.
    EXPECT_EQ(::stat((prefix + "/lib/python" + QMX_PYTHON_VERSION + "/os.py").c_str(), &st), 0) << prefix;
    // The interpreter the build was made with runs from the same prefix.
    char resolved[4096];
    // write() adds no newline, as print would; with one at its end the output would be no existing
    // path and realpath would fail.
    std::string command = std::string(QMX_PYTHON_EXE) + " -c \"import sys; sys.stdout.write(sys.prefix)\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string buildPrefix;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) buildPrefix += buffer;
    ::pclose(pipe);
    // Resolves symbolic links in the build interpreter's prefix. The comparison below is by text,
    // so QmxInterpreterPrefix must give the resolved path as well.
    ASSERT_NE(::realpath(buildPrefix.c_str(), resolved), nullptr) << buildPrefix;
    EXPECT_EQ(prefix, std::string(resolved));
}

}  // namespace
