// The check and the download against a real HTTPS server on loopback, with packages
// signed by the real minisign tool.
#include "update/http.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <thread>

#include "helpers.hpp"
#include "https_server.hpp"
#include "raw_server.hpp"
#include "update/package_file.hpp"
#include "update/update.hpp"

namespace {

using namespace update_test;
using nlohmann::json;

const Bytes kOld = fake_elf("old release");
const Bytes kNew = fake_elf(std::string(300000, 'n'));  // several chunks

struct World {
    TempDir dir;
    KeyPair key = make_key(dir.path, "release");
    std::string cert_pem = read_text(OLVEX_LOOPBACK_CERT);
    HttpsServer server{OLVEX_LOOPBACK_CERT, OLVEX_LOOPBACK_KEY};
    std::string sig_new;      // kNew, version 1.2.3
    std::string sig_new_124;  // kNew, version 1.2.4
    std::string sig_tar;      // the tar.gz, 1.2.3
    std::string sig_notar;    // tar.gz without an AppImage, 1.2.3
    std::string sig_empty;    // empty package, 1.2.3

    std::string signed_b64(const std::string& name, const Bytes& data, const std::string& comment) {
        const fs::path file = dir.path / name;
        write_file(file, data);
        return base64(bytes(sign(key, file, comment)));
    }

    World() {
        const Bytes tar = make_tar_gz({{"Olvex.AppImage", kNew}});
        const Bytes notar = make_tar_gz({{"README.md", bytes("nothing here")}});
        sig_new = signed_b64("new", kNew, "timestamp:1\tversion:1.2.3");
        sig_new_124 = signed_b64("new124", kNew, "timestamp:1\tversion:1.2.4");
        sig_tar = signed_b64("tar", tar, "version:1.2.3");
        sig_notar = signed_b64("notar", notar, "version:1.2.3");
        sig_empty = signed_b64("empty", {}, "version:1.2.3");

        const auto entry = [&](const std::string& path) {
            return json{{"url", server.url(path)}, {"signature", sig_new}};
        };
        const json manifest = {{"version", "v1.2.3"},
                               {"notes", "Faster downloads"},
                               {"pub_date", "2024-05-01T12:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64", entry("/pkg/plain")},
                                 {"linux-x86_64-appimage", entry("/pkg/elf")}}}};
        server.route("/manifest", {200, manifest.dump()});
        server.route("/manifest-for/1.0.8/linux/x86_64/appimage", {200, manifest.dump()});
        server.route(
            "/old",
            {200, json{{"version", "1.0.8"}, {"url", server.url("/pkg/elf")}, {"signature", "x"}}
                      .dump()});
        server.route("/204", {204, ""});
        server.route("/404", {404, "missing"});
        server.route("/500", {500, "broken"});
        server.route("/notjson", {200, "<html>not json</html>", "text/html"});
        server.route("/noversion", {200, json{{"notes", "no version"}}.dump()});
        server.route("/hang", {200, "", "text/plain", false, true});
        server.route("/pkg/elf",
                     {200, std::string(kNew.begin(), kNew.end()), "application/octet-stream"});
        server.route("/pkg/chunked", {200, std::string(kNew.begin(), kNew.end()),
                                      "application/octet-stream", true});
        server.route("/pkg/tar", {200, std::string(tar.begin(), tar.end()), "application/gzip"});
        server.route("/pkg/notar",
                     {200, std::string(notar.begin(), notar.end()), "application/gzip"});
        server.route("/pkg/empty", {200, "", "application/octet-stream"});
    }

    update::Config config(const std::vector<std::string>& endpoints) {
        update::Config c;
        for (const auto& e : endpoints) {
            c.endpoints.push_back(e.starts_with("https://") ? e : server.url(e));
        }
        c.pubkey = key.pubkey_base64;
        c.extra_loopback_cert_pem = cert_pem;
        return c;
    }
};

World& world() {
    static World w;
    return w;
}

const std::string kRefused = "https://127.0.0.1:1/refused";

