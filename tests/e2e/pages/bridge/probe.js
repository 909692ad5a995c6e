// Test page helper: beacons to the test server what the page observes, and the
// rectangles of elements a test may click.
(() => {
  const server = new URL(document.currentScript.src).origin;
  const send = (record) => {
    fetch(server + "/__beacon", { method: "POST", body: JSON.stringify(record), mode: "no-cors", keepalive: true }).catch(() => {});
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
  // What a caller gets back from the bridge, as plain data.
  const call = async (command, args) => {
    const api = window.olvexNative;
    if (typeof api !== "object" || api === null) return { missing: true };
    try {
      return { ok: true, value: await api.invoke(command, args) };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : "not a string: " + String(error) };
    }
  };
  const directHandler = () => {
    try {
      return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.olvex);
    } catch (error) {
      return "threw: " + String(error);
    }
  };
  window.probe = { send, nonce, rects, viewport, call, directHandler, server };
})();
