// The operating system's answers that the launcher needs as well. They are kept apart from
// path.cpp, whose file reading pulls in the C++ streams: the launcher links the C++ library
// statically, and only the object files it calls into are linked.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"

namespace base {

Result<std::string> executable_path() {
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail(os_error(errno));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string os_error(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text;
}

}  // namespace base
