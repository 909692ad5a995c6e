// The demo index page: a panel for every native command, live download notices, and
// the update flow.

const COMMANDS = [
  ["install_kind", {}],
  ["downloads_listening", {}],
  ["prepare_native_stripe_checkout", {}],
  ["request_notification_permission", {}],
  ["send_notification", { title: "Hello from Quorvantis", body: "A notification from the demo site." }],
  ["retry_download", { id: 1 }],
  ["reveal_download", { id: 1 }],
  ["plugin:opener|open_url", { url: "https://example.org/" }],
  ["plugin:window|set_badge_count", { count: 3 }],
  ["plugin:updater|check", {}],
  ["plugin:process|restart", {}],
];

const $ = (id) => document.getElementById(id);

function show(element, result) {
  element.className = "out " + (result.ok ? "ok" : "bad");
  element.textContent = result.ok ? JSON.stringify(result.value, null, 2) ?? "undefined" : "Error: " + result.error;
}

async function run(command, args) {
  const result = await call(command, args);
  show($("answer"), result);
  beacon({ event: "invoke", command, result });
  return result;
}

function setUpCommands() {
  for (const [name, args] of COMMANDS) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    $("command").append(option);
    const button = document.createElement("button");
    button.className = "ghost";
    button.textContent = name;
    button.addEventListener("click", () => {
      $("command").value = name;
      $("args").value = JSON.stringify(args);
      run(name, args);
    });
    $("quick").append(button);
  }
  $("command").addEventListener("change", () => {
    const found = COMMANDS.find(([name]) => name === $("command").value);
    $("args").value = JSON.stringify(found ? found[1] : {});
  });
  $("invoke").addEventListener("click", () => {
    let args;
    try {
      args = JSON.parse($("args").value || "{}");
    } catch (error) {
      show($("answer"), { ok: false, error: "the arguments are not JSON: " + error.message });
      return;
    }
    run($("command").value, args);
  });
}

// One row per download id, driven only by the "olvex-download" notices: a notice carries the
// display name and, while running, the bytes received so far. No total size is announced,
// so the bar stays indeterminate until the download ends.
function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function downloadRow(id) {
  let row = document.querySelector(`.dl[data-id="${CSS.escape(String(id))}"]`);
  if (!row) {
    row = document.createElement("div");
    row.className = "dl";
    row.dataset.id = String(id);
    row.innerHTML = '<span class="name"></span><span class="state"></span><progress></progress><span class="actions"></span>';
    $("downloads").prepend(row);
  }
  return row;
}

function onDownloadNotice(notice) {
  beacon({ event: "olvex-download", notice });
  if (!notice || typeof notice.id !== "number") return;
  const row = downloadRow(notice.id);
  const state = row.querySelector(".state");
  const bar = row.querySelector("progress");
  const actions = row.querySelector(".actions");
  row.querySelector(".name").textContent = notice.name;
  const id = notice.id;
  switch (notice.state) {
    case "started":
      state.className = "state";
      state.textContent = "starting";
      break;
    case "progress":
      // A progress notice may arrive just after the end notice; the end stays.
      if (row.dataset.ended) return;
      state.textContent = formatBytes(notice.receivedBytes);
      break;
    case "finished": {
      row.dataset.ended = "1";
      state.className = "state ok";
      state.textContent = "done";
      bar.max = 1;
      bar.value = 1;
      actions.textContent = "";
      const reveal = document.createElement("button");
      reveal.className = "ghost";
      reveal.textContent = "Show in folder";
      reveal.addEventListener("click", () => run("reveal_download", { id }));
      actions.append(reveal);
      break;
    }
    case "failed": {
      row.dataset.ended = "1";
      state.className = "state bad";
      state.textContent = "failed";
      bar.max = 1;
      bar.value = 0;
      actions.textContent = "";
      if (notice.retryable) {
        const retry = document.createElement("button");
        retry.textContent = "Retry";
        // The retry is a new download with a new id and its own row.
        retry.addEventListener("click", async () => {
          const result = await run("retry_download", { id });
          if (result.ok) retry.disabled = true;
        });
        actions.append(retry);
      }
      break;
    }
  }
}

async function listenForDownloads() {
  const api = native();
  if (!api || typeof api.listen !== "function") return;
  try {
    await api.listen("olvex-download", (event) => onDownloadNotice(event && "payload" in event ? event.payload : event));
    await call("downloads_listening", {});
  } catch (error) {
    beacon({ event: "listen-failed", error: String(error) });
  }
}

function setUpNotifications() {
  const out = $("notify-out");
  $("notify").addEventListener("click", async () =>
    show(out, await call("send_notification", { title: "Hello from Quorvantis", body: "Sent from the demo site." })));
  $("notify-link").addEventListener("click", async () =>
    show(out, await call("send_notification", { title: "Your post is live", body: "Open it on /home.", href: "/home" })));
  $("notify-permission").addEventListener("click", async () =>
    show(out, await call("request_notification_permission", {})));
}

function setUpUpdates() {
  const out = $("update-out");
  let update = null;
  $("update-check").addEventListener("click", async () => {
    const result = await call("plugin:updater|check", {});
    show(out, result);
    update = result.ok ? result.value : null;
    $("update-install").disabled = !update;
  });
  $("update-install").addEventListener("click", async () => {
    const api = native();
    if (!api || !update) return;
    const bar = $("update-progress");
    bar.hidden = false;
    let received = 0;
    const channel = new api.Channel();
    channel.onmessage = (message) => {
      if (message.event === "Started") bar.max = message.data.contentLength || 1;
      if (message.event === "Progress") bar.value = received += message.data.chunkLength;
      if (message.event === "Finished") bar.value = bar.max;
    };
    show(out, await call("plugin:updater|download_and_install", { rid: update.rid, onEvent: channel }));
  });
  $("restart").addEventListener("click", async () => show(out, await call("plugin:process|restart", {})));
}

function setUpWindows() {
  $("open-local").addEventListener("click", () => window.open("/home"));
  $("open-foreign").addEventListener("click", () => window.open("https://example.org/"));
}

$("native-state").textContent = native() ? "in the app" : "not in the app";
$("native-state").classList.toggle("on", native() !== null);
setUpCommands();
setUpNotifications();
setUpUpdates();
setUpWindows();
listenForDownloads();
