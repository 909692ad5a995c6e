// Test page driver: lets a test drive the app's page from outside and see what it saw.
//
// Every observation goes to the test server as a beacon line, in the order the page made
// it ("n" counts up per page load), through one queue that retries until the server takes
// it: a test may stop the server for a while and must not lose what the page heard then.
// Commands come from "/control.json", a file the test writes into the site folder and the
// page polls; each command has a sequence number and runs once per page load. Commands
// already in the file when the page loads are old ones and are skipped.
(() => {
  const nonce = Math.random().toString(36).slice(2);
  let counter = 0;
  const queue = [];
  let sending = false;

  async function pump() {
    if (sending) return;
    sending = true;
    while (queue.length > 0) {
      try {
        const response = await fetch("/__beacon", { method: "POST", body: queue[0], cache: "no-store" });
        if (!response.ok) throw new Error("status " + response.status);
        queue.shift();
      } catch (_) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }
    sending = false;
  }

  function report(record) {
    queue.push(JSON.stringify(Object.assign({ n: ++counter, nonce, path: location.pathname + location.search }, record)));
    pump();
  }

  const api = () => (typeof window.olvexNative === "object" && window.olvexNative !== null ? window.olvexNative : null);

  async function invoke(command, args) {
    try {
      return { ok: true, value: await api().invoke(command, args) };
    } catch (error) {
      return { ok: false, error: String(error && error.message !== undefined ? error.message : error) };
    }
  }

  // A plain link (no download attribute) loads like any link; its response becomes a
  // download only when the app decides the page cannot show it.
  function clickDownload(href, plain) {
    const link = document.createElement("a");
    link.href = href;
    if (!plain) link.download = "";
    document.body.append(link);
    link.click();
    link.remove();
  }

  const ops = {
    invoke: async (c) => invoke(c.command, c.args || {}),
    // Many invocations at once; the answers come back in the same order.
    invokeAll: async (c) => ({ ok: true, value: await Promise.all(c.calls.map((x) => invoke(x.command, x.args || {}))) }),
    // A click that comes before the engine has decided on the previous one replaces it, as
    // a second click on a link does in a browser; so several downloads are clicked apart.
    download: async (c) => {
      const hrefs = c.hrefs || [c.href];
      for (let i = 0; i < hrefs.length; ++i) {
        if (i > 0) await new Promise((resolve) => setTimeout(resolve, c.gap ?? 150));
        clickDownload(hrefs[i], c.plain);
      }
      return { ok: true };
    },
    // Sends a form by POST to each href, apart like the clicks above.
    submit: async (c) => {
      for (let i = 0; i < c.hrefs.length; ++i) {
        if (i > 0) await new Promise((resolve) => setTimeout(resolve, c.gap ?? 150));
        const form = document.createElement("form");
        form.method = "post";
        form.action = c.hrefs[i];
        document.body.append(form);
        form.submit();
        form.remove();
      }
      return { ok: true };
    },
    // Clicks a link of the page by its id, as the user would.
    click: async (c) => {
      document.getElementById(c.id).click();
      return { ok: true };
    },
    navigate: async (c) => {
      setTimeout(() => (location.href = c.href), 0);
      return { ok: true };
    },
  };

  let done = -1;
  async function poll() {
    try {
      const response = await fetch("/control.json", { cache: "no-store" });
      const commands = response.ok ? await response.json() : [];
      if (done < 0) {
        done = commands.reduce((max, c) => Math.max(max, c.seq), 0);
        report({ event: "ready" });
      }
      for (const command of commands) {
        if (command.seq <= done) continue;
        done = command.seq;
        const op = ops[command.op];
        const result = op ? await op(command) : { ok: false, error: "unknown op " + command.op };
        report(Object.assign({ event: "result", seq: command.seq }, result));
      }
    } catch (error) {
      // The server may be down for a moment on purpose; the next poll tries again.
    }
    setTimeout(poll, 100);
  }

  async function start() {
    report({ event: "load", href: location.href, native: api() !== null, hasFocus: document.hasFocus(),
             visibility: document.visibilityState });
    if (api()) {
      try {
        await api().listen("olvex-download", (event) => report({ event: "notice", notice: event && "payload" in event ? event.payload : event }));
        report({ event: "listening" });
      } catch (error) {
        report({ event: "listen-failed", error: String(error) });
      }
    }
    poll();
  }

  window.addEventListener("focus", () => report({ event: "focus" }));
  // The engine makes a page visible only while its window is mapped on the screen.
  document.addEventListener("visibilitychange", () => report({ event: "visibility", visibility: document.visibilityState }));
  window.addEventListener("load", start);
})();
