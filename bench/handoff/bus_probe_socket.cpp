// Today's probe that speaks the bus's wire protocol by hand, kept here so that run.py can
// measure a first launch with it next to the launcher's probe on libdbus-1.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "launcher/bus_probe.hpp"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

// The bus's reply to the call is small; a message larger than this is not one this code
// expects, and the answer becomes Unknown instead of a large read.
constexpr uint32_t kMaxMessage = 64 * 1024;
constexpr uint32_t kQuerySerial = 2;

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Waits until the socket is ready for `events` or the deadline has passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// Appends what the socket has to `buffer`; false on end of stream, an error or the deadline.
bool receive_more(int fd, std::string& buffer, Clock::time_point deadline) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, deadline)) continue;
        return false;
    }
}

// One address of a D-Bus address list, as far as this code speaks it.
struct UnixAddress {
    std::string path;
    bool abstract = false;
};

std::optional<std::string> unescape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const std::string hex(value.substr(i + 1, 2));
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return std::nullopt;
        out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
        i += 2;
    }
    return out;
}

std::optional<UnixAddress> parse_unix(std::string_view entry) {
    constexpr std::string_view kPrefix = "unix:";
    if (!entry.starts_with(kPrefix)) return std::nullopt;
    entry.remove_prefix(kPrefix.size());
    std::optional<UnixAddress> found;
    while (!entry.empty()) {
        const size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = pair.substr(0, eq);
        if (key != "path" && key != "abstract") continue;  // guid and the like
        auto value = unescape(pair.substr(eq + 1));
        if (!value || value->empty() || found) return std::nullopt;
        found = UnixAddress{*value, key == "abstract"};
    }
    return found;
}

std::optional<Socket> connect_unix(const UnixAddress& address) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const size_t offset = address.abstract ? 1 : 0;
    if (address.path.size() + offset >= sizeof sa.sun_path) return std::nullopt;
    std::memcpy(sa.sun_path + offset, address.path.data(), address.path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               address.path.size() + (address.abstract ? 0 : 1));
    Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) return std::nullopt;
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&sa), length) != 0)
        return std::nullopt;
    return sock;
}

