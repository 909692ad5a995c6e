#include "launcher/bus_probe.hpp"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

// Owning handles for the few libdbus objects this file makes.
struct Error {
    DBusError error;
    Error() { dbus_error_init(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { dbus_error_free(&error); }
};

struct Message {
    DBusMessage* message;
    explicit Message(DBusMessage* m) : message(m) {}
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() {
        if (message != nullptr) dbus_message_unref(message);
    }
};

// A private connection is never shared with other code and has to be closed before the last
// reference goes.
struct Connection {
    DBusConnection* connection;
    explicit Connection(DBusConnection* c) : connection(c) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (connection == nullptr) return;
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};

// Only Unix socket addresses are opened here. libdbus would also open a TCP address, with a
// connect that has no time limit, and spawn a program for the autolaunch and unixexec
// transports; such addresses are left to GIO in the hand-over helper.
bool only_unix_sockets(const char* address) {
    Error error;
    DBusAddressEntry** entries = nullptr;
    int count = 0;
    if (!dbus_parse_address(address, &entries, &count, &error.error)) return false;
    bool all = count > 0;
    for (int i = 0; i < count; ++i)
        all = all && std::string_view(dbus_address_entry_get_method(entries[i])) == "unix";
    dbus_address_entries_free(entries);
    return all;
}

// libdbus connects a Unix socket with a blocking connect, which waits for as long as the
// listening side keeps its queue full and accepts nothing, as a stopped bus daemon does. While
// an object of this class lives, a timer interrupts this thread at the deadline, and the
// connect then fails with EINTR. The handler does nothing; it only keeps the signal from ending
// the process. The previous handler of SIGALRM is put back at the end.
class ConnectLimit {
  public:
    explicit ConnectLimit(Clock::time_point deadline) {
        struct sigaction interrupt = {};
        interrupt.sa_handler = [](int) {};
        sigemptyset(&interrupt.sa_mask);
        if (::sigaction(SIGALRM, &interrupt, &previous_) != 0) return;
        installed_ = true;
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
        armed_ = true;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(deadline - Clock::now(), Clock::duration(1)));
        itimerspec when = {};
        when.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
        // Again every 10 ms after the deadline: a signal that comes just before the connect
        // starts to wait interrupts nothing.
        when.it_interval.tv_nsec = 10 * 1000 * 1000;
        ::timer_settime(timer_, 0, &when, nullptr);
    }
    ConnectLimit(const ConnectLimit&) = delete;
    ConnectLimit& operator=(const ConnectLimit&) = delete;
    ~ConnectLimit() {
        if (armed_) ::timer_delete(timer_);
        if (installed_) ::sigaction(SIGALRM, &previous_, nullptr);
    }
    // Whether the connect is bounded; without the timer it could wait for ever.
    bool bounded() const { return armed_; }

  private:
    struct sigaction previous_ = {};
    timer_t timer_{};
    bool installed_ = false;
    bool armed_ = false;
};

DBusMessage* bus_call(const char* member) {
    return dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", member);
}

}  // namespace

std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    char* escaped = dbus_address_escape_value(path.c_str());
    if (escaped == nullptr) return {};
    std::string out = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return out;
}

Owner name_has_owner(std::string_view address, std::string_view name,
                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string address_text(address);
    const std::string name_text(name);
    // libdbus ends the process on a string argument that is not UTF-8.
    if (!only_unix_sockets(address_text.c_str()) || name_text.find('\0') != std::string::npos ||
        !dbus_validate_utf8(name_text.c_str(), nullptr))
        return Owner::Unknown;
    // Like GIO, libdbus takes the first address of the list that connects.
    Error error;
    Connection bus(nullptr);
    {
        const ConnectLimit limited(deadline);
        if (!limited.bounded()) return Owner::Unknown;
        bus.connection = dbus_connection_open_private(address_text.c_str(), &error.error);
    }
    if (bus.connection == nullptr) return Owner::Unknown;
    // Hello must be the first message; the question follows at once, without waiting for
    // Hello's reply, which libdbus then reads past.
    Message hello(bus_call("Hello"));
    Message question(bus_call("NameHasOwner"));
    const char* name_argument = name_text.c_str();
    if (hello.message == nullptr || question.message == nullptr ||
        !dbus_message_append_args(question.message, DBUS_TYPE_STRING, &name_argument,
                                  DBUS_TYPE_INVALID) ||
        !dbus_connection_send(bus.connection, hello.message, nullptr))
        return Owner::Unknown;
    // The time limit of a blocking call does not cover the authentication: libdbus waits for
    // the bus's first answers as long as the socket stays open. The authentication is
    // therefore driven here, one bounded step at a time.
    auto left = [deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    };
    while (!dbus_connection_get_is_authenticated(bus.connection)) {
        if (left() <= 0 || !dbus_connection_read_write(bus.connection, static_cast<int>(left())))
            return Owner::Unknown;
    }
    if (left() <= 0) return Owner::Unknown;
    // An error reply, a broken or refused connection and the time limit all give no reply.
    Message reply(dbus_connection_send_with_reply_and_block(
        bus.connection, question.message, static_cast<int>(left()), &error.error));
    dbus_bool_t owned = FALSE;
    if (reply.message == nullptr || !dbus_message_has_signature(reply.message, "b") ||
        !dbus_message_get_args(reply.message, &error.error, DBUS_TYPE_BOOLEAN, &owned,
                               DBUS_TYPE_INVALID))
        return Owner::Unknown;
    return owned ? Owner::Owned : Owner::NotOwned;
}

}  // namespace launcher
