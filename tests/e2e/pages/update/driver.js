// Test page script: runs the update steps that a test writes into /control.json and
// reports every result to the test server as a beacon.
//
// A step is addressed to one page instance by the nonce of its "load" beacon, so a page
// that loads after a restart never repeats the step of the page before it. Steps run one
// at a time, in the order of their sequence numbers.
(() => {
  const nonce = Math.random().toString(36).slice(2);
  const api = () => (typeof window.olvexNative === "object" ? window.olvexNative : null);
  const text = (error) => String(error && error.message !== undefined ? error.message : error);

  // Waits for the beacon to reach the server, so that a result sent just before a
  // restart is not lost with the page. A keep-alive request may carry at most 64 KiB, and the
  // result of a large package's install (one progress event per chunk) is longer: such a
  // body goes as an ordinary request, which the page outlives anyway.
  const send = (record) => {
    const body = JSON.stringify({ nonce, ...record });
    return fetch("/__beacon", { method: "POST", body, keepalive: body.length < 60000 })
      .catch(() => {});
  };

  const log = (line) => {
    const el = document.getElementById("log");
    if (el) el.textContent += line + "\n";
  };

  // Downloads and installs after a fresh check, collecting every channel event. The
  // command's answer and the channel travel separately, so after the answer the page
  // waits a moment for a "Finished" that may still be on its way.
  async function install(step) {
    const update = await api().updater.check(step.options || {});
    if (!update) throw { error: "the check found no update", events: [] };
    const events = [];
    let answer;
    try {
      answer = await api().updater.downloadAndInstall(update.rid, (event) => events.push(event), step.installOptions);
    } catch (error) {
      await settle(events);
      throw { error: text(error), events, update };
    }
    await settle(events);
    return { answer: answer === undefined ? "undefined" : answer, events, update };
  }

  async function settle(events) {
    for (let i = 0; i < 20 && !events.some((e) => e && e.event === "Finished"); i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async function run(step) {
    switch (step.do) {
      case "check":
        return await api().updater.check(step.options || {});
      case "install":
        return await install(step);
      case "download":
        // A download by a rid the page names itself (e.g. one that was never handed out).
        return await api().updater.downloadAndInstall(step.rid, () => {});
      case "restart":
        await send({ event: "restarting", seq: step.seq });
        return await api().process.restart();
      default:
        throw "unknown step " + step.do;
    }
  }

  let done = 0;
  let busy = false;
  async function poll() {
    if (busy) return;
    busy = true;
    try {
      const response = await fetch("/control.json", { cache: "no-store" });
      if (!response.ok) return;
      const step = await response.json();
      if (step.page !== nonce || !(step.seq > done)) return;
      done = step.seq;
      log("step " + step.seq + ": " + step.do);
      try {
        const value = await run(step);
        await send({ event: "result", seq: step.seq, ok: true, value: value === undefined ? null : value });
      } catch (failure) {
        const record = typeof failure === "object" && failure !== null && "error" in failure
          ? failure
          : { error: text(failure) };
        await send({ event: "result", seq: step.seq, ok: false, ...record });
      }
    } catch (_) {
      // The control file may be half written at the moment; the next poll reads it again.
    } finally {
      busy = false;
    }
  }

  window.addEventListener("load", () => {
    send({ event: "load", href: location.href, native: api() !== null });
    setInterval(poll, 100);
  });
})();
