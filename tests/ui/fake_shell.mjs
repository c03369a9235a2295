// The desktop shell's side of the command bridge, played in the page for the
// page tests and the footprint benchmark: injected before the page's own
// scripts, it answers "ravo:bridge-request" events from a scripted back end
// the way the shell's relay does, and records every call in
// window.__ravoCalls. After its first answer it tells the server that
// served the page (POST /__first-reply), which the benchmark times.
//
// The page's query string changes the script for one load: `fail=<cmd>`
// makes that command fail (until window.__ravoHeal() is called), `long=1`
// gives the benchmark a long GPU name and the newest history entry a title
// of one long word.
export function fakeShell() {
  const query = new URLSearchParams(location.search);
  const failing = new Set(query.getAll("fail"));
  const long = query.get("long") === "1";
  window.__ravoHeal = () => failing.clear();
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
    gpuName: long
      ? "NVIDIA GeForce RTX 4070 Laptop GPU with Max-Q Design (Engineering Sample, Revision A1, 8 GB GDDR6, PCIe 4.0 x8)"
      : "NVIDIA GeForce RTX 4070 Laptop GPU",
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
        title: long ? "Render_started_for_Camellia_-_Ghost_[4K_Extra]_(2026-12-16)_replay.osr" : "Render started",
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
  const problems = [];
  window.__ravoProblems = problems;
  window.addEventListener("error", (event) => problems.push(`page error: ${event.message}`));
  window.addEventListener("unhandledrejection", (event) => problems.push(`unhandled rejection: ${event.reason}`));
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    problems.push(`console error: ${args.join(" ")}`);
    consoleError(...args);
  };
  let answered = false;
  window.addEventListener("ravo:bridge-request", (event) => {
    const request = JSON.parse(event.detail);
    calls.push({ cmd: request.cmd, args: request.args });
    setTimeout(() => {
      const command = commands[request.cmd];
      try {
        if (!command) throw `Command ${request.cmd} not found`;
        if (failing.has(request.cmd))
          throw "config error: failed to read config.json: expected value at line 1 column 1";
        send({ kind: "reply", id: request.id, ok: true, value: command(request.args) ?? null });
      } catch (error) {
        send({ kind: "reply", id: request.id, ok: false, error: String(error) });
      }
      if (!answered) {
        answered = true;
        fetch("/__first-reply", { method: "POST" }).catch(() => {});
      }
    }, 15);
  });
}

