// A scripted back end behind the mocked bridge module: each command answers
// from a handler (a value, a promise, or a throw for a rejection), calls are
// recorded, and `push` delivers an "app:state" event.
import { vi } from "vitest";
import type { AppState } from "../types";

type Handler = (args: Record<string, unknown>) => unknown;

export function createFakeBridge() {
  const handlers = new Map<string, Handler>();
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  let listener: ((event: { payload: unknown }) => void) | null = null;

  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push(args === undefined ? { cmd } : { cmd, args });
    const handler = handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args ?? {});
  });
  const listen = vi.fn(async (_event: string, handler: (event: { payload: unknown }) => void) => {
    listener = handler;
    return async () => {};
  });

  return {
    module: { invoke, listen },
    calls,
    names: () => calls.map((c) => c.cmd),
    on(cmd: string, handler: Handler) {
      handlers.set(cmd, handler);
    },
    // A rejection with the back end's error text (a string, as the shell sends it).
    fail(cmd: string, text: string) {
      handlers.set(cmd, () => Promise.reject(text));
    },
    push(state: AppState) {
      listener?.({ payload: state });
    },
    reset() {
      handlers.clear();
      calls.length = 0;
      listener = null;
      invoke.mockClear();
      listen.mockClear();
    },
  };
}
export const fakeBridge = createFakeBridge();
