// What the page tests ask of the page, as a user sees it: controls found by
// their visible name, text that is on screen, colours as computed and as
// drawn, and the layout of the History tab and the account dock. Each query
// runs in the page through the WebDriver session and waits for what it looks
// for (polling; no fixed sleeps).
import { execFileSync } from "node:child_process";

// Relative luminance and contrast ratio of two colours ("rgb(...)",
// "rgba(...)" or "#rrggbb"), as the accessibility guidelines define them.
function channels(colour) {
  if (colour.startsWith("#")) return [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
  return colour.match(/[\d.]+/g).slice(0, 3).map(Number);
}
function luminance(colour) {
  const [r, g, b] = channels(colour).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
export function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const hex = (r, g, b) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("")}`;

// The colours a control is drawn in, read from a screenshot of it: its box
// is the colour most of its inner pixels have; its text the colour, among
// those covering a few pixels at least, that stands out most from the box.
export async function renderedColours(session, element, pngPath) {
  await session.run((el) => el.scrollIntoView({ block: "center" }), element);
  await session.screenshot(pngPath);
  const rect = await session.run((el) => {
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
  }, element);
  // Inside the 1 px border and clear of the rounded corners.
  const inset = 4;
  const crop = `${rect.width - 2 * inset}x${rect.height - 2 * inset}+${rect.x + inset}+${rect.y + inset}`;
  const raw = execFileSync("convert", [pngPath, "-crop", crop, "+repage", "-depth", "8", "rgb:-"]);
  const counts = new Map();
  for (let i = 0; i + 2 < raw.length; i += 3) {
    const key = hex(raw[i], raw[i + 1], raw[i + 2]);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const ranked = [...counts].sort((a, b) => b[1] - a[1]);
  const background = ranked[0][0];
  const text = ranked
    .filter(([, n]) => n >= 4)
    .reduce((best, [c]) => (contrast(c, background) > contrast(best, background) ? c : best), background);
  return { background, text };
}

export class PageQueries {
  constructor(session) {
    this.session = session;
  }
  run(fn, ...args) {
    return this.session.run(fn, ...args);
  }
  waitFor(what, fn, ...args) {
    return this.session.waitFor(what, fn, ...args);
  }

  // The page's first snapshot on screen (the tabs instead of the loading
  // state); a busy machine may take a minute and more to start a page.
  ready() {
    return this.session.waitLonger(90000, "the first snapshot", () => document.querySelector(".tab-view"));
  }
  find(selector) {
    return this.waitFor(selector, (s) => document.querySelector(s), selector);
  }
  gone(selector) {
    return this.waitFor(`${selector} to go`, (s) => document.querySelector(s) === null, selector);
  }
  // The innermost shown element inside `scope` whose whole text is `text`.
  text(text, scope = "body") {
    return this.waitFor(`the text "${text}" in ${scope}`, (t, s) => {
      for (const root of document.querySelectorAll(s)) {
        const hits = [root, ...root.querySelectorAll("*")].filter(
          (el) => el.textContent.trim() === t && el.getClientRects().length > 0,
        );
        const inner = hits.find((el) => !hits.some((other) => other !== el && el.contains(other)));
        if (inner) return inner;
      }
      return null;
    }, text, scope);
  }
  // A shown button whose accessible name (its label, else its text) is `name`.
  button(name, scope = "body") {
    return this.waitFor(`the button "${name}" in ${scope}`, (n, s) => {
      const root = document.querySelector(s);
      if (!root) return null;
      return (
        [...root.querySelectorAll("button")].find(
          (b) => (b.getAttribute("aria-label") ?? b.textContent.trim()) === n && b.getClientRects().length > 0,
        ) ?? null
      );
    }, name, scope);
  }
  // The form control named `label`: by its aria-label, or inside the label
  // element whose text it is.
  labelled(label) {
    return this.waitFor(`the control "${label}"`, (l) => {
      const named = [...document.querySelectorAll("input, select")].find((el) => el.getAttribute("aria-label") === l);
      if (named) return named;
      const wrapper = [...document.querySelectorAll("label")].find((el) => el.textContent.trim() === l);
      return wrapper?.querySelector("input, select") ?? null;
    }, label);
  }
  async nav(label) {
    await (await this.button(label, ".nav-list")).click();
    await this.waitFor(`the tab ${label}`, (l) => document.querySelector(".topbar h2")?.textContent === l, label);
  }
  title() {
    return this.run(() => document.querySelector(".topbar h2").textContent);
  }
  colours(element) {
    return this.run((el) => {
      const style = getComputedStyle(el);
      return { color: style.color, background: style.backgroundColor };
    }, element);
  }
  // Waits until every finite animation and transition has ended (the tab's
  // entry, hover lifts); the endless spinners are left out.
  settled() {
    return this.waitFor("animations to end", () =>
      document
        .getAnimations()
        .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
    );
  }
  // Errors the page raised or logged (collected by the fake shell).
  problems() {
    return this.run(() => window.__ravoProblems ?? []);
  }

  // The account dock's name: on one line, cut with an ellipsis, and whether
  // its first `count` characters are shown in full before the ellipsis.
  nameInDock(count) {
    return this.run((n) => {
      const b = document.querySelector(".account-dock .account-copy b");
      const style = getComputedStyle(b);
      const range = document.createRange();
      range.setStart(b.firstChild, 0);
      range.setEnd(b.firstChild, n);
      // The ellipsis as the name's font draws it.
      const probe = document.createElement("i");
      probe.textContent = "\u2026";
      probe.style.cssText = "position:absolute;white-space:pre;font-style:normal";
      for (const key of ["fontFamily", "fontSize", "fontWeight", "letterSpacing"]) probe.style[key] = style[key];
      document.body.append(probe);
      const ellipsis = probe.getBoundingClientRect().width;
      probe.remove();
      const box = b.getBoundingClientRect();
      const cut = b.scrollWidth > b.clientWidth;
      const end = box.right - parseFloat(style.paddingRight) - (cut ? ellipsis : 0);
      return {
        oneLine: style.whiteSpace === "nowrap" && b.getClientRects().length === 1,
        ellipsis: style.textOverflow === "ellipsis" && cut,
        shownUpTo: range.getBoundingClientRect().right <= end + 0.5,
      };
    }, count);
  }

  // Of the History tab: cells whose content is wider than their column,
  // titles broken inside a word, and statistics pills on several lines.
  historyLayout() {
    return this.run(() => {
      const lineTops = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      };
      const overflowing = [];
      for (const row of document.querySelectorAll(".timeline-row")) {
        for (const cell of row.children) {
          if (cell.scrollWidth > cell.clientWidth + 1)
            overflowing.push(`${cell.textContent.trim()} (${cell.scrollWidth} > ${cell.clientWidth})`);
        }
      }
      const splitWords = [];
      for (const title of document.querySelectorAll(".timeline-row b")) {
        const text = title.firstChild;
        let at = 0;
        for (const word of title.textContent.split(" ")) {
          const range = document.createRange();
          range.setStart(text, at);
          range.setEnd(text, at + word.length);
          if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) splitWords.push(word);
          at += word.length + 1;
        }
      }
      const wrappedPills = [...document.querySelectorAll(".stats-strip .status-pill")]
        .filter((pill) => lineTops(pill) > 1)
        .map((pill) => pill.textContent);
      return { overflowing, splitWords, wrappedPills };
    });
  }
}
