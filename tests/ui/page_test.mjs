// Whole-page test of the built web UI in Debian's chromium: serves dist/ on
// 127.0.0.1, stands in for the desktop shell's side of the command bridge,
// clicks through the six tabs and the enrollment, and saves screenshots.
//
// usage: node page_test.mjs <dist folder> <screenshot folder>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
const projectRoot = resolve(here, "../..");
const dist = resolve(process.argv[2] ?? join(projectRoot, "dist"));
const shots = resolve(process.argv[3] ?? join(projectRoot, "build", "ui-page-shots"));
const { chromium } = createRequire(join(projectRoot, "ui", "package.json"))("playwright-core");

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// Runs in the page before its scripts: answers "ravo:bridge-request" events
// the way the shell's relay does, from a scripted back end.
function fakeShell() {
  const benchmark = {
    renderTimeMs: 45230,
    downloadMbps: 93.46,
    uploadMbps: 12.25,
    latencyMs: 38,
    speedTestBytes: 134217728,
    benchmarkSource: "Ravo API legacy",
    maxRenderMs: 60000,
    minMbps: 40,
    minUploadMbps: 0,
    gpuName: "NVIDIA GeForce RTX 4070 Laptop GPU",
  };
  const state = {
    config: {
      machineId: "desktop:7c1f",
      userId: "42",
      username: "mania_enjoyer_with_a_really_long_name",
      userAvatarUrl: "",
      apiUrl: "https://ravo.gg/api/v1",
      frontendUrl: "https://ravo.gg",
      resolution: "p1080",
      filters: [],
      autoRenderer: {
        source: "osuStable",
        osuStablePathOverride: "",
        keyCounts: [4, 7],
        longNoteRule: { enabled: true, op: "gte", value: 300 },
        normalNoteRule: { enabled: false, op: "eq", value: 0 },
      },
      discord: { enabled: false, webhookSet: false },
      isServer: false,
      registeredUserId: "",
      serverClientId: "",
      serverStatus: "",
      serverName: "",
      serverGpu: "",
      serverAutoReconnect: false,
      connectWorkerOnLaunch: true,
      rendererOverridePath: "",
      autostart: false,
      closeToTrayOnExit: true,
      importedLegacyConfig: false,
    },
    runtime: {
      isAuthenticated: true,
      watcherStatus: "stopped",
      osuStableDetected: true,
      replayDirReady: true,
      songsDirReady: false,
      osuStableRoot: "C:\\Users\\Player\\AppData\\Local\\osu!",
      replayDir: "C:\\Users\\Player\\AppData\\Local\\osu!\\Data\\r",
      songsDir: null,
      lastAutoRendererEvent: {
        replayName: "Player - Camellia - Ghost [4K Extra] (2026-12-16).osr",
        title: "Render started",
        detail: "Camellia - Ghost [4K Extra] was submitted by its online score",
        status: "started",
      },
      rendererInstalled: true,
      workerStatus: "disconnected",
      activeJobId: null,
      benchmark: null,
      lastBenchmark: null,
    },
    history: [
      {
        id: "a1",
        timestamp: "2026-12-16T03:12:09Z",
        kind: "auto_render",
        title: "Render started",
        detail: "Camellia - Ghost [4K Extra]",
        status: "started",
        url: null,
      },
      {
        id: "a2",
        timestamp: "2026-12-16T02:58:40Z",
        kind: "auto_render",
        title: "Submission failed",
        detail: "HTTP error: HTTP status server error (502 Bad Gateway)",
        status: "failed",
        url: null,
      },
    ],
    logs: [
      "2026-12-16T02:58:40Z Auto renderer failed for replay.osr",
      "2026-12-16T03:12:09Z Auto renderer started render for Camellia - Ghost [4K Extra] with a very long line that keeps going sideways past the edge of the log view",
    ],
  };
  const stats = {
    registered: false,
    status: "offline",
    isOnline: false,
    name: "",
    clientId: null,
    jobsCompleted: 12,
    jobsFailed: 1,
    totalRenderTimeSeconds: 5400,
    slotsAvailable: 3,
    slotsTotal: 5,
    compliance: {
      activeSecondsThisWeek: 12600,
      requiredSecondsPerWeek: 36000,
      status: "behind",
      graceEndsAt: null,
      windowStartedAt: null,
    },
  };
  const workerHistory = [
    {
      id: "job-1",
      status: "COMPLETED",
      replayName: "replay-1.osr",
      title: "Camellia - Ghost",
      difficulty: "4K Extra",
      outputSizeBytes: 1000,
      queuedAt: "2026-12-15T20:00:00Z",
      startedAt: "2026-12-15T20:00:05Z",
      completedAt: "2026-12-15T20:01:10Z",
      durationMs: 65000,
      errorCode: null,
      errorMessage: null,
    },
    {
      id: "job-2",
      status: "FAILED",
      replayName: "replay-2.osr",
      title: "xi - Blue Zenith",
      difficulty: "",
      outputSizeBytes: null,
      queuedAt: null,
      startedAt: null,
      completedAt: null,
      durationMs: null,
      errorCode: "E_RENDER",
      errorMessage: "renderer exited",
    },
  ];

  const calls = [];
  const listeners = [];
  let nextEventId = 1;
  const send = (message) =>
    window.dispatchEvent(new CustomEvent("ravo:bridge-message", { detail: JSON.stringify(message) }));
  const emitState = () => {
    for (const l of listeners)
      send({ kind: "event", handler: l.handler, event: "app:state", id: l.id, payload: structuredClone(state) });
  };
  const commands = {
    get_app_state: () => structuredClone(state),
    get_worker_stats: () => structuredClone(stats),
    get_worker_history: () => structuredClone(workerHistory),
    get_server_slots: () => stats.slotsAvailable,
    run_benchmark: () => {
      state.runtime.benchmark = { phase: "done", percent: 100, message: "Benchmark passed" };
      state.runtime.lastBenchmark = benchmark;
      emitState();
      return benchmark;
    },
    register_server: (args) => {
      state.config.isServer = true;
      state.config.serverName = args.input.name;
      stats.registered = true;
      emitState();
      return null;
    },
    connect_worker: () => {
      state.runtime.workerStatus = "connected";
      emitState();
      return null;
    },
    start_watcher: () => {
      state.runtime.watcherStatus = "running";
      emitState();
      return null;
    },
    save_settings: (args) => {
      const { autostart, connectWorkerOnLaunch, closeToTrayOnExit, rendererOverridePath, autoRenderer } = args.input;
      Object.assign(state.config, { autostart, connectWorkerOnLaunch, closeToTrayOnExit, rendererOverridePath, autoRenderer });
      emitState();
      return null;
    },
    open_logs_dir: () => {
      throw "process error: failed to open logs directory: No such file or directory (os error 2)";
    },
    "plugin:event|listen": (args) => {
      const id = nextEventId++;
      listeners.push({ id, handler: args.handler });
      return id;
    },
    "plugin:event|unlisten": () => null,
  };
  window.__ravoCalls = calls;
  window.addEventListener("ravo:bridge-request", (event) => {
    const request = JSON.parse(event.detail);
    calls.push({ cmd: request.cmd, args: request.args });
    setTimeout(() => {
      const command = commands[request.cmd];
      try {
        if (!command) throw `Command ${request.cmd} not found`;
        send({ kind: "reply", id: request.id, ok: true, value: command(request.args) ?? null });
      } catch (error) {
        send({ kind: "reply", id: request.id, ok: false, error: String(error) });
      }
    }, 15);
  });
}

