// Runs inside a frame and reports, as a beacon, what a call to the native side gives.
// The beacon goes to the demo server of the port named in this script's own URL, so it
// also works in sandboxed and about:blank frames, whose origin is opaque or inherited.
(() => {
  const server = new URL(document.currentScript.src).origin;
  const kind = new URLSearchParams(location.search).get("kind") ||
    (location.href === "about:srcdoc" ? "srcdoc" : location.href === "about:blank" ? "about-blank" : "unknown");
  const send = (record) => {
    const text = JSON.stringify(record);
    fetch(server + "/__beacon", { method: "POST", body: text, mode: "no-cors" }).catch(() => {});
  };
  const report = async () => {
    const where = document.getElementById("where");
    if (where) where.textContent = kind + ", " + self.origin;
    const api = window.olvexNative;
    if (typeof api !== "object" || api === null) {
      send({ event: "probe", kind, origin: self.origin, native: false });
      return;
    }
    let result;
    try {
      result = { ok: true, value: await api.invoke("install_kind", {}) };
    } catch (error) {
      result = { ok: false, error: String(error && error.message !== undefined ? error.message : error) };
    }
    send({ event: "probe", kind, origin: self.origin, native: true, result });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", report);
  else report();
})();
