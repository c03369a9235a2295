// End to end through the real application, its embedded page and its real
// command bridge, against the fake service: WebKitWebDriver starts the app
// on a private X server and drives its window. Without the automation flag
// the app refuses the session; with it the dashboard shows the snapshot, a
// scripted browser sign-in turns the account dock signed in, and a saved
// setting is still saved after a restart.
//
// usage: node app_e2e_test.mjs <ravo-desktop-client> <screenshot folder>
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Processes, profileEnv, startDriver, startXvfb, until } from "../ui/webdriver.mjs";
import { PageQueries } from "../ui/page_queries.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const app = resolve(process.argv[2]);
const shots = resolve(process.argv[3] ?? join(here, "e2e-shots"));

// The fake service on its own port; it ends when its standard input closes.
async function startService(processes) {
  const child = spawn(process.execPath, [join(here, "../fake_service/server.js")], { stdio: ["pipe", "pipe", "inherit"] });
  processes.add(child.pid);
  const line = await new Promise((resolveLine, reject) => {
    child.once("error", reject);
    createInterface({ input: child.stdout }).once("line", resolveLine);
  });
  const base = `http://127.0.0.1:${JSON.parse(line).port}`;
  const control = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, { method, body: body && JSON.stringify(body) });
    assert.ok(response.ok, `fake service control ${method} ${path}: ${response.status}`);
    return response.json();
  };
  return { base, control };
}

// A compact token whose payload is {"exp": exp}; nothing checks its signature.
function jwt(exp) {
  const part = (text) => Buffer.from(text).toString("base64url");
  return `${part('{"alg":"HS256","typ":"JWT"}')}.${part(JSON.stringify({ exp }))}.c2lnbmF0dXJl`;
}

const signInRoutes = (token) => [
  { method: "POST", path: "/api/v1/auth/cli-token/request", responses: [{ status: 200, json: { data: null } }] },
  {
    method: "POST",
    path: "/api/v1/auth/cli-token/exchange",
    responses: [{ status: 200, json: { data: { token, refreshToken: "refresh-1" } } }],
  },
  {
    method: "GET",
    path: "/api/v1/users/me",
    responses: [{ status: 200, json: { data: { id: "77", username: "e2e_mania_player_long" } } }],
  },
];

// The settings the app starts from (the fields without a default): the
// service at the fake's address.
function settings(base) {
  return {
    username: "",
    apiUrl: `${base}/api/v1`,
    frontendUrl: base,
    resolution: "p720",
    discord: { enabled: false, webhookSet: false },
    isServer: false,
    serverName: "",
    serverGpu: "",
    serverAutoReconnect: false,
    rendererOverridePath: "",
    autostart: false,
    importedLegacyConfig: true,
  };
}

// The system browser, played: it answers the sign-in page's loopback
// callback with a code, as the service's page does after a sign-in.
const browserScript = `#!${process.execPath}
const url = new URL(process.argv[2]);
if (url.pathname === "/cli-auth")
  fetch("http://127.0.0.1:" + url.searchParams.get("port") + "/callback?code=e2e-code").catch(() => process.exit(1));
`;

async function main() {
  mkdirSync(shots, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), "ravo-e2e-"));
  const processes = new Processes();
  try {
    const service = await startService(processes);
    await service.control("PUT", "/__control/routes", signInRoutes(jwt(Math.floor(Date.now() / 1000) + 86400)));

    const bin = join(work, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "xdg-open"), browserScript);
    chmodSync(join(bin, "xdg-open"), 0o755);
    const configDir = join(work, "config", "Ravo", "Ravo Desktop Client", "config");
    mkdirSync(configDir, { recursive: true });
    const configFile = join(configDir, "config.json");
    writeFileSync(configFile, JSON.stringify(settings(service.base), null, 2));

    const display = await startXvfb(processes);
    const env = profileEnv(display, work, { path: `${bin}:${process.env.PATH}` });
    // Without the flag the app lets no session drive it. The driver waits as
    // long as the app runs, so the test gives it the time a session takes
    // with the flag (well under a second here) many times over once the
    // page is ready, then ends the app and that driver.
    const refusing = await startDriver(processes, { ...env, G_MESSAGES_DEBUG: "ravo-shell" }, join(shots, "refused.log"));
    const giveUp = new AbortController();
    const attempt = refusing.session(app, [], { signal: giveUp.signal }).then(
      () => "opened",
      (error) => error,
    );
    await until("the page of the app without the flag to be ready", 90000, () =>
      refusing.output.includes('"cmd":"get_app_state","args":{}} -> {"kind":"reply"'),
    );
    const outcome = await Promise.race([attempt, new Promise((done) => setTimeout(() => done("waiting"), 5000))]);
    assert.equal(outcome, "waiting", "a session opened on the app started without --automation");
    giveUp.abort();
    await processes.stop([...(await attempt).pids, refusing.pid]);

    const driver = await startDriver(processes, env, join(shots, "webdriver.log"));
    let session = await driver.session(app, ["--automation"]);
    let page = new PageQueries(session);

    // The dashboard shows the snapshot of the real back end.
    await page.ready();
    assert.equal(await page.run(() => document.querySelector(".loading-state")), null);
    assert.equal(await page.title(), "Dashboard");
    await page.text("stopped");
    await page.text("Not logged in", ".account-dock");

    // Sign in through the (played) system browser.
    await (await page.button("Login", ".account-dock")).click();
    await page.find(".account-dock.authenticated");
    await page.text("e2e_mania_player_long", ".account-dock");
    const requests = await service.control("GET", "/__control/requests");
    const exchange = requests.find((r) => r.path === "/api/v1/auth/cli-token/exchange");
    assert.equal(JSON.parse(exchange.body).code, "e2e-code");
    await session.screenshot(join(shots, "signed-in.png"));

    // Save a setting.
    await page.nav("Settings");
    const onLaunch = "Connect as renderer when Ravo opens";
    assert.equal(await page.run((el) => el.checked, await page.labelled(onLaunch)), true);
    await (await page.labelled(onLaunch)).click();
    await (await page.button("Save settings")).click();
    await page.waitFor("the save to finish", () => document.querySelector(".busy-chip") === null);
    assert.equal(await page.run(() => document.querySelector('[role="alert"]')?.textContent ?? null), null);
    assert.equal(JSON.parse(readFileSync(configFile, "utf8")).connectWorkerOnLaunch, false);
    await session.screenshot(join(shots, "settings-saved.png"));

    // A restart keeps the setting and the sign-in.
    await session.end();
    session = await driver.session(app, ["--automation"]);
    page = new PageQueries(session);
    await page.ready();
    await page.text("e2e_mania_player_long", ".account-dock");
    await page.nav("Settings");
    assert.equal(await page.run((el) => el.checked, await page.labelled(onLaunch)), false);
    await session.screenshot(join(shots, "after-restart.png"));
    await session.end();
    console.log(`app end-to-end test passed; screenshots in ${shots}`);
  } finally {
    await processes.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
