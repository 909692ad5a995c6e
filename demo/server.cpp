// olvex-demo-server: the demo site's HTTPS server on loopback.
//
// It serves a folder of static pages plus a few generated routes that the demo and the
// end-to-end tests need: generated downloads (with rate, delay, chunked transfer and
// dropped connections), the checkout form targets, update endpoints read from a folder,
// and a beacon sink that pages post to so that a test can see what a page observed.
// Every request can be logged as one JSON line. The server listens on the loopback
// interface only.
//
//   olvex-demo-server [--port 8443] [--extra-port N] [--cert PEM] [--key PEM]
//                     [--root DIR] [--beacon-log FILE] [--request-log FILE]
//                     [--update-dir DIR] [--verbose]

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/glib.hpp"
#include "base/result.hpp"

namespace {

constexpr std::string_view kStripeCheckoutUrl = "https://checkout.stripe.com/c/pay/cs_test_demo";
constexpr std::size_t kChunk = 64 * 1024;
// Generated file bodies repeat a 251-byte pattern; a prime length makes a shifted or
// truncated copy easy to tell apart from a complete one.
constexpr std::size_t kPattern = 251;

struct Options {
    int port = 8443;
    int extra_port = 0;
    std::string cert = OLVEX_DEMO_CERT;
    std::string key = OLVEX_DEMO_KEY;
    std::string root = OLVEX_DEMO_SITE;
    std::string beacon_log;
    std::string request_log;
    std::string update_dir;
    bool verbose = false;
};

struct Server {
    Options options;
    std::string root_real;  // the site folder with symbolic links resolved
    FILE* beacon_log = nullptr;
    FILE* request_log = nullptr;
};

// ---------------------------------------------------------------------------------------
// Small text helpers.

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    std::array<char, 8> buf{};
                    std::snprintf(buf.data(), buf.size(), "\\u%04x", c);
                    out += buf.data();
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string query_value(GHashTable* query, const char* name, std::string_view fallback = "") {
    if (query == nullptr) return std::string(fallback);
    auto* value = static_cast<const char*>(g_hash_table_lookup(query, name));
    return value != nullptr ? std::string(value) : std::string(fallback);
}

// A non-negative integer from a query parameter; anything else counts as absent so that
// a typo gives the default instead of a surprising huge value.
long long query_number(GHashTable* query, const char* name, long long fallback) {
    const std::string text = query_value(query, name);
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fallback;
    }
    return std::stoll(text);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".gz", "application/gzip"},
        {".sig", "text/plain; charset=utf-8"},
    }};
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(path, ext)) return std::string(type);
    }
    return "application/octet-stream";
}

void send_text(SoupServerMessage* msg, guint status, std::string_view text,
               const char* type = "text/plain; charset=utf-8") {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, text.data(), text.size());
}

int local_port(SoupServerMessage* msg) {
    GSocketAddress* address = soup_server_message_get_local_address(msg);
    return G_IS_INET_SOCKET_ADDRESS(address)
               ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address))
               : 0;
}

