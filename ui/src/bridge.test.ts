import { afterEach, describe, expect, it } from "vitest";
import { MESSAGE_EVENT, REQUEST_EVENT, invoke, listen } from "./bridge";

type Request = { id: number; cmd: string; args: Record<string, unknown> };

// A stand-in for the shell's relay: records requests and answers through
// the same DOM events the shell uses.
function fakeShell(answer: (req: Request) => Record<string, unknown> | null) {
  const requests: Request[] = [];
  const onRequest = (event: Event) => {
    const req = JSON.parse((event as CustomEvent<string>).detail) as Request;
    requests.push(req);
    const reply = answer(req);
    if (reply) send({ kind: "reply", id: req.id, ...reply });
  };
  window.addEventListener(REQUEST_EVENT, onRequest);
  return { requests, stop: () => window.removeEventListener(REQUEST_EVENT, onRequest) };
}

function send(message: unknown) {
  window.dispatchEvent(new CustomEvent(MESSAGE_EVENT, { detail: JSON.stringify(message) }));
}

describe("bridge", () => {
  let shell: ReturnType<typeof fakeShell> | undefined;
  afterEach(() => shell?.stop());

  it("resolves with the value and rejects with the error text as a string", async () => {
    shell = fakeShell((req) =>
      req.cmd === "get_app_state" ? { ok: true, value: { logs: [] } } : { ok: false, error: "Command nope not found" },
    );
    await expect(invoke("get_app_state")).resolves.toEqual({ logs: [] });
    await expect(invoke("nope", { a: 1 })).rejects.toBe("Command nope not found");
    expect(shell.requests.map((r) => [r.cmd, r.args])).toEqual([
      ["get_app_state", {}],
      ["nope", { a: 1 }],
    ]);
  });

  it("matches replies by id even when they arrive out of order", async () => {
    shell = fakeShell(() => null);
    const first = invoke<string>("a");
    const second = invoke<string>("b");
    const [a, b] = shell.requests;
    send({ kind: "reply", id: b.id, ok: true, value: "B" });
    send({ kind: "reply", id: a.id, ok: true, value: "A" });
    await expect(first).resolves.toBe("A");
    await expect(second).resolves.toBe("B");
  });

  it("ignores messages that are not JSON text or not for a pending call", async () => {
    shell = fakeShell(() => null);
    const call = invoke<number>("x");
    window.dispatchEvent(new CustomEvent(MESSAGE_EVENT, { detail: { kind: "reply", id: 1, ok: true, value: 0 } }));
    window.dispatchEvent(new CustomEvent(MESSAGE_EVENT, { detail: "not json" }));
    send({ kind: "reply", id: 99999, ok: true, value: 0 });
    send({ kind: "reply", id: shell.requests[0].id, ok: true, value: 7 });
    await expect(call).resolves.toBe(7);
  });

  it("listens with target Any, routes events by handler and unlistens with the event id", async () => {
    shell = fakeShell((req) => (req.cmd === "plugin:event|listen" ? { ok: true, value: 41 } : { ok: true, value: null }));
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>("app:state", (e) => seen.push(e));
    const listenReq = shell.requests[0];
    expect(listenReq.cmd).toBe("plugin:event|listen");
    expect(listenReq.args).toMatchObject({ event: "app:state", target: { kind: "Any" } });
    const handler = listenReq.args.handler as number;

    send({ kind: "event", handler, event: "app:state", id: 41, payload: { n: 1 } });
    send({ kind: "event", handler: handler + 1000, event: "app:state", id: 41, payload: { n: 2 } });
    expect(seen).toEqual([{ event: "app:state", id: 41, payload: { n: 1 } }]);

    await unlisten();
    expect(shell.requests[1]).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "app:state", eventId: 41 } });
    send({ kind: "event", handler, event: "app:state", id: 41, payload: { n: 3 } });
    expect(seen).toHaveLength(1);
  });

  it("drops the handler when the listen call is refused", async () => {
    shell = fakeShell(() => ({ ok: false, error: "Command plugin:event|listen not allowed by ACL" }));
    await expect(listen("app:state", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });
});
