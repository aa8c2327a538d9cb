#pragma once
// What a thread works under that the workers it starts for that same work
// must see too, and no other thread: handed over explicitly when a worker
// starts (the pool does), never looked up by a name all threads share.
namespace plinvar::carry {

struct Context {
    // The files a request pinned (an object of the media layer), or null.
    const void* pins = nullptr;
};

// This thread's context.
inline Context& current() {
    thread_local Context ctx;
    return ctx;
}

// Sets a context for one scope and puts the previous one back.
class Scope {
public:
    explicit Scope(Context ctx) : previous_(current()) { current() = ctx; }
    ~Scope() { current() = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Context previous_;
};

}  // namespace plinvar::carry
