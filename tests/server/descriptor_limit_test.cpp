/*
 * Checks that raise_descriptor_limit lifts the process's soft open-file limit, first lowered to
 * 64, to the hard limit and returns the new soft value.
 */
#include "server/app/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace vondrik {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_max, 64u) << "the test needs room below the hard limit";
    // Start from a low soft limit, as the usual 1,024 is.
    rlimit low = limit;
    // The hard limit was checked to exceed 64, so a successful raise is visible.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const std::uint64_t raised = raise_descriptor_limit();

    // The limit is read back from the kernel rather than trusting the returned value.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(raised, static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace
}  // namespace vondrik
