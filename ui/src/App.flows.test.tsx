import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./bridge", async () => (await import("./test/fakeBridge")).fakeBridge.module);

import App from "./App";
import { fakeBridge as backend } from "./test/fakeBridge";
import { makeBenchmark, makeState, makeStats } from "./test/fixtures";
import type { AppState } from "./types";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function start(state: AppState) {
  backend.on("get_app_state", () => structuredClone(state));
  const view = render(<App />);
  await screen.findByText("control plane");
  await waitFor(() => expect(view.container.querySelector(".tab-view")).not.toBeNull());
  return view;
}

const tab = (label: string) =>
  fireEvent.click(within(screen.getByRole("navigation", { name: "Ravo sections" })).getByRole("button", { name: label }));
const button = (name: string) => screen.getByRole("button", { name });
const banner = () => screen.queryByRole("alert")?.textContent ?? null;
const chip = () => document.querySelector(".busy-chip")?.textContent ?? null;
const settle = () => act(async () => {});
// Waits until no action runs (the busy chip is gone), so a pending refresh
// cannot overwrite what the test types next.
const idle = () => waitFor(() => expect(document.querySelector(".busy-chip")).toBeNull());

beforeEach(() => backend.reset());
afterEach(() => cleanup());

describe("state and refresh", () => {
  it("replaces only the snapshot on app:state; the draft and renderer name wait for a refresh", async () => {
    await start(makeState({ username: "alice", autoRenderer: { ...makeState().config.autoRenderer, keyCounts: [4] } }));
    tab("Server Worker");
    expect((screen.getByLabelText("Renderer name") as HTMLInputElement).value).toBe("alice");

    const pushed = makeState(
      { username: "alice", serverName: "Pushed name", autoRenderer: { ...makeState().config.autoRenderer, keyCounts: [7] } },
      { workerStatus: "connecting" },
    );
    await act(async () => backend.push(pushed));
    expect(screen.getByText("connecting")).toBeTruthy();
    expect((screen.getByLabelText("Renderer name") as HTMLInputElement).value).toBe("alice");
    tab("Auto Renderer");
    expect(screen.getByText("Only 4K maps will match.")).toBeTruthy();

    backend.on("get_app_state", () => pushed);
    fireEvent.click(button("Refresh"));
    await screen.findByText("Only 7K maps will match.");
    tab("Server Worker");
    expect((screen.getByLabelText("Renderer name") as HTMLInputElement).value).toBe("Pushed name");
  });

  it.each([
    [{ serverName: "Rig", username: "alice" }, "Rig"],
    [{ serverName: "", username: "alice" }, "alice"],
    [{ serverName: "", username: "" }, "Ravo PC"],
  ])("offers the renderer name from %o as %j", async (config, name) => {
    await start(makeState(config));
    tab("Server Worker");
    expect((screen.getByLabelText("Renderer name") as HTMLInputElement).value).toBe(name);
  });

  it("keeps the slots but drops the statistics when only get_worker_stats fails", async () => {
    backend.on("get_worker_stats", () => makeStats({ slotsAvailable: 2, jobsCompleted: 4 }));
    backend.on("get_worker_history", () => []);
    const view = await start(makeState({}, { isAuthenticated: true }));
    tab("Server Worker");
    await screen.findByText("2/5 slots");

    backend.fail("get_worker_stats", "authentication error: login required to load worker stats");
    fireEvent.click(button("Refresh"));
    await waitFor(() => expect(backend.names().filter((n) => n === "get_worker_stats")).toHaveLength(2));
    await settle();
    expect(screen.getByText("2/5 slots")).toBeTruthy(); // total back to 5 without stats, count kept
    tab("History");
    expect(screen.getByText("0 completed")).toBeTruthy();
    expect(view.container.querySelector(".error-banner")).toBeNull();
  });
});

