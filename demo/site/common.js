// Shared helpers of the demo pages. The pages work in any browser; inside the app they
// also reach the native side through window.olvexNative.

/** Sends one beacon line to the server; tests read these lines to see what a page saw. */
function beacon(record) {
  const text = JSON.stringify(record);
  if (!navigator.sendBeacon || !navigator.sendBeacon("/__beacon", text)) {
    fetch("/__beacon", { method: "POST", body: text, keepalive: true }).catch(() => {});
  }
}

/** The native API, or null when the page runs in an ordinary browser. */
function native() {
  return typeof window.olvexNative === "object" && window.olvexNative !== null
    ? window.olvexNative
    : null;
}

/** Calls a native command and returns {ok, value} or {ok: false, error}; never throws. */
async function call(command, args) {
  const api = native();
  if (!api) return { ok: false, error: "not in the app" };
  try {
    return { ok: true, value: await api.invoke(command, args) };
  } catch (error) {
    return { ok: false, error: String(error && error.message !== undefined ? error.message : error) };
  }
}

window.addEventListener("load", () => {
  beacon({ event: "load", page: location.href, native: native() !== null, frame: window !== window.top });
});
