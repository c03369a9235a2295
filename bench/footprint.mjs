// Footprint of the app next to a bare GTK/WebKitGTK window (bare_webview.c)
// showing the same built page, in one run on one private X server:
//
//   - start: from the process's start to the page's first answered command
//     (the app: its bridge's first reply, from its debug log; the bare
//     window: the fake shell's first answer, reported to the page server);
//   - memory: the proportional set size (PSS, /proc/PID/smaps_rollup) of the
//     process and every process below it (WebKit's web and network
//     processes), 10 s after the page was ready, with nothing happening.
//
// The app runs on a fresh profile (signed out, no history); the bare window
// shows the page with the fake shell's snapshot (the page tests' state).
// Both show the dashboard with a snapshot, not the loading state.
//
// usage: node bench/footprint.mjs [build folder] [--runs=N]   (after `make build`)
// With several runs the two alternate, and the medians come last.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { Processes, descendants, profileEnv, startXvfb } from "../tests/ui/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..");
const options = process.argv.slice(2);
const build = resolve(options.find((o) => !o.startsWith("--")) ?? join(root, "build"));
const runs = Number(options.find((o) => o.startsWith("--runs="))?.slice(7) ?? 1);
const app = join(build, "ravo-desktop-client");
const dist = join(root, "dist");
const IDLE_MS = 10000;

function pssKiB(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8")
      .split("\n")
      .find((l) => l.startsWith("Pss:"));
    return Number(line.split(/\s+/)[1]);
  } catch {
    return 0; // the process ended meanwhile
  }
}

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

// PSS of `pid` and everything below it, by process name.
function footprint(pid) {
  const parts = [pid, ...descendants(pid)].map((p) => ({ name: processName(p), kib: pssKiB(p) }));
  return { total: parts.reduce((sum, p) => sum + p.kib, 0), parts };
}

// Starts `command`, waits for `ready(child)` (the time its page answered its
// first command), idles, measures, and ends it.
async function measure(processes, label, command, args, env, ready) {
  const started = performance.now();
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "ignore"] });
  processes.add(child.pid);
  child.stdout.resume();
  const readyAt = await ready(child);
  const startMs = readyAt - started;
  await new Promise((done) => setTimeout(done, IDLE_MS));
  const memory = footprint(child.pid);
  await processes.stop([child.pid]);
  return { label, startMs, memory };
}

function lineMatching(lines, test) {
  return new Promise((resolveTime, reject) => {
    lines.on("line", (line) => {
      if (test(line)) {
        lines.removeAllListeners("line");
        resolveTime(performance.now());
      }
    });
    lines.once("close", () => reject(new Error("the output ended before the page was ready")));
  });
}

function buildBareWindow(out) {
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], { encoding: "utf8" });
  execFileSync("cc", ["-O2", "-o", out, join(here, "bare_webview.c"), ...flags.trim().split(/\s+/)]);
}

async function main() {
  for (const needed of [app, join(dist, "index.html")])
    if (!existsSync(needed)) throw new Error(`${needed} is missing: run make build first`);
  const work = mkdtempSync(join(tmpdir(), "ravo-footprint-"));
  const processes = new Processes();
  try {
    const bare = join(work, "bare_webview");
    buildBareWindow(bare);
    const display = await startXvfb(processes);

    const server = spawn(process.execPath, [join(root, "tests/ui/static_server.mjs"), dist], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    processes.add(server.pid);
    const serverLines = createInterface({ input: server.stdout });
    const port = await new Promise((done) => serverLines.once("line", (line) => done(Number(line))));

    const mib = (kib) => (kib / 1024).toFixed(1);
    const report = ({ label, startMs, memory }) => {
      console.log(`${label}: PSS ${mib(memory.total)} MiB, start to first answered command ${startMs.toFixed(0)} ms`);
      for (const part of memory.parts) console.log(`  ${part.name.padEnd(22)} ${mib(part.kib).padStart(7)} MiB`);
    };
    const rounds = [];
    for (let run = 0; run < runs; run++) {
      const ours = await measure(
        processes,
        "app",
        app,
        [],
        { ...profileEnv(display, join(work, `app-${run}`)), G_MESSAGES_DEBUG: "ravo-shell" },
        (child) =>
          lineMatching(
            createInterface({ input: child.stdout }),
            (line) => line.includes('"cmd":"get_app_state"') && line.includes('"ok":true'),
          ),
      );
      const baseline = await measure(
        processes,
        "bare window",
        bare,
        [`http://127.0.0.1:${port}/index.html`],
        profileEnv(display, join(work, `bare-${run}`)),
        () => lineMatching(serverLines, (line) => line.startsWith("first-reply")),
      );
      report(ours);
      report(baseline);
      console.log(`app / bare window: ${(ours.memory.total / baseline.memory.total).toFixed(2)}x PSS`);
      rounds.push({ ours, baseline });
    }
    if (runs > 1) {
      const median = (values) => values.sort((x, y) => x - y)[Math.floor(values.length / 2)];
      for (const side of ["ours", "baseline"]) {
        const pss = median(rounds.map((r) => r[side].memory.total));
        const start = median(rounds.map((r) => r[side].startMs));
        console.log(`median of ${runs}, ${rounds[0][side].label}: PSS ${mib(pss)} MiB, start ${start.toFixed(0)} ms`);
      }
      console.log(`median app / bare window: ${median(rounds.map((r) => r.ours.memory.total / r.baseline.memory.total)).toFixed(2)}x PSS`);
    }
  } finally {
    await processes.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
