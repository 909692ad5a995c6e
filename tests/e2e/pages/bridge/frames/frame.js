// Runs inside an embedded frame: tries the bridge with the program's own commands and
// the module commands a local page may use, and reports what it got.
(async () => {
  const kind = new URLSearchParams(location.search).get("kind") ||
    (location.href === "about:srcdoc" ? "srcdoc" : location.href === "about:blank" ? "about-blank" : location.protocol);
  const calls = [
    ["install_kind", {}],
    ["downloads_listening", {}],
    ["prepare_native_stripe_checkout", {}],
    ["plugin:opener|open_url", { url: "https://example.com/from-frame-" + kind }],
    ["plugin:event|listen", { event: "olvex-download", handler: 1 }],
    ["plugin:window|set_badge_count", { count: 3 }],
  ];
  const results = {};
  for (const [command, args] of calls) results[command] = await probe.call(command, args);
  probe.send({ event: "frame", kind, selfOrigin: self.origin, href: location.href,
               native: typeof window.olvexNative, handler: probe.directHandler(), results,
               titlebarStyles: document.querySelectorAll("#olvex-native-titlebar-layout").length });
})();
