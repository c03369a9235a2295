import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AccountDock, Card, Metric } from "../components/blocks";
import { defaultSettingsDraft } from "../settingsDraft";
import { makeBenchmark, makeState, makeStats } from "../test/fixtures";
import type { AppState, BenchmarkResult, WorkerStats } from "../types";
import { AutoRendererTab } from "./AutoRendererTab";
import { DashboardTab } from "./DashboardTab";
import { EnrollmentDialog } from "./EnrollmentDialog";
import { HistoryTab } from "./HistoryTab";
import { LogsTab } from "./LogsTab";
import { ServerWorkerTab } from "./ServerWorkerTab";
import { Gauge } from "lucide-react";

afterEach(() => cleanup());

const noop = () => {};
const pills = (container: HTMLElement) =>
  [...container.querySelectorAll(".status-pill")].map((el) => [el.textContent, el.className.split(" ")[1]]);
const isDisabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;

function serverTab(
  state: AppState,
  { slots = null, stats = null, benchmark = null }: { slots?: number | null; stats?: WorkerStats | null; benchmark?: BenchmarkResult | null } = {},
) {
  return render(
    <ServerWorkerTab
      state={state}
      serverName="Rig"
      setServerName={noop}
      slots={slots}
      lastBenchmark={benchmark}
      workerStats={stats}
      onLoadSlots={noop}
      onBenchmark={noop}
      onConnect={noop}
      onDisconnect={noop}
      onRemove={noop}
    />,
  );
}

describe("ServerWorkerTab", () => {
  it("without statistics: registration from the settings, 5 slots in all, 0.0/10h neutral", () => {
    const { container } = serverTab(makeState(), { slots: 0 });
    expect(pills(container)).toEqual([
      ["disconnected", "neutral"],
      ["not registered", "warn"],
      ["0/5 slots", "warn"],
      ["0.0/10h weekly", "neutral"],
    ]);
    expect(isDisabled("Benchmark")).toBe(true); // no slot and not registered
  });

  it.each([
    ["slots unknown", null, false, false],
    ["registered with no slot", 0, true, false],
    ["a negative count", -1, false, false],
  ])("leaves Benchmark enabled with %s", (_case, slots, isServer, disabled) => {
    serverTab(makeState({ isServer }), { slots });
    expect(isDisabled("Benchmark")).toBe(disabled);
  });

  it("reads compliance and totals from the statistics", () => {
    const stats = makeStats({
      registered: true,
      slotsTotal: 8,
      compliance: {
        activeSecondsThisWeek: 12600,
        requiredSecondsPerWeek: 36000,
        status: "behind",
        graceEndsAt: null,
        windowStartedAt: null,
      },
    });
    const { container } = serverTab(makeState({}, { workerStatus: "connected" }), { slots: 2, stats });
    expect(pills(container)).toEqual([
      ["connected", "good"],
      ["registered", "good"],
      ["2/8 slots", "good"],
      ["3.5/10h weekly", "warn"],
    ]);
  });

  it("shows a running benchmark's progress instead of the last result", () => {
    const state = makeState({}, { benchmark: { phase: "render", percent: 41.765, message: "Rendering 12%" } });
    const { container } = serverTab(state, { benchmark: makeBenchmark() });
    expect((container.querySelector(".progress-track span") as HTMLElement).style.width).toBe("41.765%");
    expect(screen.getByText("Rendering 12%")).toBeTruthy();
    expect(container.querySelector(".benchmark-result")).toBeNull();
  });

  it("shows the result against the requirements once the run is done", () => {
    const benchmark = makeBenchmark({ renderTimeMs: 45230, downloadMbps: 38.96, minMbps: 40, latencyMs: 0 });
    const state = makeState({}, { benchmark: { phase: "done", percent: 100, message: "done" } });
    const { container } = serverTab(state, { benchmark });
    const tiles = [...container.querySelectorAll(".result-metric")].map((el) => [
      el.className,
      el.querySelector("b")!.textContent,
      el.querySelector("small")!.textContent,
    ]);
    expect(tiles).toEqual([
      ["result-metric ok", "45.2s", "limit 60s"],
      ["result-metric warn", "39.0 Mbps", "min 40 Mbps"],
      ["result-metric ok", "12.3 Mbps", "min 0 Mbps"],
      ["result-metric ok", "0ms", "Ravo API legacy"],
    ]);
    expect(screen.getByText("requirements not met")).toBeTruthy();
    expect(screen.getByText("Download is below 40 Mbps.")).toBeTruthy();
  });

  it("without any benchmark asks for one", () => {
    serverTab(makeState());
    expect(screen.getByText("Run benchmark to validate this PC before contributing render capacity.")).toBeTruthy();
  });
});

