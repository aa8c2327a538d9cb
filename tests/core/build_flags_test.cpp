// What each kind of build turns on.
#include <gtest/gtest.h>

#include <memory>

#include "core/progress.hpp"

// Sanitizer builds check the contracts the code states as asserts; a library
// that compiled them out would pass them all unseen, whatever this file's own
// flags say. Part scopes ended out of order break one of the library's.
TEST(BuildFlags, SanitizerBuildsKeepAsserts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            plinvar::progress::Parts outer(1);
            plinvar::progress::Parts inner(1);
            auto first = std::make_unique<plinvar::progress::InPart>(outer, 0);
            const plinvar::progress::InPart second(inner, 0);
            first.reset();
        },
        "~InPart.*Assertion")
        << "the library was built without its asserts";
#else
    GTEST_SKIP() << "not a sanitizer build";
#endif
}
