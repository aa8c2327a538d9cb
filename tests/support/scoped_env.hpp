/*
 * Changes variables in the environment of the whole process and undoes that when the object goes
 * out of scope. Each change first notes the old state in a list, and the destructor plays the list
 * back. The setters return the object, so calls can be chained.
 */
#pragma once
// Sets or clears environment variables for one test and restores them after.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/provider.hpp"

namespace plinvar::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Newest first: for a variable set twice, the oldest note is written last and wins.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv& set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    ScopedEnv& unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
        return *this;
    }
    // Every variable that reaches an outside service, from the program's own list.
    ScopedEnv& clear_services() {
        for (const auto& var : provider::SERVICE_VARS) unset(std::string(var.name));
        return *this;
    }

private:
    void remember(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // An empty optional marks a variable that was not set, as distinct from one set to "".
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace plinvar::testing