describe("DashboardTab", () => {
  it.each([
    ["starting", "neutral", false, true],
    ["error", "neutral", false, true],
    ["running", "good", true, false],
  ])("watcher %s: tone %s, Start disabled %s, Stop disabled %s", (status, tone, startOff, stopOff) => {
    const state = makeState({}, { watcherStatus: status as AppState["runtime"]["watcherStatus"] });
    const { container } = render(
      <DashboardTab state={state} lastBenchmark={null} onStart={noop} onStop={noop} onBenchmark={noop} />,
    );
    expect(container.querySelector(".metric b")!.className).toBe(tone);
    expect([isDisabled("Start"), isDisabled("Stop")]).toEqual([startOff, stopOff]);
  });

  it("falls back to the snapshot's benchmark and to the empty texts", () => {
    const state = makeState({}, { lastBenchmark: makeBenchmark({ downloadMbps: 0, gpuName: "GPU X" }) });
    render(<DashboardTab state={state} lastBenchmark={null} onStart={noop} onStop={noop} onBenchmark={noop} />);
    expect(screen.getByText("GPU X | 0.0 down / 12.3 up")).toBeTruthy();
    expect(screen.getByText("empty")).toBeTruthy();
    expect(screen.getByText("No local events yet")).toBeTruthy();
    expect(screen.getByText("Renderer: not downloaded")).toBeTruthy();
  });
});

describe("AutoRendererTab", () => {
  it("edits the draft: chips, rule toggle and a cleared number field", () => {
    const setDraft = vi.fn();
    const draft = {
      ...defaultSettingsDraft,
      autoRenderer: {
        ...defaultSettingsDraft.autoRenderer,
        keyCounts: [7, 4],
        longNoteRule: { enabled: true, op: "gte" as const, value: 300 },
      },
    };
    const state = makeState({ resolution: "p1080" });
    render(<AutoRendererTab state={state} draft={draft} setDraft={setDraft} onSave={noop} onStart={noop} onStop={noop} />);
    expect(screen.getByText("Only 7, 4K maps will match.")).toBeTruthy();
    expect(screen.getByText("1080p60")).toBeTruthy();
    expect(screen.getByText("Install root: Auto-detecting from LOCALAPPDATA\\osu!")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "5K" }));
    expect(setDraft.mock.lastCall![0].autoRenderer.keyCounts).toEqual([4, 5, 7]);
    fireEvent.change(screen.getByLabelText("Long note count value"), { target: { value: "" } });
    expect(setDraft.mock.lastCall![0].autoRenderer.longNoteRule).toEqual({ enabled: true, op: "gte", value: 0 });
    fireEvent.click(screen.getByLabelText("Normal note count"));
    const next = setDraft.mock.lastCall![0];
    expect(next.autoRenderer.normalNoteRule).toEqual({ enabled: true, op: "eq", value: 0 });
    expect(next.autoRenderer.keyCounts).toEqual([7, 4]); // the other fields carried over
    expect((screen.getByLabelText("Normal note count value") as HTMLInputElement).disabled).toBe(true);
  });
});

describe("HistoryTab and LogsTab", () => {
  it("signed out: zero pills and the empty texts", () => {
    const { container } = render(<HistoryTab entries={[]} workerHistory={[]} workerStats={null} />);
    expect(pills(container)).toEqual([
      ["0.0h active this week", "neutral"],
      ["0 completed", "good"],
      ["0 failed", "neutral"],
      ["0.0h render time", "neutral"],
    ]);
    expect(screen.getByText("No worker jobs rendered by this PC yet.")).toBeTruthy();
    expect(screen.getByText("No local events yet.")).toBeTruthy();
  });

  it("joins log lines without a final line feed", () => {
    const { container, rerender } = render(<LogsTab logs={["a", "b"]} onOpen={noop} />);
    expect(container.querySelector("pre")!.textContent).toBe("a\nb");
    rerender(<LogsTab logs={[]} onOpen={noop} />);
    expect(container.querySelector("pre")!.textContent).toBe("No logs yet.");
  });
});

describe("building blocks", () => {
  it.each([
    [true, "", "", "Account", "Ravo user", false],
    [true, "bob", "https://a/x.png", "Account", "bob", true],
    [false, "bob", "https://a/x.png", "Session", "Not logged in", false], // signed out ignores the avatar
  ])("account dock signed in %s, name %j", (authenticated, username, avatarUrl, caption, shown, image) => {
    const { container } = render(
      <AccountDock authenticated={authenticated} username={username} avatarUrl={avatarUrl} onLogin={noop} onLogout={noop} />,
    );
    expect(container.querySelector(".account-copy span")!.textContent).toBe(caption);
    expect(container.querySelector(".account-copy b")!.textContent).toBe(shown);
    expect(container.querySelector(".account-avatar img") !== null).toBe(image);
    expect(screen.getByRole("button", { name: authenticated ? "Log out" : "Login" })).toBeTruthy();
  });

  it("card classes and metric tone", () => {
    const { container } = render(
      <>
        <Card className="wide-card" />
        <Card />
        <Metric icon={Gauge} label="L" value={3} tone="warn" />
      </>,
    );
    const cards = container.querySelectorAll("section");
    expect([cards[0].className, cards[1].className]).toEqual(["card wide-card", "card "]);
    expect(container.querySelector(".metric b")!.className).toBe("warn");
  });
});

describe("EnrollmentDialog", () => {
  it("with no known slots: count 0 and the confirm button disabled", () => {
    render(
      <EnrollmentDialog
        benchmark={makeBenchmark()}
        serverName="Rig"
        setServerName={noop}
        slots={0}
        busy={false}
        onCancel={noop}
        onConfirm={noop}
      />,
    );
    expect(screen.getByRole("dialog").textContent).toContain("There are 0 public slots available.");
    expect(isDisabled("Add and connect")).toBe(true);
    expect(isDisabled("Not now")).toBe(false);
  });
});
