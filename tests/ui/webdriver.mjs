// A small W3C WebDriver client for WebKitWebDriver, with the private X
// server it needs. Every process it starts (Xvfb, the driver, the browser
// the driver launched and that browser's WebKit processes) is recorded by
// PID and ended by PID in `stop`.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:net";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const STEP_MS = 50;

// Tells whether `pid` still runs (and is not a zombie).
function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

function parents() {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // The process ended while we looked.
    }
  }
  return children;
}

// The processes `root` started itself.
function children(root) {
  return parents().get(root) ?? [];
}

// Every process below `root`, children before grandchildren.
export function descendants(root) {
  const children = parents();
  const found = [];
  const queue = [root];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

export async function until(what, limitMs, probe) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, STEP_MS));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The processes of one run; `stop` ends what is still running, newest
// first, each before the processes it started (an app whose web process
// ended first would start another).
export class Processes {
  constructor() {
    this.pids = [];
  }
  add(pid) {
    if (pid && !this.pids.includes(pid)) this.pids.push(pid);
  }
  // Ends the processes `pids` (all of them when none are given).
  async stop(pids = this.pids) {
    const order = [];
    for (const pid of [...pids].reverse())
      for (const each of [pid, ...descendants(pid)]) if (!order.includes(each)) order.push(each);
    for (const pid of order) {
      if (!alive(pid)) continue;
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        continue;
      }
      try {
        await until(`process ${pid} to end`, 5000, () => !alive(pid));
      } catch {
        if (alive(pid)) process.kill(pid, "SIGKILL");
      }
    }
    this.pids = this.pids.filter((pid) => !pids.includes(pid));
  }
}

// The environment of a browser or app on a private profile below `dir`:
// no session bus (so no tray host and no notification service), no
// accessibility bus; settings, data, caches and temporary files in `dir`.
export function profileEnv(display, dir, { path = process.env.PATH } = {}) {
  mkdirSync(join(dir, "tmp"), { recursive: true });
  return {
    PATH: path,
    DISPLAY: display,
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CACHE_HOME: join(dir, "cache"),
    TMPDIR: join(dir, "tmp"),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, "no-bus")}`,
    NO_AT_BRIDGE: "1",
    LANG: "C.UTF-8",
  };
}

// A private X server of `width`x`height`; resolves with its DISPLAY once it
// accepts clients (it writes its display number to fd 3 then). -noreset: by
// default it resets when its last client leaves, and on a loaded machine a
// client that connects just then is refused.
export async function startXvfb(processes, { width = 1600, height = 1000 } = {}) {
  const child = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  processes.add(child.pid);
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${log}`)));
  });
  child.stdio[3].destroy();
  return display;
}

