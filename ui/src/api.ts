// Typed wrappers of the back-end commands the UI calls. Each resolves with the
// command's JSON result or rejects with its error text (a string).
import { invoke, listen, type UnlistenFn } from "./bridge";
import type { AppState, BenchmarkResult, SaveSettingsInput, WorkerHistoryEntry, WorkerStats } from "./types";

export const getAppState = () => invoke<AppState>("get_app_state");
export const getWorkerStats = () => invoke<WorkerStats>("get_worker_stats");
export const getWorkerHistory = () => invoke<WorkerHistoryEntry[]>("get_worker_history");
export const getServerSlots = () => invoke<number>("get_server_slots");
export const runBenchmark = () => invoke<BenchmarkResult>("run_benchmark");
export const registerServer = (name: string) => invoke<unknown>("register_server", { input: { name } });
export const connectWorker = () => invoke<null>("connect_worker");
export const disconnectWorker = () => invoke<null>("disconnect_worker");
export const removeServer = () => invoke<null>("remove_server");
export const saveSettings = (input: SaveSettingsInput) => invoke<null>("save_settings", { input });
export const selectRendererPath = () => invoke<string | null>("select_renderer_path");
export const selectOsuStablePath = () => invoke<string | null>("select_osu_stable_path");
export const ensureRenderer = () => invoke<string>("ensure_renderer");
export const login = () => invoke<null>("login");
export const logout = () => invoke<null>("logout");
export const startWatcher = () => invoke<null>("start_watcher");
export const stopWatcher = () => invoke<null>("stop_watcher");
export const openLogsDir = () => invoke<null>("open_logs_dir");

// Follows the snapshot the back end pushes after every change.
export const onAppState = (handler: (state: AppState) => void): Promise<UnlistenFn> =>
  listen<AppState>("app:state", (event) => handler(event.payload));
