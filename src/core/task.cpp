// Threads that keep what their body throws.
#include "core/task.hpp"

#include <utility>

#include "core/console.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace plinvar::task {

namespace {

// Runs body; what it throws, or null.
std::exception_ptr caught(const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void log_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const interrupt::Interrupted&) {
        // The flag is still up: whoever waits on a tool or a transfer sees it.
    } catch (...) {
        console::print_file_only("[zorv] 后台线程出错：" + error::message_of(std::current_exception()));
    }
}

}  // namespace

Thread::Thread(std::function<void()> body) : failure_(std::make_unique<std::exception_ptr>()) {
    thread_ = std::thread([out = failure_.get(), b = std::move(body)] { *out = caught(b); });
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        (void)wait();
        thread_ = std::move(other.thread_);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

Thread::~Thread() { (void)wait(); }

std::exception_ptr Thread::wait() noexcept {
    if (!thread_.joinable()) return nullptr;
    thread_.join();
    return failure_ ? std::exchange(*failure_, nullptr) : nullptr;
}

void Thread::join() {
    if (auto e = wait()) std::rethrow_exception(e);
}

void detach(std::function<void()> body, Failed failed) {
    std::thread([b = std::move(body), f = std::move(failed)] {
        const std::exception_ptr e = caught(b);
        if (!e) return;
        if (!f) return log_failure(e);
        (void)caught([&] { f(e); });
    }).detach();
}

}  // namespace plinvar::task
