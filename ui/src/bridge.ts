// The one module that talks to the desktop shell. Components call `invoke`
// and `listen`; nothing else posts bridge messages.
//
// Transport: both directions are DOM events on `window` whose `detail` is one
// JSON text, so the page needs no global object of the shell's.
//   page  -> shell  "ravo:bridge-request"  {"id": n, "cmd": name, "args": {...}}
//   shell -> page   "ravo:bridge-message"  {"kind": "reply", "id": n, "ok": true, "value": v}
//                                          {"kind": "reply", "id": n, "ok": false, "error": text}
//                                          {"kind": "event", "handler": h, "event": name, "id": eventId, "payload": v}
// The shell's relay picks requests up only in the top frame of its own page.

export const REQUEST_EVENT = "ravo:bridge-request";
export const MESSAGE_EVENT = "ravo:bridge-message";

export interface BridgeEvent<T> {
  event: string;
  // The listener's event id, as `plugin:event|listen` answered it.
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

let nextRequestId = 1;
let nextHandlerId = 1;
const pending = new Map<number, Pending>();
const handlers = new Map<number, (event: BridgeEvent<unknown>) => void>();
let installed = false;

function onMessage(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return;
  let message: Record<string, unknown>;
  try {
    message = JSON.parse(detail) as Record<string, unknown>;
  } catch {
    return;
  }
  if (message.kind === "reply" && typeof message.id === "number") {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok === true) call.resolve(message.value);
    else call.reject(typeof message.error === "string" ? message.error : String(message.error));
  } else if (message.kind === "event" && typeof message.handler === "number") {
    handlers.get(message.handler)?.({
      event: String(message.event),
      id: Number(message.id),
      payload: message.payload,
    });
  }
}

function install(): void {
  if (installed) return;
  installed = true;
  window.addEventListener(MESSAGE_EVENT, onMessage);
}

// Calls a back-end command (or a shell command "plugin:<group>|<name>").
// Resolves with its JSON result; rejects with the error text as a string.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  install();
  const id = nextRequestId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    window.dispatchEvent(new CustomEvent(REQUEST_EVENT, { detail: JSON.stringify({ id, cmd, args }) }));
  });
}

// Subscribes to a back-end event for any target. The returned function
// releases the subscription.
export async function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  install();
  const handlerId = nextHandlerId++;
  handlers.set(handlerId, handler as (event: BridgeEvent<unknown>) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (error) {
    handlers.delete(handlerId);
    throw error;
  }
  return async () => {
    handlers.delete(handlerId);
    await invoke<null>("plugin:event|unlisten", { event, eventId });
  };
}
