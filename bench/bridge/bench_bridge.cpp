// Benchmark: the round trip of "downloads_listening" through the whole bridge against a
// raw engine script-message round trip, in the same page and the same run.
//
// The bridge is the shell's own (page API in the default world, relay in the isolated
// world, native dispatch and reply). The reference is a message handler with reply
// registered in the default world by this program only: it answers at once with the
// same JSON text the bridge sends back, so the difference is what the bridge adds. Both
// loops run in the page, 10,000 sequential calls each, in blocks of alternating order
// (raw, bridge, bridge, raw) so that neither gets the warmer half of the run. The page
// times batches of 100 calls; the median of the per-call batch means is reported, since
// the page's clock is too coarse for single calls.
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
  const calls = 10000, batch = 100;
  const raw = window.webkit.messageHandlers.raw;
  const request = JSON.stringify({ id: 1, cmd: "downloads_listening", args: {} });
  const rawCall = async () => JSON.parse(await raw.postMessage(request)).value;
  const bridgeCall = () => window.olvexNative.invoke("downloads_listening");
  const run = async (call, n, out) => {
    for (let b = 0; b < n / batch; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await call();
      out.push((performance.now() - start) / batch);
    }
  };
  const result = { raw: [], bridge: [] };
  await run(rawCall, 500, []);     // warm-up, not counted
  await run(bridgeCall, 500, []);
  const t0 = performance.now();
  let rawTime = 0, bridgeTime = 0;
  for (const [name, call] of [["raw", rawCall], ["bridge", bridgeCall], ["bridge", bridgeCall], ["raw", rawCall]]) {
    const start = performance.now();
    await run(call, calls / 2, result[name]);
    if (name === "raw") rawTime += performance.now() - start; else bridgeTime += performance.now() - start;
  }
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
  await raw.postMessage(JSON.stringify({ done: true, calls, rawMedianMs: median(result.raw), bridgeMedianMs: median(result.bridge),
                                         rawTotalMs: rawTime, bridgeTotalMs: bridgeTime }));
})().catch((error) => window.webkit.messageHandlers.raw.postMessage(JSON.stringify({ done: true, error: String(error) })));
</script></body></html>)html";

JSCContext* reply_context() {
    static JSCContext* context = jsc_context_new();
    return context;
}

void report(const nlohmann::json& r) {
    if (r.contains("error")) {
        std::fprintf(stderr, "bench page failed: %s\n", r["error"].get<std::string>().c_str());
        return;
    }
    const double raw_ms = r["rawMedianMs"], bridge_ms = r["bridgeMedianMs"];
    const double calls = r["calls"];
    const double raw_tp = calls / (r["rawTotalMs"].get<double>() / 1000.0);
    const double bridge_tp = calls / (r["bridgeTotalMs"].get<double>() / 1000.0);
    std::printf("calls each:          %.0f\n", calls);
    std::printf("raw median:          %.1f us per call\n", raw_ms * 1000);
    std::printf("bridge median:       %.1f us per call\n", bridge_ms * 1000);
    std::printf("median ratio:        %.2f x raw (goal <= 1.20)\n", bridge_ms / raw_ms);
    std::printf("raw throughput:      %.0f calls/s\n", raw_tp);
    std::printf("bridge throughput:   %.0f calls/s\n", bridge_tp);
    std::printf("throughput ratio:    %.2f x raw (goal >= 0.80)\n", bridge_tp / raw_tp);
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
    builder.commands.add(shell::Command{
        "downloads_listening",
        {},
        shell::RunsOn::Main,
        [](shell::App&, const shell::Args&, const shell::Reply& reply) { reply.resolve(nullptr); },
        "",
        "",
        std::nullopt});
    builder.setup = [](shell::App& app) -> shell::Status {
        shell::WebviewWindowBuilder window;
        window.window = app.context().windows.front();
        window.url = "about:blank";
        window.on_navigation = [](const std::string&) { return true; };
        auto handle = app.build_window(std::move(window));
        if (!handle) return shell::fail(handle.error());
        auto record = app.impl().find("main");
        WebKitUserContentManager* manager =
            webkit_web_view_get_user_content_manager(record->webview);
        // Bench only: a handler in the default world, which the app itself never has.
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "raw",
                                                                               nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::raw",
                         G_CALLBACK(on_raw_message), &app);
        // The page gets the deployment origin without a server: its text is given with
        // that base URL.
        webkit_web_view_load_html(record->webview, kPage, (std::string(kOrigin) + "/").c_str());
        return {};
    };
    return shell::App::run(std::move(builder), bench_context(), argc, argv);
}
