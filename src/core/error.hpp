#pragma once
// Base of the program's own error types that name their kind, so a failed
// background job can report "Kind: message".
#include <stdexcept>
#include <string>

namespace plinvar::error {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The kind's name as the user sees it in a job's error text.
    virtual std::string kind() const { return "RuntimeError"; }
};

}  // namespace plinvar::error
