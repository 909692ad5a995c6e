/*
 * Turns a possibly null GError into text, with a fixed fallback.
 */
#include "base/glib.hpp"

namespace base {

std::string error_text(const GError* error) {
    if (error == nullptr || error->message == nullptr) return "unknown error";
    return error->message;
}

}  // namespace base