// WebKitWebDriver on a free loopback port, with `env` as the environment of
// the browsers it launches.
export async function startDriver(processes, env, logPath) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  processes.add(child.pid);
  const driver = new Driver(`http://127.0.0.1:${port}`, child.pid, processes);
  // The driver's output, with that of the browsers it launched.
  const keep = (chunk) => {
    driver.output += chunk;
    if (logPath) writeFileSync(logPath, driver.output);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  await until("WebKitWebDriver to answer", 30000, async () => {
    try {
      return (await fetch(`${driver.base}/status`)).ok;
    } catch {
      return false;
    }
  });
  return driver;
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`);
    this.code = value?.error;
  }
}

async function call(method, url, body, signal) {
  const response = await fetch(url, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  const { value } = await response.json();
  if (!response.ok) throw new WebDriverError(response.status, value);
  return value;
}

class Driver {
  constructor(base, pid, processes) {
    this.base = base;
    this.pid = pid;
    this.processes = processes;
    this.output = "";
  }

  // Launches `binary` with `args` and opens a session on it. The browser
  // and its WebKit processes are recorded (also when no session opens), to
  // be ended by PID with the rest or by the session's `end`. `signal` gives
  // up waiting for the session (the driver waits as long as the browser runs).
  async session(binary, args, { signal } = {}) {
    const before = children(this.pid);
    const launched = () => children(this.pid).filter((pid) => !before.includes(pid));
    let value;
    try {
      value = await call(
        "POST",
        `${this.base}/session`,
        { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } },
        signal,
      );
    } catch (error) {
      error.pids = launched();
      for (const pid of error.pids) this.processes.add(pid);
      throw error;
    }
    const session = new Session(`${this.base}/session/${value.sessionId}`, value.capabilities, this);
    session.pids = launched();
    for (const pid of session.pids) this.processes.add(pid);
    return session;
  }
}

// What a page's script hands back as an element becomes an Element.
function revive(session, value) {
  if (Array.isArray(value)) return value.map((v) => revive(session, v));
  if (value && typeof value === "object") {
    if (ELEMENT in value) return new Element(session, value[ELEMENT]);
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, revive(session, v)]));
  }
  return value;
}

function reference(value) {
  if (value instanceof Element) return { [ELEMENT]: value.id };
  if (Array.isArray(value)) return value.map(reference);
  return value;
}

export class Session {
  constructor(url, capabilities, driver) {
    this.url = url;
    this.capabilities = capabilities;
    this.driver = driver;
  }
  send(method, path, body) {
    return call(method, `${this.url}${path}`, body);
  }
  // Runs `fn` (a function, or the text of a function body) in the page with
  // `args`; elements in and out are passed as references.
  async run(fn, ...args) {
    const script = typeof fn === "function" ? `return (${fn}).apply(null, arguments);` : fn;
    return revive(this, await this.send("POST", "/execute/sync", { script, args: args.map(reference) }));
  }
  // Polls `fn` in the page until it returns a truthy value, and returns it.
  // The limit only bounds a failing wait: `make test` runs every test
  // folder at once, and a loaded machine answers slowly.
  waitFor(what, fn, ...args) {
    return this.waitLonger(30000, what, fn, ...args);
  }
  waitLonger(limitMs, what, fn, ...args) {
    return until(what, limitMs, () => this.run(fn, ...args));
  }
  // Resolves after the page has drawn two more frames (layout and paint of
  // what the last action changed are then on screen).
  async frames() {
    await this.send("POST", "/execute/async", {
      script: "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));",
      args: [],
    });
  }
  async screenshot(path) {
    await this.frames();
    writeFileSync(path, Buffer.from(await this.send("GET", "/screenshot"), "base64"));
  }
  // Sizes the window so that its page (the viewport) is width x height.
  // The page learns a new window size a little after the call returns, and
  // later on a loaded machine: each try waits for it before it measures
  // again, so that a stale size never feeds the next correction.
  async setViewport(width, height) {
    const inner = () => this.run(() => [innerWidth, innerHeight]);
    const seen = [];
    for (let attempt = 0; attempt < 3; attempt++) {
      // What the window adds around the page, measured at rest.
      const rect = await this.send("GET", "/window/rect");
      const [w, h] = await inner();
      seen.push(`window ${rect.width}x${rect.height}, page ${w}x${h}`);
      if (w === width && h === height) return;
      await this.send("POST", "/window/rect", { width: width + rect.width - w, height: height + rect.height - h });
      try {
        await until(`a ${width}x${height} viewport`, 10000, async () => {
          const [nw, nh] = await inner();
          return nw === width && nh === height;
        });
        return;
      } catch {
        // Not that size yet: measure again and correct.
      }
    }
    throw new Error(`the viewport did not become ${width}x${height} (${seen.join("; ")})`);
  }
  async keys(...keys) {
    const actions = keys.flatMap((value) => [
      { type: "keyDown", value },
      { type: "keyUp", value },
    ]);
    await this.send("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.send("DELETE", "/actions");
  }
  // A mouse click at a point of the viewport.
  async clickAt(x, y) {
    await this.send("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", x, y, origin: "viewport" },
            { type: "pointerDown", button: 0 },
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
    await this.send("DELETE", "/actions");
  }
  async close() {
    try {
      await this.send("DELETE", "");
    } catch {
      // The browser is gone already; its processes are ended by PID.
    }
  }
  // Closes the session and ends the browser it launched, by PID.
  async end() {
    await this.close();
    await this.driver.processes.stop(this.pids);
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  // A click as the user makes it: the driver scrolls the element into view
  // and refuses when something else covers it.
  click() {
    return this.session.send("POST", `/element/${this.id}/click`, {});
  }
  type(text) {
    return this.session.send("POST", `/element/${this.id}/value`, { text });
  }
  clear() {
    return this.session.send("POST", `/element/${this.id}/clear`, {});
  }
}