void append_line(FILE* file, std::string_view line) {
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

// ---------------------------------------------------------------------------------------
// Request log: one JSON object per request, written when the request arrives.

void log_request(Server& server, SoupServerMessage* msg, const char* path) {
    if (server.request_log == nullptr && !server.options.verbose) return;
    GUri* uri = soup_server_message_get_uri(msg);
    const char* raw_query = g_uri_get_query(uri);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* agent = soup_message_headers_get_one(headers, "User-Agent");
    std::string line = "{\"method\":" + json_string(soup_server_message_get_method(msg)) +
                       ",\"path\":" + json_string(path) +
                       ",\"query\":" + json_string(raw_query != nullptr ? raw_query : "") +
                       ",\"userAgent\":" + json_string(agent != nullptr ? agent : "") +
                       ",\"port\":" + std::to_string(local_port(msg)) + ",\"headers\":{";
    bool first = true;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        if (!first) line += ",";
        first = false;
        line += json_string(name) + ":" + json_string(value);
    }
    // The arrival time, on the clock that the start-up bench's marks use (CLOCK_BOOTTIME, in
    // ms), so that the bench can place the page's requests among the steps of a start.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    char arrived[48];
    std::snprintf(arrived, sizeof arrived, "},\"t\":%.3f}",
                  static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
    line += arrived;
    append_line(server.request_log, line);
    if (server.options.verbose) append_line(stdout, line);
}

// ---------------------------------------------------------------------------------------
// Generated downloads, streamed in chunks so that a 200 MB file never sits in memory.

struct Stream {
    SoupServerMessage* msg = nullptr;  // not owned: the record lives as the message's data
    long long size = 0;                // bytes announced / to send
    long long sent = 0;                // bytes handed to libsoup so far
    long long rate = 0;                // bytes per second, 0 = as fast as possible
    long long drop = -1;               // drop the connection after this many bytes
    guint timer = 0;
    bool finished = false;
};

void stream_free(gpointer data) {
    auto* stream = static_cast<Stream*>(data);
    if (stream->timer != 0) g_source_remove(stream->timer);
    delete stream;
}

const std::string& pattern_block() {
    static const std::string block = [] {
        std::string b(kChunk + kPattern, '\0');
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(33 + (i % kPattern) % 94);
        return b;
    }();
    return block;
}

std::size_t next_chunk_size(const Stream& stream) {
    long long limit = stream.size - stream.sent;
    if (stream.drop >= 0) limit = std::min(limit, stream.drop - stream.sent);
    long long chunk = static_cast<long long>(kChunk);
    // A slow stream sends small pieces often, so progress looks smooth to the client.
    if (stream.rate > 0) chunk = std::clamp(stream.rate / 10, 1LL, chunk);
    return static_cast<std::size_t>(std::max(0LL, std::min(chunk, limit)));
}

// Closing the raw socket (not a polite TLS close) is what a broken network looks like.
gboolean drop_connection(gpointer data) {
    auto* msg = static_cast<SoupServerMessage*>(data);
    GSocket* socket = soup_server_message_get_socket(msg);
    if (socket != nullptr) g_object_ref(socket);
    GIOStream* stolen = soup_server_message_steal_connection(msg);
    if (socket != nullptr) {
        g_socket_shutdown(socket, TRUE, TRUE, nullptr);
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
    }
    if (stolen != nullptr) g_object_unref(stolen);
    return G_SOURCE_REMOVE;
}

void stream_push(Stream* stream);

gboolean on_stream_timer(gpointer data) {
    auto* stream = static_cast<Stream*>(data);
    stream->timer = 0;
    stream_push(stream);
    return G_SOURCE_REMOVE;
}

// Hands the next piece of the body to libsoup, or completes the body, or drops the
// connection once the configured number of bytes has gone out.
void stream_push(Stream* stream) {
    SoupServerMessage* msg = stream->msg;
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (stream->drop >= 0 && stream->sent >= stream->drop) {
        g_idle_add_full(G_PRIORITY_DEFAULT, drop_connection, g_object_ref(msg), g_object_unref);
        return;
    }
    if (stream->sent >= stream->size) {
        if (!stream->finished) {
            stream->finished = true;
            soup_message_body_complete(body);
            soup_server_message_unpause(msg);
        }
        return;
    }
    const std::size_t n = next_chunk_size(*stream);
    const std::size_t offset = static_cast<std::size_t>(stream->sent % kPattern);
    soup_message_body_append(body, SOUP_MEMORY_COPY, pattern_block().data() + offset, n);
    stream->sent += static_cast<long long>(n);
    soup_server_message_unpause(msg);
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer) {
    auto* stream = static_cast<Stream*>(g_object_get_data(G_OBJECT(msg), "olvex-stream"));
    if (stream == nullptr || stream->timer != 0) return;
    if (stream->rate > 0 && stream->sent < stream->size) {
        const long long piece = static_cast<long long>(next_chunk_size(*stream));
        const guint wait_ms = static_cast<guint>(std::max(1LL, piece * 1000 / stream->rate));
        soup_server_message_pause(msg);
        stream->timer = g_timeout_add(wait_ms, on_stream_timer, stream);
        return;
    }
    stream_push(stream);
}

void on_stream_finished(SoupServerMessage* msg, gpointer) {
    auto* stream = static_cast<Stream*>(g_object_get_data(G_OBJECT(msg), "olvex-stream"));
    if (stream != nullptr && stream->timer != 0) {
        g_source_remove(stream->timer);
        stream->timer = 0;
    }
}

// RFC 6266: a plain ASCII fallback plus the exact UTF-8 name, percent-encoded.
std::string content_disposition(std::string_view name) {
    std::string ascii;
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            ascii += '\\';
            ascii += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            ascii += static_cast<char>(c);
        } else {
            ascii += '_';
        }
    }
    base::GCharPtr encoded(g_uri_escape_string(std::string(name).c_str(), nullptr, FALSE));
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded.get();
}