function startServer(root) {
  const child = spawn(process.execPath, [join(here, "static_server.mjs"), root], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolvePort, reject) => {
    child.once("error", reject);
    child.stdout.once("data", (chunk) => resolvePort({ child, port: Number(String(chunk).trim()) }));
  });
}

async function main() {
  assert.ok(existsSync(join(dist, "index.html")), `${dist}/index.html is missing: build the web UI first (make ui)`);
  mkdirSync(shots, { recursive: true });
  const { child, port } = await startServer(dist);
  let browser;
  try {
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_FLAGS });
    const page = await browser.newPage({ viewport: { width: 1180, height: 760 } });
    page.setDefaultTimeout(8000);
    const problems = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console error: ${message.text()}`);
    });
    await page.addInitScript(fakeShell);
    await page.goto(`http://127.0.0.1:${port}/index.html`);

    const title = page.locator(".topbar h2");
    const nav = (label) => page.locator(".nav-list").getByRole("button", { name: label });
    // Shots wait for the tab's entry animation and the hover transitions.
    const shot = async (name) => {
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shots, `${name}.png`) });
    };
    const calls = () => page.evaluate(() => window.__ravoCalls);

    // Dashboard: the snapshot has replaced the loading state.
    await page.locator(".tab-view").waitFor();
    assert.equal(await title.textContent(), "Dashboard");
    await page.getByText("Renderer: ready").waitFor();
    await page.locator(".account-dock.authenticated").waitFor();
    await shot("dashboard");

    // Auto Renderer: saved filters, pills from the runtime, toggling a chip.
    await nav("Auto Renderer").click();
    assert.equal(await title.textContent(), "Auto Renderer");
    await page.getByText("Only 4, 7K maps will match.").waitFor();
    await page.getByText("1080p60").waitFor();
    await page.getByRole("button", { name: "5K", exact: true }).click();
    await page.getByText("Only 4, 5, 7K maps will match.").waitFor();
    await shot("auto-renderer");
    await page.getByRole("button", { name: "Start watcher" }).click();
    await page.locator(".status-pill").first().waitFor();
    await page.waitForFunction(() => document.querySelector(".timeline-row") !== null);
    await page.getByRole("button", { name: "Stop" }).and(page.locator(":enabled")).waitFor();
    // The refresh after the start threw the unsaved chip away.
    await page.getByText("Only 4, 7K maps will match.").waitFor();

    // Server Worker: benchmark, then the enrollment dialog.
    await nav("Server Worker").click();
    assert.equal(await title.textContent(), "Server Worker");
    await page.getByText("3.5/10h weekly").waitFor();
    await page.getByRole("button", { name: "Benchmark", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Add this PC as a Ravo renderer?" });
    await dialog.waitFor();
    await dialog.getByText("93.5 Mbps").waitFor();
    await shot("enrollment");
    // Neither Escape nor a click on the backdrop closes it.
    await page.keyboard.press("Escape");
    await page.mouse.click(8, 8);
    await page.waitForTimeout(100);
    assert.equal(await dialog.count(), 1);
    await dialog.getByRole("button", { name: "Add and connect" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator(".status-pill.good", { hasText: "connected" }).waitFor();
    await page.getByText("already registered").waitFor();
    await shot("server-worker");
    const register = (await calls()).find((c) => c.cmd === "register_server");
    assert.deepEqual(register.args, { input: { name: "mania_enjoyer_with_a_really_long_name" } });

    // History: both timelines.
    await nav("History").click();
    assert.equal(await title.textContent(), "History");
    await page.getByText("4K Extra | 65s").waitFor();
    await page.getByText("Pending").waitFor();
    await shot("history");

    // Settings: a toggle goes out with the whole draft on save.
    await nav("Settings").click();
    assert.equal(await title.textContent(), "Settings");
    await page.getByLabel("Start Ravo with Windows").check();
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.waitForFunction(() => window.__ravoCalls.some((c) => c.cmd === "save_settings"));
    const save = (await calls()).find((c) => c.cmd === "save_settings");
    assert.equal(save.args.input.autostart, true);
    assert.equal(save.args.input.discordWebhook, null);
    assert.deepEqual(Object.keys(save.args.input), [
      "apiUrl",
      "frontendUrl",
      "resolution",
      "autoRenderer",
      "discordEnabled",
      "discordWebhook",
      "serverName",
      "rendererOverridePath",
      "autostart",
      "connectWorkerOnLaunch",
      "closeToTrayOnExit",
    ]);
    await shot("settings");

    // Logs: a failing command reaches the banner as its error text.
    await nav("Logs").click();
    assert.equal(await title.textContent(), "Logs");
    await page.getByRole("button", { name: "Open logs folder" }).click();
    const banner = page.getByRole("alert");
    await banner.waitFor();
    assert.equal(
      await banner.textContent(),
      "process error: failed to open logs directory: No such file or directory (os error 2)",
    );
    const logBox = await page.locator(".log-view").evaluate((el) => ({
      scrolls: el.scrollWidth > el.clientWidth,
      whiteSpace: getComputedStyle(el).whiteSpace,
    }));
    assert.deepEqual(logBox, { scrolls: true, whiteSpace: "pre" });
    await shot("logs");

    // Layout: 1081 px keeps the wide sidebar, 1080 px narrows it, and the
    // window's minimum of 760 px falls to one column with a two-column menu.
    const columns = (selector) =>
      page.locator(selector).evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
    const sidebarWidth = () => page.locator(".sidebar").evaluate((el) => el.getBoundingClientRect().width);
    await page.setViewportSize({ width: 1081, height: 760 });
    assert.equal(await sidebarWidth(), 248);
    await page.setViewportSize({ width: 1080, height: 760 });
    assert.equal(await sidebarWidth(), 210);
    await page.setViewportSize({ width: 760, height: 760 });
    assert.equal(await columns(".app-shell"), 1);
    assert.equal(await columns(".nav-list"), 2);
    await nav("Dashboard").click();
    assert.equal(await page.locator(".nav-item.active").textContent(), "Dashboard");
    await shot("narrow");

    assert.deepEqual(problems, []);
    console.log(`page test passed; screenshots in ${shots}`);
  } finally {
    await browser?.close();
    process.kill(child.pid);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
