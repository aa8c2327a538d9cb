#pragma once
// Base of the program's own error types that name their kind, so a failed
// background job can report "Kind: message".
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