TEST(CheckTest, FollowsTheEndpointRules) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string outcome;  // "null", "1.2.3", or the start of the error text
        std::vector<std::string> not_asked;
    };
    const std::vector<Case> cases = {
        {{"/204", "/manifest"}, "null", {"/manifest"}},
        {{"/404", "/manifest"}, "1.2.3", {}},
        {{"/500", "/manifest"}, "1.2.3", {}},
        {{"/notjson", "/manifest"}, "the update server at ", {"/manifest"}},
        {{"/noversion", kRefused}, "error sending request for url (" + kRefused + ")", {}},
        {{"/noversion", "/manifest"}, "1.2.3", {}},
        {{kRefused, "/manifest"}, "1.2.3", {}},
        {{"/noversion", "/404"}, "missing field `version`", {}},
        {{"/404", "/500"}, "Could not fetch a valid release JSON from the remote", {}},
        {{"/old"}, "null", {}},
    };
    auto& w = world();
    for (const auto& c : cases) {
        w.server.forget();
        const auto result = update::check(w.config(c.endpoints), {});
        std::string outcome;
        if (!result) {
            outcome = result.error();
        } else {
            outcome = *result ? (*result)->version : "null";
        }
        EXPECT_TRUE(outcome.starts_with(c.outcome))
            << c.endpoints[0] << ": expected " << c.outcome << ", got " << outcome;
        for (const auto& path : c.not_asked) {
            EXPECT_FALSE(w.server.asked(path)) << c.endpoints[0] << " then " << path;
        }
    }
}

TEST(CheckTest, FillsPlaceholdersSendsHeadersAndChoosesTheAppImageEntry) {
    auto& w = world();
    w.server.forget();
    auto config =
        w.config({"/manifest-for/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}"});
    update::CheckOptions options;
    options.headers = {{"X-Token", "abc"}};
    const auto result = update::check(config, options);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    const auto& u = **result;
    EXPECT_EQ(u.download_url, w.server.url("/pkg/elf"));
    EXPECT_EQ(u.target, "linux-x86_64-appimage");
    const auto meta = update::metadata(u, 3);
    EXPECT_EQ(meta["version"], "1.2.3");
    EXPECT_EQ(meta["currentVersion"], "1.0.8");
    EXPECT_EQ(meta["date"], "2024-05-01T12:00:00Z");
    EXPECT_EQ(meta["body"], "Faster downloads");
    EXPECT_EQ(meta["rawJson"]["version"], "v1.2.3");

    const auto seen = w.server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.at("x-token"), "abc");
    EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
    EXPECT_EQ(seen[0].headers.at("user-agent"), "olvex-updater/1.0.8");

    // The caller's Accept wins; the page's target is the only key tried.
    w.server.forget();
    options.headers = {{"accept", "text/json"}};
    options.target = "linux-x86_64";
    const auto plain = update::check(w.config({"/manifest"}), options);
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->download_url, w.server.url("/pkg/plain"));
    EXPECT_EQ(w.server.seen().at(0).headers.at("accept"), "text/json");

    options.target = "linux-arm";
    EXPECT_EQ(update::check(w.config({"/manifest"}), options).error(),
              "the platform `linux-arm` was not found in the response `platforms` object");

    options = {};
    options.headers = {{"Bad\nName", "x"}};
    EXPECT_EQ(update::check(w.config({"/manifest"}), options).error(),
              "invalid HTTP header `Bad\nName`");
}

TEST(CheckTest, TimeoutAndTrust) {
    auto& w = world();
    update::CheckOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto result = update::check(w.config({"/hang"}), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "the request to " + w.server.url("/hang") + " timed out after 300 ms");

    // Without the build's own certificate the loopback server is not trusted.
    auto config = w.config({"/manifest"});
    config.extra_loopback_cert_pem.clear();
    result = update::check(config, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("error sending request for url")) << result.error();

    // A server with any other certificate is refused even on loopback.
    TempDir d;
    const auto cert = d.path / "other.pem";
    const auto key = d.path / "other.key";
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                   "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}),
              0);
    HttpsServer impostor(cert.string(), key.string());
    impostor.route("/manifest", {200, json{{"version", "9.9.9"}}.dump()});
    result = update::check(w.config({impostor.url("/manifest")}), {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("error sending request for url")) << result.error();
    EXPECT_FALSE(impostor.asked("/manifest"));
}

