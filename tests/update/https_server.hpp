// A real HTTPS server on loopback for the updater tests: libsoup's SoupServer with TLS,
// running its own main loop on a thread of its own so that the blocking client under
// test can talk to it from the test's thread.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace update_test {

struct Route {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool chunked = false;  // no Content-Length: the body goes in chunks
    bool hang = false;     // never answer
    // Sent as the Content-Encoding header; the body is then already encoded that way.
    std::string content_encoding = {};
    // When set, the body goes in chunks of one byte, one every so many milliseconds.
    unsigned trickle_ms = 0;
};

struct SeenRequest {
    std::string path;
    std::map<std::string, std::string> headers;
};

class HttpsServer {
  public:
    HttpsServer(const std::string& cert_file, const std::string& key_file) {
        std::promise<unsigned> port;
        auto ready = port.get_future();
        thread_ =
            std::thread([this, cert_file, key_file, &port] { run(cert_file, key_file, port); });
        port_ = ready.get();
    }
    ~HttpsServer() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(r);
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    bool asked(const std::string& path) {
        for (const auto& r : seen()) {
            if (r.path == path) return true;
        }
        return false;
    }

  private:
    void run(const std::string& cert_file, const std::string& key_file,
             std::promise<unsigned>& port) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        GTlsCertificate* cert =
            g_tls_certificate_new_from_files(cert_file.c_str(), key_file.c_str(), &error);
        SoupServer* server =
            soup_server_new("tls-certificate", cert, "server-header", "olvex-test", nullptr);
        soup_server_add_handler(server, nullptr, &HttpsServer::handle, this, nullptr);
        soup_server_listen_local(server, 0,
                                 static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                                      SOUP_SERVER_LISTEN_IPV4_ONLY),
                                 &error);
        GSList* uris = soup_server_get_uris(server);
        port.set_value(static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data))));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        g_main_loop_run(loop_);
        soup_server_disconnect(server);
        g_object_unref(server);
        g_object_unref(cert);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        // Sources the server left behind must run down before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }

    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer self_ptr) {
        auto* self = static_cast<HttpsServer*>(self_ptr);
        SeenRequest seen{path, {}};
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
        const char* name = nullptr;
        const char* value = nullptr;
        // Header names are case-insensitive: they are recorded in lower case.
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            gchar* lower = g_ascii_strdown(name, -1);
            seen.headers[lower] = value;
            g_free(lower);
        }
        Route r{404, "", "text/plain", false};
        {
            std::lock_guard lock(self->mutex_);
            self->seen_.push_back(seen);
            if (auto it = self->routes_.find(path); it != self->routes_.end()) r = it->second;
        }
        if (r.hang) {
            soup_server_message_pause(msg);
            return;
        }
        soup_server_message_set_status(msg, r.status, nullptr);
        if (r.status == 204) return;
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        if (!r.content_encoding.empty()) {
            soup_message_headers_replace(headers, "Content-Encoding", r.content_encoding.c_str());
        }
        if (r.trickle_ms != 0) {
            self->trickle(msg, std::move(r));
            return;
        }
        if (!r.chunked) {
            soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY,
                                             r.body.data(), r.body.size());
            return;
        }
        soup_message_headers_set_content_type(headers, r.content_type.c_str(), nullptr);
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        // Several chunks, so that the client sees a body of unknown length arrive in parts.
        const std::size_t part = r.body.size() / 3 + 1;
        for (std::size_t at = 0; at < r.body.size(); at += part) {
            soup_message_body_append(body, SOUP_MEMORY_COPY, r.body.data() + at,
                                     std::min(part, r.body.size() - at));
        }
        soup_message_body_complete(body);
    }

    // Sends the body one byte at a time on the server's own context, until the body ends or
    // the client goes away.
    struct Trickle {
        SoupServerMessage* msg;
        std::string body;
        std::size_t at = 0;
        GSource* source = nullptr;
    };
    void trickle(SoupServerMessage* msg, Route r) {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        soup_message_headers_set_content_type(headers, r.content_type.c_str(), nullptr);
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        auto* t = new Trickle{msg, std::move(r.body)};
        t->source = g_timeout_source_new(r.trickle_ms);
        g_source_set_callback(
            t->source,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Trickle*>(data);
                SoupMessageBody* body = soup_server_message_get_response_body(t->msg);
                if (t->at < t->body.size()) {
                    soup_message_body_append(body, SOUP_MEMORY_COPY, t->body.data() + t->at++, 1);
                }
                if (t->at == t->body.size()) soup_message_body_complete(body);
                soup_server_message_unpause(t->msg);
                return t->at < t->body.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            t, nullptr);
        g_source_attach(t->source, context_);
        // The message ends when the body is complete or the client hangs up: the clock stops
        // with it.
        g_signal_connect_data(
            msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                g_source_destroy(static_cast<Trickle*>(data)->source);
            }),
            t,
            [](gpointer data, GClosure*) {
                auto* t = static_cast<Trickle*>(data);
                g_source_destroy(t->source);
                g_source_unref(t->source);
                delete t;
            },
            static_cast<GConnectFlags>(0));
        soup_server_message_pause(msg);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    unsigned port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<SeenRequest> seen_;
};

}  // namespace update_test
