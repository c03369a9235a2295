// What a user sees at the window's smallest size (760x640) and its default
// (1180x760) when things go wrong or run long: a state that cannot be
// loaded, the enrollment dialog with a long GPU name, the account dock's
// caption beside its button, and a long word in the Dashboard. Screenshots
// of the error state and the dialog stay in the screenshot folder.
import assert from "node:assert/strict";

const DIALOG = '[role="dialog"][aria-labelledby="register-renderer-title"]';
const LOAD_ERROR = "config error: failed to read config.json: expected value at line 1 column 1";

// Whether the user can bring `element` on screen: scrolling the nearest box
// that the user can scroll (overflow auto or scroll; else the page) as far
// as it goes towards it, its centre comes inside the viewport. Element.scrollIntoView is no stand-in: it also scrolls boxes
// that clip (overflow hidden), which the user cannot.
async function reachable(session, element) {
  let seen;
  // The page may still move after a scroll: WebKit reveals a field focused
  // on opening (the dialog's name field) at a later layout, which on a
  // loaded machine can come after the scroll and undo it. A user scrolls
  // again, so a few tries are allowed; what cannot be reached stays off
  // screen in all of them.
  for (let attempt = 0; attempt < 4; attempt++) {
    await session.run((el) => {
      const scrollable = (box) => ["auto", "scroll"].includes(getComputedStyle(box).overflowY);
      let box = el.parentElement;
      while (box && box !== document.body && !scrollable(box)) box = box.parentElement;
      // The boxes that scroll here (the page, the dialog's scrim) span the
      // viewport, so the viewport's edges are theirs.
      const r = el.getBoundingClientRect();
      const by = r.bottom > innerHeight ? r.bottom - innerHeight : r.top < 0 ? r.top : 0;
      if (box && box !== document.body) box.scrollTop += by;
      else scrollBy(0, by);
    }, element);
    await session.frames();
    seen = await session.run((el) => {
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      return { onScreen: x >= 0 && y >= 0 && x <= innerWidth && y <= innerHeight, x, y };
    }, element);
    if (seen.onScreen) break;
  }
  return seen;
}

async function assertReachable(session, element, what) {
  const seen = await reachable(session, element);
  assert.ok(seen.onScreen, `${what} cannot be reached: ${JSON.stringify(seen)}`);
}

async function open(session, port, query) {
  await session.send("POST", "/url", { url: `http://127.0.0.1:${port}/index.html?${query}` });
}

export async function checkFit({ session, page, port, shot }) {
  // ---- A state that cannot be loaded: the error in the loading box, and a retry.
  await session.setViewport(760, 640);
  await open(session, port, "fail=get_app_state");
  const failed = await page.text(LOAD_ERROR, ".loading-state");
  assert.ok(failed);
  assert.equal(await page.run(() => document.querySelector(".loading-state").getAttribute("role")), "alert");
  const retry = await page.button("Try again", ".loading-state");
  await assertReachable(session, retry, "the Try again button at 760x640");
  await shot("load-error-760x640");
  await session.setViewport(1180, 760);
  await page.text(LOAD_ERROR, ".loading-state");
  await shot("load-error");
  // Refresh fails again and says so again.
  const before = await page.run(() => window.__ravoCalls.filter((c) => c.cmd === "get_app_state").length);
  await (await page.button("Refresh", ".topbar")).click();
  await page.waitFor(
    "a second get_app_state",
    (n) => window.__ravoCalls.filter((c) => c.cmd === "get_app_state").length > n,
    before,
  );
  await page.text(LOAD_ERROR, ".loading-state");
  // Once the state can be read, "Try again" brings the tabs.
  await page.run(() => window.__ravoHeal());
  await (await page.button("Try again", ".loading-state")).click();
  await page.ready();
  await page.gone(".loading-state");

  // ---- Long texts at the smallest window.
  await open(session, port, "long=1");
  await page.ready();
  for (const [width, height] of [[1180, 760], [1081, 760], [760, 640]]) {
    await session.setViewport(width, height);
    const latest = await page.run(() => {
      const p = [...document.querySelectorAll(".card p")].find((el) => el.textContent.startsWith("Render_started"));
      const card = p.closest(".card").getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(p);
      return { inside: Math.ceil(range.getBoundingClientRect().right) <= card.right - 18 };
    });
    assert.deepEqual(latest, { inside: true }, `the Dashboard's latest event, one long word, at ${width}x${height}`);
  }
  await shot("dashboard-long-word");

  // The enrollment dialog, every part of it, at 760x640.
  await page.nav("Server Worker");
  await (await page.button("Benchmark")).click();
  await page.text("Add this PC as a Ravo renderer?", DIALOG);
  await page.settled();
  const parts = async () => [
    ["the eyebrow", await page.text("renderer enrollment", DIALOG)],
    ["the title", await page.text("Add this PC as a Ravo renderer?", DIALOG)],
    ["the GPU name", await page.find(`${DIALOG} .benchmark-grid .metric:last-child b`)],
    ["the name field", await page.labelled("Renderer name")],
    ["Not now", await page.button("Not now", DIALOG)],
    ["Add and connect", await page.button("Add and connect", DIALOG)],
  ];
  for (const [what, element] of await parts()) await assertReachable(session, element, `${what} at 760x640`);
  await page.run((s) => (document.querySelector(s).parentElement.scrollTop = 0), DIALOG);
  await shot("enrollment-760x640");
  await assertReachable(session, await page.button("Add and connect", DIALOG), "Add and connect at 760x640");
  await shot("enrollment-760x640-end");
  // Still neither Escape nor a click on the backdrop closes it.
  await session.keys("\uE00C");
  await session.clickAt(6, 6);
  await session.frames();
  assert.ok(await page.run((s) => document.querySelector(s) !== null, DIALOG), "the dialog closed by itself");

  // At the default size with the long GPU name: every part reachable, and
  // each figure's value sits right under its label.
  await session.setViewport(1180, 760);
  for (const [what, element] of await parts()) await assertReachable(session, element, `${what} at 1180x760`);
  const gaps = await page.run((s) =>
    [...document.querySelectorAll(`${s} .metric`)].map((metric) => {
      const label = metric.querySelector(".metric-head span:last-child");
      const value = metric.querySelector("b").getBoundingClientRect();
      return [label.textContent, Math.round(value.top - label.getBoundingClientRect().bottom)];
    }),
  DIALOG);
  for (const [label, gap] of gaps) assert.ok(gap <= 24, `${label}: value ${gap} px below its label`);
  await page.run((s) => (document.querySelector(s).parentElement.scrollTop = 0), DIALOG);
  await shot("enrollment-long-gpu");
  // And at the smallest size it can be completed, as a user clicks.
  await session.setViewport(760, 640);
  await (await page.button("Add and connect", DIALOG)).click();
  await page.gone(DIALOG);

  // ---- The account dock's caption never runs under its log-out button.
  for (const width of [781, 900, 1080, 1081, 1180]) {
    await session.setViewport(width, 760);
    const dock = await page.run(() => {
      const caption = document.querySelector(".account-dock .account-copy span");
      const range = document.createRange();
      range.selectNodeContents(caption);
      const button = document.querySelector(".account-dock .icon-button").getBoundingClientRect();
      return { text: Math.ceil(range.getBoundingClientRect().right), button: Math.floor(button.left) };
    });
    assert.ok(dock.text <= dock.button, `at ${width} px the caption ends at ${dock.text}, the button starts at ${dock.button}`);
  }
}
