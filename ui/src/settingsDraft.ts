// The settings draft: the UI's one editable copy of the settings. Edits stay
// here until saved; every refresh rebuilds it from the stored settings.
import type { AppConfig, AutoRendererConfig, SaveSettingsInput } from "./types";

export type SettingsDraft = Omit<SaveSettingsInput, "discordWebhook"> & { discordWebhook: string };

// The service's origin, the same build setting as the back end's default.
export const DEFAULT_SERVICE_ORIGIN = "https://ravo.gg";

const defaultAutoRenderer = (): AutoRendererConfig => ({
  source: "osuStable",
  osuStablePathOverride: "",
  keyCounts: [],
  longNoteRule: { enabled: false, op: "eq", value: 0 },
  normalNoteRule: { enabled: false, op: "eq", value: 0 },
});

export const defaultSettingsDraft: SettingsDraft = {
  apiUrl: `${DEFAULT_SERVICE_ORIGIN}/api/v1`,
  frontendUrl: DEFAULT_SERVICE_ORIGIN,
  resolution: "p720",
  autoRenderer: defaultAutoRenderer(),
  discordEnabled: false,
  discordWebhook: "",
  serverName: "",
  rendererOverridePath: "",
  autostart: false,
  connectWorkerOnLaunch: true,
  closeToTrayOnExit: true,
};

// The stored webhook is never shown: the draft's webhook starts empty.
export function draftFromConfig(config: AppConfig): SettingsDraft {
  return {
    apiUrl: config.apiUrl,
    frontendUrl: config.frontendUrl,
    resolution: config.resolution,
    autoRenderer: config.autoRenderer ?? defaultAutoRenderer(),
    discordEnabled: config.discord?.enabled ?? false,
    discordWebhook: "",
    serverName: config.serverName,
    rendererOverridePath: config.rendererOverridePath,
    autostart: config.autostart,
    connectWorkerOnLaunch: config.connectWorkerOnLaunch,
    closeToTrayOnExit: config.closeToTrayOnExit,
  };
}

// What save_settings receives: the whole draft in the command's key order;
// a blank webhook goes as null, which leaves the stored one untouched.
export function saveInputFromDraft(draft: SettingsDraft): SaveSettingsInput {
  const webhook = draft.discordWebhook.trim();
  return {
    apiUrl: draft.apiUrl,
    frontendUrl: draft.frontendUrl,
    resolution: draft.resolution,
    autoRenderer: draft.autoRenderer,
    discordEnabled: draft.discordEnabled,
    discordWebhook: webhook === "" ? null : webhook,
    serverName: draft.serverName,
    rendererOverridePath: draft.rendererOverridePath,
    autostart: draft.autostart,
    connectWorkerOnLaunch: draft.connectWorkerOnLaunch,
    closeToTrayOnExit: draft.closeToTrayOnExit,
  };
}

// The renderer name offered for registration after a refresh.
export function rendererNameFromConfig(config: AppConfig): string {
  if (config.serverName) return config.serverName;
  if (config.username) return config.username;
  return "Ravo PC";
}
