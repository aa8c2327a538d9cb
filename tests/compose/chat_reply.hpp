#pragma once
// A chat-completions answer carrying `content`, for the stand-in server.
#include "core/json.hpp"

namespace plinvar::compose::testing {

inline json::Value completion(const json::Value& content) {
    using json::Value;
    return Value{
        {"choices", Value::array({Value{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

}  // namespace plinvar::compose::testing
