// The part of the log that get_iml_changes answers, whole daemon: the same
// scripted logs over several cycles run once with a collector that has it
// (the list cut by the reference subset) and once with one that has not (the
// whole list every cycle); the reports in the alert library's log and the
// saved checked entry must be the same after every cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;

// A target entry "Entry n" created and updated at `created`/`updated`
// (minutes:seconds after 08:00 of one day).
Entry E(long long number, const std::string& created, const std::string& updated = "", bool target = true,
        long long repaired = 0) {
    Entry e;
    e.eventNumber = number;
    e.eventClass = target ? 0x13 : 0x21;
    e.eventCode = 0x0120;
    e.severity = repaired ? "Informational" : "Critical";
    e.repaired = repaired;
    e.created = "2021-07-15T08:" + created + "Z";
    e.updated = "2021-07-15T08:" + (updated.empty() ? created : updated) + "Z";
    e.message = "Entry " + std::to_string(number);
    return e;
}

struct Step {
    std::string clock;  // "mm:ss" after 08:00
    std::vector<Entry> log;
    bool restartBefore = false;  // the daemon is stopped and started again first
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    int firstStart = 0;  // ServiceStart 0: the first pass is a first start
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Entry> Range(long long from, long long to, const std::string& created) {
    std::vector<Entry> log;
    for (long long n = from; n <= to; ++n) log.push_back(E(n, created, "", n % 3 != 0));
    return log;
}

std::vector<Entry> Plus(std::vector<Entry> log, const std::vector<Entry>& more) {
    log.insert(log.end(), more.begin(), more.end());
    return log;
}

std::vector<Entry> Replaced(std::vector<Entry> log, const Entry& entry) {
    for (Entry& e : log)
        if (e.eventNumber == entry.eventNumber) e = entry;
    return log;
}

const std::vector<Entry> kOld = Range(1, 8, "01:00");

const Case kCases[] = {
    {"NewEntries",
     {{"10:00", kOld}, {"11:00", Plus(kOld, {E(9, "10:30"), E(10, "10:40")})},
      {"12:00", Plus(kOld, {E(9, "10:30"), E(10, "10:40")})}, {"13:00", Plus(kOld, Range(9, 13, "12:30"))}}},
    {"UpdatedAndRepairedOldEntries",
     {{"10:00", kOld}, {"11:00", Replaced(kOld, E(2, "01:00", "10:30", true, 1))},
      {"12:00", Replaced(Replaced(kOld, E(2, "01:00", "10:30", true, 1)), E(4, "01:00", "11:59"))},
      {"13:00", Plus(Replaced(Replaced(kOld, E(2, "01:00", "10:30", true, 1)), E(4, "01:00", "11:59")),
                     {E(9, "12:10")})}}},
    {"ClearedAndRenumbered",
     {{"10:00", kOld}, {"11:00", {E(1, "10:50"), E(2, "10:55")}}, {"12:00", {E(1, "10:50"), E(2, "10:55"), E(3, "11:30")}}}},
    {"CheckedEntryGone",
     {{"10:00", kOld},
      {"11:00", Plus(std::vector<Entry>(kOld.begin(), kOld.end() - 1), {E(20, "10:20"), E(21, "10:40", "", false)})},
      {"12:00", Plus(std::vector<Entry>(kOld.begin() + 2, kOld.end() - 1), {E(20, "10:20"), E(21, "10:40", "", false), E(22, "11:10")})}}},
    {"EqualCreated",
     {{"10:00", Plus(kOld, {E(9, "10:00"), E(10, "10:00")})},
      {"11:00", Plus(kOld, {E(9, "10:00"), E(10, "10:00"), E(11, "10:00"), E(12, "11:00")})},
      {"12:00", Plus(kOld, {E(9, "10:00"), E(10, "10:00"), E(11, "10:00"), E(12, "11:00"), E(13, "11:00")})}}},
    {"FrozenClock",
     {{"10:00", kOld}, {"10:00", Plus(kOld, {E(9, "10:00")})},
      {"10:00", Plus(Replaced(kOld, E(3, "01:00", "10:00")), {E(9, "10:00"), E(10, "10:00")})},
      {"10:00", Plus(Replaced(kOld, E(3, "01:00", "10:00", true, 1)), {E(9, "10:00"), E(10, "10:00")})}}},
    {"StopAndRestartBetweenCycles",
     {{"10:00", kOld}, {"11:00", Plus(kOld, {E(9, "10:30")})},
      {"12:00", Plus(Replaced(kOld, E(5, "01:00", "11:30", true, 1)), {E(9, "10:30"), E(10, "11:40")}), true},
      {"13:00", Plus(Replaced(kOld, E(5, "01:00", "11:30", true, 1)), {E(9, "10:30"), E(10, "11:40")})},
      {"14:00", Plus(Replaced(kOld, E(5, "01:00", "11:30", true, 1)), Range(9, 12, "13:30")), true}}},
    {"FirstStartThenLater",
     {{"10:00", kOld}, {"11:00", Plus(kOld, {E(9, "10:30")})},
      {"12:00", Plus(Replaced(kOld, E(6, "01:00", "11:30")), {E(9, "10:30")}), true}},
     1},
};

// What one run left after each cycle.
struct Outcome {
    std::vector<std::string> reports;  // the alert library's lines without their time
    std::vector<std::string> checked;  // the saved checked entry and time
    size_t changesCalls = 0;
    size_t wholeCalls = 0;
    std::vector<std::string> changesArguments;  // "time|number" of each get_iml_changes call
    std::vector<std::string> checkedBeforeCall;  // the saved values before each such call
};

std::string WithoutTime(const std::string& line) {
    const std::string marker = "\"time\":\"";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return line;
    const size_t end = line.find('"', at + marker.size());
    return line.substr(0, at) + line.substr(end + 1);
}

std::string Field(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    size_t at = line.find(marker);
    if (at == std::string::npos) return "<none>";
    at += marker.size();
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

class ImlChangesProcess : public ::testing::TestWithParam<Case> {
protected:
    Outcome Run(bool withChanges) {
        Outcome outcome;
        const Case& c = GetParam();
        Sandbox sandbox;
        ScriptedCollector collector(sandbox);
        DaemonProcess::PrepareRoot(sandbox);
        sandbox.writeDaemonSettings({{"ServiceStart", static_cast<DWORD>(c.firstStart ? 0 : 1)}});
        // Past reports look up the report table of their event ID.
        const std::string table =
            "SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\C0019320";
        sandbox.createKey(table + "\\DESTINATIONSETTING\\ID_LIST\\CORVANEREPORT");
        sandbox.setNumber(table + "\\EVENTSETTING", "AliveLevel", 9);
        const std::string flowPath = "/opt/veq/halvorn/log/qmxsmflw.log";
        const char* const kChecked[] = {"ReadEventNumber", "ReadCreated",   "ReadUpdated", "ReadEventClass",
                                        "ReadEventCode",   "ReadRepaired", "CheckedTime"};
        auto checked = [&] {
            std::string text;
            for (const char* name : kChecked) text += std::string(name) + "=" + sandbox.value(Sandbox::kParameters, name) + " ";
            return text;
        };
        size_t waits = 0;
        size_t step = 0;
        while (step < c.steps.size()) {
            // One run of the daemon: the steps up to the next restart.
            size_t end = step + 1;
            while (end < c.steps.size() && !c.steps[end].restartBefore) ++end;
            std::vector<std::string> clocks;
            std::vector<std::string> logs;
            for (size_t s = step; s < end; ++s) {
                clocks.push_back(ScriptedCollector::TextAnswer(200, "2021-07-15T08:" + c.steps[s].clock + "Z"));
                logs.push_back(ScriptedCollector::ImlAnswer(200, c.steps[s].log));
            }
            collector.setAnswers("is_ip_assigned", "[1]");
            collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
            collector.setAnswers("get_datetime", ScriptedCollector::List(clocks));
            collector.setAnswers("get_iml", ScriptedCollector::List(logs));
            if (withChanges) collector.setAnswers("with_changes", "true");
            ::unlink(sandbox.path("/var/run/QMXsmsrv.pid").c_str());
            DaemonProcess daemon(sandbox);
            EXPECT_EQ(daemon.launch(), 0);
            if (daemon.waitForPid() <= 0) {
                ADD_FAILURE() << "no daemon";
                return outcome;
            }
            for (size_t s = step; s < end; ++s) {
                const size_t callsBefore = collector.calls("get_iml_changes").size();
                const std::string before = checked();
                if (s > step) ::kill(daemon.pid(), SIGUSR1);
                if (!WaitUntil([&] { return Count(sandbox.readFile(flowPath), ",Wait\n") > waits; }, 20000)) {
                    ADD_FAILURE() << "cycle " << s << " did not end\n" << sandbox.readFile(flowPath);
                    return outcome;
                }
                ++waits;
                const auto calls = collector.calls("get_iml_changes");
                for (size_t k = callsBefore; k < calls.size(); ++k) {
                    outcome.changesArguments.push_back(Field(calls[k].line, "checked_time") + "|" +
                                                       Field(calls[k].line, "checked_number"));
                    outcome.checkedBeforeCall.push_back(before);
                }
                std::vector<std::string> lines;
                for (const std::string& line : sandbox.lines("/opt/veq/halvorn/log/indications.log"))
                    lines.push_back(WithoutTime(line));
                outcome.reports.push_back("after cycle " + std::to_string(s) + ":\n");
                for (const std::string& line : lines) outcome.reports.back() += line + "\n";
                outcome.checked.push_back(checked());
            }
            EXPECT_EQ(daemon.stop(5000), 0);
            step = end;
        }
        outcome.changesCalls = collector.calls("get_iml_changes").size();
        outcome.wholeCalls = collector.calls("get_iml").size();
        return outcome;
    }
};

}  // namespace

TEST_P(ImlChangesProcess, SameReportsAndCheckedEntryAsTheWholeList) {
    const Outcome whole = Run(false);
    const Outcome part = Run(true);
    const Case& c = GetParam();
    ASSERT_EQ(whole.reports.size(), c.steps.size());
    EXPECT_EQ(whole.changesCalls, 0u) << "a module without the function is called as before";
    EXPECT_EQ(whole.wholeCalls, c.steps.size());
    // Every cycle after the first is in the steady state (a checked entry
    // and time, no first start, nothing to resume), after a restart too.
    EXPECT_EQ(part.changesCalls, c.steps.size() - 1);
    EXPECT_EQ(part.changesCalls + part.wholeCalls, c.steps.size());
    // Asked with the checked time and entry saved when the call began.
    for (size_t k = 0; k < part.changesArguments.size(); ++k) {
        const std::string& args = part.changesArguments[k];
        const std::string time = args.substr(0, args.find('|'));
        const std::string number = args.substr(args.find('|') + 1);
        EXPECT_NE(part.checkedBeforeCall[k].find("CheckedTime=" + time + " "), std::string::npos)
            << args << " / " << part.checkedBeforeCall[k];
        EXPECT_EQ(part.checkedBeforeCall[k].find("ReadEventNumber=" + number + " "), 0u)
            << args << " / " << part.checkedBeforeCall[k];
    }
    for (size_t s = 0; s < whole.reports.size() && s < part.reports.size(); ++s) {
        EXPECT_EQ(part.reports[s], whole.reports[s]);
        EXPECT_EQ(part.checked[s], whole.checked[s]) << "after cycle " << s;
    }
    EXPECT_GT(Count(whole.reports.back(), "Description : Entry "), 0u) << "the case reports something";
}

INSTANTIATE_TEST_SUITE_P(Logs, ImlChangesProcess, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