// A JSON manifest of exactly `size` bytes: a valid release whose notes fill the rest.
std::string manifest_of_size(std::size_t size) {
    const std::string head =
        R"({"version":"1.2.3","url":"https://127.0.0.1:1/p","signature":"x","notes":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// The body gzip-compressed, as a server with Content-Encoding: gzip sends it.
std::string gzipped(const std::string& body) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GOutputStream* out = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    EXPECT_TRUE(
        g_output_stream_write_all(out, body.data(), body.size(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(g_output_stream_close(out, nullptr, nullptr));
    const auto* data =
        static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
    std::string result(data, g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
    g_object_unref(out);
    g_object_unref(memory);
    g_object_unref(compressor);
    return result;
}

// A manifest is read up to 1 MiB as decoded: one byte more is refused with a clear text,
// however it was sent, and a small compressed body that inflates past the limit is no
// different from a long plain one.
TEST(CheckTest, AManifestLargerThanTheLimitIsRefused) {
    constexpr std::size_t kLimit = 1024 * 1024;
    struct Case {
        const char* path;
        std::size_t size;
        bool gzip;
        bool chunked;
        bool accepted;
    };
    const Case cases[] = {
        {"/big/at-limit", kLimit, false, false, true},
        {"/big/plain", kLimit + 1, false, false, false},
        {"/big/chunked", kLimit + 1, false, true, false},
        {"/big/gzip-at-limit", kLimit, true, false, true},
        {"/big/gzip", kLimit + 1, true, false, false},
        {"/big/gzip-bomb", 16 * kLimit, true, true, false},
    };
    auto& w = world();
    for (const auto& c : cases) {
        std::string body = manifest_of_size(c.size);
        if (c.gzip) {
            body = gzipped(body);
            ASSERT_LT(body.size(), kLimit / 8) << c.path;
        }
        w.server.route(c.path,
                       {200, body, "application/json", c.chunked, false, c.gzip ? "gzip" : ""});
        const auto result = update::check(w.config({c.path, "/manifest"}), {});
        if (c.accepted) {
            ASSERT_TRUE(result) << c.path << ": " << result.error();
            ASSERT_TRUE(*result) << c.path;
            const std::string& notes = *(*result)->body;
            EXPECT_GT(notes.size(), c.size - 100) << c.path;
            EXPECT_EQ(notes, std::string(notes.size(), 'a')) << c.path;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), "The release manifest from " + w.server.url(c.path) +
                                          " is larger than the 1048576 bytes a manifest may "
                                          "have; it was not read");
        }
    }
}

// Without a timeout from the page, one check has a deadline in all: a server that sends a
// byte now and then (never idle long enough for the transport's own limit) is dropped when
// it passes, and the endpoints after it are not asked.
TEST(CheckTest, ATricklingServerEndsAtTheDeadline) {
    auto& w = world();
    w.server.forget();
    w.server.route("/trickle",
                   {200, manifest_of_size(4096), "application/json", false, false, "", 50});
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        update::check(w.config({"/trickle", "/manifest"}), {}, std::chrono::milliseconds(1500));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The update check timed out after 1500 ms");
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // Generous for a loaded machine; the body alone would take over three minutes.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(w.server.asked("/manifest"));

    // A timeout from the page bounds each request instead, and the same server is then
    // dropped by that.
    update::CheckOptions options;
    options.timeout = std::chrono::milliseconds(700);
    const auto limited =
        update::check(w.config({"/trickle"}), options, std::chrono::milliseconds(60'000));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(),
              "the request to " + w.server.url("/trickle") + " timed out after 700 ms");
}

struct DownloadCase {
    const char* name;
    std::string path;
    std::string World::*signature;
    bool has_length;    // whether "Started" names the package's length
    std::string error;  // empty: success
    bool replaced;
};

TEST(DownloadTest, DownloadsVerifiesAndInstalls) {
    auto& w = world();
    const std::string restore_text = "binary for the current target not found in the archive";
    const std::vector<DownloadCase> cases = {
        {"ELF with a length", "/pkg/elf", &World::sig_new, true, "", true},
        {"ELF in chunks", "/pkg/chunked", &World::sig_new, false, "", true},
        {"gzip'd tar", "/pkg/tar", &World::sig_tar, true, "", true},
        {"tar without AppImage", "/pkg/notar", &World::sig_notar, true, restore_text, false},
        {"signed for another version", "/pkg/elf", &World::sig_new_124, true,
         "The update was signed for version 1.2.4 but the update endpoint announced version "
         "1.2.3. The endpoint response may have been tampered with to force installing a "
         "different release.",
         false},
        {"signature of another package", "/pkg/elf", &World::sig_tar, true,
         "The update signature does not match the package", false},
    };
    for (const auto& c : cases) {
        TempDir d;
        const fs::path app = d.path / "Olvex.AppImage";
        write_file(app, kOld, 0750);
        update::Update u;
        u.version = "1.2.3";
        u.download_url = w.server.url(c.path);
        u.signature = w.*c.signature;
        update::DownloadOptions options;
        options.app_path = app;
        options.scratch_places = std::vector<fs::path>{d.path};
        std::vector<json> events;
        const auto result = update::download_and_install(
            w.config({"/manifest"}), u, options, [&](const json& e) { events.push_back(e); });
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
        EXPECT_EQ(read_file(app), c.replaced ? kNew : kOld) << c.name;
        EXPECT_EQ(mode_of(app), 0750u) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path), {}), 1) << c.name;

        ASSERT_GE(events.size(), 3u) << c.name;
        const std::uint64_t served = read_file(w.dir.path / (c.path == "/pkg/tar"     ? "tar"
                                                             : c.path == "/pkg/notar" ? "notar"
                                                                                      : "new"))
                                         .size();
        const json started = {
            {"event", "Started"},
            {"data", {{"contentLength", c.has_length ? json(served) : json(nullptr)}}}};
        EXPECT_EQ(events.front(), started) << c.name;
        EXPECT_EQ(events.back(), json({{"event", "Finished"}})) << c.name;
        std::uint64_t sum = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            ASSERT_EQ(events[i]["event"], "Progress") << c.name;
            sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(sum, served) << c.name;
    }
}

