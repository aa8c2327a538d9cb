#pragma once
// What a thread works under that the threads it starts for that same work
// must see too: every setting kept per thread that shapes the work lives
// here, and task::Thread hands the whole of it to each thread it starts. A
// setting never lives in a thread_local of its own, which a new thread would
// meet at its default.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace plinvar::progress {
class Parts;
}
namespace plinvar::proc {
struct Pulse;
}

namespace plinvar::carry {

struct Context {
    // The files a request pinned (an object of the media layer), or null.
    const void* pins = nullptr;
    // The part of a stretch of the job's figure this thread works on.
    progress::Parts* parts = nullptr;
    std::size_t part = 0;
    // The work is not the job's: it moves no figure and is on no stall list.
    bool off_figure = false;
    // The tool runs' progress: the name their reports carry, whether they
    // report at all, and the threads each ffmpeg run may use (0: its own choice).
    std::string tool_label;
    bool tool_reports_off = false;
    int threads_per_run = 0;
    // The progress the tool runs share with others, or null.
    proc::Pulse* pulse = nullptr;
    // The CPU seconds one regular-expression match may take.
    double regex_budget = 3.0;
    // Where reading the template library stores a moved video's spec (an
    // object of the library layer), or null for its default.
    std::shared_ptr<const void> spec_store;
};

// This thread's context.
inline Context& current() {
    thread_local Context ctx;
    return ctx;
}

// Sets a whole context for one scope and puts the previous one back.
class Scope {
public:
    explicit Scope(Context ctx) : previous_(std::exchange(current(), std::move(ctx))) {}
    ~Scope() { current() = std::move(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Context previous_;
};

// Sets one setting of this thread's context for one scope and puts the
// previous value back.
template <class T>
class Set {
public:
    Set(T Context::*field, T value) : field_(field), previous_(std::exchange(current().*field, std::move(value))) {}
    ~Set() { current().*field_ = std::move(previous_); }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

private:
    T Context::*field_;
    T previous_;
};

}  // namespace plinvar::carry
