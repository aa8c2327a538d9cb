/*
 * Holds the version string to exactly two dots.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/version.hpp"

TEST(Version, IsDottedTriple) {
    std::string v = plinvar::version();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}
