#pragma once
// Owning pointers for GLib's reference-counted and allocated objects, and the one place where a
// GError becomes our text. Only for folders that link olvex_base_glib (see CMakeLists.txt).
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace base {

// Calls `Free` on a non-null pointer; the deleter of the pointers below.
template <auto Free>
struct GFree {
    template <class T>
    void operator()(T* pointer) const noexcept {
        if (pointer != nullptr) Free(pointer);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GFree<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, GFree<g_free>>;
using GStrvPtr = std::unique_ptr<gchar*, GFree<g_strfreev>>;
using GErrorPtr = std::unique_ptr<GError, GFree<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, GFree<g_variant_unref>>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, GFree<g_variant_iter_free>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GFree<g_key_file_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GFree<g_bytes_unref>>;
using GUriPtr = std::unique_ptr<GUri, GFree<g_uri_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GFree<g_main_context_unref>>;

// Connects `handler` to `signal` of `instance` with `data` that belongs to the connection: the
// data is deleted when the handler is disconnected, which happens at the latest when the
// instance is finalised. `flags` as for g_signal_connect_data (G_CONNECT_AFTER, say).
template <class T, class Handler>
gulong connect_owning(gpointer instance, const char* signal, Handler handler, T* data,
                      GConnectFlags flags = G_CONNECT_DEFAULT) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), data,
        [](gpointer owned, GClosure*) { delete static_cast<T*>(owned); }, flags);
}

// The error's message, or "unknown error" for no error or one without a message. The error is
// not freed: hold it in a GErrorPtr.
[[nodiscard]] std::string error_text(const GError* error);

// Receives a GError through a function's out parameter and frees it when the scope ends:
//   ErrorSlot error;
//   if (!g_file_get_contents(path, &text, nullptr, error.out())) return fail(error.text());
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { reset(); }

    // For the out parameter; an error still held is freed first.
    [[nodiscard]] GError** out() {
        reset();
        return &error_;
    }
    [[nodiscard]] GError* get() const { return error_; }
    [[nodiscard]] std::string text() const { return error_text(error_); }
    void reset() {
        if (error_ != nullptr) g_error_free(error_);
        error_ = nullptr;
    }

  private:
    GError* error_ = nullptr;
};

}  // namespace base
