// What each kind of build turns on.
#include <gtest/gtest.h>

// Sanitizer builds check the contracts the code states as asserts; a build
// that compiled them out would pass them all unseen.
TEST(BuildFlags, SanitizerBuildsKeepAsserts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#ifdef NDEBUG
    FAIL() << "a sanitizer build with NDEBUG: its asserts never run";
#endif
#else
    GTEST_SKIP() << "not a sanitizer build";
#endif
}
