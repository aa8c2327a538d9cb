#pragma once
// Keeps stand-in job bodies waiting while a test holds the gate, so a job
// stays running for as long as the test needs it to.
#include <condition_variable>
#include <mutex>

namespace plinvar::testing {

class Gate {
public:
    void hold() {
        std::lock_guard l(mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard l(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Returns at once when open, else when released.
    void pass() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !held_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace plinvar::testing
