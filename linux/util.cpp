#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/linux.hpp"
#include "linux/process.hpp"

extern char** environ;

namespace linux_integration {
namespace {

struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

// Splits a path the way path comparisons need it: empty and "." components carry no meaning.
Components components(std::string_view path) {
    Components c;
    c.absolute = !path.empty() && path.front() == '/';
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") c.parts.push_back(part);
        start = end + 1;
    }
    return c;
}

// The length of the valid UTF-8 sequence at the start of `s`, or the length of its longest
// valid prefix as a negative number (at least -1) when the sequence is broken.
int sequence_length(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (static_cast<size_t>(k) >= s.size()) return -k;
        unsigned char b = byte(static_cast<size_t>(k));
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
    }
    return need + 1;
}

}  // namespace

EnvList current_environment() {
    EnvList env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // A name never starts with "=", so the separator is searched from the second byte.
        size_t eq = entry.find('=', 1);
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> env_get(const EnvList& env, std::string_view name) {
    for (const auto& [n, v] : env)
        if (n == name) return v;
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        int len = sequence_length(bytes.substr(i));
        if (len > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(len)));
            i += static_cast<size_t>(len);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-len);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        int len = sequence_length(bytes.substr(i));
        if (len < 0) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    Components p = components(path), q = components(prefix);
    if (p.absolute != q.absolute || q.parts.size() > p.parts.size()) return false;
    for (size_t i = 0; i < q.parts.size(); ++i)
        if (p.parts[i] != q.parts[i]) return false;
    return true;
}

bool path_ends_with(std::string_view path, std::string_view suffix) {
    Components p = components(path), q = components(suffix);
    if (q.absolute) return paths_equal(path, suffix);
    if (q.parts.size() > p.parts.size()) return false;
    size_t offset = p.parts.size() - q.parts.size();
    for (size_t i = 0; i < q.parts.size(); ++i)
        if (p.parts[offset + i] != q.parts[i]) return false;
    return true;
}

bool paths_equal(std::string_view a, std::string_view b) {
    Components p = components(a), q = components(b);
    return p.absolute == q.absolute && p.parts == q.parts;
}

std::expected<std::string, std::string> running_executable_path() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(os_error(errno));
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace linux_integration
