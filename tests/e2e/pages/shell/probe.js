// Test page script: on every load, tells the test server what the page sees (where it is,
// how it was reached, its viewport and the rectangles of elements a test may click).
(() => {
  const send = (record) => {
    const text = JSON.stringify(record);
    if (!navigator.sendBeacon("/__beacon", text)) fetch("/__beacon", { method: "POST", body: text });
  };
  const rects = () => {
    const out = {};
    for (const el of document.querySelectorAll("[id]")) {
      const r = el.getBoundingClientRect();
      out[el.id] = { x: r.x, y: r.y, width: r.width, height: r.height };
    }
    return out;
  };
  const nonce = Math.random().toString(36).slice(2);
  const report = (event) => {
    const nav = performance.getEntriesByType("navigation")[0];
    send({
      event,
      nonce,
      href: location.href,
      path: location.pathname + location.search,
      navigation: nav ? nav.type : "unknown",
      viewport: { innerWidth, innerHeight, devicePixelRatio, outerWidth, outerHeight },
      rects: rects(),
      hasFocus: document.hasFocus(),
      native: typeof window.olvexNative === "object" && window.olvexNative !== null,
    });
  };
  window.addEventListener("load", () => report("load"));
  window.addEventListener("focus", () => report("focus"));
  window.addEventListener("keydown", (e) => send({ event: "keydown", key: e.key, ctrl: e.ctrlKey, nonce }));
})();
