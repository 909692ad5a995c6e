// The desktop's colour scheme against the real test portal (tests/peers) on a private
// dbus-daemon: the first answer and later changes both arrive on the main context.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "../peers/private_bus.hpp"
#include "shell/impl.hpp"

namespace {

void set_colour_scheme(GDBusConnection* bus, std::uint32_t value) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "co.quorvantis.TestControl", "SetColorScheme", g_variant_new("(u)", value), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
}

TEST(Appearance, FollowsThePortalWithoutAThread) {
    test_bus::PrivateBus::instance->start();
    const std::string dir = test_bus::temp_dir();
    const std::string log = dir + "/portal.jsonl";
    GError* error = nullptr;
    GSubprocess* portal =
        g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "/usr/bin/python3", OLVEX_PORTAL_PEER,
                         "--log", log.c_str(), "--color-scheme", "1", nullptr);
    ASSERT_NE(portal, nullptr) << error->message;
    // The session bus connection exists before, as GApplication holds it in the app.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    ASSERT_TRUE(test_bus::wait_until([&] {
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean present = FALSE;
        if (owned != nullptr) {
            g_variant_get(owned, "(b)", &present);
            g_variant_unref(owned);
        }
        return present == TRUE;
    }));

    const std::size_t before = test_bus::thread_count();
    // An app object without a window: only the recorded scheme is looked at here.
    shell::App* app = shell::App::Impl::create(shell::Builder{}, shell::Context{});
    shell::start_appearance_watch(*app);
    ASSERT_TRUE(test_bus::wait_until([] { return shell::colour_scheme() == 1u; }));
    EXPECT_EQ(test_bus::thread_count(), before);

    for (std::uint32_t value : {2u, 0u, 1u}) {
        set_colour_scheme(bus, value);
        EXPECT_TRUE(test_bus::wait_until([&] { return shell::colour_scheme() == value; })) << value;
    }
    EXPECT_EQ(test_bus::thread_count(), before);

    g_object_unref(bus);
    test_bus::stop(portal);
    std::filesystem::remove_all(dir);
}

}  // namespace
