// The desktop multi-player page. Stubbed routes show its rules: slot codes
// from storage and the address, videos of another library taken off the
// wall, copy and swap keeping each player's time, keys acting on the slot
// under the mouse, and the history dialog's pages. One case plays four real
// videos from a scanned library side by side.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, addLibrary, makeVideo, screenshot, call, stubThumbnailImages, fulfillRange } from "./harness.mjs";

let servers;
let browser;
let context;
let user;
let clip;

const LIB = "/videos/wall";
const STORE = "selvane-multi-player-library:";
const codes = ["VID-0000000000A1", "VID-0000000000A2", "VID-0000000000A3", "VID-0000000000A4", "VID-0000000000A5"];

function record(code, overrides = {}) {
  return {
    uniqueCode: code, fileName: `${code.slice(-2).toLowerCase()}.mp4`, currentPath: `${LIB}/${code.slice(-2).toLowerCase()}.mp4`,
    libraryPath: LIB, durationSeconds: 12, fileSize: 2048, bitRate: 900000, updatedAt: "2026-12-01T10:00:00Z",
    thumbnailUrls: ["/thumbnails/fake/t.png"], coverThumbnailUrl: "/thumbnails/fake/c.png", ...overrides,
  };
}

// Stubs the page's routes: `pageVideos` is the picker's page, `details`
// answers the detail route by code, `history` the history rows.
async function stubWall(page, { pageVideos = [], details = {}, history = [], libraries = [{ rootPath: LIB, displayName: "墙面库" }] } = {}) {
  const seen = { joins: [], history: [], heartbeats: 0 };
  const origin = new URL(servers.base).origin;
  await stubThumbnailImages(page);
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/api/"), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const json = (status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    switch (url.pathname) {
      case "/api/settings/state":
        return json(200, { playerShortcutBindings: {} });
      case "/api/library":
        return json(200, {
          libraries, selectedLibraryPath: LIB, videos: pageVideos, videoPage: 1, videoSearchQuery: url.searchParams.get("q") || "",
          videoTotalPages: 1, videoTotalCount: pageVideos.length, tagGroups: [],
        });
      case "/api/videos/detail": {
        const code = url.searchParams.get("code");
        return details[code] ? json(200, { video: details[code] }) : json(404, { error: "视频不存在" });
      }
      case "/api/videos/source":
        return fulfillRange(route, clip);
      case "/api/videos/multi-player/join":
        seen.joins.push(JSON.parse(request.postData()).videoCode);
        return json(200, { message: "ok" });
      case "/api/videos/playback-heartbeat":
        seen.heartbeats += 1;
        return json(200, { accepted: true });
      case "/api/multi-player/history/state": {
        const pageNo = Number(url.searchParams.get("page")) || 1;
        seen.history.push(pageNo);
        return json(200, {
          entries: history.slice((pageNo - 1) * 12, pageNo * 12), page: pageNo, totalPages: Math.max(1, Math.ceil(history.length / 12)),
          totalCount: history.length, totalJoinCount: history.length * 2,
        });
      }
      default:
        return route.continue();
    }
  });
  return seen;
}

async function seedStorage(ctx, entries) {
  await ctx.addInitScript((pairs) => {
    if (window.location.protocol !== "http:") return;
    if (window.sessionStorage.getItem("wallSeeded")) return;
    window.sessionStorage.setItem("wallSeeded", "1");
    for (const [key, value] of pairs) window.localStorage.setItem(key, value);
  }, entries);
}

async function freshContext(entries = []) {
  const ctx = await newContext(browser);
  await login(ctx, servers, user);
  await seedStorage(ctx, entries);
  return ctx;
}

async function openWall(page, query = "") {
  await page.goto(`${servers.base}/multi-player.html?libraryPath=${encodeURIComponent(LIB)}${query}`, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => document.title.endsWith("· 多视频播放"));
}

const slotCodes = (page) =>
  page.evaluate(() => Object.fromEntries(["top", "right", "left", "bottom"].map((k) => [k, document.querySelector(`[data-slot="${k}"] video`).getAttribute("data-code") || ""])));

const stored = (page, lib = LIB) => page.evaluate((key) => JSON.parse(window.localStorage.getItem(key) || "null"), STORE + lib);

async function toastIs(page, text) {
  await page.waitForFunction((want) => document.querySelector("#multiPlayerFeedback-toast .shell-feedback-text")?.textContent === want, text);
}

