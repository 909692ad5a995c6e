// Runs in the app's own isolated script world, in every frame. Only this world can
// reach the native message handler. It forwards the page's requests together with
// the origin of the frame it runs in, as this world reads it: page script cannot
// change what self.origin and location.origin are here.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.olvex;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const reply = (text) => {
    document.dispatchEvent(new CustomEvent("olvex:reply", { detail: text }));
  };
  document.addEventListener("olvex:invoke", (event) => {
    // Only strings cross between the worlds: objects would be copied with the page's
    // getters running.
    const text = event.detail;
    if (typeof text !== "string") return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (_) {
      return;
    }
    if (typeof id !== "number") return;
    const message = JSON.stringify({
      selfOrigin: String(self.origin),
      locationOrigin: String(location.origin),
      href: String(location.href),
      request: text,
    });
    post(message).then(
      (answer) => reply(String(answer)),
      (error) => reply(JSON.stringify({ id, ok: false, error: String((error && error.message) || error) })),
    );
  });
})();
