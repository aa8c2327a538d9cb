#pragma once
// The one way the program starts a thread. Whatever a thread's body throws
// (an error, the user's Ctrl-C, which is no std::exception, anything else)
// is caught on that thread and handed to the thread that waits for it, so
// nothing ever escapes a thread and ends the process. A thread someone waits
// for works under its starter's context (core/carry), so it does the same
// work its starter would.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace plinvar::task {

// No thread could be started: the process or the system is at its limit of
// threads (ulimit -u, a container's pids limit).
struct StartError : error::Error {
    using error::Error::Error;
};

// For tests: while it lives, the n-th thread start this thread makes from
// now on (1: the next one) and every one after it fail as the system's
// refusals do. Starts on other threads are left alone.
class RefuseStarts {
public:
    explicit RefuseStarts(std::size_t nth);
    ~RefuseStarts();
    RefuseStarts(const RefuseStarts&) = delete;
    RefuseStarts& operator=(const RefuseStarts&) = delete;
};

// A thread someone waits for: join() hands back what the body threw.
class Thread {
public:
    Thread() = default;
    // Starts `body` under this thread's context. Throws StartError.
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
// for them). What `failed` throws is dropped. The thread starts under a
// fresh context: it outlives its starter's scopes, which a context points
// into. Throws StartError.
void detach(std::function<void()> body, Failed failed = {});

// Starts `count` threads, the k-th running body(k). When a start fails,
// `stop` is called so that the threads already started end soon, they are
// waited for, and the start's StartError is thrown: nobody waits for ever
// on helpers that wait for work that will never come.
std::vector<Thread> start_all(std::size_t count, const std::function<void(std::size_t)>& body,
                              const std::function<void()>& stop);

}  // namespace plinvar::task
