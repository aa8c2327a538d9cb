/*
 * Converts the current time with the thread-safe localtime_r, undoing tm's offsets: years count
 * from 1900 and months from 0.
 */
#include "core/dates.hpp"

#include <ctime>

namespace plinvar::dates {

Date local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return Date{std::chrono::year{tm.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace plinvar::dates