struct Delayed {
    SoupServerMessage* msg;
    Stream* stream;
};

gboolean on_delay_over(gpointer data) {
    auto* delayed = static_cast<Delayed*>(data);
    delayed->stream->timer = 0;
    stream_push(delayed->stream);
    return G_SOURCE_REMOVE;
}

// Whether this is the first request for its exact path and query since the server started.
bool first_request(const std::string& key) {
    static std::set<std::string> seen;
    return seen.insert(key).second;
}

// Responses held back until the test releases their tag. The messages stay referenced while
// they wait, so a client that gives up meanwhile leaves nothing dangling.
struct HeldResponses {
    long long arrived = 0;                                          // requests held so far
    std::vector<std::pair<long long, SoupServerMessage*>> waiting;  // (arrival number, message)
};

std::map<std::string, HeldResponses>& held_responses() {
    static std::map<std::string, HeldResponses> held;
    return held;
}

// "/__release?tag=T[&n=K]": sends the responses held under T (only the K-th request that was
// held under T, counting from 1, when K is given) and answers with how many it sent.
void release_held(SoupServerMessage* msg, GHashTable* query) {
    const std::string tag = query_value(query, "tag");
    const long long only = query_number(query, "n", 0);
    std::size_t count = 0;
    auto& waiting = held_responses()[tag].waiting;
    std::erase_if(waiting, [&](const std::pair<long long, SoupServerMessage*>& held) {
        if (only > 0 && held.first != only) return false;
        if (auto* stream =
                static_cast<Stream*>(g_object_get_data(G_OBJECT(held.second), "olvex-stream")))
            stream_push(stream);
        g_object_unref(held.second);
        ++count;
        return true;
    });
    send_text(msg, SOUP_STATUS_OK, std::to_string(count) + "\n");
}

// /files/<name>?size=N&chunked=1&rate=B&first-rate=B&drop=N&delay=MS&hold=TAG&cd=<header>
// "hold" keeps the whole response (headers included) back until "/__release?tag=TAG", so a
// test can decide the order in which the answers to several requests arrive.
// "first-rate" is the rate of the first request for the exact URL only, so that two clicks on
// one link give one slow and one fast download of the same URL.
void serve_generated_file(SoupServerMessage* msg, std::string_view name, GHashTable* query) {
    auto* stream = new Stream{};
    stream->msg = msg;
    stream->size = query_number(query, "size", 1024);
    stream->rate = query_number(query, "rate", 0);
    if (const long long first_rate = query_number(query, "first-rate", 0); first_rate > 0) {
        GUri* uri = soup_server_message_get_uri(msg);
        const char* raw_query = g_uri_get_query(uri);
        if (first_request(std::string(g_uri_get_path(uri)) + "?" +
                          (raw_query != nullptr ? raw_query : ""))) {
            stream->rate = first_rate;
        }
    }
    stream->drop = query_number(query, "drop", -1);
    const long long delay = query_number(query, "delay", 0);
    const bool chunked = query_value(query, "chunked") == "1";
    g_object_set_data_full(G_OBJECT(msg), "olvex-stream", stream, stream_free);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    const std::string disposition = query_value(query, "cd", content_disposition(name));
    soup_message_headers_replace(headers, "Content-Disposition", disposition.c_str());
    soup_message_headers_replace(headers, "Content-Type", "application/octet-stream");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (chunked) {
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    } else {
        soup_message_headers_set_content_length(headers, static_cast<goffset>(stream->size));
    }
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // Written chunks are not kept: the body of a large file passes through once.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), nullptr);
    g_signal_connect(msg, "finished", G_CALLBACK(on_stream_finished), nullptr);

    if (const std::string tag = query_value(query, "hold"); !tag.empty()) {
        soup_server_message_pause(msg);
        auto& held = held_responses()[tag];
        held.waiting.emplace_back(++held.arrived,
                                  static_cast<SoupServerMessage*>(g_object_ref(msg)));
        return;
    }
    if (delay > 0) {
        soup_server_message_pause(msg);
        auto* delayed = new Delayed{msg, stream};
        stream->timer =
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay), on_delay_over,
                               delayed, [](gpointer p) { delete static_cast<Delayed*>(p); });
        return;
    }
    stream_push(stream);
}

