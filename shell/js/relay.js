// Runs in the app's own isolated script world, in every frame. Only this world can
// reach the native message handler. It forwards the page's requests together with
// the origin of the frame it runs in, as this world reads it: page script cannot
// change what self.origin and location.origin are here.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.olvex;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const reply = (text) => {
    doc.dispatchEvent(new CustomEvent("olvex:reply", { detail: text }));
  };
  // The app's answer is already the reply's text; one function serves every request.
  const answered = (answer) => reply(String(answer));
  // This document's token. Only this world and the app know it: the app sends it back with
  // every event and channel message meant for a listener that this document registered.
  const token = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join("-");
  // Called by the app (in this world, in the top-level document only) with a message for the
  // page API. It reaches the page only when it is meant for this very document and the
  // document is the deployment's own: a foreign top-level page, or a page that came after the
  // one the message was meant for, gets nothing.
  Object.defineProperty(globalThis, "olvexDeliver", {
    value: (target, origin, text) => {
      if (target !== token || window !== window.top) return;
      if (String(self.origin) !== origin || String(location.origin) !== origin) return;
      doc.dispatchEvent(new CustomEvent("olvex:callback", { detail: String(text) }));
    },
  });
  // The most a request may hold and the answer to one above it: the app's own limit and text,
  // filled in when the app injects this script.
  const limit = "__OLVEX_REQUEST_LIMIT__";
  const tooLarge = "__OLVEX_REQUEST_TOO_LARGE__";
  document.addEventListener("olvex:invoke", (event) => {
    // Only strings cross between the worlds: objects would be copied with the page's
    // getters running. The request is its id and a colon, the command name as a JSON string,
    // a line break, then the arguments as JSON.
    const text = event.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    const id = Number(text.slice(0, colon));
    if (colon < 1 || !Number.isSafeInteger(id) || id < 0) return;
    const refuse = (error) => reply(JSON.stringify({ id, ok: false, error }));
    // Eight lines: the id; what this world reads about the frame (its two origins and its URL,
    // which never hold a line break), this document's token, and whether the frame is the
    // window's top-level document (events and channel messages reach only that one); then the
    // page's command name and arguments as they came.
    const message = String(id) + "\n" + String(self.origin) + "\n" + String(location.origin) + "\n" +
      String(location.href) + "\n" + token + "\n" + (window === window.top ? "top" : "frame") + "\n" +
      text.slice(colon + 1);
    // One above the limit never reaches the app, which measures the same string.
    if (message.length > limit) return refuse(tooLarge);
    post(message).then(
      answered,
      (error) => refuse(String((error && error.message) || error)),
    );
  });

  // Spell-checking's dictionaries take a while to load and hold memory, so they are loaded
  // when the user first starts editing text (a text field or editable content gains the
  // focus) rather than with every page. Page script cannot see this listener; a page that
  // focuses a field by itself only has them loaded sooner.
  const editing = handlers.olvexEditing;
  if (!editing) return;
  const nonText = /^(?:button|checkbox|color|file|hidden|image|radio|range|reset|submit)$/i;
  const onFocus = (event) => {
    const target = event.target;
    if (!target || typeof target.localName !== "string") return;
    const name = target.localName;
    const text = target.isContentEditable || name === "textarea" ||
      (name === "input" && !nonText.test(String(target.type)));
    if (!text) return;
    document.removeEventListener("focusin", onFocus, true);
    editing.postMessage("");
  };
  document.addEventListener("focusin", onFocus, true);
})();
