#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "DescriptorLimit.h"

namespace {

// Puts the process's limits of open descriptors back as they were.
class KeptLimits {
public:
    KeptLimits() { m_ok = getrlimit(RLIMIT_NOFILE, &m_saved) == 0; }
    ~KeptLimits() {
        if (m_ok) {
            setrlimit(RLIMIT_NOFILE, &m_saved);
        }
    }
    KeptLimits(const KeptLimits&) = delete;
    KeptLimits& operator=(const KeptLimits&) = delete;
    bool ok() const noexcept { return m_ok; }
    const rlimit& saved() const noexcept { return m_saved; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

bool setLimits(rlim_t soft, rlim_t hard) {
    const rlimit limits{ soft, hard };
    return setrlimit(RLIMIT_NOFILE, &limits) == 0;
}

std::size_t softLimit() {
    DescriptorUse use;
    return ReadDescriptorUse(use) ? use.limit : 0;
}

} // namespace

// The soft limit goes up to the one wanted where the hard one allows it, to
// the hard one where that is lower, and never down.
TEST(DescriptorLimit, TheSoftLimitIsRaisedTowardTheHardOneAndNeverLowered) {
    KeptLimits kept;
    ASSERT_TRUE(kept.ok());
    const rlim_t hard = kept.saved().rlim_max;
    ASSERT_GE(hard, 300u) << "too low a hard limit to test with";

    ASSERT_TRUE(setLimits(256, hard));
    EXPECT_EQ(RaiseDescriptorLimit(280), 280u);
    EXPECT_EQ(softLimit(), 280u);
    EXPECT_EQ(RaiseDescriptorLimit(270), 280u) << "a lower wish leaves the limit";
    EXPECT_EQ(softLimit(), 280u);

    // Without the privilege a lowered hard limit could not be raised back.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the hard limit is lowered only by root";
    }
    ASSERT_TRUE(setLimits(256, 300));
    EXPECT_EQ(RaiseDescriptorLimit(4096), 300u);
    EXPECT_EQ(softLimit(), 300u);
}

TEST(DescriptorLimit, TheUseCountsTheOpenDescriptors) {
    DescriptorUse before;
    ASSERT_TRUE(ReadDescriptorUse(before));
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DescriptorUse after;
    const bool read = ReadDescriptorUse(after);
    close(fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(after.open, before.open + 1);
    EXPECT_GT(after.limit, after.open);
}
