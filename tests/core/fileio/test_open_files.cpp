/*
 * Checks OpenFiles against the system: its limit against getrlimit, its count by opening and
 * closing two descriptors.
 */
#include "core/fileio/OpenFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(OpenFiles, RaisesTheSoftLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const qint64 limit = OpenFiles::raisedLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // With no hard limit the expected value is 1 << 20, that is 1048576.
    EXPECT_EQ(limit, after.rlim_cur == RLIM_INFINITY ? qint64(1) << 20 : qint64(after.rlim_cur));
}

TEST(OpenFiles, CountsTheDescriptorsHeld) {
    const int before = OpenFiles::inUse();
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Only the difference is compared, since the process already holds descriptors of its own.
    EXPECT_EQ(OpenFiles::inUse(), before + 2);
    ::close(a);
    ::close(b);
    EXPECT_EQ(OpenFiles::inUse(), before);
}

} // namespace
