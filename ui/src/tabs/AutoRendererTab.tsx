import { FileClock, ListFilter, MonitorPlay, Play, Square } from "lucide-react";
import { Card, SectionTitle, StatusPill } from "../components/blocks";
import { autoEventTone, keyCountSummary, ruleSentence, ruleValueFromText, toggleKeyCount, withRule } from "../logic";
import type { SettingsDraft } from "../settingsDraft";
import type { AppState, CountRule } from "../types";

const KEY_COUNTS = Array.from({ length: 18 }, (_, i) => i + 1);
const UNRESOLVED = "Unavailable until osu!stable is resolved";

export function AutoRendererTab({
  state,
  draft,
  setDraft,
  onSave,
  onStart,
  onStop,
}: {
  state: AppState;
  draft: SettingsDraft;
  setDraft: (draft: SettingsDraft) => void;
  onSave: () => void;
  onStart: () => void;
  onStop: () => void;
}) {
  const { runtime, config } = state;
  const running = runtime.watcherStatus === "running";
  const auto = draft.autoRenderer;
  const event = runtime.lastAutoRendererEvent;

  const changeRule = (key: "longNoteRule" | "normalNoteRule") => (partial: Partial<CountRule>) =>
    setDraft({ ...draft, autoRenderer: withRule(auto, key, partial) });

  return (
    <div className="panel-grid">
      <Card>
        <SectionTitle icon={MonitorPlay} title="Watcher" />
        <div className="status-grid">
          <StatusPill
            label={`osu!stable ${runtime.osuStableDetected ? "found" : "missing"}`}
            tone={runtime.osuStableDetected ? "good" : "warn"}
          />
          <StatusPill
            label={`replays ${runtime.replayDirReady ? "ready" : "missing"}`}
            tone={runtime.replayDirReady ? "good" : "warn"}
          />
          <StatusPill
            label={`songs ${runtime.songsDirReady ? "ready" : "missing"}`}
            tone={runtime.songsDirReady ? "good" : "warn"}
          />
          <StatusPill label={config.resolution === "p1080" ? "1080p60" : "720p60"} tone="neutral" />
        </div>
        <div className="result-stack">
          <p className="muted">Install root: {runtime.osuStableRoot || "Auto-detecting from LOCALAPPDATA\\osu!"}</p>
          <p className="muted">Replay dir: {runtime.replayDir || UNRESOLVED}</p>
          <p className="muted">Songs dir: {runtime.songsDir || UNRESOLVED}</p>
        </div>
        <div className="button-row">
          <button type="button" className="secondary-button" onClick={onSave}>
            <ListFilter size={16} aria-hidden="true" />
            Save filters
          </button>
          <button type="button" className="primary-button" disabled={running} onClick={onStart}>
            <Play size={16} aria-hidden="true" />
            Start watcher
          </button>
          <button type="button" className="secondary-button" disabled={!running} onClick={onStop}>
            <Square size={16} aria-hidden="true" />
            Stop
          </button>
        </div>
      </Card>
      <Card>
        <SectionTitle icon={ListFilter} title="Replay filters" />
        <div className="filter-editor">
          <div className="rule-card">
            <span className="field-kicker">Key count</span>
            <div className="chip-row">
              {KEY_COUNTS.map((k) => (
                <button
                  key={k}
                  type="button"
                  className={auto.keyCounts.includes(k) ? "chip-button active" : "chip-button"}
                  aria-pressed={auto.keyCounts.includes(k)}
                  onClick={() =>
                    setDraft({ ...draft, autoRenderer: { ...auto, keyCounts: toggleKeyCount(auto.keyCounts, k) } })
                  }
                >
                  {k}K
                </button>
              ))}
            </div>
            <p className="muted">{keyCountSummary(auto.keyCounts)}</p>
          </div>
          <CountRuleCard label="Long note count" rule={auto.longNoteRule} onChange={changeRule("longNoteRule")} />
          <CountRuleCard label="Normal note count" rule={auto.normalNoteRule} onChange={changeRule("normalNoteRule")} />
        </div>
      </Card>
      <Card className="wide-card">
        <SectionTitle icon={FileClock} title="Latest replay event" />
        {event ? (
          <div className="timeline-row compact auto-event-row">
            <span>{event.replayName}</span>
            <div>
              <b>{event.title}</b>
              <p>{event.detail}</p>
            </div>
            <StatusPill label={event.status} tone={autoEventTone(event.status)} />
          </div>
        ) : (
          <p className="muted">No new stable replays have been processed in this session yet.</p>
        )}
      </Card>
    </div>
  );
}

export function CountRuleCard({
  label,
  rule,
  onChange,
}: {
  label: string;
  rule: CountRule;
  onChange: (partial: Partial<CountRule>) => void;
}) {
  return (
    <div className={rule.enabled ? "rule-card enabled" : "rule-card"}>
      <label className="switch-row compact inline-rule-toggle">
        <input type="checkbox" checked={rule.enabled} onChange={(e) => onChange({ enabled: e.target.checked })} />
        {label}
      </label>
      <div className="rule-controls">
        <select
          aria-label={`${label} operator`}
          value={rule.op}
          disabled={!rule.enabled}
          onChange={(e) => onChange({ op: e.target.value as CountRule["op"] })}
        >
          <option value="eq">= exactly</option>
          <option value="gte">&gt;= at least</option>
        </select>
        <input
          aria-label={`${label} value`}
          type="number"
          min={0}
          step={1}
          value={rule.value}
          disabled={!rule.enabled}
          onChange={(e) => onChange({ value: ruleValueFromText(e.target.value) })}
        />
      </div>
      <p className="muted">{ruleSentence(label, rule)}</p>
    </div>
  );
}