describe("runAction", () => {
  it("shows a rejected command's text unchanged and skips the refresh", async () => {
    await start(makeState());
    backend.fail("start_watcher", "configuration error: could not detect osu!stable. Set an osu!stable path override in Settings");
    const before = backend.names().filter((n) => n === "get_app_state").length;
    fireEvent.click(button("Start"));
    await waitFor(() =>
      expect(banner()).toBe(
        "configuration error: could not detect osu!stable. Set an osu!stable path override in Settings",
      ),
    );
    expect(backend.names().filter((n) => n === "get_app_state")).toHaveLength(before);
    expect(chip()).toBeNull();

    // The banner stays through tab changes and Refresh...
    tab("Logs");
    fireEvent.click(button("Refresh"));
    await settle();
    expect(banner()).not.toBeNull();
    // ...and the next action clears it at its start.
    const opened = deferred<null>();
    backend.on("open_logs_dir", () => opened.promise);
    fireEvent.click(button("Open logs folder"));
    expect(banner()).toBeNull();
    expect(chip()).toBe("Opening logs");
    await act(async () => opened.resolve(null));
    expect(chip()).toBeNull();
  });

  it("shows the second label of overlapping actions and clears it when the first ends", async () => {
    await start(makeState({}, { watcherStatus: "running" }));
    const stop = deferred<null>();
    const slots = deferred<number>();
    backend.on("stop_watcher", () => stop.promise);
    backend.on("get_server_slots", () => slots.promise);
    fireEvent.click(button("Stop"));
    tab("Server Worker");
    fireEvent.click(button("Check slots"));
    expect(chip()).toBe("Checking slots");
    await act(async () => stop.resolve(null));
    expect(chip()).toBeNull();
    await act(async () => slots.resolve(4));
  });
});

