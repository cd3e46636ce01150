// One collector run: result codes of odd collector answers, and how each
// entry dictionary becomes a record.
#include <Python.h>

#include "MonitorFixture.h"
#include "bridge/QmxDateTime.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "report/Ledger.h"
#include "report/Report.h"

namespace {

// An empty flowLine means that the flow log is not looked at; otherwise it is a fragment to be
// found in one of its lines.
struct ResultCase {
    const char* name;
    const char* time;  // get_datetime answer
    const char* iml;   // get_iml answer
    int result;
    long imlCalls;
    unsigned records;
    const char* flowLine;
};

// Result -1 stands for an answer of the wrong shape or an exception, while a status the collector
// gives is passed on as it is: 503 stays 503 and its list gives no records. In EmptyTimeSkipsIml
// the time has 10 characters and no time of day, so the run succeeds with 200, yet get_iml is not
// called and no record exists. 2**40 does not fit an int, so StatusTooLarge ends as -1 and not as
// a cut-off number.
const ResultCase kResultCases[] = {
    {"Success", "(200, '2024-03-01T10:00:00Z')", "(200, [entry(1,'a','b'), entry(2,'a','b')])", 200, 1, 2, ""},
    {"EmptyList", "(200, '2024-03-01T10:00:00Z')", "(200, [])", 200, 1, 0, "[PyList_Size],Error,Size=00"},
    {"OneElementTuple", "(200, '2024-03-01T10:00:00Z')", "(200,)", -1, 1, 0, "[CallMethod],Error,Status=-1"},
    {"ListInsteadOfTuple", "(200, '2024-03-01T10:00:00Z')", "[200, []]", -1, 1, 0, "[CallMethod],Error,Status=-1"},
    {"TextStatus", "(200, '2024-03-01T10:00:00Z')", "('200', [])", -1, 1, 0, "[CallMethod],Error,Status=-1"},
    {"StatusTooLarge", "(200, '2024-03-01T10:00:00Z')", "(2**40, [])", -1, 1, 0, "[CallMethod],Error,Status=-1"},
    {"SecondElementNotAList", "(200, '2024-03-01T10:00:00Z')", "(200, {'EventNumber': 1})", -1, 1, 0,
     "[PyList_Check],Error,Not a list"},
    {"SecondElementNone", "(200, '2024-03-01T10:00:00Z')", "(200, None)", -1, 1, 0, "[PyList_Check],Error"},
    {"ImlCallRaises", "(200, '2024-03-01T10:00:00Z')", "fail", -1, 1, 0, "[PyObject_CallMethod],Error,NULL"},
    {"ImlStatusPassedOn", "(200, '2024-03-01T10:00:00Z')", "(503, [entry(1,'a','b')])", 503, 1, 0,
     "[GetImlList],Error,Status=503"},
    {"TimeStatusPassedOnImlNotAsked", "(5, '')", "(200, [])", 5, 0, 0, "[GetCurrentDateTime],Error,Status=05"},
    {"TimeCallRaises", "fail", "(200, [])", -1, 0, 0, "[GetCurrentDateTime],Error,Status=-1"},
    {"EmptyTimeSkipsIml", "(200, '2024-03-01')", "(200, [entry(1,'a','b')])", 200, 0, 0, ""},
};

class ResultTable : public MonitorTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTable, ResultAndRecords) {
    const ResultCase& c = GetParam();
    ASSERT_EQ(1, InitMonitoring());
    PlanTime(c.time);
    PlanIml(c.iml);
    // A leftover text makes sure that the run judges the time it has just read: EmptyTimeSkipsIml
    // expects no get_iml call although this string is not empty at the start.
    std::string time = "stale";
    EXPECT_EQ(c.result, ExecutePythonScript(time, "", ""));
    EXPECT_EQ(c.imlCalls, Calls("get_iml"));
    EXPECT_EQ(c.records, g_dwMaxIndex);
    // The array exists exactly when there are records, so a null g_tagImlList and a zero
    // g_dwMaxIndex go together.
    EXPECT_EQ(c.records == 0, g_tagImlList == nullptr);
    if (*c.flowLine) {
        EXPECT_TRUE(FlowHas(c.flowLine)) << c.flowLine;
    }
    EXPECT_FALSE(PyErr_Occurred()) << "no error indicator left behind";
    // The interpreter still works for the next cycle.
    PlanTime("(200, '2024-03-01T10:00:00Z')");
    PlanIml("(200, [entry(1,'a','b')])");
    // No ClearImlList() in between: this run has to replace what the first one left, so after
    // Success the count goes from 2 to 1.
    EXPECT_EQ(200, ExecutePythonScript(time, "", ""));
    EXPECT_EQ(1u, g_dwMaxIndex);
}

