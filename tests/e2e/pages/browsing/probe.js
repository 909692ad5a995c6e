// Test page script: tells the test server what the page sees each time it is shown (also
// when it comes back from the back-forward cache), when its width changes (zoom), and
// which keys reach it.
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
  const viewport = () => ({ innerWidth, innerHeight, devicePixelRatio });
  window.addEventListener("pageshow", (e) =>
    send({ event: "show", path: location.pathname, persisted: e.persisted, viewport: viewport(),
           rects: rects() }));
  window.addEventListener("resize", () => send({ event: "resize", path: location.pathname, viewport: viewport() }));
  window.addEventListener("keydown", (e) => send({ event: "keydown", key: e.key, ctrl: e.ctrlKey }));
  window.olvexTestSend = send;
})();
