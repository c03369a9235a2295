// JSON shapes exchanged with the back end, as its commands and the
// "app:state" event carry them (camelCase keys, in the back end's order).

export type ResolutionPreset = "p720" | "p1080";
export type CountOp = "eq" | "gte";
export type WatcherStatus = "stopped" | "starting" | "running" | "error";
export type WorkerConnectionStatus = "disconnected" | "connecting" | "connected" | "error";

export interface CountRule {
  enabled: boolean;
  op: CountOp;
  value: number;
}

export interface AutoRendererConfig {
  source: "osuStable";
  osuStablePathOverride: string;
  keyCounts: number[];
  longNoteRule: CountRule;
  normalNoteRule: CountRule;
}

export interface DiscordConfig {
  enabled: boolean;
  webhookSet: boolean;
}

export interface ReplayFilter {
  field: "combo" | "accuracy" | "score" | "passed";
  op: "gte" | "gt" | "eq" | "lt" | "lte";
  value: number | boolean;
}

// The settings record kept in config.json.
export interface AppConfig {
  machineId: string;
  userId: string;
  username: string;
  userAvatarUrl: string;
  apiUrl: string;
  frontendUrl: string;
  resolution: ResolutionPreset;
  filters: ReplayFilter[];
  autoRenderer: AutoRendererConfig;
  discord: DiscordConfig;
  isServer: boolean;
  registeredUserId: string;
  serverClientId: string;
  serverStatus: string;
  serverName: string;
  serverGpu: string;
  serverAutoReconnect: boolean;
  connectWorkerOnLaunch: boolean;
  rendererOverridePath: string;
  autostart: boolean;
  closeToTrayOnExit: boolean;
  importedLegacyConfig: boolean;
}

// The argument `input` of save_settings.
export interface SaveSettingsInput {
  apiUrl: string;
  frontendUrl: string;
  resolution: ResolutionPreset;
  autoRenderer: AutoRendererConfig;
  discordEnabled: boolean;
  discordWebhook: string | null;
  serverName: string;
  rendererOverridePath: string;
  autostart: boolean;
  connectWorkerOnLaunch: boolean;
  closeToTrayOnExit: boolean;
}

export interface AutoRendererEvent {
  replayName: string;
  title: string;
  detail: string;
  status: string;
}

export interface BenchmarkResult {
  renderTimeMs: number;
  downloadMbps: number;
  uploadMbps: number;
  latencyMs: number;
  speedTestBytes: number;
  benchmarkSource: string;
  maxRenderMs: number;
  minMbps: number;
  minUploadMbps: number;
  gpuName: string;
}

export interface BenchmarkProgress {
  phase: "speed" | "download" | "render" | "done";
  percent: number;
  message: string;
}

export interface RuntimeState {
  isAuthenticated: boolean;
  watcherStatus: WatcherStatus;
  osuStableDetected: boolean;
  replayDirReady: boolean;
  songsDirReady: boolean;
  osuStableRoot: string | null;
  replayDir: string | null;
  songsDir: string | null;
  lastAutoRendererEvent: AutoRendererEvent | null;
  rendererInstalled: boolean;
  workerStatus: WorkerConnectionStatus;
  activeJobId: string | null;
  benchmark: BenchmarkProgress | null;
  lastBenchmark: BenchmarkResult | null;
}

export interface HistoryEntry {
  id: string;
  timestamp: string;
  kind: string;
  title: string;
  detail: string;
  status: string;
  url: string | null;
}

// The state snapshot pushed with "app:state" and returned by get_app_state.
export interface AppState {
  config: AppConfig;
  runtime: RuntimeState;
  history: HistoryEntry[];
  logs: string[];
}

export interface WorkerComplianceSummary {
  activeSecondsThisWeek: number;
  requiredSecondsPerWeek: number;
  status: string;
  graceEndsAt: string | null;
  windowStartedAt: string | null;
}

export interface WorkerStats {
  registered: boolean;
  status: string;
  isOnline: boolean;
  name: string;
  clientId: string | null;
  jobsCompleted: number;
  jobsFailed: number;
  totalRenderTimeSeconds: number;
  slotsAvailable: number;
  slotsTotal: number;
  compliance: WorkerComplianceSummary | null;
}

// One job of this PC in the service's job history, as the service sent it.
export interface WorkerHistoryEntry {
  id: string;
  status: string;
  replayName: string | null;
  title: string;
  difficulty: string | null;
  outputSizeBytes: number | null;
  queuedAt: string | null;
  startedAt: string | null;
  completedAt: string | null;
  durationMs: number | null;
  errorCode: string | null;
  errorMessage: string | null;
}

export type Tone = "good" | "warn" | "bad" | "neutral";