TEST(DownloadTest, StatusEmptyBodyAndRequestHeaders) {
    auto& w = world();
    TempDir d;
    const fs::path app = d.path / "Olvex.AppImage";
    write_file(app, kOld, 0755);
    update::Update u;
    u.version = "1.2.3";
    u.headers = {{"X-Token", "from-check"}};
    u.download_url = w.server.url("/pkg/missing");
    u.signature = w.sig_new;
    update::DownloadOptions options;
    options.app_path = app;
    options.scratch_places = std::vector<fs::path>{d.path};
    std::vector<json> events;
    const auto record = [&](const json& e) { events.push_back(e); };

    auto result = update::download_and_install(w.config({"/manifest"}), u, options, record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download request failed with status: 404 Not Found");
    EXPECT_TRUE(events.empty());

    // An empty body sends "Finished" only, then fails the format check.
    w.server.forget();
    u.download_url = w.server.url("/pkg/empty");
    u.signature = w.sig_empty;
    result = update::download_and_install(w.config({"/manifest"}), u, options, record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid updater binary format");
    EXPECT_EQ(events, std::vector<json>{json({{"event", "Finished"}})});
    EXPECT_EQ(read_file(app), kOld);
    auto seen = w.server.seen().at(0);
    EXPECT_EQ(seen.headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(seen.headers.at("user-agent"), "olvex-updater/1.0.8");
    EXPECT_EQ(seen.headers.at("x-token"), "from-check");

    // Headers given to the download replace those of the check.
    w.server.forget();
    options.headers = std::vector<update::Header>{{"X-Other", "1"}};
    (void)update::download_and_install(w.config({"/manifest"}), u, options, record);
    seen = w.server.seen().at(0);
    EXPECT_FALSE(seen.headers.contains("x-token"));
    EXPECT_EQ(seen.headers.at("x-other"), "1");
}

TEST(DownloadTest, CheckThenInstallEndToEnd) {
    auto& w = world();
    TempDir d;
    const fs::path app = d.path / "Olvex.AppImage";
    write_file(app, kOld, 0700);
    const auto config = w.config({"/404", "/manifest"});
    ASSERT_TRUE(update::validate_config(config));
    const auto found = update::check(config, {});
    ASSERT_TRUE(found && *found);
    update::DownloadOptions options;
    options.app_path = app;
    options.scratch_places = std::vector<fs::path>{"/nonexistent", d.path};
    const auto result = update::download_and_install(config, **found, options, [](const json&) {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(app), kNew);
    EXPECT_EQ(mode_of(app), 0700u);
}

// -- a hostile package server ------------------------------------------------------------

constexpr std::uint64_t kMiB = 1 << 20;

// The answers of a package host that lies about the length or never stops sending.
struct HostileHost {
    RawHttpServer server;
    HostileHost() {
        const std::string mebibyte(kMiB, 'x');
        // Announces about 91 TiB, sends 1 MiB and hangs up.
        server.route("/huge", [this, mebibyte](int fd) {
            if (server.send_all(fd,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: 99999999999999\r\n\r\n")) {
                server.send_body(fd, mebibyte);
            }
        });
        // Announces 2 MiB, which fits the limit but not a small file system.
        server.route("/two", [this, mebibyte](int fd) {
            if (server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n")) {
                server.send_body(fd, mebibyte) && server.send_body(fd, mebibyte);
            }
        });
        // No length: the body goes on (up to 256 MiB) until the client stops reading.
        server.route("/endless", [this, mebibyte](int fd) {
            if (!server.send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
            for (int i = 0; i < 256 && server.send_body(fd, mebibyte); ++i) {
            }
        });
    }
};

struct HostileCase {
    const char* name;
    std::string path;
    std::uint64_t limit;
    std::string error;
    bool any_byte;  // whether any byte may have been written (and reported) before the refusal
};

// Each answer rejects the command with its own text, in this process (which a reservation
// of the announced length used to abort with std::bad_alloc), and the app is untouched.
TEST(DownloadTest, AHostilePackageHostIsRefusedAndTheAppIsUntouched) {
    auto& w = world();
    HostileHost host;
    const std::vector<HostileCase> cases = {
        {"an announced length above the limit", "/huge", update::Config{}.max_package_bytes,
         "The update package is 99999999999999 bytes, more than the " +
             std::to_string(std::uint64_t{OLVEX_UPDATER_MAX_PACKAGE_MIB} * kMiB) +
             " bytes an update may have; it was not downloaded",
         false},
        {"an announced length above a lower limit", "/two", kMiB,
         "The update package is 2097152 bytes, more than the 1048576 bytes an update may have; "
         "it was not downloaded",
         false},
        {"a body that grows past the limit", "/endless", 4 * kMiB,
         "The update package grew past the 4194304 bytes an update may have; the download was "
         "stopped",
         true},
    };
    for (const auto& c : cases) {
        TempDir d;
        const fs::path app = d.path / "Olvex.AppImage";
        const fs::path scratch = d.path / "scratch";
        fs::create_directory(scratch);
        write_file(app, kOld, 0750);
        update::Update u;
        u.version = "1.2.3";
        u.download_url = host.server.url(c.path);
        u.signature = w.sig_new;
        update::DownloadOptions options;
        options.app_path = app;
        options.scratch_places = std::vector<fs::path>{scratch};
        auto config = w.config({"/manifest"});
        config.max_package_bytes = c.limit;
        std::vector<json> events;
        const int answered = host.server.answered();
        const auto result = update::download_and_install(
            config, u, options, [&](const json& e) { events.push_back(e); });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(read_file(app), kOld) << c.name;
        EXPECT_EQ(mode_of(app), 0750u) << c.name;
        EXPECT_TRUE(fs::is_empty(scratch)) << c.name << ": the downloaded part was left behind";
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path), {}), 2) << c.name;
        std::uint64_t reported = 0;
        for (const auto& e : events) {
            if (e["event"] == "Progress") reported += e["data"]["chunkLength"].get<std::uint64_t>();
            EXPECT_NE(e["event"], "Finished") << c.name;
        }
        if (!c.any_byte) {
            EXPECT_TRUE(events.empty()) << c.name << ": " << json(events).dump();
        } else {
            EXPECT_LE(reported, c.limit) << c.name;
            EXPECT_GT(reported, 0u) << c.name;
            // The client stopped reading: the host never got to send its whole body.
            for (int i = 0; i < 200 && host.server.answered() == answered; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_LT(host.server.sent(), 64 * kMiB) << c.name;
        }
    }
}

// A length that fits the limit but not the scratch place's free space is refused before
// a byte is written; a later place with room is used instead.
TEST(DownloadTest, AnAnnouncedLengthAboveTheFreeSpaceIsRefused) {
    auto& w = world();
    HostileHost host;
    TempDir d;
    const fs::path small = d.path / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{small};
    const auto free = update::free_space(small);
    ASSERT_TRUE(free);
    ASSERT_LT(*free, 2 * kMiB);

    const fs::path app = d.path / "Olvex.AppImage";
    write_file(app, kOld, 0750);
    update::Update u;
    u.version = "1.2.3";
    u.download_url = host.server.url("/two");
    u.signature = w.sig_new;
    update::DownloadOptions options;
    options.app_path = app;
    options.scratch_places = std::vector<fs::path>{small};
    std::vector<json> events;
    const auto record = [&](const json& e) { events.push_back(e); };
    auto result = update::download_and_install(w.config({"/manifest"}), u, options, record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The update package is 2097152 bytes, more than the " +
                                  std::to_string(*free) + " bytes free in " + small.string() +
                                  "; it was not downloaded");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(fs::is_empty(small));
    EXPECT_EQ(read_file(app), kOld);

    // With a roomier place after it, the package goes there (and is then refused for its
    // signature, which does not match these bytes).
    const fs::path roomy = d.path / "roomy";
    fs::create_directory(roomy);
    options.scratch_places = std::vector<fs::path>{small, roomy};
    result = update::download_and_install(w.config({"/manifest"}), u, options, record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The update signature does not match the package");
    EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
    EXPECT_TRUE(fs::is_empty(small));
    EXPECT_TRUE(fs::is_empty(roomy));
    EXPECT_EQ(read_file(app), kOld);
}

// The package is written to the scratch place while it downloads: a package of several
// MiB is installed, and the scratch place is empty afterwards.
TEST(DownloadTest, ThePackageStreamsThroughAFileInTheScratchPlace) {
    auto& w = world();
    TempDir d;
    const Bytes big = fake_elf(std::string(6 * kMiB, 'b'));
    const std::string sig = w.signed_b64("big", big, "version:1.2.3");
    w.server.route("/pkg/big",
                   {200, std::string(big.begin(), big.end()), "application/octet-stream"});
    const fs::path app = d.path / "Olvex.AppImage";
    const fs::path scratch = d.path / "scratch";
    fs::create_directory(scratch);
    write_file(app, kOld, 0750);
    update::Update u;
    u.version = "1.2.3";
    u.download_url = w.server.url("/pkg/big");
    u.signature = sig;
    update::DownloadOptions options;
    options.app_path = app;
    options.scratch_places = std::vector<fs::path>{scratch};
    bool seen_file = false;
    const auto result =
        update::download_and_install(w.config({"/manifest"}), u, options, [&](const json& e) {
            if (e["event"] != "Progress" || seen_file) return;
            for (const auto& folder : fs::directory_iterator(scratch)) {
                seen_file = seen_file || fs::exists(folder.path() / "package");
            }
        });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(seen_file) << "no package file in the scratch place during the download";
    EXPECT_EQ(read_file(app), big);
    EXPECT_TRUE(fs::is_empty(scratch));
}

// With the default scratch places the package is written on disk: in a hidden folder beside
// the app when its folder takes it, else in the cache, and in a temporary folder in memory
// (a real tmpfs) only after those. Beside the app, the verified package file itself becomes
// the app. Nothing is left in any of the places afterwards.
TEST(DownloadTest, ThePackageGoesBesideTheAppThenToTheCacheBeforeMemory) {
    auto& w = world();
    DiskAndMemory where;
    ASSERT_FALSE(where.disk.empty() || where.memory.empty());
    if (!update::in_memory_file_system(where.memory) || update::in_memory_file_system(where.disk)) {
        GTEST_SKIP() << "needs /dev/shm in memory and the build tree on disk";
    }
    const fs::path& disk = where.disk;
    const fs::path cache = disk / "cache";
    const fs::path tmp = where.memory / "tmp";
    fs::create_directories(cache);
    fs::create_directories(tmp);
    const ScopedEnv cache_env("XDG_CACHE_HOME", cache);
    const ScopedEnv tmp_env("TMPDIR", tmp);

    struct Case {
        const char* name;
        fs::path apps;
        fs::path expected_place;
        bool moved;  // the package file itself became the app: no second copy was written
    };
    const Case cases[] = {
        {"app on disk", disk / "apps", disk / "apps", true},
        {"app in memory", where.memory / "apps", cache, false},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.apps);
        const fs::path app = c.apps / "Olvex.AppImage";
        write_file(app, kOld, 0750);
        update::Update u;
        u.version = "1.2.3";
        u.download_url = w.server.url("/pkg/elf");
        u.signature = w.sig_new;
        update::DownloadOptions options;
        options.app_path = app;
        std::set<fs::path> holding;
        ino_t package_inode = 0;
        const auto result =
            update::download_and_install(w.config({"/manifest"}), u, options, [&](const json& e) {
                if (e["event"] != "Progress") return;
                for (const auto& place : {c.apps, cache, tmp}) {
                    for (const auto& folder : fs::directory_iterator(place)) {
                        struct stat st {};
                        if (::stat((folder.path() / "package").c_str(), &st) != 0) continue;
                        holding.insert(place);
                        package_inode = st.st_ino;
                    }
                }
            });
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(holding, std::set<fs::path>{c.expected_place}) << c.name;
        struct stat installed {};
        ASSERT_EQ(::stat(app.c_str(), &installed), 0);
        EXPECT_EQ(installed.st_ino == package_inode, c.moved) << c.name;
        EXPECT_EQ(mode_of(app), 0750u) << c.name;
        EXPECT_EQ(read_file(app), kNew) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(c.apps), {}), 1) << c.name;
        // GLib may keep its own files in the cache (dconf): only scratch folders count.
        for (const auto& place : {cache, tmp}) {
            for (const auto& e : fs::directory_iterator(place)) {
                EXPECT_EQ(e.path().filename().string().find("olvex-update-"), std::string::npos)
                    << c.name << ": " << e.path();
            }
        }
    }
}

// A deb goes to the package tool as the very file that was downloaded and verified: the
// tool is handed a path in the package's own folder, and while it runs that file is the
// only one in the scratch place. (The tool is a script standing in for pkexec and dpkg,
// which need a desktop session and root rights.)
TEST(DownloadTest, ADebIsHandedToTheToolAsTheVerifiedFileItself) {
    auto& w = world();
    TempDir d;
    const Bytes deb = fake_deb();
    const std::string sig = w.signed_b64("deb", deb, "version:1.2.3");
    w.server.route("/pkg/deb", {200, std::string(deb.begin(), deb.end()),
                                "application/vnd.debian.binary-package"});
    const fs::path bin = d.path / "bin";
    const fs::path scratch = d.path / "scratch";
    const fs::path log = d.path / "log";
    const fs::path copy = d.path / "copy";
    fs::create_directories(bin);
    fs::create_directories(scratch);
    write_file(bin / "dpkg", bytes("#!/bin/sh\nexit 0\n"), 0755);
    write_file(bin / "pkexec",
               bytes("#!/bin/sh\necho \"$3\" > '" + log.string() + "'\nfind '" + scratch.string() +
                     "' -type f ! -name lock | wc -l >> '" + log.string() + "'\ncp \"$3\" '" +
                     copy.string() + "'\n"),
               0755);
    update::Update u;
    u.version = "1.2.3";
    u.download_url = w.server.url("/pkg/deb");
    u.signature = sig;
    update::DownloadOptions options;
    options.app_path = "/usr/bin/olvex";
    options.scratch_places = std::vector<fs::path>{scratch};
    options.search_path = bin.string();
    auto config = w.config({"/manifest"});
    config.package_kind = "deb";
    const auto result = update::download_and_install(config, u, options, [](const json&) {});
    ASSERT_TRUE(result) << result.error();
    std::istringstream lines(read_text(log));
    std::string handed;
    std::string files;
    std::getline(lines, handed);
    std::getline(lines, files);
    EXPECT_EQ(fs::path(handed).filename(), "package.deb");
    EXPECT_EQ(fs::path(handed).parent_path().parent_path(), scratch);
    EXPECT_EQ(files, "1") << "a second copy of the package was written";
    EXPECT_EQ(read_file(copy), deb);
    EXPECT_TRUE(fs::is_empty(scratch));
}

// -- the deadline ---------------------------------------------------------------------------

// The threads of this process that nobody named: GLib names each thread it starts (its shared
// worker pool, the GDBus and GLib main workers), so these are the ones the code under test or
// the test itself started. A thread GLib has just started carries the process's name until it
// names itself a moment later, so the count is the least of several looks over 100 ms: a
// thread that watches the clock for the whole request is still seen every time.
std::size_t unnamed_threads() {
    const auto name_of = [](const fs::path& task) { return read_text(task / "comm"); };
    const std::string own = name_of("/proc/self");
    std::size_t least = SIZE_MAX;
    for (int look = 0; look < 10; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::size_t count = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            if (name_of(task.path()) == own) ++count;
        least = std::min(least, count);
    }
    return least;
}

// A server that stalls before its headers or in the middle of its body: the deadline ends the
// request either way, and watching the clock adds no thread to the process.
TEST(HttpDeadline, EndsAStalledRequestWithoutAThread) {
    RawHttpServer server;
    std::atomic<std::size_t> while_waiting{0};
    std::atomic<bool> hung_up{false};
    // Waits for the client to give up, which it must show by closing the connection.
    const auto stall = [&](int fd) {
        while_waiting = unnamed_threads();
        hung_up = false;
        pollfd closed{fd, POLLIN, 0};
        char byte = 0;
        while (::poll(&closed, 1, 10000) > 0) {
            if (::recv(fd, &byte, 1, 0) <= 0) {
                hung_up = true;
                return;
            }
        }
    };
    server.route("/fast", [&](int fd) {
        server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    server.route("/no-headers", stall);
    server.route("/half-body", [&](int fd) {
        if (server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf")) stall(fd);
    });
    const auto get = [&](const std::string& path, std::optional<std::chrono::milliseconds> limit,
                         std::string* body) {
        update::HttpRequest request;
        request.url = server.url(path);
        request.timeout = limit;
        return update::http_get(
            request, [](const update::HttpHead&) { return true; },
            [body](std::span<const std::uint8_t> chunk) -> base::Status {
                body->append(chunk.begin(), chunk.end());
                return {};
            });
    };
    // A first request lets the libraries start whatever threads they keep.
    std::string body;
    auto fast = get("/fast", std::chrono::milliseconds(5000), &body);
    ASSERT_TRUE(fast) << fast.error();
    EXPECT_EQ(body, "ok");

    for (const char* path : {"/no-headers", "/half-body"}) {
        const std::size_t before = unnamed_threads();
        body.clear();
        auto result = get(path, std::chrono::milliseconds(300), &body);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "the request to " + server.url(path) + " timed out after 300 ms");
        EXPECT_EQ(while_waiting.load(), before) << path;
        EXPECT_EQ(body, std::string(path) == "/half-body" ? "half" : "") << path;
        for (int i = 0; i < 500 && !hung_up; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(hung_up) << path << ": the connection stays open";
    }
}

}  // namespace
