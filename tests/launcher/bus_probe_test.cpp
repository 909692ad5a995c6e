// The launcher's bus probe against a real bus daemon (GIO's test bus starts a private
// dbus-daemon), and against small socket servers that misbehave in the ways a broken or
// foreign bus could.
#include "launcher/bus_probe.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using launcher::name_has_owner;
using launcher::Owner;
using namespace std::chrono_literals;

class RealBus : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        GError* error = nullptr;
        // A message-bus connection registers with the daemon and gets a unique name, which
        // RequestName in own() needs; authenticating as client is what lets it talk to the daemon
        // at all.
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // A failed connection stops the test before its body, and TearDown still runs, which is
        // why it checks connection_ for null before closing.
        ASSERT_NE(connection_, nullptr) << (error ? error->message : "");
    }
    // The client connection is closed before the daemon is brought down, the reverse of SetUp.
    void TearDown() override {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    // Takes a well-known name on the fixture's own connection, so that probes against the same
    // address can see an owner; a null reply means the call failed or did not return the single
    // unsigned reply.
    void own(const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    GTestDBus* bus_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::string address_;
};

// The same name is probed before and after it is taken, and a second name must stay unowned, so
// the result depends on the name and not only on reaching the bus.
TEST_F(RealBus, TellsAnOwnedNameFromOneThatIsNot) {
    EXPECT_EQ(name_has_owner(address_, "co.example.Probe"), Owner::NotOwned);
    own("co.example.Probe");
    EXPECT_EQ(name_has_owner(address_, "co.example.Probe"), Owner::Owned);
    EXPECT_EQ(name_has_owner(address_, "co.example.Other"), Owner::NotOwned);
}

TEST_F(RealBus, TakesTheFirstAddressOfTheListThatConnects) {
    own("co.example.Probe");
    // Entries are separated by ';'; the first names a socket that cannot exist, so an Owned answer
    // can only come from the second, real bus.
    const std::string list = "unix:path=/nonexistent/olvex/bus;" + address_;
    EXPECT_EQ(name_has_owner(list, "co.example.Probe"), Owner::Owned);
}

TEST(BusProbe, AddressesItDoesNotSpeakAreLeftToGio) {
    for (const char* address :
         {"", "tcp:host=127.0.0.1,port=1", "unix:tmpdir=/tmp", "unix:path=/nonexistent/olvex/bus",
          "unix:path=%zz", "unix:path=/a%2", "unix:guid=1234", "unix:path=/a,abstract=b",
          "nonsense", "autolaunch:"}) {
        // The short limit bounds any wait on these addresses, and the address is streamed so a
        // failing entry names itself.
        EXPECT_EQ(name_has_owner(address, "co.example.Probe", 200ms), Owner::Unknown) << address;
    }
}

// A listening socket that runs `serve` on the first connection it accepts.
class FakeBus {
  public:
    template <typename Serve>
    explicit FakeBus(Serve serve) {
        // The folder name joins the process id with a per-instance counter, so successive fakes in
        // one process never share a socket path.
        dir_ = std::filesystem::temp_directory_path() /
               ("olvex-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "bus").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // The thread serves only the first client; closing it after serve returns gives the client
        // end-of-file.
        thread_ = std::thread([this, serve] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            serve(client);
            ::close(client);
        });
    }
    // Shutting down the listening socket makes an accept that is still waiting fail, so join
    // returns even when no client ever connected.
    ~FakeBus() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }
    std::string address() const { return "unix:path=" + path_; }

  private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
};

// Answers the authentication with `auth` and the calls that follow it with `messages`.
void serve(int fd, const std::string& auth, const std::string& messages) {
    // The single read takes whatever the client sent first, however many lines that is; the
    // contents are not checked.
    char buffer[4096];
    (void)::read(fd, buffer, sizeof buffer);
    (void)::write(fd, auth.data(), auth.size());
    // With no messages the fake answers only the authentication, so cases that stop there never
    // see a second read.
    if (!messages.empty()) {
        (void)::read(fd, buffer, sizeof buffer);
        (void)::write(fd, messages.data(), messages.size());
    }
    // The connection stays open for a while after the last reply, so the client sees the replies
    // before the end of the stream.
    std::this_thread::sleep_for(300ms);
}

TEST(BusProbe, ABusThatMisbehavesGivesNoAnswer) {
    // An acceptance line in the shape a bus sends: OK followed by a 32-digit hexadecimal server
    // id.
    const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
    struct Case {
        const char* what;
        std::string auth;
        std::string messages;
    };
    const Case cases[] = {
        {"refuses the authentication", "REJECTED EXTERNAL\r\n", ""},
        {"closes at once", "", ""},
        {"says more than OK before BEGIN", ok + "l", ""},
        {"accepts, then closes", ok, ""},
        {"sends a message of an unknown byte order", ok,
         std::string("x\1\0\1", 4) + std::string(12, '\0')},
        {"announces a huge message", ok,
         std::string("l\2\0\1\xff\xff\xff\x7f", 8) + std::string(8, '\0')},
        {"sends a header field of a type it cannot skip", ok,
         std::string("l\2\0\1\0\0\0\0\1\0\0\0\x08\0\0\0", 16) + std::string("\5\1v\0\0\0\0\0", 8)},
    };
    // Each fake lives for one iteration and its destructor waits for the served connection to
    // finish, so every case that connects adds at least the 300 ms sleep.
    for (const auto& c : cases) {
        FakeBus bus([&c](int fd) { serve(fd, c.auth, c.messages); });
        EXPECT_EQ(name_has_owner(bus.address(), "co.example.Probe", 2s), Owner::Unknown) << c.what;
    }
}

