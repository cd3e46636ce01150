// A bound for a step that waits on something the code under test must do (a
// call that a stop interrupts, an event another thread sets): a step that
// does not end in time fails the test program with a message naming the
// test and the step, instead of hanging until the test runner's time-out.
// A blocked thread cannot be failed from outside, so the program ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Deadline {
public:
    Deadline(std::chrono::milliseconds limit, std::string step) : m_step(std::move(step)) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "test";
        m_watch = std::thread([this, limit, name] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_for(lock, limit, [this] { return m_done; })) return;
            std::fprintf(stderr, "FAILED %s: %s did not end within %lld ms\n", name.c_str(), m_step.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
        });
    }
    ~Deadline() { end(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The step ended in time.
    void end() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_watch.joinable()) m_watch.join();
    }

private:
    std::string m_step;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_watch;
};
