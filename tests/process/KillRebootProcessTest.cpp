// kill -9, then a start as after a reboot, whole process. The page cache
// survives a clean reboot, so the store must give the start after a reboot
// what it gives a start in the same boot: the state as the killed process
// left it, never an older one. Each "reboot" here also leaves, beside the
// values, the copies an earlier store kept of them under another boot's id
// (".flushed.<boot id>.V_<NAME>"), with the content of an older pass: they
// must be removed, never restored. Every entry is a target, so each handled
// entry leaves one line "Description : Entry N" in the alert library's log.
// QMX_REBOOT_ROUNDS sets the number of kills (12).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"

namespace {

std::string RoundTime(int round) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:00Z", 10 + round / 60, round % 60);
    return text;
}

class KillReboot : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"ServiceStart", 0}, {"MaxDatSize", 4194304}, {"StallErrorSupport", 0}});
        m_sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 4194304);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
    }

    // Entries [first, first + count) created and updated at round's time.
    void AddBatch(int count, int round) {
        if (!m_list.empty()) m_list += " + ";
        m_list += "[entry(i, Class=0x13, Code=0x120, Severity='Critical', Created='" + RoundTime(round) +
                  "', Updated='" + RoundTime(round) + "') for i in range(" + std::to_string(m_next) + ", " +
                  std::to_string(m_next + count) + ")]";
        m_next += count;
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, RoundTime(round))}));
        m_collector.setAnswers("get_iml",
                               ScriptedCollector::List({ScriptedCollector::Answer(200, ScriptedCollector::Py(m_list))}));
    }

    std::string indications() const { return m_sandbox.path("/opt/veq/halvorn/log/indications.log"); }
    off_t indicationsSize() const {
        struct stat st;
        return ::stat(indications().c_str(), &st) == 0 ? st.st_size : 0;
    }
    std::vector<int> reported() const { return ReportedEntryNumbers(ReadWholeFile(indications())); }
    std::string param(const char* name) const { return m_sandbox.value(Sandbox::kParameters, name); }
    bool passComplete() const { return param("ReadRecord").compare(0, 5, "R1|A|") == 0; }

    // The values of the Parameters key as files: name -> content.
    std::map<std::string, std::string> values() const {
        std::map<std::string, std::string> out;
        const std::string dir = m_sandbox.keyDir(Sandbox::kParameters);
        DIR* listing = opendir(dir.c_str());
        while (dirent* e = listing ? readdir(listing) : nullptr)
            if (std::string(e->d_name).compare(0, 2, "V_") == 0) out[e->d_name] = ReadWholeFile(dir + "/" + e->d_name);
        if (listing) closedir(listing);
        return out;
    }
    // What an earlier store restored at the next boot: a copy of each value
    // of the progress and the checked entry, under another boot's id.
    void plantEarlierStoreCopies(const std::map<std::string, std::string>& older, int boot) const {
        const std::string dir = m_sandbox.keyDir(Sandbox::kParameters);
        for (const auto& v : older)
            if (v.first.compare(0, 6, "V_READ") == 0 || v.first == "V_CHECKEDTIME")
                WriteWholeFile(dir + "/.flushed.boot-" + std::to_string(boot) + "." + v.first, v.second);
    }
    int helperFiles() const {
        int count = 0;
        DIR* listing = opendir(m_sandbox.keyDir(Sandbox::kParameters).c_str());
        while (dirent* e = listing ? readdir(listing) : nullptr)
            count += e->d_name[0] == '.' && std::string(e->d_name) != "." && std::string(e->d_name) != ".." ? 1 : 0;
        if (listing) closedir(listing);
        return count;
    }
    void clearPidFile() const { ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str()); }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    std::string m_list;
    int m_next = 1;
};

std::map<int, int> Tally(const std::vector<int>& numbers, size_t from = 0) {
    std::map<int, int> tally;
    for (size_t i = from; i < numbers.size(); ++i) ++tally[numbers[i]];
    return tally;
}

}  // namespace

