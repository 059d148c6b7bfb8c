/*
 * Lowers the soft limit on open files to 256, then checks that raiseOpenFileLimit lifts it to the
 * hard limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "core/open_file_limit.hpp"

using namespace selvane;

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit orig{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
    // Needs a finite hard limit above 256, or lowering to 256 would prove nothing.
    if (orig.rlim_max == RLIM_INFINITY || orig.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
    rlimit low = orig;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    raiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, orig.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &orig);
}
