// The phone's multi-player page at 390x844 with an iPhone user agent, on
// stubbed video routes: the stored queue fills its slots in place and only
// removal changes it, "play all" counts the players the browser refused to
// start, the A-B points are kept in tenths of a second, and each player's
// controls fade 2200 ms after a touch while it plays (page.clock). One small
// real video serves every slot.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, screenshot, makeVideo, expectConsoleError, isolatedPage, fulfillRange } from "./harness.mjs";

let servers;
let browser;
let phone;
let clip;

const LIBRARY = "/videos/家庭";
const KEY = `selvane-multi-player-library:${LIBRARY}`;

// A page with `queue` stored; `known` lists the codes the detail route knows.
async function openMulti(queue, { known = (queue || []).filter(Boolean), query = `libraryPath=${encodeURIComponent(LIBRARY)}`, init, clock, expectError } = {}) {
  // A faked clock needs a context of its own.
  const page = clock ? await isolatedPage(phone) : await phone.newPage();
  const errors = expectError ? expectConsoleError(page, expectError) : [];
  if (clock) await page.clock.install();
  await page.addInitScript(([key, value]) => {
    if (!window.sessionStorage.getItem("seeded")) {
      window.sessionStorage.setItem("seeded", "1");
      if (value) window.localStorage.setItem(key, value);
      else window.localStorage.removeItem(key);
    }
  }, [KEY, queue ? JSON.stringify(queue) : ""]);
  if (init) await page.addInitScript(init);
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && (url.pathname.startsWith("/api/") || url.pathname.startsWith("/thumbnails/")), (route) => {
    const url = new URL(route.request().url());
    const code = url.searchParams.get("code");
    if (url.pathname === "/api/videos/source") return fulfillRange(route, clip);
    if (url.pathname === "/api/videos/detail") {
      if (!known.includes(code)) return route.fulfill({ status: 404, contentType: "application/json", body: JSON.stringify({ error: "没有找到对应的视频" }) });
      const video = { uniqueCode: code, fileName: `${code}.mp4`, libraryPath: LIBRARY, durationSeconds: 12, updatedAt: "2026-12-01T10:00:00Z" };
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ video }) });
    }
    return route.continue();
  });
  await page.goto(`${servers.base}/m/multi-player.html?${query}`, { waitUntil: "domcontentloaded" });
  page.expectedErrors = errors;
  return page;
}

const slotVideo = (n) => `.mobile-multi-slot[data-slot="${n}"] video`;

async function toast(page, text) {
  await page.waitForFunction((want) => document.querySelector("#multiFeedback-toast .shell-feedback-text")?.textContent === want, text);
}

async function slotSources(page) {
  return page.$$eval(".mobile-multi-slot video", (nodes) => nodes.map((v) => new URLSearchParams((v.getAttribute("src") || "").split("?")[1] || "").get("code") || ""));
}

async function waitReady(page, n) {
  await page.waitForFunction((sel) => document.querySelector(sel).readyState >= 1 && document.querySelector(sel).duration > 0, slotVideo(n), { timeout: 20000 });
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await login(phone, servers, await servers.register());
  clip = makeVideo(path.join(servers.root, "fixtures", "slot.mp4"), 12, "160x90");
});