INSTANTIATE_TEST_SUITE_P(Monitor, ResultTable, ::testing::ValuesIn(kResultCases),
                         [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ImportFailureIsMinusOne) {
    ASSERT_EQ(1, InitMonitoring());
    // None in sys.modules makes Python's import raise ImportError, although the module file is
    // still there. The module is put back before the checks, because the fixture and later tests
    // share the loaded one.
    Py("_saved = sys.modules['qmxsmsrv']\nsys.modules['qmxsmsrv'] = None");
    std::string time;
    EXPECT_EQ(-1, ExecutePythonScript(time, "", ""));
    Py("sys.modules['qmxsmsrv'] = _saved");
    EXPECT_TRUE(FlowHas("[PyImport_ImportModule],Error,NULL"));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(MonitorTest, ServiceStartTimeIsTheFirstControllerTimeOfTheRun) {
    ASSERT_EQ(1, InitMonitoring());
    // The first two answers must not set the start time: one has status 503, the other is a date
    // without time of day. The third sets it to 10:00:00, and the fourth moves time to 10:00:30
    // but leaves the start time alone.
    PlanTime("(503, ''), (200, '2024-03-01'), (200, '2024-03-01T10:00:00Z'), (200, '2024-03-01T10:00:30Z')");
    std::string time;
    for (int i = 0; i < 2; ++i) ExecutePythonScript(time, "", "");
    EXPECT_TRUE(g_strServiceStartTime.empty());
    EXPECT_EQ(200, ExecutePythonScript(time, "", ""));
    EXPECT_EQ("2024-03-01 10:00:00", time);
    EXPECT_EQ("2024-03-01 10:00:00", g_strServiceStartTime);
    EXPECT_EQ(200, ExecutePythonScript(time, "", ""));
    EXPECT_EQ("2024-03-01 10:00:30", time);
    EXPECT_EQ("2024-03-01 10:00:00", g_strServiceStartTime);
    EXPECT_TRUE(FlowHas(",StartTime=2024-03-01 10:00:00"));
}

// ---- Entry dictionaries -------------------------------------------------------------

struct ItemCase {
    const char* name;
    const char* item;  // Python expression of one list item
    int number;
    int cls;
    int code;
    // The expected flag is 0 or 1: RepairedFive delivers 5 and the record holds 1.
    int repaired;
    const char* severity;
    const char* created;
    const char* message;
    const char* flowLine;
};

// The limits are tested from both sides: class 127 is kept and 128 becomes 0, code 65535 is kept
// and 65536 becomes 0. A number out of range costs its own field, not the record; the flow log
// shows the raw value, with a class of -1 as 0xFFFFFFFF. 'x' is no time and gives an empty
// strCreated. An item that is no dictionary still takes up a record, left empty, so records and
// list positions stay in step.
const ItemCase kItemCases[] = {
    {"Complete",
     "entry(7, '2021-07-15T08:09:10Z', '2021-07-15T08:09:11.123', cls=5, code=0x1A, severity='Critical', "
     "message=u'Fan failure', action=u'Replace')",
     7, 5, 0x1A, 0, "Critical", "2021-07-15 08:09:10", "Fan failure", ""},
    {"ClassZero", "entry(1, 'x', 'y', cls=0)", 1, 0, 0x120, 0, "Critical", "", "", "[GetPyDataI],Error,Class=0x00"},
    {"Class127", "entry(1, 'x', 'y', cls=127)", 1, 127, 0x120, 0, "Critical", "", "", ""},
    {"Class128", "entry(1, 'x', 'y', cls=128)", 1, 0, 0x120, 0, "Critical", "", "", "Class=0x80"},
    {"ClassNegative", "entry(1, 'x', 'y', cls=-1)", 1, 0, 0x120, 0, "Critical", "", "", "Class=0xFFFFFFFF"},
    {"Code65535", "entry(1, 'x', 'y', code=65535)", 1, 0x13, 65535, 0, "Critical", "", "", ""},
    {"Code65536", "entry(1, 'x', 'y', code=65536)", 1, 0x13, 0, 0, "Critical", "", "", "Code=0x10000"},
    {"RepairedFive", "entry(1, 'x', 'y', repaired=5)", 1, 0x13, 0x120, 1, "Critical", "", "", ""},
    {"NegativeEventNumber", "entry(-3, 'x', 'y')", 0, 0x13, 0x120, 0, "Critical", "", "",
     "[GetPyDataI],Error,EventNumber=-3"},
    {"TextWhereNumberExpected", "entry('seven', 'x', 'y', cls='5')", 0, 0, 0x120, 0, "Critical", "", "", ""},
    {"MissingKeys", "{'EventNumber': 4}", 4, 0, 0, 0, "", "", "", ""},
    {"NotADictionaryText", "'EventNumber'", 0, 0, 0, 0, "", "", "", "[ParsePyListItem],Error,Item 00"},
    {"NotADictionaryNone", "None", 0, 0, 0, 0, "", "", "", "[ParsePyListItem],Error,Item 00"},
    {"NotADictionaryList", "[('EventNumber', 1)]", 0, 0, 0, 0, "", "", "", "[ParsePyListItem],Error,Item 00"},
};

class ItemTable : public MonitorTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(ItemTable, RecordFromItem) {
    const ItemCase& c = GetParam();
    ASSERT_EQ(1, InitMonitoring());
    // The item is followed by a good one, which must be read as usual.
    PlanIml(std::string("(200, [") + c.item + ", entry(9, '2024-01-01T00:00:00Z', '2024-01-01T00:00:01Z')])");
    std::string time;
    ASSERT_EQ(200, ExecutePythonScript(time, "", ""));
    ASSERT_EQ(2u, g_dwMaxIndex);
    const IMLINFO& r = g_tagImlList[0];
    EXPECT_EQ(c.number, r.iEventNumber);
    EXPECT_EQ(c.cls, r.wEventClass);
    EXPECT_EQ(c.code, r.wEventCode);
    EXPECT_EQ(c.repaired, r.bRepaired);
    EXPECT_EQ(c.severity, r.strSeverity);
    EXPECT_EQ(c.created, r.strCreated);
    EXPECT_EQ(c.message, r.strMessage);
    if (*c.flowLine) {
        EXPECT_TRUE(FlowHas(c.flowLine)) << c.flowLine;
    }
    const IMLINFO& next = g_tagImlList[1];
    EXPECT_EQ(9, next.iEventNumber);
    EXPECT_EQ("2024-01-01 00:00:00", next.strCreated);
    EXPECT_EQ("2024-01-01 00:00:01", next.strUpdated);
    EXPECT_EQ(0x13, next.wEventClass);
    EXPECT_FALSE(PyErr_Occurred());
}

INSTANTIATE_TEST_SUITE_P(Monitor, ItemTable, ::testing::ValuesIn(kItemCases),
                         [](const ::testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.name); });

// The records stay allocated from one cycle to the next: nothing of an
// earlier list may show through a later one, shorter, longer or sparser.
TEST_F(MonitorTest, ANewListLeavesNothingOfTheLastInItsRecords) {
    ASSERT_EQ(1, InitMonitoring());
    const std::string full =
        "entry(%d, '2021-07-15T08:09:10Z', '2021-07-15T08:09:11Z', cls=5, code=0x1A, severity='Critical', "
        "repaired=1, message=u'Fan failure ' + u'x' * 5000, action=u'Replace')";
    auto fullEntry = [&](int n) {
        std::string text = full;
        text.replace(text.find("%d"), 2, std::to_string(n));
        return text;
    };
    // The first list fills three records with long texts, the second touches just the first
    // record, and the third has an item that is no dictionary in the middle, where record 1 held
    // full texts before.
    const std::string lists[] = {
        "[" + fullEntry(1) + ", " + fullEntry(2) + ", " + fullEntry(3) + "]",
        "[{'EventNumber': 4}]",
        "[{'EventNumber': 5}, 'not a dictionary', {'EventNumber': 6, 'Message': u'short'}]",
    };
    std::string time;
    for (const std::string& list : lists) {
        PlanIml("(200, " + list + ")");
        ASSERT_EQ(200, ExecutePythonScript(time, "", ""));
        ClearImlList();
    }
    // The fourth entry goes one past the longest earlier list, so record 3 is reached for the
    // first time in this test while records 0 to 2 have been used. The text item at index 1 leaves
    // number 0 there, hence 5, 0, 6, 7.
    PlanIml("(200, " + lists[2] + " + [{'EventNumber': 7}])");
    ASSERT_EQ(200, ExecutePythonScript(time, "", ""));
    ASSERT_EQ(4u, g_dwMaxIndex);
    const int numbers[] = {5, 0, 6, 7};
    for (DWORD i = 0; i < g_dwMaxIndex; ++i) {
        SCOPED_TRACE(i);
        const IMLINFO& r = g_tagImlList[i];
        EXPECT_EQ(numbers[i], r.iEventNumber);
        EXPECT_EQ(i == 2 ? "short" : "", r.strMessage);
        EXPECT_EQ("", r.strRecommendedAction);
        EXPECT_EQ("", r.strSeverity);
        EXPECT_EQ("", r.strCreated);
        EXPECT_EQ("", r.strUpdated);
        EXPECT_EQ(0, r.wEventClass);
        EXPECT_EQ(0, r.wEventCode);
        EXPECT_EQ(0, r.bRepaired);
    }
}

TEST_F(MonitorTest, HundredThousandEntriesAndAHugeText) {
    ASSERT_EQ(1, InitMonitoring());
    Py("_big = [qmxsmsrv.entry(i, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z') for i in range(100000)]\n"
       "_big[500]['Message'] = u'x' * (8 * 1024 * 1024)\n"
       "qmxsmsrv.plan['get_iml'] = [(200, _big)]");
    std::string time;
    ASSERT_EQ(200, ExecutePythonScript(time, "", ""));
    // Both references to the Python list go, the name and the plan entry, before the records are
    // looked at, so the texts must be the records' own copies.
    Py("del _big\nqmxsmsrv.reset()");
    ASSERT_EQ(100000u, g_dwMaxIndex);
    EXPECT_EQ(0, g_tagImlList[0].iEventNumber);
    EXPECT_EQ(99999, g_tagImlList[99999].iEventNumber);
    EXPECT_EQ(8u * 1024 * 1024, g_tagImlList[500].strMessage.size());
    ClearImlList();
    EXPECT_EQ(nullptr, g_tagImlList);
    EXPECT_EQ(0u, g_dwMaxIndex);
}

TEST_F(MonitorTest, ListChangedWhileAnItemIsReadStopsTheFill) {
    ASSERT_EQ(1, InitMonitoring());
    // Reading the first entry's number runs collector code that empties the
    // list, dropping the list's reference to the dictionary being read.
    Py("class _Shrinking(object):\n"
       "    def __index__(self):\n"
       "        del _lst[:]\n"
       "        return 11\n"
       "    __int__ = __index__\n"
       "_lst = [qmxsmsrv.entry(_Shrinking(), '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'),\n"
       "        qmxsmsrv.entry(12, 'a', 'b')]\n"
       "qmxsmsrv.plan['get_iml'] = [(200, _lst)]");
    std::string time;
    ASSERT_EQ(200, ExecutePythonScript(time, "", ""));
    // The count was taken from the list before its first item was read: 2, although the list is
    // empty by now. Item 1 is then asked for and not found.
    ASSERT_EQ(2u, g_dwMaxIndex);
    EXPECT_EQ("2024-01-01 00:00:00", g_tagImlList[0].strCreated) << "the first record is read to the end";
    EXPECT_EQ(0, g_tagImlList[1].iEventNumber) << "the vanished entry stays empty";
    EXPECT_TRUE(FlowHas("[PyList_GetItem],Error,NULL"));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(MonitorTest, ClearImlListWithoutListAndParseOutOfRange) {
    // There is no list for either call to free, and the pointer must stay null.
    ClearImlList();
    ClearImlList();
    EXPECT_EQ(nullptr, g_tagImlList);
    PyObject* pDict = PyDict_New();
    ParsePyListItem(0, pDict);  // no array: nothing to fill, no fault
    Py_DECREF(pDict);
    // ClearImlList() also puts g_dwNewEventIndex back to 0 when there is no list to free.
    g_dwNewEventIndex = 5;
    ClearImlList();
    EXPECT_EQ(0u, g_dwNewEventIndex);
}

TEST_F(MonitorTest, QmxPyClearReleasesOneReference) {
    Py("_deleted = []\n"
       "class _Tracked(object):\n"
       "    def __del__(self):\n"
       "        _deleted.append(1)\n"
       "_obj = _Tracked()");
    PyObject* pGlobals = PyModule_GetDict(PyImport_AddModule("__main__"));
    // PyDict_GetItemString() gives a borrowed reference, so the two Py_INCREF() calls take two of
    // our own. del _obj then drops the dictionary's reference, and exactly two remain for the two
    // QmxPyCLEAR() calls.
    PyObject* pObj = PyDict_GetItemString(pGlobals, "_obj");
    ASSERT_NE(nullptr, pObj);
    Py_INCREF(pObj);
    Py_INCREF(pObj);
    Py("del _obj");
    QmxPyCLEAR(pObj, "pObj");
    EXPECT_EQ(0, PyInt("len(_deleted)")) << "one reference is still held";
    // pObj still holds the address after the first release, because QmxPyCLEAR() does not reset
    // the variable; a caller must not use it again once the last reference is gone.
    QmxPyCLEAR(pObj, "pObj");
    EXPECT_EQ(1, PyInt("len(_deleted)")) << "the last release deallocates";
    // Null is accepted and releases nothing.
    QmxPyCLEAR(nullptr, "pNothing");
}


// Which collector function gives the cycle's list: get_iml_changes only in
// the steady state and only when the module has it.
struct ListFunctionCase {
    const char* name;
    bool moduleHasIt;
    DWORD serviceStart;
    int checkedNumber;
    const char* checkedTime;
    int resume;
    bool changesCalled;
};

const ListFunctionCase kListFunctionCases[] = {
    {"Steady", true, 1, 7, "2024-03-01 09:00:00", 0, true},
    {"ModuleWithoutIt", false, 1, 7, "2024-03-01 09:00:00", 0, false},
    {"FirstStart", true, 0, 7, "2024-03-01 09:00:00", 0, false},
    {"NoCheckedEntry", true, 1, 0, "2024-03-01 09:00:00", 0, false},
    {"NoCheckedTime", true, 1, 7, "", 0, false},
    {"InterruptedPassToResume", true, 1, 7, "2024-03-01 09:00:00", 1, false},
};

class ListFunction : public MonitorTest, public ::testing::WithParamInterface<ListFunctionCase> {};

TEST_P(ListFunction, ChangesOnlyInTheSteadyState) {
    const ListFunctionCase& c = GetParam();
    ASSERT_EQ(1, InitMonitoring());
    Py("_asked = []\n"
       "def _changes(c0, c1, generation, checked_time, checked_number):\n"
       "    _asked.append((checked_time, checked_number))\n"
       "    return (200, [entry(7, 'a', 'b'), entry(8, 'a', 'b')])\n");
    if (c.moduleHasIt) Py("qmxsmsrv.get_iml_changes = _changes");
    PlanIml("(200, [entry(i, 'a', 'b') for i in range(1, 9)])");
    g_dwServiceStart = c.serviceStart;
    g_tagCheckedIml.iEventNumber = c.checkedNumber;
    g_strCheckedTime = c.checkedTime;
    g_bResumePass = c.resume;
    std::string time;
    const int result = ExecutePythonScript(time, "", "");
    g_bResumePass = 0;
    if (c.moduleHasIt) Py("del qmxsmsrv.get_iml_changes");
    EXPECT_EQ(200, result);
    EXPECT_EQ(c.changesCalled ? 0 : 1, Calls("get_iml"));
    EXPECT_EQ(c.changesCalled ? 1 : 0, PyInt("len(_asked)"));
    EXPECT_EQ(c.changesCalled ? 2u : 8u, g_dwMaxIndex);
    if (c.changesCalled) {
        EXPECT_EQ(1, PyInt("_asked[0] == ('2024-03-01 09:00:00', 7)")) << "the checked time and entry are passed";
        EXPECT_EQ(8, g_tagImlList[1].iEventNumber);
    }
    EXPECT_FALSE(PyErr_Occurred());
}

INSTANTIATE_TEST_SUITE_P(Cases, ListFunction, ::testing::ValuesIn(kListFunctionCases),
                         [](const ::testing::TestParamInfo<ListFunctionCase>& info) { return std::string(info.param.name); });

// A lookup that fails otherwise than with AttributeError is a failed call,
// not a reason to fetch the whole list.
TEST_F(MonitorTest, ChangesLookupThatRaisesFailsTheCall) {
    ASSERT_EQ(1, InitMonitoring());
    Py("import sys\n"
       "class _Odd(object):\n"
       "    def __init__(self, inner):\n"
       "        self.inner = inner\n"
       "    def __getattr__(self, name):\n"
       "        if name == 'get_iml_changes':\n"
       "            raise RuntimeError('broken')\n"
       "        return getattr(self.inner, name)\n"
       "_real = sys.modules['qmxsmsrv']\n"
       "sys.modules['qmxsmsrv'] = _Odd(_real)\n");
    g_dwServiceStart = 1;
    g_tagCheckedIml.iEventNumber = 7;
    g_strCheckedTime = "2024-03-01 09:00:00";
    std::string time;
    const int result = ExecutePythonScript(time, "", "");
    Py("sys.modules['qmxsmsrv'] = _real");
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0, Calls("get_iml"));
    EXPECT_TRUE(FlowHas("[PyObject_CallMethod],Error,NULL"));
    EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
