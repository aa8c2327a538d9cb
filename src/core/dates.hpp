#pragma once
// Calendar dates on the machine's local clock.
#include <chrono>

namespace plinvar::dates {

using Date = std::chrono::year_month_day;

// The machine's local date.
Date local_today();

}  // namespace plinvar::dates