async function hover(page, slot) {
  const box = await page.locator(`[data-slot="${slot}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2 + 5);
}

async function slotReady(page, slot) {
  await page.waitForFunction((k) => document.querySelector(`[data-slot="${k}"] video`).readyState >= 2, slot, { timeout: 20000 });
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  user = await servers.register();
  await login(context, servers, user);
  const dir = path.join(servers.root, "fixtures");
  mkdirSync(dir, { recursive: true });
  clip = makeVideo(path.join(dir, "wall.mp4"), 12);
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the address's slot code replaces only its stored slot; another library's code and a gone library's list are removed", async () => {
  const [a, b, c, d] = codes;
  const ctx = await freshContext([
    [STORE + LIB, JSON.stringify([a, b, d, ""])],
    [STORE + "/videos/gone", JSON.stringify([a, "", "", ""])],
  ]);
  const page = await ctx.newPage();
  const seen = await stubWall(page, {
    pageVideos: [record(a)],
    details: { [c]: record(c), [d]: record(d, { libraryPath: "/videos/other" }) },
  });
  await openWall(page, `&right=${c}`);
  await toastIs(page, "已移除不属于当前视频库的已选视频。");
  assert.deepEqual(await slotCodes(page), { top: a, right: c, left: "", bottom: "" });
  assert.deepEqual(await stored(page), [a, c, "", ""]);
  assert.equal(await stored(page, "/videos/gone"), null);
  assert.equal(await page.locator("#multiPlayerHeading").textContent(), "墙面库 · 多视频播放");
  const search = new URL(page.url()).searchParams;
  assert.deepEqual([search.get("top"), search.get("right"), search.get("left")], [a, c, null]);
  assert.deepEqual(seen.joins, []);
  await ctx.close();
});

test("copy fills the first empty slot and counts a join; picking a video that plays elsewhere moves it", async () => {
  const [a, b, c] = codes;
  const ctx = await freshContext([[STORE + LIB, JSON.stringify(["", a, "", b])]]);
  const page = await ctx.newPage();
  const seen = await stubWall(page, { pageVideos: [record(a), record(b), record(c)] });
  await openWall(page);
  await hover(page, "right");
  await page.locator('[data-slot="right"] .multi-player-copy-button').click();
  await toastIs(page, "已将“a1.mp4”复制到左上位置。");
  assert.deepEqual(await slotCodes(page), { top: a, right: a, left: "", bottom: b });
  assert.deepEqual(await stored(page), [a, a, "", b]);
  assert.deepEqual(seen.joins, [a]);

  // Picking b for the lower left takes it off the lower right.
  await hover(page, "left");
  await page.locator('[data-slot="left"] .multi-player-picker-button').click();
  assert.equal(await page.locator("#multiPickerTitle").textContent(), "选择左下视频");
  assert.equal(new URL(page.url()).searchParams.get("pickerSlot"), "left");
  await screenshot(page, "multi-player-picker");
  await page.locator(".multi-player-card", { hasText: "a2.mp4" }).getByRole("button", { name: "放到左下" }).click();
  await toastIs(page, "已将“a2.mp4”放到左下。");
  assert.deepEqual(await slotCodes(page), { top: a, right: a, left: b, bottom: "" });
  assert.deepEqual(seen.joins, [a, b]);
  assert.equal(new URL(page.url()).searchParams.get("pickerSlot"), null);

  // With one slot free, copying fills it; then nothing is free.
  await hover(page, "top");
  await page.locator('[data-slot="top"] .multi-player-copy-button').click();
  await toastIs(page, "已将“a1.mp4”复制到右下位置。");
  assert.equal(await page.locator('[data-slot="top"] .multi-player-copy-button').isDisabled(), true);
  await ctx.close();
});

test("a swap keeps each player's time and volume; keys act on the slot under the mouse and not while the picker is open", async () => {
  const [a, b] = codes;
  const ctx = await freshContext([[STORE + LIB, JSON.stringify([a, "", b, ""])]]);
  const page = await ctx.newPage();
  await stubWall(page, { pageVideos: [record(a), record(b)] });
  await openWall(page);
  await slotReady(page, "top");
  await slotReady(page, "left");
  await page.evaluate(async () => {
    for (const [k, t, volume] of [["top", 4, 0.5], ["left", 11, 0.3]]) {
      const v = document.querySelector(`[data-slot="${k}"] video`);
      v.pause();
      v.volume = volume;
      const seeked = new Promise((resolve) => v.addEventListener("seeked", resolve, { once: true }));
      v.currentTime = t;
      await seeked;
    }
  });
  await hover(page, "top");
  await page.locator('[data-slot="top"] .multi-player-swap-button[data-target="bottom"]').click();
  await toastIs(page, "已交换左上和右下位置。");
  assert.deepEqual(await slotCodes(page), { top: "", right: "", left: b, bottom: a });
  await page.waitForFunction(() => Math.abs(document.querySelector('[data-slot="bottom"] video').currentTime - 4) < 0.2);
  const moved = await page.evaluate(() => {
    const v = document.querySelector('[data-slot="bottom"] video');
    return { volume: v.volume, paused: v.paused };
  });
  assert.deepEqual(moved, { volume: 0.5, paused: true });

  // Keys act on the lower left only, where the mouse is.
  await hover(page, "left");
  const time = (k) => page.evaluate((slot) => document.querySelector(`[data-slot="${slot}"] video`).currentTime, k);
  await page.keyboard.press("d");
  assert.ok(Math.abs((await time("left")) - 1) < 0.01);
  await page.keyboard.press("ArrowRight");
  assert.ok(Math.abs((await time("left")) - 6) < 0.01);
  assert.ok(Math.abs((await time("bottom")) - 4) < 0.2);
  await page.keyboard.press("a");
  await toastIs(page, "已为左下设置 A 点：00:06。");
  await page.keyboard.press("b");
  await toastIs(page, "B 点必须在 A 点之后。");

  // While the picker is open no key reaches the players.
  await page.evaluate(() => openPicker("right"));
  await page.keyboard.press("f");
  assert.ok(Math.abs((await time("left")) - 6) < 0.01);
  await ctx.close();
});

test("thirteen history rows make two pages of the history dialog", async () => {
  const page = await context.newPage();
  const history = Array.from({ length: 13 }, (_, i) =>
    record(`VID-${String(i + 1).padStart(12, "0")}`, { joinCount: 2, firstJoinedAt: "2026-12-01T08:00:00Z", lastJoinedAt: "2026-12-02T08:00:00Z" }));
  const seen = await stubWall(page, { history });
  await openWall(page);
  await page.locator("#multiHistoryButton").click();
  await page.waitForFunction(() => document.querySelectorAll("#multiHistoryList .multi-player-card").length === 12);
  assert.equal(await page.locator("#multiHistoryPagination .player-entry-page").textContent(), "第 1 页 / 共 2 页  ·  共 13 条记录");
  assert.equal(await page.locator("#multiHistorySummary").textContent(),
    "墙面库 已记录 13 个视频的多视频播放历史，累计加入 26 次。按最近加入时间倒序显示。");
  assert.equal(await page.locator("#multiHistoryCount").textContent(), "13");
  await screenshot(page, "multi-player-history");
  await page.locator("#multiHistoryPagination").getByRole("button", { name: "下一页" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#multiHistoryList .multi-player-card").length === 1);
  assert.equal(await page.locator("#multiHistoryPagination .player-entry-page").textContent(), "第 2 页 / 共 2 页  ·  共 13 条记录");
  assert.deepEqual(seen.history, [1, 2]);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("multiHistoryModal").getAttribute("aria-hidden") === "true");
  await page.close();
});

test("end to end: four videos of a scanned library play side by side and the page sends no heartbeat", async () => {
  const folder = path.join(servers.root, "libs", "wall");
  // Different lengths, so that the four files are four videos.
  ["w1", "w2", "w3", "w4"].forEach((name, i) => makeVideo(path.join(folder, `${name}.mp4`), 2 + i / 2));
  const ctx = await newContext(browser);
  const owner = await servers.register();
  const token = await login(ctx, servers, owner);
  await addLibrary(ctx, servers, folder);
  const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined,
    { Cookie: `${servers.cookieName}=${token}` });
  const byName = Object.fromEntries(listed.json.videos.map((v) => [v.fileName, v.uniqueCode]));
  const page = await ctx.newPage();
  const sent = [];
  page.on("request", (request) => sent.push(new URL(request.url()).pathname));
  const query = new URLSearchParams({ libraryPath: folder, top: byName["w1.mp4"], right: byName["w2.mp4"], left: byName["w3.mp4"], bottom: byName["w4.mp4"] });
  await page.goto(`${servers.base}/multi-player.html?${query}`, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() =>
    [...document.querySelectorAll(".multi-player-video")].every((v) => v.currentTime > 0.5), null, { timeout: 30000 });
  await screenshot(page, "multi-player-wall");

  // One video put back through the picker counts one join in the history.
  await hover(page, "bottom");
  await page.locator('[data-slot="bottom"] .multi-player-picker-button').click();
  await page.locator('[data-slot="bottom"] .multi-player-picker-button').click();
  await page.locator(".multi-player-card", { hasText: "w4.mp4" }).getByRole("button", { name: "放到右下" }).click();
  await page.locator("#multiHistoryButton").click();
  await page.waitForFunction(() => document.querySelectorAll("#multiHistoryList .multi-player-card").length === 1);
  assert.match(await page.locator("#multiHistoryList").textContent(), /加入 1 次/);
  assert.equal(sent.filter((p) => p.includes("heartbeat")).length, 0);
  await ctx.close();
});