after(async () => {
  if (phone) assert.deepEqual(phone.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the stored queue fills its own slots, a missing video keeps its code, and removing one frees only that slot", async () => {
  const page = await openMulti(["", "VID-A", "", "VID-B"]);
  await waitReady(page, 2);
  await waitReady(page, 4);
  assert.deepEqual(await slotSources(page), ["", "VID-A", "", "VID-B"]);
  assert.equal(await page.title(), "Selvane Mobile / 家庭 · 多视频播放");
  assert.equal(await page.locator(slotVideo(2)).getAttribute("aria-label"), "VID-A.mp4");
  await screenshot(page, "mobile-multi-player");

  await page.locator('.mobile-multi-slot[data-slot="2"] .mobile-multi-remove').click();
  await toast(page, "已从多视频播放中删除播放器 2的视频。");
  assert.deepEqual(await slotSources(page), ["", "", "", "VID-B"]);
  assert.deepEqual(JSON.parse(await page.evaluate((key) => localStorage.getItem(key), KEY)), ["", "", "", "VID-B"]);
  await page.close();

  // A code the server no longer knows stays queued and is counted.
  const gone = await openMulti(["VID-A", "VID-GONE", "VID-B", ""], { known: ["VID-A", "VID-B"], expectError: /status of 404/ });
  await toast(gone, "已恢复 2 个播放器，仍有 1 个视频暂时不可用。");
  assert.equal(gone.expectedErrors.length, 1);
  assert.deepEqual(await slotSources(gone), ["VID-A", "", "VID-B", ""]);
  assert.deepEqual(JSON.parse(await gone.evaluate((key) => localStorage.getItem(key), KEY)), ["VID-A", "VID-GONE", "VID-B", ""]);
  await gone.close();
});

test("a page without a library or without a queue says so and leaves the toolbar off", async () => {
  const cases = [
    { queue: ["VID-A", "", "", ""], query: "", want: "缺少当前视频库，暂时无法恢复多视频播放。", title: "Selvane Mobile / 多视频播放" },
    { queue: null, want: "当前视频库还没有加入多视频播放的视频。", title: "Selvane Mobile / 家庭 · 多视频播放" },
  ];
  for (const c of cases) {
    const page = await openMulti(c.queue, c.query === undefined ? {} : { query: c.query });
    await toast(page, c.want);
    assert.equal(await page.title(), c.title);
    assert.equal(await page.locator("#multiPlayAllButton").isDisabled(), true);
    await page.close();
  }
});

test("play all reports the players whose start the browser refused", async () => {
  const page = await openMulti(["VID-A", "VID-B", "VID-C", "VID-D"], {
    init: () => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        if ((this.getAttribute("src") || "").includes("VID-C")) return Promise.reject(new DOMException("play() was refused", "NotAllowedError"));
        return play.call(this);
      };
    },
  });
  for (const n of [1, 2, 3, 4]) await waitReady(page, n);
  await page.locator("#multiPlayAllButton").click();
  await toast(page, "已尝试播放 4 个播放器，其中 1 个需要手动点击播放。");
  await page.locator("#multiPauseAllButton").click();
  await toast(page, "已暂停 4 个播放器。");
  await page.close();
});

test("A-B points are kept in tenths, B must follow A, and the controls of a playing player fade after 2200 ms", async () => {
  const page = await openMulti(["VID-A", "", "", ""], { clock: true });
  await waitReady(page, 1);
  const slot = page.locator('.mobile-multi-slot[data-slot="1"]');
  const buttons = slot.locator(".mobile-multi-ab-button");
  const seekTo = (t) => page.evaluate(async ([sel, at]) => {
    const v = document.querySelector(sel);
    const seeked = new Promise((resolve) => v.addEventListener("seeked", resolve, { once: true }));
    v.currentTime = at;
    await seeked;
  }, [slotVideo(1), t]);

  for (const [at, label] of [[10.25, "A 00:10.3"], [10.04, "A 00:10"]]) {
    await seekTo(at);
    await buttons.nth(0).click();
    assert.equal(await buttons.nth(0).textContent(), label);
  }
  await toast(page, "已为播放器 1设置 A 点：00:10。");
  await buttons.nth(1).click();
  await toast(page, "B 点必须在 A 点之后。");
  await seekTo(11.5);
  await buttons.nth(1).click();
  await toast(page, "已为播放器 1设置 A-B 循环：00:10 -> 00:11.5。");
  assert.equal(await slot.locator(".mobile-multi-ab").getAttribute("data-state"), "enabled");
  await buttons.nth(2).click();
  await toast(page, "已清除播放器 1的 A-B 循环。");
  assert.equal(await buttons.nth(0).textContent(), "A --:--");

  // Paused, the controls stay; playing, they go 2200 ms after a touch
  // (while a control of the slot has the focus they stay, so none has it).
  // Played from the start: from 11.5 s the video would end, and pause,
  // before a loaded machine gets to the touch.
  await seekTo(1);
  await page.evaluate((sel) => {
    document.activeElement?.blur();
    return document.querySelector(sel).play();
  }, slotVideo(1));
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await slot.dispatchEvent("pointerdown");
  await page.clock.runFor(2199);
  assert.equal(await slot.evaluate((n) => n.classList.contains("is-controls-hidden")), false);
  await page.clock.runFor(1);
  assert.equal(await slot.evaluate((n) => n.classList.contains("is-controls-hidden")), true);
  assert.equal(await page.locator(slotVideo(1)).evaluate((v) => v.controls), false);
  await page.evaluate((sel) => document.querySelector(sel).pause(), slotVideo(1));
  await slot.dispatchEvent("pointerdown");
  await page.clock.runFor(5000);
  assert.equal(await slot.evaluate((n) => n.classList.contains("is-controls-hidden")), false);
  await page.close();
});
