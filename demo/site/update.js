// The update panel: check → release notes → download with progress → restart.
// Every change of state is also sent as a beacon, with the buttons' positions, so that a
// test can follow the panel and click it as a user would.

const $ = (id) => document.getElementById(id);

const panel = {
  state: "idle",
  update: null,
  received: 0,
  total: null,
};

function rects() {
  const out = {};
  for (const id of ["check", "install", "restart"]) {
    const r = $(id).getBoundingClientRect();
    out[id] = { x: r.x, y: r.y, width: r.width, height: r.height };
  }
  return out;
}

function report(extra) {
  beacon({
    event: "update-panel",
    state: panel.state,
    viewport: { innerWidth, innerHeight, devicePixelRatio },
    rects: rects(),
    buttons: { check: !$("check").disabled, install: !$("install").disabled, restart: !$("restart").disabled },
    progress: { value: $("progress").value, max: $("progress").max, text: $("progress-text").textContent },
    notes: $("notes").textContent,
    ...extra,
  });
}

function log(line) {
  const out = $("log");
  out.textContent = (out.textContent === "—" ? "" : out.textContent + "\n") + line;
}

function mark(stepId, how) {
  const step = $(stepId);
  step.classList.toggle("active", how === "active");
  step.classList.toggle("done", how === "done");
}

function kib(bytes) {
  return (bytes / 1024).toFixed(bytes < 10240 ? 1 : 0) + " KB";
}

function showProgress() {
  const bar = $("progress");
  if (panel.total) {
    bar.max = panel.total;
    bar.value = Math.min(panel.received, panel.total);
    $("progress-text").textContent = `${kib(panel.received)} of ${kib(panel.total)}`;
  } else {
    // Without an announced length the bar cannot show a fraction; it shows activity.
    bar.removeAttribute("value");
    $("progress-text").textContent = `${kib(panel.received)} received`;
  }
}

function setState(state, extra) {
  panel.state = state;
  report(extra);
}

async function check() {
  const api = native();
  if (!api) return log("Updates need the desktop app.");
  $("check").disabled = true;
  $("check-state").textContent = "Checking…";
  try {
    const update = await api.updater.check();
    panel.update = update;
    if (!update) {
      $("check-state").textContent = "You are up to date.";
      mark("step-check", "done");
      setState("up-to-date");
      return;
    }
    $("current-version").textContent = update.currentVersion;
    $("check-state").textContent = `Version ${update.version} is available.`;
    $("new-version").textContent = update.version;
    $("date").textContent = update.date ? new Date(update.date).toLocaleString() : "not given";
    // The notes are text from the release manifest: shown as text, never as markup.
    $("notes").textContent = update.body || "No release notes.";
    $("release").hidden = false;
    mark("step-check", "done");
    mark("step-notes", "done");
    mark("step-download", "active");
    $("install").disabled = false;
    setState("available", { version: update.version });
  } catch (error) {
    $("check-state").textContent = "The check failed.";
    log(String(error));
    setState("check-failed", { error: String(error) });
  } finally {
    $("check").disabled = panel.state === "available";
  }
}

async function install() {
  const api = native();
  if (!api || !panel.update) return;
  $("install").disabled = true;
  panel.received = 0;
  panel.total = null;
  $("progress-text").textContent = "Starting the download…";
  setState("downloading");
  const onEvent = (message) => {
    switch (message.event) {
      case "Started":
        panel.total = message.data.contentLength;
        break;
      case "Progress":
        panel.received += message.data.chunkLength;
        break;
      case "Finished":
        $("progress-text").textContent = "Downloaded; checking the signature and installing…";
        return;
    }
    showProgress();
  };
  try {
    await api.updater.downloadAndInstall(panel.update.rid, onEvent);
    panel.total = panel.total || panel.received;
    showProgress();
    $("progress-text").textContent += " — installed.";
    mark("step-download", "done");
    mark("step-restart", "active");
    $("restart").disabled = false;
    setState("installed", { received: panel.received, total: panel.total });
  } catch (error) {
    $("progress-text").textContent = "The update was not installed.";
    log(String(error));
    $("install").disabled = false;
    setState("install-failed", { error: String(error), received: panel.received });
  }
}

async function restart() {
  const api = native();
  if (!api) return;
  $("restart").disabled = true;
  $("restart-state").textContent = "Restarting…";
  setState("restarting");
  try {
    await api.process.restart();
  } catch (error) {
    $("restart-state").textContent = "The restart failed.";
    $("restart").disabled = false;
    log(String(error));
    setState("restart-failed", { error: String(error) });
  }
}

$("check").addEventListener("click", check);
$("install").addEventListener("click", install);
$("restart").addEventListener("click", restart);
if (native()) {
  $("native-state").textContent = "in the app";
  $("native-state").classList.add("on");
}
window.addEventListener("load", () => setState("idle"));
