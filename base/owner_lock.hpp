#pragma once
// A lock file held for its owner's lifetime, and taken by a cleaner to prove that the owner is
// gone. The owner opens the lock file and keeps a lock on it for as long as it lives (the kernel
// drops the lock when the process ends, however it ends); a cleaner takes an exclusive lock
// without waiting, and only when it gets one removes what the owner left, the lock file last
// and while still holding it. A lock counts only on the file that is still under the lock's
// name: one taken on a file that a cleaner has unlinked in the meantime protects nothing, and
// the owner starts over. Plain POSIX.
#include <sys/stat.h>

#include <string>

#include "base/result.hpp"

namespace base {

// Whether two stat results describe the same file.
[[nodiscard]] bool same_file(const struct stat& a, const struct stat& b);

enum class LockMode {
    Shared,           // waits; for owners that share one lock file
    Exclusive,        // waits
    ExclusiveOrNone,  // does not wait; for a single owner and for a cleaner
};

// Locks the open file `fd` and reports whether it is still the file named `name` relative to
// the folder `dir_fd` (AT_FDCWD for a path; a final link is not followed). False when the lock
// is held by another (ExclusiveOrNone) or the name no longer leads to `fd`'s file; the error is
// a lock that failed for another reason, as "cannot lock <name>: <reason>".
[[nodiscard]] Result<bool> lock_if_still_named(int fd, int dir_fd, const std::string& name,
                                               LockMode mode);

}  // namespace base
