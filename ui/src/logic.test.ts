import { describe, expect, it } from "vitest";
import {
  activeHoursText,
  benchmarkIssues,
  complianceTone,
  fixed,
  formatHistoryTime,
  isBenchmarkEligible,
  keyCountSummary,
  requiredHoursText,
  ruleSentence,
  ruleValueFromText,
  toggleKeyCount,
  workerJobLine,
  workerStatusTone,
} from "./logic";
import { makeBenchmark } from "./test/fixtures";
import type { WorkerHistoryEntry } from "./types";

const job = (overrides: Partial<WorkerHistoryEntry>): WorkerHistoryEntry => ({
  id: "job-9",
  status: "COMPLETED",
  replayName: null,
  title: "t",
  difficulty: null,
  outputSizeBytes: null,
  queuedAt: null,
  startedAt: null,
  completedAt: null,
  durationMs: null,
  errorCode: null,
  errorMessage: null,
  ...overrides,
});

describe("number texts", () => {
  it.each([
    [93.46, 1, "93.5"], // nearest tenth
    [12.25, 1, "12.3"], // a tie goes to the larger
    [0, 1, "0.0"], // zero keeps its decimal
    [38.96, 1, "39.0"],
    [40, 0, "40"],
  ])("fixed(%s, %s) is %s", (value, digits, text) => expect(fixed(value, digits)).toBe(text));

  it("writes weekly hours from seconds, with the defaults without compliance", () => {
    const compliance = {
      activeSecondsThisWeek: 12600,
      requiredSecondsPerWeek: 36000,
      status: "behind",
      graceEndsAt: null,
      windowStartedAt: null,
    };
    expect([activeHoursText(compliance), requiredHoursText(compliance)]).toEqual(["3.5", "10"]);
    expect([activeHoursText(null), requiredHoursText(null)]).toEqual(["0.0", "10"]);
  });
});

describe("complianceTone", () => {
  it.each([
    ["ok", "good"],
    ["grace", "good"],
    ["behind", "warn"],
    ["inactive", "bad"],
    ["OK", "neutral"], // compared case-sensitively
    ["", "neutral"],
    [null, "neutral"],
    [undefined, "neutral"],
  ] as const)("%s gives %s", (status, tone) => expect(complianceTone(status)).toBe(tone));
});

describe("benchmark verdict", () => {
  it("passes on equal values (the back end's rule)", () => {
    const edge = makeBenchmark({ downloadMbps: 40, minMbps: 40, uploadMbps: 5, minUploadMbps: 5, renderTimeMs: 60000 });
    expect(isBenchmarkEligible(edge)).toBe(true);
    expect(benchmarkIssues(edge)).toEqual([]);
  });

  it.each([
    [{ downloadMbps: 38.96 }, ["Download is below 40 Mbps."]],
    [{ uploadMbps: 0, minUploadMbps: 10 }, ["Upload is below 10 Mbps."]],
    [{ renderTimeMs: 60001 }, ["Render time is above 60s."]],
    // All three fail: download, upload, render time, in that order.
    [
      { downloadMbps: 1, uploadMbps: 0, minUploadMbps: 2.4, renderTimeMs: 90000 },
      ["Download is below 40 Mbps.", "Upload is below 2 Mbps.", "Render time is above 60s."],
    ],
  ])("%o fails with %o", (overrides, issues) => {
    const result = makeBenchmark(overrides);
    expect(isBenchmarkEligible(result)).toBe(false);
    expect(benchmarkIssues(result)).toEqual(issues);
  });

  it("fails a result whose speed is not a number (null from the back end)", () => {
    expect(isBenchmarkEligible(makeBenchmark({ downloadMbps: null as unknown as number }))).toBe(false);
  });
});

describe("key-count filter", () => {
  it.each([
    [[7, 4], 5, [4, 5, 7]], // adding sorts the whole list
    [[7, 4], 7, [4]], // removing keeps the others' order
    [[], 18, [18]],
    [[2, 10], 9, [2, 9, 10]], // sorted by value, not as text
  ])("toggling %o with %i gives %o", (list, k, next) => expect(toggleKeyCount(list, k)).toEqual(next));

  it("summarises the list in its own order, K only at the end", () => {
    expect(keyCountSummary([7, 4])).toBe("Only 7, 4K maps will match.");
    expect(keyCountSummary(Array.from({ length: 18 }, (_, i) => i + 1))).toBe(
      "Only 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18K maps will match.",
    );
    expect(keyCountSummary([])).toBe("No key restriction. Every mania keycount is eligible.");
  });

  it.each([
    ["", 0], // a cleared field
    ["abc", 0],
    ["0", 0],
    ["300", 300],
    ["-3", -3], // passed on; the command layer refuses it
    ["2.5", 2.5],
  ])("field text %j is the value %s", (text, value) => expect(ruleValueFromText(text)).toBe(value));

  it("describes enabled and disabled rules", () => {
    expect(ruleSentence("Long note count", { enabled: true, op: "gte", value: 300 })).toBe(
      "Long note count must be at least 300.",
    );
    expect(ruleSentence("Normal note count", { enabled: true, op: "eq", value: 0 })).toBe(
      "Normal note count must be exactly 0.",
    );
    expect(ruleSentence("Long note count", { enabled: false, op: "gte", value: 300 })).toBe(
      "Long note count is not restricting replay matching.",
    );
  });
});

describe("worker history rows", () => {
  const local = (text: string) => new Date(text).toLocaleString();

  it.each([
    [{ completedAt: null, startedAt: "2026-12-15T20:00:05Z" }, local("2026-12-15T20:00:05Z")],
    [{ queuedAt: "2026-12-15T19:00:00Z" }, local("2026-12-15T19:00:00Z")],
    [{}, "Pending"], // all three null
    [{ completedAt: "", startedAt: "2026-12-15T20:00:05Z" }, "Pending"], // an empty text stops the search
  ])("time of %o is %s", (times, text) => expect(formatHistoryTime(job(times))).toBe(text));

  it.each([
    [{ difficulty: "4K Hard", durationMs: 1500 }, "4K Hard | 2s"], // halves go up
    [{ difficulty: "", replayName: "r.osr", durationMs: 0 }, "r.osr "], // no duration part for 0
    [{ difficulty: null, replayName: "" }, "job-9 "], // falls back to the id
  ])("job line of %o is %j", (fields, line) => expect(workerJobLine(job(fields))).toBe(line));

  it("marks only an upper-case FAILED as bad", () => {
    expect(workerStatusTone("FAILED")).toBe("bad");
    expect(workerStatusTone("failed")).toBe("neutral");
    expect(workerStatusTone("COMPLETED")).toBe("neutral");
  });
});
