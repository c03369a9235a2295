// Pure rules of the UI: number texts, tones, benchmark verdicts, the filter
// edits and the history lines. Kept apart from the views so they are tested
// on their own.
import type {
  AutoRendererConfig,
  BenchmarkResult,
  CountRule,
  Tone,
  WorkerComplianceSummary,
  WorkerHistoryEntry,
} from "./types";

// Fixed-point text with the page's own number formatting.
export const fixed = (value: number, digits: number) => value.toFixed(digits);

export function complianceTone(status: string | null | undefined): Tone {
  switch (status) {
    case "ok":
    case "grace":
      return "good";
    case "behind":
      return "warn";
    case "inactive":
      return "bad";
    default:
      return "neutral";
  }
}

export function isBenchmarkEligible(result: BenchmarkResult): boolean {
  return (
    result.downloadMbps >= result.minMbps &&
    result.uploadMbps >= result.minUploadMbps &&
    result.renderTimeMs <= result.maxRenderMs
  );
}

export function benchmarkIssues(result: BenchmarkResult): string[] {
  const issues: string[] = [];
  if (result.downloadMbps < result.minMbps) issues.push(`Download is below ${fixed(result.minMbps, 0)} Mbps.`);
  if (result.uploadMbps < result.minUploadMbps) issues.push(`Upload is below ${fixed(result.minUploadMbps, 0)} Mbps.`);
  if (result.renderTimeMs > result.maxRenderMs)
    issues.push(`Render time is above ${fixed(result.maxRenderMs / 1000, 0)}s.`);
  return issues;
}

export const activeHoursText = (compliance: WorkerComplianceSummary | null | undefined) =>
  compliance ? fixed(compliance.activeSecondsThisWeek / 3600, 1) : "0.0";

export const requiredHoursText = (compliance: WorkerComplianceSummary | null | undefined) =>
  compliance ? fixed(compliance.requiredSecondsPerWeek / 3600, 0) : "10";

// A chip click: removes k, or adds it and keeps the list ascending.
export function toggleKeyCount(keyCounts: number[], k: number): number[] {
  if (keyCounts.includes(k)) return keyCounts.filter((n) => n !== k);
  return [...keyCounts, k].sort((a, b) => a - b);
}

export function keyCountSummary(keyCounts: number[]): string {
  if (keyCounts.length === 0) return "No key restriction. Every mania keycount is eligible.";
  return `Only ${keyCounts.join(", ")}K maps will match.`;
}

// The number field's text: empty or not a number counts as 0; anything else
// is taken as it stands (the back end judges the range).
export function ruleValueFromText(text: string): number {
  const value = Number(text);
  return Number.isNaN(value) ? 0 : value;
}

export function ruleSentence(label: string, rule: CountRule): string {
  if (!rule.enabled) return `${label} is not restricting replay matching.`;
  return `${label} must be ${rule.op === "eq" ? "exactly" : "at least"} ${String(rule.value)}.`;
}

export function withRule(
  config: AutoRendererConfig,
  key: "longNoteRule" | "normalNoteRule",
  partial: Partial<CountRule>,
): AutoRendererConfig {
  return { ...config, [key]: { ...config[key], ...partial } };
}

export const localDateTime = (text: string) => new Date(text).toLocaleString();

// The time cell of a worker job: the first of completed, started and queued
// that the service sent; an empty text stops the search.
export function formatHistoryTime(entry: WorkerHistoryEntry): string {
  for (const value of [entry.completedAt, entry.startedAt, entry.queuedAt]) {
    if (value === null || value === undefined) continue;
    return value === "" ? "Pending" : localDateTime(value);
  }
  return "Pending";
}

export function workerJobLine(entry: WorkerHistoryEntry): string {
  const name = entry.difficulty || entry.replayName || entry.id;
  const duration = entry.durationMs ? `| ${fixed(entry.durationMs / 1000, 0)}s` : "";
  return `${name} ${duration}`;
}

export const workerStatusTone = (status: string): Tone => (status === "FAILED" ? "bad" : "neutral");
export const localStatusTone = (status: string): Tone => (status === "failed" ? "bad" : "neutral");

export function autoEventTone(status: string): Tone {
  if (status === "started") return "good";
  if (status === "failed") return "bad";
  return "neutral";
}

export const errorText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));
