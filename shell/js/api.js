// The page-side API of the desktop app, present in every frame as window.olvexNative.
// Requests travel to the app's isolated-world relay as DOM events carrying JSON text;
// the answer comes back the same way.
(() => {
  if (window.olvexNative) return;
  const doc = document;
  const dispatch = doc.dispatchEvent.bind(doc);
  const Event = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const callbacks = new Map();
  let nextRequest = 0;
  let nextCallback = 0;

  doc.addEventListener("olvex:reply", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    let message;
    try {
      message = parse(text);
    } catch (_) {
      return;
    }
    const entry = message && pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if (message.ok) entry.resolve(message.value);
    else entry.reject(String(message.error));
  });

  // Events and channel messages from the app: the callback's id, a colon, then JSON.
  doc.addEventListener("olvex:callback", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    const fn = colon > 0 && callbacks.get(Number(text.slice(0, colon)));
    if (!fn) return;
    let payload;
    try {
      payload = parse(text.slice(colon + 1));
    } catch (_) {
      return;
    }
    fn(payload);
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = ++nextRequest;
      let request;
      try {
        // The command name goes apart from the arguments, as a JSON string (which holds no line
        // break), so that the app can answer a caller who may not call it without reading them.
        const argsText = stringify(args === undefined ? {} : args);
        request = id + ":" + stringify(String(command)) + "\n" + (argsText === undefined ? "{}" : argsText);
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch(new Event("olvex:invoke", { detail: request }));
    });
  }

  function registerCallback(fn, once) {
    const id = ++nextCallback;
    callbacks.set(id, (payload) => {
      if (once) callbacks.delete(id);
      fn(payload);
    });
    return id;
  }

  // A page callback that the app may call many times (download progress of updates).
  class Channel {
    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      this.id = registerCallback((message) => this.onmessage(message), false);
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  async function listen(event, handler) {
    const id = registerCallback((message) => handler(message), false);
    const eventId = await invoke("plugin:event|listen", { event: String(event), handler: id });
    return () => {
      callbacks.delete(id);
      return invoke("plugin:event|unlisten", { event: String(event), eventId });
    };
  }

  const api = {
    invoke,
    listen,
    Channel,
    opener: {
      openUrl: (url) => invoke("plugin:opener|open_url", { url: String(url) }),
    },
    window: {
      setBadgeCount: (count) => invoke("plugin:window|set_badge_count", { count: count === undefined ? null : count }),
    },
    process: {
      restart: () => invoke("plugin:process|restart"),
    },
    updater: {
      check: (options) => invoke("plugin:updater|check", options || {}),
      downloadAndInstall: (rid, onEvent, options) =>
        invoke("plugin:updater|download_and_install", Object.assign({}, options || {}, { rid, onEvent: new Channel(onEvent) })),
    },
    notifications: {
      send: (title, body, href) => invoke("send_notification", { title, body, href: href === undefined ? null : href }),
      requestPermission: () => invoke("request_notification_permission"),
    },
    downloads: {
      listen: (handler) => listen("olvex-download", (event) => handler(event.payload)).then(async (unlisten) => {
        await invoke("downloads_listening");
        return unlisten;
      }),
      retry: (id) => invoke("retry_download", { id }),
      reveal: (id) => invoke("reveal_download", { id }),
    },
    installKind: () => invoke("install_kind"),
  };
  Object.defineProperty(window, "olvexNative", { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
})();
