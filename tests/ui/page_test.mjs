// Whole-page test of the built web UI in WebKitGTK, the engine the app ships
// in: serves dist/ on 127.0.0.1 with the fake shell (fake_shell.mjs) in
// place of the desktop shell's side of the bridge, drives MiniBrowser through
// WebKitWebDriver on a private X server, clicks through the six tabs and the
// enrollment, checks what a user sees of the theme's controls and layout, and
// saves a screenshot of each tab at the window's default 1180x760; then the
// failure and long-text cases of page_fit.mjs.
//
// usage: node page_test.mjs <dist folder> <screenshot folder>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Processes, profileEnv, startDriver, startXvfb } from "./webdriver.mjs";
import { PageQueries, contrast, renderedColours } from "./page_queries.mjs";
import { checkFit } from "./page_fit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const projectRoot = resolve(here, "../..");
const dist = resolve(process.argv[2] ?? join(projectRoot, "dist"));
const shots = resolve(process.argv[3] ?? join(projectRoot, "build", "ui-page-shots"));
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

function startServer(processes, root) {
  const child = spawn(process.execPath, [join(here, "static_server.mjs"), root], { stdio: ["ignore", "pipe", "inherit"] });
  processes.add(child.pid);
  return new Promise((resolvePort, reject) => {
    child.once("error", reject);
    child.stdout.once("data", (chunk) => resolvePort(Number(String(chunk).split("\n")[0].trim())));
  });
}