describe("settings draft", () => {
  it("sends the whole draft with a null webhook and keeps edits when the save fails", async () => {
    await start(makeState({ discord: { enabled: true, webhookSet: true }, rendererOverridePath: "C:\\r.exe" }));
    tab("Auto Renderer");
    fireEvent.click(button("5K"));
    fireEvent.click(screen.getByLabelText("Long note count"));
    fireEvent.change(screen.getByLabelText("Long note count value"), { target: { value: "6000000" } });
    backend.fail("save_settings", "invalid input: Long note count is above the supported safety limit");
    fireEvent.click(button("Save filters"));
    await waitFor(() => expect(banner()).toBe("invalid input: Long note count is above the supported safety limit"));

    const save = backend.calls.find((c) => c.cmd === "save_settings")!;
    const input = save.args!.input as Record<string, unknown>;
    expect(Object.keys(input)).toEqual([
      "apiUrl",
      "frontendUrl",
      "resolution",
      "autoRenderer",
      "discordEnabled",
      "discordWebhook",
      "serverName",
      "rendererOverridePath",
      "autostart",
      "connectWorkerOnLaunch",
      "closeToTrayOnExit",
    ]);
    expect(input).toMatchObject({ discordEnabled: true, discordWebhook: null, rendererOverridePath: "C:\\r.exe" });
    expect(input.autoRenderer).toMatchObject({ keyCounts: [5], longNoteRule: { enabled: true, op: "eq", value: 6000000 } });
    // No refresh followed: the edits are still on screen.
    expect(screen.getByText("Only 5K maps will match.")).toBeTruthy();
    expect(screen.getByText("Long note count must be exactly 6000000.")).toBeTruthy();
  });

  it("loses unsaved edits on the refresh after another action", async () => {
    await start(makeState());
    tab("Settings");
    fireEvent.click(screen.getByLabelText("Start Ravo with Windows"));
    expect((screen.getByLabelText("Start Ravo with Windows") as HTMLInputElement).checked).toBe(true);
    backend.on("ensure_renderer", () => "C:\\bin\\ravo.exe");
    fireEvent.click(button("Prepare renderer binary"));
    await waitFor(() => expect(backend.names().filter((n) => n === "get_app_state")).toHaveLength(2));
    await settle();
    expect((screen.getByLabelText("Start Ravo with Windows") as HTMLInputElement).checked).toBe(false);
  });

  it("puts a picked path into the current draft and ignores a cancelled pick", async () => {
    await start(makeState({}, { osuStableRoot: "C:\\Games\\osu!" }));
    tab("Settings");
    const [rendererField, osuField] = screen.getAllByRole("textbox") as HTMLInputElement[];
    expect(osuField.placeholder).toBe("C:\\Games\\osu!");
    const picked = deferred<string | null>();
    backend.on("select_renderer_path", () => picked.promise);
    fireEvent.click(screen.getByRole("button", { name: "Select renderer binary" }));
    expect(chip()).toBe("Selecting renderer binary");
    // An edit made while the picker is open survives the pick.
    fireEvent.change(osuField, { target: { value: "D:\\osu!" } });
    await act(async () => picked.resolve("C:\\dev\\ravo.exe"));
    expect(rendererField.value).toBe("C:\\dev\\ravo.exe");
    expect(osuField.value).toBe("D:\\osu!");
    expect(chip()).toBeNull();

    backend.on("select_osu_stable_path", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Select osu!stable root" }));
    await settle();
    expect(osuField.value).toBe("D:\\osu!");
    expect(banner()).toBeNull();
    expect(backend.names().filter((n) => n === "get_app_state")).toHaveLength(1);
  });
});

describe("enrollment", () => {
  let current: AppState;
  const signedIn = () => (current = makeState({ username: "alice" }, { isAuthenticated: true }));

  // The back end keeps a finished benchmark's result in its runtime status.
  function script({ slots = [3, 3], result = makeBenchmark(), registered = false } = {}) {
    const counts = [...slots];
    backend.on("get_server_slots", () => counts.shift() ?? 3);
    backend.on("run_benchmark", () => {
      current.runtime.lastBenchmark = result;
      return result;
    });
    backend.on("get_worker_stats", () => makeStats({ registered }));
    backend.on("get_worker_history", () => []);
  }

  it("opens the dialog after a passing benchmark on an unregistered PC with a free slot", async () => {
    script();
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    const dialog = await screen.findByRole("dialog", { name: "Add this PC as a Ravo renderer?" });
    expect(within(dialog).getByText("93.5 Mbps")).toBeTruthy();
    expect(within(dialog).getByText("12.3 Mbps")).toBeTruthy();
    expect(within(dialog).getByText("45.2s")).toBeTruthy();
    expect(dialog.textContent).toContain("There are 3 public slots available.");
    // The field takes the focus once the dialog has been drawn, which may
    // come after the dialog is found.
    const nameField = within(dialog).getByLabelText("Renderer name");
    await waitFor(() => expect(document.activeElement).toBe(nameField));
  });

  it.each([
    ["a failing benchmark", { result: makeBenchmark({ downloadMbps: 10 }) }],
    ["no slot left after the benchmark", { slots: [3, 0] }],
    ["statistics saying registered", { registered: true }],
  ])("keeps the dialog closed for %s", async (_case, options) => {
    script(options);
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    await waitFor(() => expect(backend.names().filter((n) => n === "get_app_state").length).toBeGreaterThan(1));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(banner()).toBeNull();
  });

  it("refuses to benchmark without a free slot on an unregistered PC", async () => {
    script({ slots: [0] });
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    await waitFor(() => expect(banner()).toBe("No public renderer slots are available right now."));
    expect(backend.names()).not.toContain("run_benchmark");
  });

  it("gates the confirm button on the name and registers the trimmed name, then connects", async () => {
    script();
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    const dialog = await screen.findByRole("dialog");
    await idle();
    const confirm = within(dialog).getByRole("button", { name: "Add and connect" }) as HTMLButtonElement;
    const name = within(dialog).getByLabelText("Renderer name") as HTMLInputElement;
    expect(name.maxLength).toBe(80);
    fireEvent.change(name, { target: { value: "   " } });
    expect(confirm.disabled).toBe(true);
    fireEvent.change(name, { target: { value: "  Desk Rig  " } });
    expect(confirm.disabled).toBe(false);

    const connected = deferred<null>();
    backend.on("register_server", () => null);
    backend.on("connect_worker", () => connected.promise);
    fireEvent.click(confirm);
    expect(within(dialog).getByRole("button", { name: "Adding..." })).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Not now" }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await act(async () => connected.resolve(null));
    const register = backend.calls.find((c) => c.cmd === "register_server")!;
    expect(register.args).toEqual({ input: { name: "Desk Rig" } });
    await idle();
    const names = backend.names();
    expect(names.slice(names.indexOf("register_server") - 2)).toEqual([
      "get_worker_stats", // is the PC registered meanwhile?
      "get_server_slots",
      "register_server",
      "connect_worker",
      "get_worker_stats",
      "get_worker_history",
      "get_app_state", // the refresh of runAction
      "get_worker_stats",
      "get_worker_history",
    ]);
  });

  it("keeps the dialog open when registration is refused", async () => {
    script();
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    const dialog = await screen.findByRole("dialog");
    await idle();
    backend.fail("register_server", "invalid input: server name must be 1-80 characters");
    fireEvent.click(within(dialog).getByRole("button", { name: "Add and connect" }));
    await waitFor(() => expect(banner()).toBe("invalid input: server name must be 1-80 characters"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("refreshes before reporting a failed connect after registering", async () => {
    script();
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    const dialog = await screen.findByRole("dialog");
    await idle();
    backend.on("register_server", () => null);
    backend.fail("connect_worker", "process error: worker socket connection timeout");
    const refreshes = backend.names().filter((n) => n === "get_app_state").length;
    fireEvent.click(within(dialog).getByRole("button", { name: "Add and connect" }));
    await waitFor(() => expect(banner()).toBe("process error: worker socket connection timeout"));
    expect(backend.names().filter((n) => n === "get_app_state")).toHaveLength(refreshes + 1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes the dialog on a signed-out refresh", async () => {
    script();
    await start(signedIn());
    fireEvent.click(button("Run benchmark"));
    await screen.findByRole("dialog");
    backend.on("get_app_state", () => makeState());
    await act(async () => fireEvent.click(button("Refresh")));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});

describe("action buttons", () => {
  const signedIn = (runtime: Partial<AppState["runtime"]> = {}) =>
    makeState({ username: "alice", resolution: "p1080" }, { isAuthenticated: true, ...runtime });
  const saved = { input: expect.objectContaining({ resolution: "p1080", autostart: false, discordWebhook: null }) };

  // Opens the enrollment dialog through a passing benchmark, which the back
  // end then keeps in its snapshot.
  async function openDialog() {
    const result = makeBenchmark();
    backend.on("get_server_slots", () => 3);
    backend.on("run_benchmark", () => {
      backend.on("get_app_state", () => signedIn({ lastBenchmark: result }));
      return result;
    });
    fireEvent.click(button("Run benchmark"));
    await screen.findByRole("dialog");
    await idle();
  }

  type Row = {
    tab: string;
    name: string;
    nth?: number; // among buttons of the same name
    cmd: string; // the command held open while the busy label shows
    args?: Record<string, unknown>; // as sent; none for a call without arguments
    label: string;
    state?: AppState;
    before?: () => Promise<void>;
    answers?: Record<string, unknown>; // the other commands the action calls
    reply?: unknown; // of `cmd`, once released
  };
  const benchmarked = { answers: { get_server_slots: 3 }, reply: makeBenchmark({ downloadMbps: 10 }) };
  const rows: Row[] = [
    { tab: "Dashboard", name: "Login", cmd: "login", label: "Opening login", state: makeState() },
    { tab: "Dashboard", name: "Log out", cmd: "logout", label: "Logging out" },
    { tab: "Dashboard", name: "Start", cmd: "start_watcher", label: "Starting watcher" },
    { tab: "Dashboard", name: "Stop", cmd: "stop_watcher", label: "Stopping watcher", state: signedIn({ watcherStatus: "running" }) },
    { tab: "Dashboard", name: "Run benchmark", cmd: "run_benchmark", label: "Running benchmark", ...benchmarked },
    { tab: "Auto Renderer", name: "Save filters", cmd: "save_settings", args: saved, label: "Saving settings" },
    { tab: "Auto Renderer", name: "Start watcher", cmd: "start_watcher", label: "Starting watcher" },
    { tab: "Auto Renderer", name: "Stop", cmd: "stop_watcher", label: "Stopping watcher", state: signedIn({ watcherStatus: "running" }) },
    { tab: "Server Worker", name: "Check slots", cmd: "get_server_slots", label: "Checking slots" },
    { tab: "Server Worker", name: "Benchmark", cmd: "run_benchmark", label: "Running benchmark", ...benchmarked },
    { tab: "Server Worker", name: "Connect", cmd: "connect_worker", label: "Connecting worker" },
    { tab: "Server Worker", name: "Disconnect", cmd: "disconnect_worker", label: "Disconnecting worker" },
    { tab: "Server Worker", name: "Remove", cmd: "remove_server", label: "Removing server" },
    {
      tab: "Dashboard",
      name: "Add and connect",
      cmd: "register_server",
      args: { input: { name: "alice" } },
      label: "Adding renderer",
      before: openDialog,
      answers: { get_server_slots: 3, connect_worker: null },
    },
    { tab: "Settings", name: "Select renderer binary", cmd: "select_renderer_path", label: "Selecting renderer binary" },
    { tab: "Settings", name: "Select osu!stable root", cmd: "select_osu_stable_path", label: "Selecting osu!stable root" },
    { tab: "Settings", name: "Prepare renderer binary", cmd: "ensure_renderer", label: "Preparing renderer" },
    { tab: "Settings", name: "Save settings", cmd: "save_settings", args: saved, label: "Saving settings" },
    { tab: "Logs", name: "Open logs folder", cmd: "open_logs_dir", label: "Opening logs" },
  ];

  it.each(rows)("$tab: $name calls $cmd under the busy label $label", async (row) => {
    backend.on("get_worker_stats", () => makeStats());
    backend.on("get_worker_history", () => []);
    await start(row.state ?? signedIn());
    if (row.tab !== "Dashboard") tab(row.tab);
    await row.before?.();
    for (const [cmd, value] of Object.entries(row.answers ?? {})) backend.on(cmd, () => value);
    const held = deferred<unknown>();
    backend.on(row.cmd, () => held.promise);
    const from = backend.calls.length;

    fireEvent.click(screen.getAllByRole("button", { name: row.name })[row.nth ?? 0]);
    await waitFor(() => expect(backend.names().slice(from)).toContain(row.cmd));
    const call = backend.calls.slice(from).find((c) => c.cmd === row.cmd)!;
    expect(call.args).toEqual(row.args);
    expect(document.querySelector(".busy-chip")?.textContent).toBe(row.label);
    // Announced: the status region holds the label while it runs.
    expect(screen.getByRole("status").textContent).toBe(row.label);

    await act(async () => held.resolve(row.reply ?? null));
    await idle();
    expect(banner()).toBeNull();
  });

  it("covers each of the fifteen busy labels", () => {
    expect(new Set(rows.map((r) => r.label)).size).toBe(15);
  });
});

describe("what assistive technology reads", () => {
  it("names the current tab, the pressed key counts, both pickers and a cut user name", async () => {
    const long = "mania_enjoyer_with_a_really_long_name_that_the_dock_cuts";
    await start(
      makeState(
        { username: long, autoRenderer: { ...makeState().config.autoRenderer, keyCounts: [4, 7] } },
        { isAuthenticated: true },
      ),
    );
    const nav = within(screen.getByRole("navigation", { name: "Ravo sections" }));
    const current = () => nav.getAllByRole("button").filter((b) => b.getAttribute("aria-current") === "page");
    expect(current().map((b) => b.textContent)).toEqual(["Dashboard"]);
    // The full name is the tooltip of the name the dock may cut.
    expect(within(screen.getByRole("region", { name: "Account" })).getByText(long).getAttribute("title")).toBe(long);

    tab("Auto Renderer");
    expect(current().map((b) => b.textContent)).toEqual(["Auto Renderer"]);
    const pressed = () =>
      ["4K", "5K", "7K"].map((k) => [k, screen.getByRole("button", { name: k }).getAttribute("aria-pressed")]);
    expect(pressed()).toEqual([
      ["4K", "true"],
      ["5K", "false"],
      ["7K", "true"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "5K" }));
    expect(pressed()[1]).toEqual(["5K", "true"]);

    tab("Settings");
    // Each picker has a name of its own that still begins with what it shows.
    expect(screen.getAllByRole("button", { name: /^Select/ }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Select renderer binary",
      "Select osu!stable root",
    ]);
    // No action runs: the status region is there, and empty.
    expect(screen.getByRole("status").textContent).toBe("");
  });
});