// Answers the authentication, and the offer to pass file descriptors, that a client makes
// before its calls; afterwards it reads and never answers.
void authenticate_then_fall_silent(int fd) {
    const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
    char buffer[4096];
    // Up to eight reads, and every marker is checked in each one, since a client may send AUTH,
    // NEGOTIATE_UNIX_FD and BEGIN in separate writes or together in one.
    for (int i = 0; i < 8; ++i) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        const std::string_view in(buffer, static_cast<size_t>(n));
        if (in.find("AUTH") != std::string_view::npos) (void)::write(fd, ok.data(), ok.size());
        if (in.find("NEGOTIATE_UNIX_FD") != std::string_view::npos)
            (void)::write(fd, "AGREE_UNIX_FD\r\n", 15);
        if (in.find("BEGIN") != std::string_view::npos) break;
    }
    // The silence outlasts the 1200 ms bound the test allows, so only the probe's own limit can
    // end the wait in time.
    std::this_thread::sleep_for(1500ms);
}

TEST(BusProbe, ABusThatNeverAnswersEndsAtTheLimit) {
    struct Case {
        const char* what;
        void (*serve)(int fd);
    } cases[] = {
        {"never answers the authentication",
         [](int fd) {
             char buffer[1024];
             (void)::read(fd, buffer, sizeof buffer);
             std::this_thread::sleep_for(1500ms);
         }},
        {"authenticates, then never answers the call", authenticate_then_fall_silent},
    };
    for (const auto& c : cases) {
        FakeBus bus(c.serve);
        // Elapsed time is measured before the fake is destroyed, so its 1500 ms sleep does not
        // count; 300 ms of limit against a 1200 ms bound leaves room for setup.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(name_has_owner(bus.address(), "co.example.Probe", 300ms), Owner::Unknown)
            << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << c.what;
    }
}

TEST(BusProbe, ABusThatAcceptsNothingEndsAtTheLimit) {
    // A listening socket whose queue is full, as that of a stopped bus daemon becomes: a
    // blocking connect to it waits until the daemon accepts again.
    const auto dir =
        std::filesystem::temp_directory_path() / ("olvex-probe-full-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A backlog of zero lets the queue fill after very few connections.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (;;) {
        // Non-blocking sockets let the filling loop stop at the first refused connect instead of
        // waiting; the queued sockets stay open until after the probe, keeping the queue full.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(name_has_owner("unix:path=" + path, "co.example.Probe", 300ms), Owner::Unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    for (const int fd : queued) ::close(fd);
    ::close(listener);
    std::filesystem::remove_all(dir);
}

// Both variables are saved first and put back at the end, since the test changes the process
// environment that later tests share.
TEST(BusProbe, FindsTheSessionBusLikeGio) {
    const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = saved_address ? saved_address : "";
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = saved_runtime ? saved_runtime : "";

    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x", 1);
    EXPECT_EQ(launcher::session_bus_address(), "unix:path=/x");

    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    {
        // The fake serves nothing; it only provides a live socket named "bus" whose folder becomes
        // the runtime folder, so the address must be unix:path= followed by that socket's path.
        FakeBus bus([](int) {});
        // The fake's socket path, recovered by removing the "unix:path=" prefix.
        const auto dir = bus.address().substr(std::string("unix:path=").size());
        const auto parent = std::filesystem::path(dir).parent_path();
        ::setenv("XDG_RUNTIME_DIR", parent.c_str(), 1);
        EXPECT_EQ(launcher::session_bus_address(), bus.address());
        // A runtime folder without the socket: no address at all.
        ::setenv("XDG_RUNTIME_DIR", "/nonexistent/olvex", 1);
        EXPECT_EQ(launcher::session_bus_address(), "");
        // Bytes outside the plain set are escaped.
        const auto odd = std::filesystem::temp_directory_path() / "olvex probe %dir";
        std::filesystem::create_directories(odd);
        std::filesystem::create_symlink(dir, odd / "bus");
        ::setenv("XDG_RUNTIME_DIR", odd.c_str(), 1);
        EXPECT_EQ(launcher::session_bus_address(),
                  "unix:path=" + std::string(std::filesystem::temp_directory_path()) +
                      "/olvex%20probe%20%25dir/bus");
        std::filesystem::remove_all(odd);
    }

    // DBUS_SESSION_BUS_ADDRESS is already unset here, so it only needs setting again if it had a
    // value before.
    if (saved_address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (saved_runtime)
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
