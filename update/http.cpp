#include "update/http.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/format.hpp"
#include "base/glib.hpp"

namespace update {
namespace {

template <typename T>
using GPtr = base::GObjectPtr<T>;

// Pushes a private main context for the life of one request, so that the session's
// sources never land on a context that another part of the program iterates.
struct ContextScope {
    GMainContext* context = g_main_context_new();
    ContextScope() { g_main_context_push_thread_default(context); }
    ~ContextScope() {
        // The session, its connection and streams are gone by now, but closing a connection
        // that an asynchronous step left behind is itself queued here: let it run, or the
        // socket would stay open with nobody to close it.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

// Cancels the request when its time is up: a timeout source on the request's own context,
// which runs while the request waits for the network, so no thread is needed to watch the
// clock. Everything here happens on the requesting thread.
struct Deadline {
    GCancellable* cancellable;
    GSource* source = nullptr;
    bool fired = false;

    Deadline(GMainContext* context, GCancellable* c,
             std::optional<std::chrono::milliseconds> timeout)
        : cancellable(c) {
        if (!timeout) return;
        source = g_timeout_source_new(static_cast<guint>(
            std::clamp<std::int64_t>(timeout->count(), 0, std::numeric_limits<guint>::max())));
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Deadline*>(data);
                self->fired = true;
                g_cancellable_cancel(self->cancellable);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context);
    }
    ~Deadline() {
        if (source == nullptr) return;
        g_source_destroy(source);
        g_source_unref(source);
    }
    bool timed_out() const { return fired; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
};

// The result of one asynchronous step, waited for by iterating the request's context.
struct Step {
    GAsyncResult* result = nullptr;
    Step() = default;
    ~Step() {
        if (result != nullptr) g_object_unref(result);
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    static void done(GObject*, GAsyncResult* result, gpointer data) {
        static_cast<Step*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    GAsyncResult* wait(GMainContext* context) {
        while (result == nullptr) g_main_context_iteration(context, TRUE);
        return result;
    }
};

struct TrustContext {
    GTlsCertificate* extra = nullptr;
};

bool is_loopback_host(const char* host) {
    if (host == nullptr) return false;
    const std::string_view h(host);
    return h == "localhost" || h == "127.0.0.1";
}

// Runs only when the system store has refused the server's certificate. The refusal
// is overturned for exactly one certificate on exactly the loopback host; everywhere
// else the system's verdict stands.
gboolean on_accept_certificate(SoupMessage* message, GTlsCertificate* peer,
                               GTlsCertificateFlags /*errors*/, gpointer user_data) {
    const auto* trust = static_cast<const TrustContext*>(user_data);
    if (trust->extra == nullptr || peer == nullptr) return FALSE;
    GUri* uri = soup_message_get_uri(message);
    if (!is_loopback_host(g_uri_get_host(uri))) return FALSE;
    return g_tls_certificate_is_same(peer, trust->extra);
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool valid_header(const Header& header) {
    if (header.first.empty() || !std::ranges::all_of(header.first, [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    return std::ranges::none_of(header.second,
                                [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

base::Result<HttpHead> http_get(const HttpRequest& request, const OnHead& on_head,
                                const OnChunk& on_chunk) {
    for (const auto& header : request.headers) {
        if (!valid_header(header)) {
            return base::fail(base::sfmt("invalid HTTP header `{}`", header.first));
        }
    }
    base::ErrorSlot error;
    base::GUriPtr uri(
        g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), error.out()));
    if (!uri) return base::fail(base::sfmt("invalid URL {}: {}", request.url, error.text()));
    const std::string_view scheme = g_uri_get_scheme(uri.get());
    if (scheme != "https" && scheme != "http") {
        return base::fail(base::sfmt("unsupported URL scheme in {}", request.url));
    }

    TrustContext trust;
    GPtr<GTlsCertificate> extra;
    if (!request.extra_loopback_cert_pem.empty()) {
        extra.reset(g_tls_certificate_new_from_pem(request.extra_loopback_cert_pem.c_str(), -1,
                                                   error.out()));
        if (!extra) {
            return base::fail("the extra loopback certificate is invalid: " + error.text());
        }
        trust.extra = extra.get();
    }

    ContextScope scope;
    GPtr<SoupSession> session(soup_session_new());
    // Without a page-given limit a stalled server still cannot hold the worker forever.
    soup_session_set_timeout(session.get(), request.timeout ? 0 : 60);
    if (!request.decode_content) {
        soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    }
    GPtr<GProxyResolver> resolver;
    if (request.proxy) {
        if (!g_uri_is_valid(request.proxy->c_str(), G_URI_FLAGS_NONE, error.out())) {
            return base::fail(base::sfmt("invalid proxy URL {}: {}", *request.proxy, error.text()));
        }
        resolver.reset(g_simple_proxy_resolver_new(request.proxy->c_str(), nullptr));
        soup_session_set_proxy_resolver(session.get(), resolver.get());
    }

    GPtr<SoupMessage> message(soup_message_new_from_uri("GET", uri.get()));
    g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(on_accept_certificate),
                     &trust);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : request.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }

    GPtr<GCancellable> cancellable(g_cancellable_new());
    Deadline deadline(scope.context, cancellable.get(), request.timeout);
    const auto failure = [&](const GError* error) {
        if (deadline.timed_out()) {
            return base::sfmt("the request to {} timed out after {} ms", request.url,
                              request.timeout ? request.timeout->count() : 0);
        }
        return base::sfmt("error sending request for url ({}): {}", request.url,
                          base::error_text(error));
    };

    // The session and its streams are driven asynchronously on the private context, so that
    // the deadline's source runs while the request waits.
    Step sent;
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(),
                            Step::done, &sent);
    GPtr<GInputStream> body(
        soup_session_send_finish(session.get(), sent.wait(scope.context), error.out()));
    if (!body) return base::fail(failure(error.get()));
    const auto close_body = [&] {
        Step closed;
        g_input_stream_close_async(body.get(), G_PRIORITY_DEFAULT, nullptr, Step::done, &closed);
        (void)g_input_stream_close_finish(body.get(), closed.wait(scope.context), nullptr);
    };

    HttpHead head;
    head.status = soup_message_get_status(message.get());
    const char* reason = soup_message_get_reason_phrase(message.get());
    head.reason =
        reason != nullptr && *reason != '\0' ? reason : soup_status_get_phrase(head.status);
    SoupMessageHeaders* response = soup_message_get_response_headers(message.get());
    if (soup_message_headers_get_encoding(response) == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_one(response, "Content-Length") != nullptr) {
        head.content_length = soup_message_headers_get_content_length(response);
    }
    if (!on_head(head)) {
        close_body();
        return head;
    }

    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t total = 0;
    while (true) {
        Step read;
        g_input_stream_read_async(body.get(), buffer.data(), buffer.size(), G_PRIORITY_DEFAULT,
                                  cancellable.get(), Step::done, &read);
        const gssize n =
            g_input_stream_read_finish(body.get(), read.wait(scope.context), error.out());
        if (n < 0) return base::fail(failure(error.get()));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (auto ok = on_chunk(std::span(buffer.data(), static_cast<std::size_t>(n))); !ok) {
            return base::fail(ok.error());
        }
    }
    close_body();
    // A body cut short must never pass for a complete one.
    if (head.content_length && request.decode_content == false && total != *head.content_length) {
        return base::fail(base::sfmt("the response from {} ended after {} of {} bytes", request.url,
                                     total, *head.content_length));
    }
    return head;
}

}  // namespace update
