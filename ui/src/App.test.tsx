import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({
  invoke: vi.fn(),
  listen: vi.fn(),
}));
vi.mock("./bridge", () => bridge);

import App from "./App";

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const snapshot = { config: {}, runtime: {}, history: [], logs: [] };

describe("App loading state", () => {
  let stateReply: Deferred<unknown>;

  beforeEach(() => {
    stateReply = deferred();
    bridge.invoke.mockImplementation((cmd: string) =>
      cmd === "get_app_state" ? stateReply.promise : Promise.reject(`Command ${cmd} not found`),
    );
    bridge.listen.mockResolvedValue(async () => {});
  });
  afterEach(() => {
    cleanup();
    vi.clearAllMocks();
  });

  it("shows the loading state with its spinner until the first snapshot", async () => {
    const { container } = render(<App />);
    const loading = container.querySelector(".loading-state");
    expect(loading).not.toBeNull();
    expect(loading!.textContent).toBe("Loading Ravo Desktop Client");
    const spinner = loading!.querySelector("svg");
    expect(spinner?.getAttribute("class")).toContain("spin");
    expect(spinner?.getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByAltText("Ravo").getAttribute("src")).toBe("/logo-lg.png");

    expect(bridge.invoke).toHaveBeenCalledWith("get_app_state");
    expect(bridge.listen).toHaveBeenCalledWith("app:state", expect.any(Function));

    await act(async () => stateReply.resolve(snapshot));
    expect(container.querySelector(".loading-state")).toBeNull();
  });

  it("shows why the first get_app_state failed in the loading box, and tries again", async () => {
    const { container } = render(<App />);
    await act(async () => stateReply.reject("JSON error: expected value at line 1 column 1"));
    const loading = container.querySelector(".loading-state");
    expect(loading?.getAttribute("role")).toBe("alert");
    expect(loading?.textContent).toContain("JSON error: expected value at line 1 column 1");
    expect(container.querySelector(".error-banner")).toBeNull();

    // "Refresh" fails again: the box says so again.
    bridge.invoke.mockImplementation((cmd: string) =>
      cmd === "get_app_state" ? Promise.reject("JSON error: trailing characters") : Promise.reject(cmd),
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    await waitFor(() => expect(loading?.textContent).toContain("JSON error: trailing characters"));

    // "Try again" once the state can be read brings the tabs.
    bridge.invoke.mockImplementation((cmd: string) =>
      cmd === "get_app_state" ? Promise.resolve(snapshot) : Promise.reject(cmd),
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    await waitFor(() => expect(container.querySelector(".tab-view")).not.toBeNull());
    expect(container.querySelector(".loading-state")).toBeNull();
    expect(container.querySelector(".error-banner")).toBeNull();
  });

  it("puts a failed Refresh in the banner once a snapshot is shown", async () => {
    const { container } = render(<App />);
    await act(async () => stateReply.resolve(snapshot));
    bridge.invoke.mockImplementation((cmd: string) =>
      cmd === "get_app_state" ? Promise.reject("Io error: permission denied") : Promise.reject(cmd),
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    await waitFor(() => expect(container.querySelector(".error-banner")?.textContent).toBe("Io error: permission denied"));
    expect(container.querySelector(".tab-view")).not.toBeNull();
  });

  it("leaves the loading state on a pushed app:state", async () => {
    const { container } = render(<App />);
    const handler = bridge.listen.mock.calls[0][1] as (e: { payload: unknown }) => void;
    await act(async () => handler({ payload: snapshot }));
    expect(container.querySelector(".loading-state")).toBeNull();
  });

  it("releases a subscription that completes after unmount", async () => {
    const registration = deferred<() => Promise<void>>();
    bridge.listen.mockReturnValue(registration.promise);
    const unlisten = vi.fn(async () => {});
    const { unmount } = render(<App />);
    unmount();
    await act(async () => registration.resolve(unlisten));
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});
