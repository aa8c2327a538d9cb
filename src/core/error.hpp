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
};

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
