// The state snapshot pushed with "app:state" and returned by get_app_state.
export interface AppState {
  config: Record<string, unknown>;
  runtime: Record<string, unknown>;
  history: unknown[];
  logs: string[];
}