async function main() {
  assert.ok(existsSync(join(dist, "index.html")), `${dist}/index.html is missing: build the web UI first (make ui)`);
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), "ravo-page-test-"));
  const processes = new Processes();
  let session;
  try {
    const port = await startServer(processes, dist);
    const display = await startXvfb(processes);
    const driver = await startDriver(processes, profileEnv(display, profile), join(shots, "webdriver.log"));
    session = await driver.session(MINIBROWSER, ["--automation"]);
    await session.setViewport(1180, 760);
    await session.send("POST", "/url", { url: `http://127.0.0.1:${port}/index.html` });
    const page = new PageQueries(session);
    const shot = async (name) => {
      await page.settled();
      await session.screenshot(join(shots, `${name}.png`));
    };
    const calls = () => session.run(() => window.__ravoCalls);

    // Dashboard: the snapshot has replaced the loading state.
    await page.ready();
    assert.equal(await page.title(), "Dashboard");
    await page.text("Renderer: ready");
    await page.find(".account-dock.authenticated");
    // A long name stays on one line and ends in an ellipsis, and its first
    // 16 characters are all shown.
    const dock = await page.nameInDock(16);
    assert.deepEqual(dock, { oneLine: true, ellipsis: true, shownUpTo: true });
    await shot("dashboard");

    // Auto Renderer: saved filters, pills from the runtime, toggling a chip.
    await page.nav("Auto Renderer");
    assert.equal(await page.title(), "Auto Renderer");
    await page.text("Only 4, 7K maps will match.");
    await page.text("1080p60");
    await (await page.button("5K")).click();
    await page.text("Only 4, 5, 7K maps will match.");
    await shot("auto-renderer");
    // The enabled rule's native controls, as drawn: text and box of the
    // operator drop-down and the number field are legible on the dark theme.
    for (const label of ["Long note count operator", "Long note count value"]) {
      const control = await page.labelled(label);
      const styled = await page.colours(control);
      assert.ok(contrast(styled.color, styled.background) >= 4.5, `${label}: computed ${JSON.stringify(styled)}`);
      const drawn = await renderedColours(session, control, join(shots, "auto-renderer-rule.png"));
      assert.ok(
        contrast(drawn.background, styled.background) < 1.5,
        `${label}: drawn on ${drawn.background}, styled ${styled.background}`,
      );
      assert.ok(contrast(drawn.background, drawn.text) >= 4.5, `${label}: drawn ${JSON.stringify(drawn)}`);
    }
    // An unticked check box is a dark box too.
    const unticked = await page.labelled("Normal note count");
    const box = await renderedColours(session, unticked, join(shots, "auto-renderer-rule.png"));
    const boxStyle = await page.colours(unticked);
    assert.ok(contrast(box.background, boxStyle.background) < 1.5, `check box drawn on ${box.background}`);
    await (await page.button("Start watcher")).click();
    await page.find(".timeline-row");
    await page.waitFor("Stop to be enabled", () =>
      [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Stop" && !b.disabled),
    );
    // The refresh after the start threw the unsaved chip away.
    await page.text("Only 4, 7K maps will match.");

    // Server Worker: benchmark, then the enrollment dialog.
    await page.nav("Server Worker");
    assert.equal(await page.title(), "Server Worker");
    await page.text("3.5/10h weekly");
    await (await page.button("Benchmark")).click();
    const dialog = '[role="dialog"][aria-labelledby="register-renderer-title"]';
    await page.text("Add this PC as a Ravo renderer?", dialog);
    await page.text("93.5 Mbps", dialog);
    // The name field has the focus once the dialog is shown.
    await page.waitFor("the name field to take the focus", () =>
      document.activeElement?.closest('[role="dialog"]') !== null && document.activeElement?.tagName === "INPUT",
    );
    await shot("enrollment");
    // Neither Escape nor a click on the backdrop closes it.
    await session.keys("\uE00C");
    await session.clickAt(8, 8);
    await session.frames();
    assert.ok(await page.run((selector) => document.querySelector(selector) !== null, dialog));
    await (await page.button("Add and connect", dialog)).click();
    await page.gone(dialog);
    await page.text("connected", ".status-pill.good");
    await page.text("already registered");
    await shot("server-worker");
    const register = (await calls()).find((c) => c.cmd === "register_server");
    assert.deepEqual(register.args, { input: { name: "mania_enjoyer_with_a_really_long_name" } });

    // History: both timelines, readable at 1180x760.
    await page.nav("History");
    assert.equal(await page.title(), "History");
    await page.text("4K Extra | 65s");
    await page.text("Pending");
    await shot("history");
    const history = await page.historyLayout();
    assert.deepEqual(history.overflowing, [], "History cells wider than their column");
    assert.deepEqual(history.splitWords, [], "History titles broken inside a word");
    assert.deepEqual(history.wrappedPills, [], "stats pills on more than one line");

    // Settings: a toggle goes out with the whole draft on save.
    await page.nav("Settings");
    assert.equal(await page.title(), "Settings");
    await (await page.labelled("Start Ravo with Windows")).click();
    await (await page.button("Save settings")).click();
    await page.waitFor("save_settings", () => window.__ravoCalls.some((c) => c.cmd === "save_settings"));
    const save = (await calls()).find((c) => c.cmd === "save_settings");
    assert.equal(save.args.input.autostart, true);
    assert.equal(save.args.input.discordWebhook, null);
    // In the page's own order (WebDriver does not keep the keys' order).
    const keys = await page.run(() => Object.keys(window.__ravoCalls.find((c) => c.cmd === "save_settings").args.input));
    assert.deepEqual(keys, [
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
    await shot("settings");

    // Logs: a failing command reaches the banner as its error text.
    await page.nav("Logs");
    assert.equal(await page.title(), "Logs");
    await (await page.button("Open logs folder")).click();
    const banner = await page.find('[role="alert"]');
    assert.equal(
      await page.run((el) => el.textContent, banner),
      "process error: failed to open logs directory: No such file or directory (os error 2)",
    );
    const logBox = await page.run(() => {
      const el = document.querySelector(".log-view");
      return { scrolls: el.scrollWidth > el.clientWidth, whiteSpace: getComputedStyle(el).whiteSpace };
    });
    assert.deepEqual(logBox, { scrolls: true, whiteSpace: "pre" });
    await shot("logs");

    // Layout: 1081 px keeps the wide sidebar, 1080 px narrows it, and the
    // window's minimum of 760 px falls to one column with a two-column menu.
    const columns = (selector) =>
      page.run((s) => getComputedStyle(document.querySelector(s)).gridTemplateColumns.split(" ").length, selector);
    const sidebarWidth = () => page.run(() => document.querySelector(".sidebar").getBoundingClientRect().width);
    await session.setViewport(1081, 760);
    assert.equal(await sidebarWidth(), 248);
    await session.setViewport(1080, 760);
    assert.equal(await sidebarWidth(), 210);
    await session.setViewport(760, 760);
    assert.equal(await columns(".app-shell"), 1);
    assert.equal(await columns(".nav-list"), 2);
    await page.nav("Dashboard");
    assert.equal(await page.run(() => document.querySelector(".nav-item.active").textContent), "Dashboard");
    await shot("narrow");
    assert.deepEqual(await page.problems(), []);

    // Failures and long texts, at the smallest and the default window size.
    await checkFit({ session, page, port, shot });
    assert.deepEqual(await page.problems(), []);
    console.log(`page test passed; screenshots in ${shots}`);
  } finally {
    await session?.close();
    await processes.stop();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
