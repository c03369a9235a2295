// Builders of back-end records for the component tests.
import type { AppConfig, AppState, BenchmarkResult, RuntimeState, WorkerStats } from "../types";

export function makeConfig(overrides: Partial<AppConfig> = {}): AppConfig {
  return {
    machineId: "desktop:1",
    userId: "",
    username: "",
    userAvatarUrl: "",
    apiUrl: "https://ravo.gg/api/v1",
    frontendUrl: "https://ravo.gg",
    resolution: "p720",
    filters: [],
    autoRenderer: {
      source: "osuStable",
      osuStablePathOverride: "",
      keyCounts: [],
      longNoteRule: { enabled: false, op: "eq", value: 0 },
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
    ...overrides,
  };
}

export function makeRuntime(overrides: Partial<RuntimeState> = {}): RuntimeState {
  return {
    isAuthenticated: false,
    watcherStatus: "stopped",
    osuStableDetected: false,
    replayDirReady: false,
    songsDirReady: false,
    osuStableRoot: null,
    replayDir: null,
    songsDir: null,
    lastAutoRendererEvent: null,
    rendererInstalled: false,
    workerStatus: "disconnected",
    activeJobId: null,
    benchmark: null,
    lastBenchmark: null,
    ...overrides,
  };
}

export function makeState(
  config: Partial<AppConfig> = {},
  runtime: Partial<RuntimeState> = {},
  rest: Partial<Pick<AppState, "history" | "logs">> = {},
): AppState {
  return { config: makeConfig(config), runtime: makeRuntime(runtime), history: [], logs: [], ...rest };
}

export function makeBenchmark(overrides: Partial<BenchmarkResult> = {}): BenchmarkResult {
  return {
    renderTimeMs: 45230,
    downloadMbps: 93.46,
    uploadMbps: 12.25,
    latencyMs: 38,
    speedTestBytes: 1000,
    benchmarkSource: "Ravo API legacy",
    maxRenderMs: 60000,
    minMbps: 40,
    minUploadMbps: 0,
    gpuName: "Test GPU",
    ...overrides,
  };
}

export function makeStats(overrides: Partial<WorkerStats> = {}): WorkerStats {
  return {
    registered: false,
    status: "offline",
    isOnline: false,
    name: "",
    clientId: null,
    jobsCompleted: 0,
    jobsFailed: 0,
    totalRenderTimeSeconds: 0,
    slotsAvailable: 3,
    slotsTotal: 5,
    compliance: null,
    ...overrides,
  };
}
