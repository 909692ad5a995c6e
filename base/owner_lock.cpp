/*
 * Takes a flock on an already open lock file, then compares device and inode of the open file with
 * whatever the name now leads to, so that a lock won on a file that was unlinked or replaced
 * meanwhile is reported as false rather than as held.
 */
#include "base/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/utf8.hpp"

namespace base {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<bool> lock_if_still_named(int fd, int dir_fd, const std::string& name, LockMode mode) {
    const int operation = mode == LockMode::Shared      ? LOCK_SH
                          : mode == LockMode::Exclusive ? LOCK_EX
                                                        : LOCK_EX | LOCK_NB;
    int rc;
    // A signal that interrupts a waiting lock only restarts the wait.
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Only ExclusiveOrNone asks for LOCK_NB, so only there does EWOULDBLOCK mean another
        // holder.
        if (errno == EWOULDBLOCK && mode == LockMode::ExclusiveOrNone) return false;
        return fail("cannot lock " + utf8_lossy(name) + ": " + os_error(errno));
    }
    struct stat held {};
    struct stat named {};
    // A failing fstat or fstatat also gives false, not an error.
    return ::fstat(fd, &held) == 0 &&
           ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, named);
}

}  // namespace base