// Little-endian message writer for the two calls this code makes.
class Writer {
  public:
    void align(size_t n) {
        while (out_.size() % n != 0) out_ += '\0';
    }
    void byte(uint8_t v) { out_ += static_cast<char>(v); }
    void u32(uint32_t v) {
        align(4);
        for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    void put_u32_at(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    void string(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        out_ += s;
        out_ += '\0';
    }
    void signature(std::string_view s) {
        byte(static_cast<uint8_t>(s.size()));
        out_ += s;
        out_ += '\0';
    }
    void field(uint8_t code, char type, std::string_view value) {
        align(8);
        byte(code);
        signature(std::string_view(&type, 1));
        if (type == 'g')
            signature(value);
        else
            string(value);
    }
    size_t size() const { return out_.size(); }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// A method call on the bus daemon itself, with an optional single string argument.
std::string bus_call(uint32_t serial, std::string_view member,
                     std::optional<std::string_view> argument) {
    Writer w;
    w.byte('l');
    w.byte(1);  // method call
    w.byte(0);
    w.byte(1);  // protocol version
    w.u32(0);   // body length, set below
    w.u32(serial);
    w.u32(0);  // length of the header fields, set below
    w.align(8);
    const size_t fields_start = w.size();
    w.field(1, 'o', "/org/freedesktop/DBus");
    w.field(2, 's', "org.freedesktop.DBus");
    w.field(3, 's', member);
    w.field(6, 's', "org.freedesktop.DBus");
    if (argument) w.field(8, 'g', "s");
    const size_t fields_end = w.size();
    w.put_u32_at(12, static_cast<uint32_t>(fields_end - fields_start));
    w.align(8);
    const size_t body_start = w.size();
    if (argument) w.string(*argument);
    w.put_u32_at(4, static_cast<uint32_t>(w.size() - body_start));
    return w.take();
}

// Reads the header of one received message. The bus may write in either byte order.
struct Header {
    uint8_t type = 0;
    std::optional<uint32_t> reply_serial;
    size_t body_start = 0;
    size_t total = 0;
    bool big_endian = false;
};

uint32_t read_u32(std::string_view data, size_t at, bool big) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<uint8_t>(data[at + (big ? 3 - i : i)]);
        v |= static_cast<uint32_t>(b) << (8 * i);
    }
    return v;
}

// Two lowercase hexadecimal digits of a byte, as both the authentication and the address
// escaping write them.
void append_hex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// nullopt: more bytes are needed. A Header with type 0: the bytes are not a message this
// code understands.
std::optional<Header> parse_header(std::string_view data) {
    if (data.size() < 16) return std::nullopt;
    Header h;
    if (data[0] != 'l' && data[0] != 'B') return Header{};
    h.big_endian = data[0] == 'B';
    const uint32_t body = read_u32(data, 4, h.big_endian);
    const uint32_t fields = read_u32(data, 12, h.big_endian);
    if (body > kMaxMessage || fields > kMaxMessage) return Header{};
    h.body_start = round_up(16 + fields, 8);
    h.total = h.body_start + body;
    if (data.size() < h.total) return std::nullopt;
    size_t at = 16;
    const size_t end = 16 + fields;
    while (at < end) {
        at = round_up(at, 8);
        if (at + 3 > end) return Header{};
        const auto code = static_cast<uint8_t>(data[at]);
        const auto sig_len = static_cast<uint8_t>(data[at + 1]);
        if (sig_len != 1 || at + 4 > end) return Header{};
        const char type = data[at + 2];
        at += 4;
        if (type == 'u') {
            at = round_up(at, 4);
            if (at + 4 > end) return Header{};
            if (code == 5) h.reply_serial = read_u32(data, at, h.big_endian);
            at += 4;
        } else if (type == 's' || type == 'o') {
            at = round_up(at, 4);
            if (at + 4 > end) return Header{};
            const uint32_t len = read_u32(data, at, h.big_endian);
            if (len > end - at - 4 || at + 4 + len >= end) return Header{};
            at += 4 + len + 1;
        } else if (type == 'g') {
            if (at + 1 > end) return Header{};
            const auto len = static_cast<uint8_t>(data[at]);
            if (at + 2 + len > end) return Header{};
            at += 1 + len + 1;
        } else {
            return Header{};
        }
    }
    h.type = static_cast<uint8_t>(data[1]);
    return h;
}

Owner ask(int fd, std::string_view name, Clock::time_point deadline) {
    // The credentials byte, then authentication as the process's own user.
    const std::string uid = std::to_string(::geteuid());
    std::string hex;
    for (unsigned char c : uid) append_hex(hex, c);
    if (!send_all(fd, std::string("\0AUTH EXTERNAL ", 15) + hex + "\r\n", deadline))
        return Owner::Unknown;
    std::string in;
    while (in.find("\r\n") == std::string::npos) {
        if (in.size() > 512 || !receive_more(fd, in, deadline)) return Owner::Unknown;
    }
    if (!in.starts_with("OK ") || in.size() != in.find("\r\n") + 2) return Owner::Unknown;
    // Hello must be the first message; the question follows at once.
    const std::string calls = "BEGIN\r\n" + bus_call(1, "Hello", std::nullopt) +
                              bus_call(kQuerySerial, "NameHasOwner", name);
    if (!send_all(fd, calls, deadline)) return Owner::Unknown;
    in.clear();
    for (;;) {
        auto header = parse_header(in);
        if (!header) {
            if (!receive_more(fd, in, deadline)) return Owner::Unknown;
            continue;
        }
        if (header->type == 0) return Owner::Unknown;
        if (header->reply_serial == kQuerySerial) {
            // A method return whose body is one boolean; an error or anything else is no answer.
            if (header->type != 2 || header->total - header->body_start != 4) return Owner::Unknown;
            const uint32_t value = read_u32(in, header->body_start, header->big_endian);
            if (value > 1) return Owner::Unknown;
            return value == 1 ? Owner::Owned : Owner::NotOwned;
        }
        in.erase(0, header->total);  // the reply to Hello, or the signal that names us
    }
}

}  // namespace

std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    // Escaped as an address value: every byte outside the plain set becomes %XX.
    std::string out = "unix:path=";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            append_hex(out, c);
        }
    }
    return out;
}

Owner name_has_owner(std::string_view address, std::string_view name,
                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Like GIO, the first address of the list that connects is the bus.
    while (!address.empty()) {
        const size_t semicolon = address.find(';');
        const std::string_view entry = address.substr(0, semicolon);
        address = semicolon == std::string_view::npos ? std::string_view{}
                                                      : address.substr(semicolon + 1);
        const auto unix_address = parse_unix(entry);
        if (!unix_address) return Owner::Unknown;  // GIO may know how to reach it
        auto sock = connect_unix(*unix_address);
        if (!sock) continue;
        return ask(sock->fd(), name, deadline);
    }
    return Owner::Unknown;
}

}  // namespace launcher
