#pragma once
// Helpers shared by the parts of the deliver module.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace plinvar::deliver::detail {

// Runs independent jobs on at most `workers` threads (0: one each); the first
// failure (in job order) is rethrown once all have ended.
void run_all(const std::vector<std::function<void()>>& jobs, std::size_t workers);

}  // namespace plinvar::deliver::detail
