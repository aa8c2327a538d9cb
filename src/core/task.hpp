#pragma once
// The one way the program starts a thread. Whatever a thread's body throws
// (an error, the user's Ctrl-C, which is no std::exception, anything else)
// is caught on that thread and handed to the thread that waits for it, so
// nothing ever escapes a thread and ends the process.
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace plinvar::task {

// A thread someone waits for: join() hands back what the body threw.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::function<void()> body);
    Thread(Thread&&) noexcept = default;
    // Waits for the thread it held first (dropping its failure).
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Waits for the body. A failure nobody asked for is dropped: the owner
    // is then leaving on a failure of its own.
    ~Thread();

    // True while a started thread has not been waited for.
    bool joinable() const { return thread_.joinable(); }
    // Waits for the body and rethrows what it threw.
    void join();
    // Waits for the body; what it threw, or null. Never throws.
    std::exception_ptr wait() noexcept;

private:
    std::thread thread_;
    // Written by the body's thread before it ends; read after the join.
    std::unique_ptr<std::exception_ptr> failure_;
};

// What a thread nobody waits for does with its failure, on that thread.
using Failed = std::function<void(std::exception_ptr)>;

// Starts `body` on a thread nobody waits for. What it throws goes to
// `failed`; with none, an error goes to the log file as one line and an
// interrupt is left to the threads that wait (the Ctrl-C flag stays raised
// for them). What `failed` throws is dropped.
void detach(std::function<void()> body, Failed failed = {});

}  // namespace plinvar::task
