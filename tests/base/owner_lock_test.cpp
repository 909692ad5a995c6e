// The owner's lock and the cleaner's proof, on real files and with a real second owner: a child
// process holds the lock the way a running copy of the app does.
#include "base/owner_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

class OwnerLock : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/olvex-owner-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/held.lock";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::unlink((path_ + ".new").c_str());
        ::rmdir(dir_.c_str());
    }
    int open_lock() const { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

    std::string dir_, path_;
};

TEST_F(OwnerLock, ACleanerIsRefusedWhileAnOwnerLivesAndTakesItAfterwards) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        const int fd = open_lock();
        const auto held = base::lock_if_still_named(fd, AT_FDCWD, path_, base::LockMode::Shared);
        char byte = held && *held ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');

    // A second owner shares the lock; a cleaner does not get it and does not wait.
    const int second = open_lock();
    EXPECT_EQ(base::lock_if_still_named(second, AT_FDCWD, path_, base::LockMode::Shared),
              base::Result<bool>(true));
    ::close(second);
    const int cleaner = open_lock();
    EXPECT_EQ(base::lock_if_still_named(cleaner, AT_FDCWD, path_, base::LockMode::ExclusiveOrNone),
              base::Result<bool>(false));

    // Once the owner has gone, however it went, the cleaner takes the lock.
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_EQ(base::lock_if_still_named(cleaner, AT_FDCWD, path_, base::LockMode::ExclusiveOrNone),
              base::Result<bool>(true));
    ::close(cleaner);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(OwnerLock, ALockOnAFileNoLongerUnderItsNameCountsForNothing) {
    const int old_fd = open_lock();
    ASSERT_GE(old_fd, 0);
    // A cleaner removed the file, and another owner made a new one under the same name.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_EQ(base::lock_if_still_named(old_fd, AT_FDCWD, path_, base::LockMode::Exclusive),
              base::Result<bool>(false));
    const int new_fd = open_lock();
    EXPECT_EQ(base::lock_if_still_named(old_fd, AT_FDCWD, path_, base::LockMode::Exclusive),
              base::Result<bool>(false));
    // Relative to an open folder, as the updater's scratch folders are checked.
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(
        base::lock_if_still_named(new_fd, folder, "held.lock", base::LockMode::ExclusiveOrNone),
        base::Result<bool>(true));
    // A link under the name is not followed.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_EQ(::symlink((path_ + ".new").c_str(), path_.c_str()), 0);
    EXPECT_EQ(base::lock_if_still_named(new_fd, folder, "held.lock", base::LockMode::Exclusive),
              base::Result<bool>(false));
    for (int fd : {old_fd, new_fd, folder}) ::close(fd);
}

TEST_F(OwnerLock, AFailingLockIsAnErrorWithItsReason) {
    const auto locked = base::lock_if_still_named(-1, AT_FDCWD, path_, base::LockMode::Shared);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "cannot lock " + path_ + ": Bad file descriptor");
}

}  // namespace