TEST_F(KillReboot, EachRebootRepeatsAtMostTheEntryInFlightAndMissesNone) {
    const int kRounds = std::getenv("QMX_REBOOT_ROUNDS") ? std::atoi(std::getenv("QMX_REBOOT_ROUNDS")) : 12;
    std::mt19937 random(20261216u);
    AddBatch(1000, 0);
    int kills = 0, killsInPass = 0, repeated = 0;
    std::map<std::string, std::string> older = values();
    for (int r = 0; r < kRounds; ++r) {
        if (param("ServiceStart") == "1") AddBatch(300 + static_cast<int>(random() % 700), r);
        const std::vector<int> before = reported();
        // Killed once the alert log grew by a random amount (a few hundred
        // reports at most), or at the pass's end.
        const off_t threshold = indicationsSize() + 1 + static_cast<off_t>(random() % 60000);
        const std::string startRecord = param("ReadRecord");
        clearPidFile();
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        const auto start = std::chrono::steady_clock::now();
        auto passEnded = [&] { return passComplete() && param("ReadRecord") != startRecord; };
        while (indicationsSize() < threshold && !passEnded() &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        ::kill(daemon.pid(), SIGKILL);
        ASSERT_NE(daemon.waitExit(5000), -1);
        ++kills;
        if (reported().size() > before.size() && !passEnded()) ++killsInPass;
        // The reboot: copies of an older pass, as an earlier store kept them.
        plantEarlierStoreCopies(older, r);
        older = values();

        const std::vector<int> after = reported();
        const std::map<int, int> earlier = Tally(before);
        int again = 0;
        for (const auto& n : Tally(after, before.size())) {
            EXPECT_EQ(n.second, 1) << "entry " << n.first << " reported twice in round " << r;
            if (earlier.count(n.first)) ++again;
        }
        EXPECT_LE(again, 1) << "round " << r;
        repeated += again;
    }
    // A last start completes the pass.
    clearPidFile();
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return passComplete() && Tally(reported()).size() == static_cast<size_t>(m_next - 1); },
                          60000))
        << "entries missing after the last start";
    EXPECT_EQ(daemon.stop(2000), 0);
    const std::map<int, int> all = Tally(reported());
    int duplicates = 0;
    for (int n = 1; n < m_next; ++n) {
        auto it = all.find(n);
        ASSERT_NE(it, all.end()) << "entry " << n << " never reported";
        duplicates += it->second - 1;
    }
    EXPECT_LE(duplicates, kills);
    // The kills must actually have hit passes, or the test proves little.
    EXPECT_GE(killsInPass, kRounds / 2);
    EXPECT_EQ(helperFiles(), 0) << "the earlier store's copies are removed";
    std::printf("[          ] %d kills (%d inside a pass), each followed by a reboot; %d entries, %d repeated\n", kills,
                killsInPass, m_next - 1, duplicates);
}

// The sequence that brought 604 entries back with the earlier store: kill in
// a pass, kill at the end of the next pass, two clean cycles, a clean stop,
// a reboot.
TEST_F(KillReboot, CleanCyclesAfterKillsLeaveNothingToRepeatAfterAReboot) {
    AddBatch(1000, 0);
    auto run = [&](bool kill, int minReports, bool untilComplete) {
        // Every pass's end rewrites the record (its sequence grows).
        const std::string startRecord = param("ReadRecord");
        clearPidFile();
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return static_cast<int>(reported().size()) >= minReports &&
                       (!untilComplete || (passComplete() && param("ReadRecord") != startRecord));
            },
            60000))
            << reported().size() << " reports; record " << param("ReadRecord");
        if (kill) {
            ::kill(daemon.pid(), SIGKILL);
            ASSERT_NE(daemon.waitExit(5000), -1);
        } else {
            EXPECT_EQ(daemon.stop(2000), 0);
        }
    };
    run(false, 1000, true);  // the first start, complete
    AddBatch(1000, 1);
    run(true, 1300, false);  // killed in the pass
    const std::map<std::string, std::string> killedInPass = values();
    run(true, 2000, true);  // killed at the pass's end
    AddBatch(10, 2);
    run(false, 2010, true);
    run(false, 2010, true);  // nothing new
    ASSERT_FALSE(HasFatalFailure());
    const size_t beforeReboot = reported().size();
    plantEarlierStoreCopies(killedInPass, 1);
    run(false, 0, true);  // after the reboot
    const std::vector<int> all = reported();
    EXPECT_EQ(all.size(), beforeReboot) << "reported again after the reboot";
    const std::map<int, int> tally = Tally(all);
    EXPECT_EQ(tally.size(), 2010u);
    int duplicates = 0;
    for (const auto& n : tally) duplicates += n.second - 1;
    EXPECT_LE(duplicates, 2) << "at most the entry in flight at each kill";
    EXPECT_EQ(helperFiles(), 0);
    std::printf("[          ] %zu reports for 2010 entries, %zu after the reboot\n", all.size(),
                all.size() - beforeReboot);
}
