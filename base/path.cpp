/*
 * The path tests split both sides with path_components and compare the component lists, so doubled
 * slashes, "." parts and trailing slashes vanish before any comparison. join_path only
 * concatenates, and read_file and getenv_opt turn the C++ streams and getenv into Result and
 * optional values.
 */
#include "base/path.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"

namespace base {

PathComponents path_components(std::string_view path) {
    PathComponents c;
    c.absolute = !path.empty() && path.front() == '/';
    std::size_t start = 0;
    // The <= lets the loop see the empty part after a trailing slash: for "a/" it takes "a", then
    // "" (dropped), and start reaches 3. An empty path gives one empty part and no components.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") c.parts.push_back(part);
        start = end + 1;
    }
    return c;
}

bool paths_equal(std::string_view a, std::string_view b) {
    const PathComponents p = path_components(a), q = path_components(b);
    return p.absolute == q.absolute && p.parts == q.parts;
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    const PathComponents p = path_components(path), q = path_components(prefix);
    // A prefix with more parts can never match; "/mnt/app2/x" against "/mnt/app" fails at the
    // second part, "app2" against "app".
    if (p.absolute != q.absolute || q.parts.size() > p.parts.size()) return false;
    for (std::size_t i = 0; i < q.parts.size(); ++i)
        if (p.parts[i] != q.parts[i]) return false;
    return true;
}

bool path_ends_with(std::string_view path, std::string_view suffix) {
    const PathComponents p = path_components(path), q = path_components(suffix);
    // An absolute suffix can match only the whole path.
    if (q.absolute) return p.absolute && p.parts == q.parts;
    if (q.parts.size() > p.parts.size()) return false;
    // offset lines the suffix up with the path's tail: for parts a, b, c and suffix b, c it is 1.
    const std::size_t offset = p.parts.size() - q.parts.size();
    for (std::size_t i = 0; i < q.parts.size(); ++i)
        if (p.parts[offset + i] != q.parts[i]) return false;
    return true;
}

std::optional<std::string> last_component(std::string_view path) {
    const PathComponents c = path_components(path);
    // ".." names no file of its own, so it gives nothing, like an empty path.
    if (c.parts.empty() || c.parts.back() == "..") return std::nullopt;
    return std::string(c.parts.back());
}

std::string join_path(std::string_view dir, std::string_view rel) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += rel;
    return out;
}

Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A failed open reports errno's text.
    if (!in) return fail("cannot read " + utf8_lossy(path) + ": " + os_error(errno));
    std::ostringstream s;
    s << in.rdbuf();
    // bad() after the copy catches a read error that happened partway through the file.
    if (in.bad()) return fail("cannot read " + utf8_lossy(path));
    return s.str();
}

std::optional<std::string> getenv_opt(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace base
