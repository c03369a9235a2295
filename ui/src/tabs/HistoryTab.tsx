import { FileClock, History } from "lucide-react";
import { Card, SectionTitle, StatusPill } from "../components/blocks";
import {
  activeHoursText,
  complianceTone,
  fixed,
  formatHistoryTime,
  localDateTime,
  localStatusTone,
  workerJobLine,
  workerStatusTone,
} from "../logic";
import type { HistoryEntry, WorkerHistoryEntry, WorkerStats } from "../types";

export function HistoryTab({
  entries,
  workerHistory,
  workerStats,
}: {
  entries: HistoryEntry[];
  workerHistory: WorkerHistoryEntry[];
  workerStats: WorkerStats | null;
}) {
  const compliance = workerStats?.compliance ?? null;
  const completed = workerStats?.jobsCompleted ?? 0;
  const failed = workerStats?.jobsFailed ?? 0;
  const renderHours = workerStats ? fixed(workerStats.totalRenderTimeSeconds / 3600, 1) : "0.0";

  return (
    <div className="panel-grid">
      <Card>
        <SectionTitle icon={History} title="Worker replay history" />
        <div className="stats-strip">
          <StatusPill label={`${activeHoursText(compliance)}h active this week`} tone={complianceTone(compliance?.status)} />
          <StatusPill label={`${completed} completed`} tone="good" />
          <StatusPill label={`${failed} failed`} tone={failed > 0 ? "warn" : "neutral"} />
          <StatusPill label={`${renderHours}h render time`} tone="neutral" />
        </div>
        <div className="timeline">
          {workerHistory.length === 0 && <p className="muted">No worker jobs rendered by this PC yet.</p>}
          {workerHistory.map((entry) => (
            <article key={entry.id} className="timeline-row">
              <span>{formatHistoryTime(entry)}</span>
              <div>
                <b>{entry.title}</b>
                <p>{workerJobLine(entry)}</p>
              </div>
              <StatusPill label={entry.status.toLowerCase()} tone={workerStatusTone(entry.status)} />
            </article>
          ))}
        </div>
      </Card>
      <Card>
        <SectionTitle icon={FileClock} title="Local app events" />
        <div className="timeline">
          {entries.length === 0 && <p className="muted">No local events yet.</p>}
          {entries.map((entry) => (
            <article key={entry.id} className="timeline-row compact">
              <span>{localDateTime(entry.timestamp)}</span>
              <div>
                <b>{entry.title}</b>
                <p>{entry.detail}</p>
              </div>
              <StatusPill label={entry.status} tone={localStatusTone(entry.status)} />
            </article>
          ))}
        </div>
      </Card>
    </div>
  );
}