// ---------------------------------------------------------------------------------------
// Static files.

// Maps a decoded request path into the site folder. Dot segments, encoded slashes and
// links that lead outside the folder are refused, so a request can only read the site.
std::expected<std::string, guint> site_file(const Server& server, const char* raw_path) {
    base::GCharPtr decoded(g_uri_unescape_string(raw_path, "/"));
    if (decoded == nullptr) return std::unexpected(SOUP_STATUS_BAD_REQUEST);
    std::string path = decoded.get();
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
        path.find('\\') != std::string::npos) {
        return std::unexpected(SOUP_STATUS_BAD_REQUEST);
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = std::string_view(path).substr(start, end - start);
        if (segment == "." || segment == "..") return std::unexpected(SOUP_STATUS_BAD_REQUEST);
        start = end + 1;
    }
    std::string file = server.root_real + path;
    if (g_file_test(file.c_str(), G_FILE_TEST_IS_DIR)) {
        if (!ends_with(file, "/")) file += "/";
        file += "index.html";
    }
    char* resolved = realpath(file.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(SOUP_STATUS_NOT_FOUND);
    std::string real = resolved;
    std::free(resolved);
    if (real.rfind(server.root_real + "/", 0) != 0 ||
        !g_file_test(real.c_str(), G_FILE_TEST_IS_REGULAR)) {
        return std::unexpected(SOUP_STATUS_NOT_FOUND);
    }
    return real;
}

// Pages may write @ORIGIN@ and @EXTRA_ORIGIN@ to reach this server's two origins, so that
// a page can embed a frame of the second origin whatever ports the server was given.
std::string fill_origins(std::string text, const Options& options) {
    const std::string origin = "https://localhost:" + std::to_string(options.port);
    const std::string extra =
        "https://localhost:" +
        std::to_string(options.extra_port != 0 ? options.extra_port : options.port);
    for (const auto& [mark, value] : std::array<std::pair<std::string_view, std::string>, 2>{
             {{"@EXTRA_ORIGIN@", extra}, {"@ORIGIN@", origin}}}) {
        for (std::size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

void serve_file(SoupServerMessage* msg, const Server& server, const std::string& file,
                guint status = SOUP_STATUS_OK) {
    GError* raw_error = nullptr;
    GMappedFile* mapped = g_mapped_file_new(file.c_str(), FALSE, &raw_error);
    if (mapped == nullptr) {
        base::GErrorPtr error(raw_error);
        send_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, error->message);
        return;
    }
    const std::string type = content_type_for(file);
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (ends_with(file, ".html")) {
        std::string text(g_mapped_file_get_contents(mapped), g_mapped_file_get_length(mapped));
        text = fill_origins(std::move(text), server.options);
        soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, text.data(),
                                         text.size());
    } else {
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        GBytes* bytes = g_mapped_file_get_bytes(mapped);
        soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
        g_bytes_unref(bytes);
    }
    g_mapped_file_unref(mapped);
}

// ---------------------------------------------------------------------------------------
// Update endpoints, answered from files in --update-dir:
//   /downloads/linux/update/<version>  -> update-<version>, else update
//   /storage/v1/object/public/native-releases/linux/latest.json -> latest.json
//   /updates/<name>                     -> <name> (release packages and signatures)
// A file "<name>.status" holding a number overrides the status code. With no folder, or
// with neither file present, the answer is 204 (no update).

void serve_update_file(SoupServerMessage* msg, const Server& server,
                       const std::vector<std::string>& candidates) {
    const std::string& dir = server.options.update_dir;
    for (const std::string& name : candidates) {
        if (dir.empty() || name.empty() || name.find('/') != std::string::npos || name == "." ||
            name == "..") {
            continue;
        }
        const std::string file = dir + "/" + name;
        const std::string status_file = file + ".status";
        guint status = SOUP_STATUS_OK;
        bool has_status = false;
        gchar* text = nullptr;
        if (g_file_get_contents(status_file.c_str(), &text, nullptr, nullptr)) {
            status = static_cast<guint>(std::strtoul(text, nullptr, 10));
            has_status = status >= 100 && status <= 599;
            g_free(text);
            if (!has_status) status = SOUP_STATUS_OK;
        }
        const bool has_file = g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR);
        if (has_file && status != SOUP_STATUS_NO_CONTENT) {
            serve_file(msg, server, file, status);
            return;
        }
        if (has_status) {
            soup_server_message_set_status(msg, status, nullptr);
            return;
        }
    }
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
}

