#pragma once
// Base of every error type of the program (the picker's PickError alone stays
// outside the runtime-error family), each naming its kind, so a failed
// background job can report "Kind: message". The kinds are the names users
// see in those texts: "RuntimeError" unless the type says otherwise, a
// service's own name (FfmpegError, ArkError, AudioError), "ValueError" for a
// value that cannot be used, "JSONDecodeError" for text that is not JSON.
#include <exception>
#include <stdexcept>
#include <string>

namespace plinvar::error {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The kind's name as the user sees it in a job's error text.
    virtual std::string kind() const { return "RuntimeError"; }
    // True when the failure lies in what was read (a damaged file, a report
    // or text that does not read, a tool that choked on its input): the
    // caller may leave that input out and go on. A missing tool is not one.
    virtual bool input_fault() const { return false; }
};

// Runs f; the message of an input fault it throws, "" when it throws none.
// Every other failure goes on to the caller.
template <class F>
std::string input_fault_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        if (!e.input_fault()) throw;
        return e.what();
    }
    return "";
}

// The message of a caught error for a progress or warning line; "未知错误"
// for something that is not a std::exception.
inline std::string message_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "未知错误";
    }
}

}  // namespace plinvar::error
