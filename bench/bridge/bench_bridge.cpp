// Benchmark: the round trip of "downloads_listening" through the whole bridge against a
// raw engine script-message round trip, in the same page and the same run.
//
// The bridge is the shell's own (page API in the default world, relay in the isolated
// world, native dispatch and reply). The reference is a message handler with reply
// registered in the default world by this program only: it answers at once with the
// same JSON text the bridge sends back, so the difference is what the bridge adds.
//
// A second reference shows how much of that difference the engine itself costs: the
// smallest possible relay in an isolated world of this program's own, which hands the same
// text across as the bridge does (a DOM event each way) to a handler in that world, which
// answers at once. The bridge's security design needs exactly that crossing; what the
// bridge costs beyond it is the app's own work (framing, permission, dispatch, page API).
//
// The loops run in the page, 10,000 sequential calls of each kind, in blocks of rotating
// order (raw, two worlds, bridge, bridge, two worlds, raw) so that none gets the warmer part
// of the run. The page times batches of 500 calls: its clock is coarsened by the engine, so
// that single calls or small batches cannot be timed. The median of the per-call batch
// means is reported.
#include <jsc/jsc.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "shell/impl.hpp"
#include "shell/shell.hpp"

namespace {

constexpr const char* kOrigin = "https://bench.invalid";

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge bench</title></head><body>
<script>
(async () => {
  const calls = 10000, batch = 500;
  const raw = window.webkit.messageHandlers.raw;
  const request = JSON.stringify({ id: 1, cmd: "downloads_listening", args: {} });
  const rawCall = async () => JSON.parse(await raw.postMessage(request)).value;
  let waiting = null;
  document.addEventListener("bench:reply", (event) => {
    const resolve = waiting;
    waiting = null;
    resolve(JSON.parse(event.detail).value);
  });
  const worldCall = () => new Promise((resolve) => {
    waiting = resolve;
    document.dispatchEvent(new CustomEvent("bench:invoke", { detail: request }));
  });
  const bridgeCall = () => window.olvexNative.invoke("downloads_listening");
  const run = async (call, n, out) => {
    for (let b = 0; b < n / batch; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await call();
      out.push((performance.now() - start) / batch);
    }
  };
  const calls_of = { raw: rawCall, world: worldCall, bridge: bridgeCall };
  const result = { raw: [], world: [], bridge: [] };
  const total = { raw: 0, world: 0, bridge: 0 };
  for (const name of ["raw", "world", "bridge"]) await run(calls_of[name], 1000, []);  // warm-up
  for (const name of ["raw", "world", "bridge", "bridge", "world", "raw"]) {
    const start = performance.now();
    await run(calls_of[name], calls / 2, result[name]);
    total[name] += performance.now() - start;
  }
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
  await raw.postMessage(JSON.stringify({ done: true, calls,
    rawMedianMs: median(result.raw), worldMedianMs: median(result.world), bridgeMedianMs: median(result.bridge),
    rawTotalMs: total.raw, worldTotalMs: total.world, bridgeTotalMs: total.bridge }));
})().catch((error) => window.webkit.messageHandlers.raw.postMessage(JSON.stringify({ done: true, error: String(error) })));
</script></body></html>)html";

// The two-world reference: the least an isolated-world relay can do. It hands the request's
// text to its world's handler and the answer's text back, one DOM event each way.
constexpr const char* kWorld = "bench-world";
constexpr const char* kWorldRelay = R"js(
(() => {
  const handler = window.webkit.messageHandlers.rawWorld;
  const post = handler.postMessage.bind(handler);
  const reply = (text) => document.dispatchEvent(new CustomEvent("bench:reply", { detail: String(text) }));
  document.addEventListener("bench:invoke", (event) => { post(event.detail).then(reply); });
})();
)js";

JSCContext* reply_context() {
    static JSCContext* context = jsc_context_new();
    return context;
}

void report(const nlohmann::json& r) {
    if (r.contains("error")) {
        std::fprintf(stderr, "bench page failed: %s\n", r["error"].get<std::string>().c_str());
        return;
    }
    const double calls = r["calls"];
    const auto per_call = [&](const char* name) {
        return r[std::string(name) + "MedianMs"].get<double>() * 1000;
    };
    const auto throughput = [&](const char* name) {
        return calls / (r[std::string(name) + "TotalMs"].get<double>() / 1000.0);
    };
    const double raw = per_call("raw"), world = per_call("world"), bridge = per_call("bridge");
    std::printf("calls each:          %.0f\n", calls);
    std::printf("raw median:          %.1f us per call\n", raw);
    std::printf("two worlds median:   %.1f us per call (the engine's crossing alone)\n", world);
    std::printf("bridge median:       %.1f us per call\n", bridge);
    std::printf("median ratio:        %.2f x raw (goal <= 1.20); %.2f x two worlds\n", bridge / raw,
                bridge / world);
    std::printf("raw throughput:      %.0f calls/s\n", throughput("raw"));
    std::printf("two worlds:          %.0f calls/s\n", throughput("world"));
    std::printf("bridge throughput:   %.0f calls/s\n", throughput("bridge"));
    std::printf("throughput ratio:    %.2f x raw (goal >= 0.80); %.2f x two worlds\n",
                throughput("bridge") / throughput("raw"),
                throughput("bridge") / throughput("world"));
    std::fflush(stdout);
}

// The reference handler: answers at once with the bridge's reply text for a null result.
gboolean on_raw_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    if (text.find("\"done\"") != std::string::npos) {
        report(nlohmann::json::parse(text, nullptr, false));
        static_cast<shell::App*>(data)->exit(0);
    }
    JSCValue* answer = jsc_value_new_string(reply_context(), R"({"id":1,"ok":true,"value":null})");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

shell::Context bench_context() {
    shell::Context ctx;
    ctx.identifier = "co.quorvantis.bench.bridge";
    ctx.product_name = "bridge bench";
    ctx.main_binary_name = "bench_bridge";
    ctx.version = "0.0.0";
    ctx.frontend_url = std::string(kOrigin) + "/";
    ctx.windows = {shell::WindowConfig{"main", "bridge bench", 400, 300, 0, 0, false, true}};
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    shell::Builder builder;
    builder.commands.add(
        shell::Command{.name = "downloads_listening",
                       .handler = [](shell::App&, const shell::Args&, const shell::Reply& reply) {
                           reply.resolve(nullptr);
                       }});
    builder.setup = [](shell::App& app) -> base::Status {
        shell::WebviewWindowBuilder window;
        window.window = app.context().windows.front();
        window.url = "about:blank";
        window.on_navigation = [](const std::string&) { return true; };
        auto handle = app.build_window(std::move(window));
        if (!handle) return base::fail(handle.error());
        auto record = app.impl().find("main");
        WebKitUserContentManager* manager =
            webkit_web_view_get_user_content_manager(record->webview);
        // Bench only: a handler in the default world, which the app itself never has.
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "raw",
                                                                               nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::raw",
                         G_CALLBACK(on_raw_message), &app);
        // Bench only: the two-world reference, a relay and its handler in a world of its own.
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "rawWorld",
                                                                               kWorld);
        g_signal_connect(manager, "script-message-with-reply-received::rawWorld",
                         G_CALLBACK(on_raw_message), &app);
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            kWorldRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, relay);
        webkit_user_script_unref(relay);
        // The page gets the deployment origin without a server: its text is given with
        // that base URL.
        webkit_web_view_load_html(record->webview, kPage, (std::string(kOrigin) + "/").c_str());
        return {};
    };
    return shell::App::run(std::move(builder), bench_context(), argc, argv);
}
