// Test page helper: tells the test server what the page observes (beacons), with the
// rectangles of elements a test may click, and gives the page a way to call the bridge
// that turns every outcome into plain data.
(() => {
  const server = new URL(document.currentScript.src).origin;
  const send = (record) => {
    fetch(server + "/__beacon", { method: "POST", body: JSON.stringify(record), mode: "no-cors", keepalive: true })
      .catch(() => {});
  };
  const nonce = Math.random().toString(36).slice(2);
  const rects = () => {
    const out = {};
    for (const el of document.querySelectorAll("[id]")) {
      const r = el.getBoundingClientRect();
      out[el.id] = { x: r.x, y: r.y, width: r.width, height: r.height };
    }
    return out;
  };
  const viewport = () => ({ innerWidth, innerHeight, devicePixelRatio });
  const call = async (command, args) => {
    const api = window.olvexNative;
    if (typeof api !== "object" || api === null) return { missing: true };
    try {
      return { ok: true, value: await api.invoke(command, args) };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : "not a string: " + String(error) };
    }
  };
  // What page script of this frame could post to directly, if the app had registered
  // its handler in the default world.
  const directHandler = () => {
    try {
      return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.olvex);
    } catch (error) {
      return "threw: " + String(error);
    }
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const report = (event, extra) =>
    send(Object.assign({ event, nonce, path: location.pathname + location.search, href: location.href,
                         viewport: viewport(), rects: rects(),
                         titlebarStyles: document.querySelectorAll("#olvex-native-titlebar-layout").length },
                       extra || {}));
  window.probe = { send, nonce, rects, viewport, call, directHandler, sleep, report, server };
})();
