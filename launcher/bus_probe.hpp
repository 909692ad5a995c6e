// Whether a name has an owner on the session bus, asked with libdbus-1 (which loads neither
// GLib nor the toolkit). The launcher asks this first, before GIO has done anything: on a first
// launch the answer is "no owner", and then the app is started at once, without the cost of
// GIO's bus connection (its worker thread, its type system and two more round trips).
//
// Only a clear answer from the bus counts. Every address this does not open (anything but Unix
// socket addresses), every refused or broken connection, every reply it does not understand and
// a bus that does not answer within the time limit, the authentication included, give Unknown,
// and the launcher then asks again with GIO, which knows every transport and every way to find
// the bus.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace launcher {

enum class Owner { Owned, NotOwned, Unknown };

// The address of the session bus as GIO finds it without starting one: the variable
// DBUS_SESSION_BUS_ADDRESS, otherwise the socket "bus" in XDG_RUNTIME_DIR if it exists.
// Empty when there is neither.
std::string session_bus_address();

// Asks the bus at `address` (D-Bus address syntax) whether `name` has an owner.
Owner name_has_owner(std::string_view address, std::string_view name,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace launcher
