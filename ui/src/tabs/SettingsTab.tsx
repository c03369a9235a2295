import { Cpu } from "lucide-react";
import { Card, SectionTitle } from "../components/blocks";
import type { SettingsDraft } from "../settingsDraft";
import type { AppState } from "../types";

type Toggle = "autostart" | "connectWorkerOnLaunch" | "closeToTrayOnExit";
const TOGGLES: [Toggle, string][] = [
  ["autostart", " Start Ravo with Windows"],
  ["connectWorkerOnLaunch", " Connect as renderer when Ravo opens"],
  ["closeToTrayOnExit", " Keep running in tray when closing the window"],
];

export function SettingsTab({
  state,
  draft,
  setDraft,
  onSave,
  onEnsureRenderer,
  onSelectRendererPath,
  onSelectOsuStableRoot,
}: {
  state: AppState;
  draft: SettingsDraft;
  setDraft: (draft: SettingsDraft) => void;
  onSave: () => void;
  onEnsureRenderer: () => void;
  onSelectRendererPath: () => void;
  onSelectOsuStableRoot: () => void;
}) {
  const detectedRoot = state.runtime.osuStableRoot;
  return (
    <div className="settings-grid">
      <Card className="settings-card">
        <SectionTitle icon={Cpu} title="Renderer and startup" />
        <div className="settings-stack">
          <label className="field-label settings-path-field">
            Renderer override path
            <div className="path-input-row">
              <input
                type="text"
                value={draft.rendererOverridePath}
                placeholder="Optional path for development builds"
                onChange={(e) => setDraft({ ...draft, rendererOverridePath: e.target.value })}
              />
              <button
                type="button"
                className="secondary-button path-picker-button"
                aria-label="Select renderer binary"
                onClick={onSelectRendererPath}
              >
                Select
              </button>
            </div>
          </label>
          <label className="field-label settings-path-field">
            osu!stable root override
            <div className="path-input-row">
              <input
                type="text"
                value={draft.autoRenderer.osuStablePathOverride}
                placeholder={detectedRoot ? detectedRoot : "Leave empty to use LOCALAPPDATA\\osu!"}
                onChange={(e) =>
                  setDraft({ ...draft, autoRenderer: { ...draft.autoRenderer, osuStablePathOverride: e.target.value } })
                }
              />
              <button
                type="button"
                className="secondary-button path-picker-button"
                aria-label="Select osu!stable root"
                onClick={onSelectOsuStableRoot}
              >
                Select
              </button>
            </div>
          </label>
          <div className="settings-toggle-grid">
            {TOGGLES.map(([key, text]) => (
              <label key={key} className="switch-row compact settings-toggle">
                <input
                  type="checkbox"
                  checked={draft[key]}
                  onChange={(e) => setDraft({ ...draft, [key]: e.target.checked })}
                />
                {text}
              </label>
            ))}
          </div>
          <p className="settings-note">
            Leave the stable path blank to auto-detect the default Windows install. When the tray option is on, clicking
            the window close button hides Ravo to the tray and shows a native notification instead of fully exiting.
          </p>
        </div>
        <div className="button-row relaxed">
          <button type="button" className="secondary-button" onClick={onEnsureRenderer}>
            Prepare renderer binary
          </button>
          <button type="button" className="primary-button" onClick={onSave}>
            Save settings
          </button>
        </div>
      </Card>
    </div>
  );
}
