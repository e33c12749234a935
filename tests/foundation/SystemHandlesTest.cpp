/*
 * Follows pipe read ends through FileDescriptor owners that are moved, released, replaced and
 * closed, asking the kernel after the steps that matter whether the number is still open.
 */
#include "SystemHandles.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

bool IsOpen(int fd) {
    // Only a failure with EBADF means closed. errno is looked at only when fcntl failed, so a
    // stale value does no harm.
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int OpenPipeEnd(int& other) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    other = fds[1];
    return fds[0];
}

// Each descriptor is closed exactly once, by whoever owns it last.
TEST(FileDescriptorTest, ClosesOnceWhoeverOwnsItLast) {
    int other = -1;
    int fd = OpenPipeEnd(other);
    ASSERT_GE(fd, 0);
    close(other);
    {
        FileDescriptor a(fd);
        FileDescriptor b(std::move(a));
        EXPECT_FALSE(a.valid());
        FileDescriptor c;
        c = std::move(b);
        EXPECT_EQ(c.get(), fd);
        EXPECT_TRUE(IsOpen(fd)) << "a move hands over, it does not close";
    }
    // Nothing may open a descriptor before this check, since the kernel would reuse the freed
    // number.
    EXPECT_FALSE(IsOpen(fd));
}

TEST(FileDescriptorTest, AReleasedDescriptorStaysOpenAndAReplacedOneCloses) {
    int otherA = -1;
    int otherB = -1;
    int a = OpenPipeEnd(otherA);
    int b = OpenPipeEnd(otherB);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(otherA);
    close(otherB);
    {
        FileDescriptor owner(a);
        EXPECT_EQ(owner.release(), a);
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(IsOpen(a));

    FileDescriptor owner(a);
    // The temporary dies here without closing b, or close() below would fail.
    owner = FileDescriptor(b);
    EXPECT_FALSE(IsOpen(a)) << "assignment closes what was owned before";
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(IsOpen(b));
    EXPECT_FALSE(owner.valid());
}

} // namespace
