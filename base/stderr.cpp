/*
 * Writes a line and its newline to standard error, joining them into one buffer first so that they
 * go out together.
 */
#include "base/stderr.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

void eprintln(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        // On an error or a zero-byte write, it gives up silently.
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace base
