#pragma once
// The application context: everything the app is configured with, fixed at build
// time and immutable for the life of the process. The generated routine in app/
// assembles it; the shell and the modules only read it.
//
// In the shell and the app, "context" alone means this configuration (`app.context()`). The
// other contexts of the libraries keep a word that says which: the engine's `WebKitWebContext`
// is the web context (`web_context`), a `JSCContext` a script context (`script_context`) and
// GLib's `GMainContext` a main context. Data handed to a signal handler is its target.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace shell {

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool resizable = true;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> commands;   // module commands the permission allows
    std::vector<std::string> url_scope;  // glob patterns ("mailto:*") limiting a "url" argument
};

struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;  // applies to pages of the deployment origin
    std::vector<std::string> windows;
    std::vector<std::string> platforms;
    std::vector<std::string> permissions;  // identifiers, in order
};

struct Context {
    // Identity.
    std::string identifier;
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    // Addresses. The front-end text may fail to parse; consumers check.
    std::string frontend_url;
    std::vector<WindowConfig> windows;
    std::vector<Capability> capabilities;
    std::vector<Permission> permissions;
    nlohmann::json plugins;  // module settings, keyed by module name
    // The window icon: 32 x 32 RGBA pixels.
    std::vector<std::uint8_t> window_icon_rgba;
    int window_icon_size = 32;
    // Package kind recorded at build time: "appimage", "deb", "rpm" or "" (none).
    std::string package_kind;
    // Demo and test builds only: one certificate (PEM) the web view accepts for
    // exactly one loopback host. Empty in production.
    std::string extra_cert_pem;
    std::string extra_cert_host;

    // NOT APPLIED. The fields below are accepted so that a configuration that sets them still
    // builds, and nothing in the app reads them: the app shows no description, authors or
    // package name of its own (the packages take theirs from packaging/), never loads the
    // website's development server (every build runs the deployment URL), and serves no
    // content of its own that a policy could cover (every page comes from the deployment,
    // which sends its own policy).
    std::string description;
    std::string package_name;
    std::vector<std::string> authors;
    std::string dev_url;
    std::string content_security_policy;
};

}  // namespace shell

#include <functional>

namespace shell {

// Runs `make` on a thread of its own with an 8 MiB stack and hands its result back.
// The generated routine is large, so it never runs on the main thread's stack. A fault
// while creating the context ends the process with status 101; a thread that cannot be
// started aborts it.
Context create_context(const std::function<Context()>& make);

}  // namespace shell
