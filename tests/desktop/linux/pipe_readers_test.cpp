// Who else holds a pipe: another process's end is found and followed until it closes it; this process's own ends
// and what isn't a pipe are no one's.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/linux/pipe_readers.hpp"

namespace {

TEST(PipeReaders, AnotherProcessIsFollowedUntilItClosesItsEnd) {
    int data[2], hold[2];
    ASSERT_EQ(::pipe(data), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keeps the data pipe's read end until the test closes `hold`, as an application busy with other things.
        ::close(data[1]);
        ::close(hold[1]);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(data[0]);  // only the child reads now

    pipes::Readers readers = pipes::Readers::of(data[1]);
    EXPECT_FALSE(readers.empty());
    EXPECT_TRUE(readers.open());
    EXPECT_TRUE(readers.open()) << "asking again changes nothing";

    ::close(hold[1]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(readers.open());
    ::close(data[1]);
}

TEST(PipeReaders, OwnEndsAndOtherDescriptorsAreNoOnes) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_TRUE(pipes::Readers::of(p[1]).empty()) << "this process's own read end";
    int ev = ::eventfd(0, 0);
    EXPECT_TRUE(pipes::Readers::of(ev).empty()) << "not a pipe";
    EXPECT_TRUE(pipes::Readers::of(-1).empty()) << "not a descriptor";
    ::close(ev);
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
