#pragma once
// Paths, files and the environment as the operating system gives them: byte strings, which are
// decoded as text (base/utf8.hpp) only where they are shown. Plain POSIX and the C++ library.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

// A path split for comparison: empty and "." components carry no meaning, ".." keeps its own.
struct PathComponents {
    bool absolute = false;
    std::vector<std::string_view> parts;  // views into the path that was split
};
[[nodiscard]] PathComponents path_components(std::string_view path);

// Component-wise path tests: repeated slashes, "." components and a trailing slash make no
// difference, and "/mnt/app" is not a prefix of "/mnt/app2/x". A suffix that is absolute must
// equal the whole path.
[[nodiscard]] bool paths_equal(std::string_view a, std::string_view b);
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view prefix);
[[nodiscard]] bool path_ends_with(std::string_view path, std::string_view suffix);

// The last component of a path, the way a file name is taken from it ("." components and
// trailing slashes are passed over); nothing for "", "/" and a path whose last component is "..",
// which names no file of its own.
[[nodiscard]] std::optional<std::string> last_component(std::string_view path);

// `dir` and `rel` joined by exactly the one slash that `dir` may lack. No normalisation: an
// empty `dir` gives `rel` as it is.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view rel);

// The path of the running executable as the kernel reports it (/proc/self/exe), or the error
// text.
[[nodiscard]] Result<std::string> executable_path();

// The text of an errno value (thread-safe, unlike strerror).
[[nodiscard]] std::string os_error(int err);

// The whole content of a file; the error is "cannot read <path>: <reason>".
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// The value of an environment variable, if it is set (an empty value is a value).
[[nodiscard]] std::optional<std::string> getenv_opt(const char* name);

}  // namespace base
