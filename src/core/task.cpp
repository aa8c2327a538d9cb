// Threads that keep what their body throws.
#include "core/task.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/carry.hpp"
#include "core/console.hpp"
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
        // Rethrowing is the only way to learn the type held in an exception_ptr, so the catch
        // clauses below do the sorting.
        std::rethrow_exception(e);
    } catch (const interrupt::Interrupted&) {
        // The flag is still up: whoever waits on a tool or a transfer sees it.
    } catch (...) {
        console::print_file_only("[zorv] 后台线程出错：" + error::message_of(std::current_exception()));
    }
}

// A test's refusal: the thread whose starts count, the start refused
// from (0: none), and its starts counted since.
std::mutex g_refuse_mu;
std::thread::id g_refuser;
std::size_t g_refuse_from = 0;
std::size_t g_starts = 0;

bool refused_now() {
    std::lock_guard lock(g_refuse_mu);
    // The count moves only on the refusing thread, because && stops before ++g_starts elsewhere.
    // With g_refuse_from at 2, the first start counts 1 and passes; the second counts 2 and is
    // refused, as are those after it.
    return g_refuse_from > 0 && std::this_thread::get_id() == g_refuser && ++g_starts >= g_refuse_from;
}

StartError refused(int code) {
    return StartError(std::string("无法再启动线程（") + std::strerror(code) +
                      "）：进程的线程数多半已到上限（ulimit -u 或容器的进程数限制），关掉一些程序再试");
}

// Every thread of the program starts here.
template <class F>
std::thread started(F&& f) {
    if (refused_now()) throw refused(EAGAIN);
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error& e) {
        throw refused(e.code().value());
    }
}

}  // namespace

RefuseStarts::RefuseStarts(std::size_t nth) {
    std::lock_guard lock(g_refuse_mu);
    g_refuser = std::this_thread::get_id();
    g_starts = 0;
    g_refuse_from = nth;
}

RefuseStarts::~RefuseStarts() {
    std::lock_guard lock(g_refuse_mu);
    g_refuse_from = 0;
}

Thread::Thread(std::function<void()> body) : failure_(std::make_unique<std::exception_ptr>()) {
    // The thread writes through the raw address of a heap slot, so moving the Thread object leaves
    // that address valid. carry::current() is evaluated here, on the starter's thread, before the
    // new one runs.
    thread_ = started([out = failure_.get(), b = std::move(body), ctx = carry::current()] {
        const carry::Scope scope(ctx);
        *out = caught(b);
    });
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        (void)wait();
        // Only after the wait: assigning to a joinable std::thread ends the process, and freeing
        // the old slot early would leave its body writing to dead memory.
        thread_ = std::move(other.thread_);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

Thread::~Thread() { (void)wait(); }

std::exception_ptr Thread::wait() noexcept {
    // A default-made, moved-from or already waited-for Thread has nothing to join and yields null.
    if (!thread_.joinable()) return nullptr;
    thread_.join();
    // The exchange empties the slot, so a failure is handed out once.
    return failure_ ? std::exchange(*failure_, nullptr) : nullptr;
}

void Thread::join() {
    if (auto e = wait()) std::rethrow_exception(e);
}

void detach(std::function<void()> body, Failed failed) {
    started([b = std::move(body), f = std::move(failed)] {
        const std::exception_ptr e = caught(b);
        if (!e) return;
        if (!f) return log_failure(e);
        (void)caught([&] { f(e); });
    }).detach();
}

std::vector<Thread> start_all(std::size_t count, const std::function<void(std::size_t)>& body,
                              const std::function<void()>& stop) {
    std::vector<Thread> threads;
    threads.reserve(count);
    try {
        // Each lambda holds its own copy of body and k, since the threads outlive this call.
        for (std::size_t k = 0; k < count; ++k) threads.emplace_back([body, k] { body(k); });
    } catch (const StartError&) {
        // Must precede the waits, which could otherwise block on helpers still expecting work.
        stop();
        for (auto& t : threads) (void)t.wait();
        throw;
    }
    return threads;
}

}  // namespace plinvar::task