// ---------------------------------------------------------------------------------------
// Routes.

std::string request_body(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

void handle_beacon(SoupServerMessage* msg, Server& server, GHashTable* query, bool post) {
    std::string line = post ? request_body(msg) : query_value(query, "b");
    // One beacon is one line of the log, whatever the page sent.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    append_line(server.beacon_log, line);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Access-Control-Allow-Origin", "*");
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
}

void handle_checkout(SoupServerMessage* msg, bool post) {
    std::string intent;
    if (post) {
        const std::string body = request_body(msg);
        GHashTable* form = soup_form_decode(body.c_str());
        intent = query_value(form, "intent");
        g_hash_table_unref(form);
    }
    soup_server_message_set_redirect(
        msg, SOUP_STATUS_SEE_OTHER,
        intent == "pay" ? std::string(kStripeCheckoutUrl).c_str() : "/shop");
}

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                gpointer data) {
    Server& server = *static_cast<Server*>(data);
    log_request(server, msg, path);
    const std::string_view method = soup_server_message_get_method(msg);
    const std::string_view p = path;
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";

    if (p == "/__beacon") {
        if (method == "OPTIONS") {
            SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
            soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
            soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "*");
            soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
            return;
        }
        handle_beacon(msg, server, query, post);
        return;
    }
    if (p == "/__release") {
        release_held(msg, query);
        return;
    }
    for (std::string_view route : {"/shop/checkout", "/merch/checkout"}) {
        if (p == route ||
            (p.size() == route.size() + 1 && p.starts_with(route) && p.back() == '/')) {
            handle_checkout(msg, post);
            return;
        }
    }
    // Generated files answer a form's POST too (its fields are not read), as an export would.
    if ((get || post) && p.starts_with("/files/") && p.size() > 7) {
        base::GCharPtr name(g_uri_unescape_string(path + 7, nullptr));
        if (name == nullptr) {
            send_text(msg, SOUP_STATUS_BAD_REQUEST, "Bad file name\n");
            return;
        }
        serve_generated_file(msg, name.get(), query);
        return;
    }
    if (!get) {
        send_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed\n");
        return;
    }
    constexpr std::string_view kUpdate = "/downloads/linux/update/";
    if (p.starts_with(kUpdate)) {
        base::GCharPtr version(g_uri_unescape_string(path + kUpdate.size(), nullptr));
        serve_update_file(
            msg, server,
            {version != nullptr ? "update-" + std::string(version.get()) : "", "update"});
        return;
    }
    if (p == "/storage/v1/object/public/native-releases/linux/latest.json") {
        serve_update_file(msg, server, {"latest.json"});
        return;
    }
    if (p.starts_with("/updates/")) {
        base::GCharPtr name(g_uri_unescape_string(path + 9, nullptr));
        serve_update_file(msg, server, {name != nullptr ? name.get() : ""});
        return;
    }
    auto file = site_file(server, path);
    if (!file) {
        send_text(msg, file.error(),
                  file.error() == SOUP_STATUS_NOT_FOUND ? "Not found\n" : "Bad request\n");
        return;
    }
    serve_file(msg, server, *file);
}

// ---------------------------------------------------------------------------------------
// Start-up.

base::Result<Options> parse_options(int argc, char** argv) {
    Options options;
    gchar* cert = nullptr;
    gchar* key = nullptr;
    gchar* root = nullptr;
    gchar* beacon = nullptr;
    gchar* requests = nullptr;
    gchar* updates = nullptr;
    gboolean verbose = FALSE;
    std::array<GOptionEntry, 10> entries{{
        {"port", 0, 0, G_OPTION_ARG_INT, &options.port, "HTTPS port (default 8443)", "N"},
        {"extra-port", 0, 0, G_OPTION_ARG_INT, &options.extra_port,
         "A second origin on this port, serving the same routes", "N"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "PEM certificate", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &key, "PEM private key", "FILE"},
        {"root", 0, 0, G_OPTION_ARG_FILENAME, &root, "Folder of static pages", "DIR"},
        {"beacon-log", 0, 0, G_OPTION_ARG_FILENAME, &beacon, "Append beacons here", "FILE"},
        {"request-log", 0, 0, G_OPTION_ARG_FILENAME, &requests, "Append requests here", "FILE"},
        {"update-dir", 0, 0, G_OPTION_ARG_FILENAME, &updates, "Update endpoint files", "DIR"},
        {"verbose", 0, 0, G_OPTION_ARG_NONE, &verbose, "Log requests to stdout", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    }};
    GOptionContext* context = g_option_context_new("- the Olvex demo site on loopback");
    g_option_context_add_main_entries(context, entries.data(), nullptr);
    GError* raw_error = nullptr;
    const bool ok = g_option_context_parse(context, &argc, &argv, &raw_error);
    g_option_context_free(context);
    auto take = [](gchar*& value, std::string& into) {
        if (value != nullptr) into = value;
        g_free(value);
    };
    take(cert, options.cert);
    take(key, options.key);
    take(root, options.root);
    take(beacon, options.beacon_log);
    take(requests, options.request_log);
    take(updates, options.update_dir);
    options.verbose = verbose != FALSE;
    if (!ok) {
        base::GErrorPtr error(raw_error);
        return base::fail(error->message);
    }
    for (int port : {options.port, options.extra_port}) {
        if (port < 0 || port > 65535)
            return base::fail("port out of range: " + std::to_string(port));
    }
    if (options.port == 0) return base::fail("--port must not be 0");
    if (argc > 1) return base::fail("unexpected argument: " + std::string(argv[1]));
    return options;
}

base::Status open_log(const std::string& path, FILE*& file) {
    if (path.empty()) return {};
    file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return base::fail("cannot open " + path);
    return {};
}

int exit_with(std::string_view message) {
    std::fprintf(stderr, "olvex-demo-server: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) return exit_with(options.error());

    Server server;
    server.options = *options;
    char* root = realpath(server.options.root.c_str(), nullptr);
    if (root == nullptr || !g_file_test(root, G_FILE_TEST_IS_DIR)) {
        std::free(root);
        return exit_with("site folder not found: " + server.options.root);
    }
    server.root_real = root;
    std::free(root);
    if (auto r = open_log(server.options.beacon_log, server.beacon_log); !r)
        return exit_with(r.error());
    if (auto r = open_log(server.options.request_log, server.request_log); !r)
        return exit_with(r.error());

    GError* raw_error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_files(
        server.options.cert.c_str(), server.options.key.c_str(), &raw_error);
    if (certificate == nullptr) {
        base::GErrorPtr error(raw_error);
        return exit_with("certificate: " + std::string(error->message));
    }
    SoupServer* soup = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    soup_server_add_handler(soup, nullptr, on_request, &server, nullptr);

    for (int port : {server.options.port, server.options.extra_port}) {
        if (port == 0) continue;
        if (!soup_server_listen_local(soup, static_cast<guint>(port), SOUP_SERVER_LISTEN_HTTPS,
                                      &raw_error)) {
            base::GErrorPtr error(raw_error);
            return exit_with("cannot listen on port " + std::to_string(port) + ": " +
                             error->message);
        }
    }
    // Tests wait for this line before they start the app.
    std::printf("olvex-demo-server: listening on https://localhost:%d/\n", server.options.port);
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_unix_signal_add(
        SIGINT,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(soup);
    if (server.beacon_log != nullptr) std::fclose(server.beacon_log);
    if (server.request_log != nullptr) std::fclose(server.request_log);
    return 0;
}
