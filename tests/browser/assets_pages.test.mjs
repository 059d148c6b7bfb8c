// The assets pages and the image player, desktop and phone. The rules
// (deleting in place and stepping the page back, GIF previews, kinds and
// addresses, the image player's steps across pages, its address checks and
// its deletion) run on stand-ins for GET /api/assets/state and POST
// /api/videos/asset/delete; one case captures a frame of a scanned video
// on the real server and opens it in the image player.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, addLibrary, makeVideo, screenshot } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let cookie;

const LIB = "/v/assets";
let PNG;
let GIF;
let CLIP;
let WIDE;

// A small picture in the given format, made with FFmpeg.
function picture(dir, name, size = "64x36") {
  const file = path.join(dir, name);
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `color=c=0x2f6fde:s=${size}`, "-frames:v", "1", file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${name}: ${r.stderr}`);
  return readFileSync(file);
}

function still(i, extra = {}) {
  return {
    assetType: "capture", videoCode: `VID-${String(i % 7 + 1).padStart(12, "0")}`, fileName: `video-${i}.mp4`, libraryPath: LIB,
    videoUpdatedAt: "2026-02-01T00:00:00Z", url: `/thumbnails/captures/s${i}.png`, previewUrl: `/thumbnails/captures/s${i}-preview.jpg`,
    captureSecond: 12 + i, width: 1280, height: 720, createdAt: `2026-02-02T00:00:${String(i % 60).padStart(2, "0")}Z`, ...extra,
  };
}

// Serves /api/assets/state from `store` (kind -> list), 60 a page, pages
// clamped as the server does, and the deletion route; every picture under
// /thumbnails/ answers from `pictures` (a path ending -> bytes) or 404.
async function stubAssets(page, store, { pictures = { ".png": PNG, ".jpg": PNG, ".gif": GIF, ".mp4": CLIP }, size = 60 } = {}) {
  const seen = { gets: [], deletes: [] };
  await page.route((url) => url.pathname === "/api/assets/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.gets.push(q);
    const kind = ["gif", "clip"].includes(q.get("kind")) ? q.get("kind") : "capture";
    const all = store[kind] || [];
    const totalPages = Math.ceil(all.length / size);
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), Math.max(1, totalPages));
    const reply = {
      selectedLibraryPath: LIB, assetType: kind, libraries: [{ rootPath: LIB, displayName: "素材库" }],
      assetPage: pageNo, assetPageSize: size, assetTotalCount: all.length, assetTotalPages: totalPages,
      assets: all.slice((pageNo - 1) * size, pageNo * size),
    };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
  });
  await page.route((url) => url.pathname === "/api/videos/asset/delete", (route) => {
    const body = JSON.parse(route.request().postData());
    seen.deletes.push(body);
    const list = store[body.assetType];
    const at = list.findIndex((a) => a.url === body.url && a.videoCode === body.videoCode);
    if (at >= 0) list.splice(at, 1);
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ message: "已删除" }) });
  });
  await page.route((url) => url.pathname.startsWith("/thumbnails/"), (route) => {
    const pathname = new URL(route.request().url()).pathname;
    const ending = Object.keys(pictures).find((e) => pathname.endsWith(e));
    if (!ending) return route.fulfill({ status: 404, body: "" });
    const type = { ".gif": "image/gif", ".mp4": "video/mp4" }[path.extname(pathname)] || "image/png";
    return route.fulfill({ status: 200, contentType: type, body: pictures[ending] });
  });
  return seen;
}

function decodeCtx(href) {
  return JSON.parse(Buffer.from(new URL(href, "http://x").searchParams.get("ctx"), "base64url").toString("utf8"));
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const user = await servers.register();
  const token = await login(desktop, servers, user);
  await login(phone, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  const dir = path.join(servers.root, "pictures");
  mkdirSync(dir, { recursive: true });
  PNG = picture(dir, "p.png");
  GIF = picture(dir, "g.gif");
  WIDE = picture(dir, "wide.png", "640x360");
  CLIP = readFileSync(makeVideo(path.join(dir, "c.mp4"), 1));
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("desktop: deleting the only asset of the last page steps the page back in place, then shows the page it stepped to", async () => {
  const store = { capture: Array.from({ length: 61 }, (_, i) => still(i)) };
  const page = await desktop.newPage();
  const seen = await stubAssets(page, store);
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}&kind=capture&page=2`);
  await page.locator(".paging-text", { hasText: "第 2 页 / 共 2 页 · 共 61 个截图" }).waitFor();
  await page.evaluate(() => { window.__samePage = true; });
  const last = store.capture[60];
  await page.locator(".asset-card .asset-delete").click();
  const dialog = page.locator(".shared-confirm-modal");
  await dialog.getByText("确认删除这个截图（01:12）吗？").waitFor();
  assert.equal(await dialog.getByText("截图删除后无法恢复。再次确认删除截图（01:12）？").count(), 1);
  await dialog.getByRole("button", { name: "继续删除" }).click();
  await page.locator(".shell-feedback-text", { hasText: "已删除截图：01:12" }).waitFor();
  assert.deepEqual(seen.deletes, [{ videoCode: last.videoCode, assetType: "capture", url: last.url }]);
  await page.waitForFunction(() => !new URLSearchParams(location.search).has("page"));
  await page.locator(".asset-card").nth(59).waitFor();
  assert.equal(await page.evaluate(() => window.__samePage), true);
  assert.equal(await page.locator("#assetCount").textContent(), "60");
  assert.equal(await page.locator("#assetPaging").isVisible(), false);
  await page.close();
});

test("desktop: a failed deletion keeps the asset and enables its button again", async () => {
  const store = { capture: [still(1)] };
  const page = await desktop.newPage();
  await stubAssets(page, store);
  await page.route((url) => url.pathname === "/api/videos/asset/delete", (route) =>
    route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ error: "资源正在使用" }) }));
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator(".asset-delete").click();
  await page.locator(".shared-confirm-modal").getByRole("button", { name: "继续删除" }).click();
  await page.locator(".shell-feedback-text", { hasText: "资源正在使用" }).waitFor();
  assert.equal(await page.locator(".asset-card").count(), 1);
  assert.equal(await page.locator(".asset-delete").isEnabled(), true);
  await page.close();
});

test("desktop GIFs: a missing still preview shows the GIF and keeps it after hovering; a present one swaps on hover", async () => {
  const store = { gif: [
    { ...still(1), assetType: "gif", url: "/thumbnails/gifs/no-still.gif", startSecond: 3, endSecond: 7, durationSeconds: 4 },
    { ...still(2), assetType: "gif", url: "/thumbnails/gifs/with-still.gif", startSecond: 1, endSecond: 2, durationSeconds: 1 },
  ] };
  const page = await desktop.newPage();
  await stubAssets(page, store, { pictures: { "with-still.jpg": PNG, ".gif": GIF } });
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}&kind=gif`);
  const cards = page.locator(".asset-card");
  await cards.nth(1).waitFor();
  const src = (i) => cards.nth(i).locator(".asset-media img").getAttribute("src");
  await page.waitForFunction(() => document.querySelector(".asset-card .asset-media img").getAttribute("src").includes("no-still.gif"));
  assert.match(await src(1), /^\/thumbnails\/gifs\/with-still\.jpg\?v=/);
  for (const i of [0, 1]) {
    await cards.nth(i).hover();
    assert.match(await src(i), /\.gif\?v=/);
    await page.mouse.move(1, 1);
  }
  assert.match(await src(0), /no-still\.gif\?v=/);
  assert.match(await src(1), /with-still\.jpg\?v=/);
  assert.equal(await cards.nth(0).locator(".asset-time").textContent(), "00:03 - 00:07");
  assert.equal(await page.locator(".asset-preview").count(), 0);
  await page.close();
});

test("desktop kinds: the URL's kind is read, another kind loads page 1; clip cards and their player address with the way back", async () => {
  const store = { gif: [], clip: [{ ...still(3), assetType: "clip", url: "/thumbnails/clips/c.mp4", startSecond: 5, endSecond: 9, durationSeconds: 0 }] };
  const page = await desktop.newPage();
  const seen = await stubAssets(page, store);
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}&kind=GIF&page=3`);
  await page.locator(".video-list-empty", { hasText: "当前视频库还没有保存GIF。" }).waitFor();
  assert.equal(seen.gets[0].get("kind"), "gif");
  await page.locator('.asset-kind-bar [data-kind="clip"]').click();
  await page.locator(".asset-card").waitFor();
  const sent = seen.gets[seen.gets.length - 1];
  assert.deepEqual([sent.get("kind"), sent.get("page")], ["clip", null]);
  assert.equal(new URL(page.url()).search, `?libraryPath=${encodeURIComponent(LIB)}&kind=clip`);
  assert.equal(await page.title(), "短视频 · 资源浏览");
  assert.equal(await page.locator("#assetSectionLabel").textContent(), "素材库 的短视频");
  const card = page.locator(".asset-card");
  assert.equal(await card.locator(".asset-time").textContent(), "00:05 - 00:09 · 4秒");
  const video = card.locator("video");
  assert.deepEqual(await video.evaluate((v) => [v.muted, v.loop, v.preload, v.controls, v.disablePictureInPicture]), [true, true, "metadata", false, true]);
  const href = await card.locator(".asset-title").getAttribute("href");
  assert.equal(new URL(href, "http://x").searchParams.get("t"), "5");
  assert.deepEqual(decodeCtx(href), { v: 1, source: "assets", route: "/assets.html", params: { kind: "clip", libraryPath: LIB } });
  assert.equal(await card.locator(".asset-download").getAttribute("title"), "下载短视频");
  await page.close();
});

test("image player: steps cross pages without history entries and stop at the ends", async () => {
  const store = { capture: Array.from({ length: 63 }, (_, i) => still(i)) };
  const page = await desktop.newPage();
  const seen = await stubAssets(page, store);
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator(".asset-card").nth(59).locator(".asset-preview").click();
  await page.waitForURL((u) => u.pathname === "/image-player.html");
  const at = () => {
    const q = new URL(page.url()).searchParams;
    return [q.get("page"), q.get("index"), q.get("assetUrl")];
  };
  assert.deepEqual(at(), ["1", "59", store.capture[59].url]);
  await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth > 0);
  const history = await page.evaluate(() => history.length);
  const steps = [
    { button: "下一张", want: ["2", "0", store.capture[60].url] },
    { button: "下一张", want: ["2", "1", store.capture[61].url] },
    { button: "上一张", want: ["2", "0", store.capture[60].url] },
    { button: "上一张", want: ["1", "59", store.capture[59].url] },
  ];
  for (const s of steps) {
    const before = page.url();
    await page.locator("#imagePlayerBar button", { hasText: s.button }).click();
    await page.waitForURL((u) => u.href !== before);
    await page.locator("#imagePlayerTitle").waitFor();
    assert.deepEqual(at(), s.want, s.button);
  }
  assert.equal(await page.evaluate(() => history.length), history);
  const q = new URL(page.url()).searchParams;
  assert.equal(q.get("back"), `/assets.html?libraryPath=${encodeURIComponent(LIB)}&kind=capture`);
  const video = new URL(q.get("video"), "http://x");
  assert.deepEqual([video.pathname, video.searchParams.get("code"), video.searchParams.get("t"), video.searchParams.get("from")],
    ["/player.html", store.capture[59].videoCode, "71", "assets"]);
  assert.equal(q.get("time"), "01:11");
  assert.ok(seen.gets.every((g) => g.get("kind") === "capture"));
  await screenshot(page, "image-player-desktop");

  // The last still of the last page and the first of page 1 cannot step on.
  const cases = [
    { query: "page=2&totalPages=2&pageCount=3&index=2", prev: true, next: false },
    { query: "page=1&totalPages=2&pageCount=60&index=0", prev: false, next: true },
  ];
  for (const c of cases) {
    await page.goto(`${servers.base}/image-player.html?src=%2Fthumbnails%2Fa.png&libraryPath=${encodeURIComponent(LIB)}&${c.query}`);
    await page.locator("#imagePlayerTitle", { hasText: "截图" }).waitFor();
    assert.equal(await page.locator("#imagePlayerPrev").isEnabled(), c.prev, c.query);
    assert.equal(await page.locator("#imagePlayerNext").isEnabled(), c.next, c.query);
  }
  await page.close();
});

test("image player: a back or video address of another origin falls back to this page's own, on both variants", async () => {
  const cases = [
    { context: () => desktop, page: "/image-player.html", back: "/assets.html", player: "/player.html" },
    { context: () => phone, page: "/m/image-player.html", back: "/m/assets.html", player: "/m/player.html" },
  ];
  for (const c of cases) {
    for (const target of ["back", "video"]) {
      const page = await c.context().newPage();
      await stubAssets(page, { capture: [still(1)] });
      for (const landing of [c.player, c.back]) {
        await page.route((url) => url.pathname === landing, (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>landed</p>" }));
      }
      const query = new URLSearchParams({
        src: "/thumbnails/a.png", back: "https://elsewhere.example/assets.html", video: "//elsewhere.example/player.html",
        libraryPath: LIB, page: "2", videoCode: "VID-000000000009", libraryVisibility: "hidden",
      });
      await page.goto(`${servers.base}${c.page}?${query}`);
      await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth > 0);
      await page.locator(target === "back" ? "#imagePlayerBack" : "#imagePlayerVideo").click();
      await page.waitForURL((u) => !u.pathname.endsWith("image-player.html"));
      const landed = new URL(page.url());
      if (target === "back") {
        assert.equal(landed.pathname + landed.search,
          `${c.back}?libraryVisibility=hidden&libraryPath=${encodeURIComponent(LIB)}&kind=capture&page=2`, c.page);
      } else {
        assert.equal(landed.pathname + landed.search, `${c.player}?code=VID-000000000009`, c.page);
      }
      await page.close();
    }
  }
});

test("image player: a pinch sizes the still by the fingers' spread within its bounds; a drag scrolls only a still larger than the window", async () => {
  const page = await desktop.newPage();
  await stubAssets(page, { capture: [] }, { pictures: { ".png": WIDE } });
  await page.goto(`${servers.base}/image-player.html?src=%2Fthumbnails%2Fwide.png`);
  await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth === 640);
  const gesture = (moves) => page.evaluate((list) => {
    const viewport = document.getElementById("imageViewport");
    for (const [type, id, x, y] of list) {
      viewport.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: "touch", clientX: x, clientY: y, bubbles: true, isPrimary: id === 1 }));
    }
    return { width: parseFloat(document.getElementById("imagePlayerImage").style.width), left: viewport.scrollLeft,
      overflow: viewport.scrollWidth > viewport.clientWidth };
  }, moves);
  const fitted = await page.evaluate(() => parseFloat(document.getElementById("imagePlayerImage").style.width));
  // Fingers 200 px apart close to 100 px: half the width.
  let state = await gesture([["pointerdown", 1, 600, 300], ["pointerdown", 2, 800, 300], ["pointermove", 2, 700, 300], ["pointerup", 1, 600, 300], ["pointerup", 2, 700, 300]]);
  assert.equal(state.width, Math.round(fitted / 2));
  assert.equal(state.overflow, false);
  // A one-finger drag on a still that fits moves nothing.
  state = await gesture([["pointerdown", 1, 600, 300], ["pointermove", 1, 500, 300], ["pointerup", 1, 500, 300]]);
  assert.equal(state.left, 0);
  // Spreading far past the bound stops at four times the natural width.
  state = await gesture([["pointerdown", 1, 700, 300], ["pointerdown", 2, 710, 300], ["pointermove", 2, 1400, 300], ["pointerup", 1, 700, 300], ["pointerup", 2, 1400, 300]]);
  assert.equal(state.width, 2560);
  assert.equal(state.overflow, true);
  const before = state.left;
  state = await gesture([["pointerdown", 1, 600, 300], ["pointermove", 1, 500, 300], ["pointerup", 1, 500, 300]]);
  assert.equal(state.left, before + 100);
  await page.close();
});

test("image player: without an image address every control is off; deleting the last still returns to the assets page", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/image-player.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator("#imagePlayerMessage", { hasText: "缺少截图地址。" }).waitFor();
  for (const id of ["#imagePlayerBack", "#imagePlayerPrev", "#imagePlayerNext", "#imagePlayerVideo"]) {
    assert.equal(await page.locator(id).isDisabled(), true, id);
  }
  await page.close();

  const store = { capture: [still(4)] };
  const player = await desktop.newPage();
  const seen = await stubAssets(player, store);
  const prompts = [];
  player.on("dialog", (d) => {
    prompts.push(d.message());
    d.accept();
  });
  await player.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}`);
  await player.locator(".asset-preview").click();
  await player.waitForURL((u) => u.pathname === "/image-player.html");
  await player.locator("#imagePlayerDelete").click();
  await player.waitForURL((u) => u.pathname === "/assets.html");
  assert.deepEqual(prompts, ["确定要删除这张图片（00:16）吗？", "图片删除后无法恢复。再次确认删除这张图片（00:16）？"]);
  assert.deepEqual(seen.deletes, [{ videoCode: still(4).videoCode, assetType: "capture", url: still(4).url }]);
  await player.locator(".video-list-empty", { hasText: "当前视频库还没有保存截图。" }).waitFor();
  await player.close();
});

test("phone: the URL keeps capture out, cards link the mobile player at their second, two confirmations delete in place", async () => {
  const store = { capture: [still(0), still(1, { width: 0 })] };
  const page = await phone.newPage();
  const seen = await stubAssets(page, store);
  const prompts = [];
  page.on("dialog", (d) => {
    prompts.push(d.message());
    d.accept();
  });
  await page.goto(`${servers.base}/m/assets.html?kind=capture&libraryPath=${encodeURIComponent(LIB)}`);
  const card = page.locator(".mobile-asset-card").first();
  await card.waitFor();
  assert.equal(new URL(page.url()).search, `?libraryPath=${encodeURIComponent(LIB)}`);
  assert.equal(await page.locator("#assetCount").textContent(), "2 项");
  const link = await card.locator(".mobile-asset-link").getAttribute("href");
  assert.match(link, /^\.\/player\.html\?code=VID-000000000001&t=12&ctx=/);
  assert.deepEqual(await card.locator(".mobile-card-tag").allTextContents(), ["跳转 00:12", "尺寸 1280×720"]);
  assert.deepEqual(await page.locator(".mobile-asset-card").nth(1).locator(".mobile-card-tag").allTextContents(), ["跳转 00:13"]);
  const preview = new URL(await card.locator(".asset-preview").getAttribute("href"), "http://x/m/");
  assert.equal(preview.pathname, "/m/image-player.html");
  assert.equal(preview.searchParams.get("back"), `/m/assets.html?libraryPath=${encodeURIComponent(LIB)}&kind=capture`);
  assert.match(preview.searchParams.get("video"), /^\/m\/player\.html\?code=VID-000000000001&t=12&ctx=/);
  await screenshot(page, "assets-phone");
  await card.locator(".asset-delete").click();
  await page.locator(".mobile-feedback", { hasText: "已删除截图：00:12" }).waitFor();
  assert.deepEqual(prompts, ["确定要删除这个截图（00:12）吗？", "截图删除后无法恢复。再次确认删除截图（00:12）？"]);
  assert.equal(seen.deletes.length, 1);
  assert.equal(await page.locator(".mobile-asset-card").count(), 1);
  assert.equal(await page.locator("#assetCount").textContent(), "1 项");
  await page.close();
});

test("end to end: a frame captured from a scanned video shows on the assets page and opens in the image player", async () => {
  const folder = path.join(servers.root, "libs", "frames");
  mkdirSync(folder, { recursive: true });
  makeVideo(path.join(folder, "frames.mp4"), 3);
  await addLibrary(desktop, servers, folder);
  const listing = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
  const code = listing.json.videos[0].uniqueCode;
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(folder)}`);
  await page.locator(".video-list-empty", { hasText: "当前视频库还没有保存截图。" }).waitFor();
  // The player's capture button posts the frame it drew; the page does the same here.
  const saved = await page.evaluate(async (videoCode) => {
    const canvas = document.createElement("canvas");
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext("2d");
    g.fillStyle = "#2f6fde";
    g.fillRect(0, 0, 320, 180);
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    const form = new FormData();
    form.append("videoCode", videoCode);
    form.append("captureSecond", "1.5");
    form.append("width", "320");
    form.append("height", "180");
    form.append("capture", blob, "frame.png");
    const response = await fetch("/api/videos/capture", { method: "POST", body: form });
    return { status: response.status, body: await response.json() };
  }, code);
  assert.equal(saved.status, 201, JSON.stringify(saved.body));
  await page.reload();
  const card = page.locator(`.asset-card[data-code="${code}"]`);
  await card.waitFor();
  assert.equal(await card.locator(".asset-title").textContent(), "frames.mp4");
  await page.waitForFunction(() => document.querySelector(".asset-card .asset-media img").naturalWidth > 0);
  await screenshot(page, "assets-desktop");
  await card.locator(".asset-preview").click();
  await page.waitForURL((u) => u.pathname === "/image-player.html");
  await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth === 320);
  assert.equal(await page.locator("#imagePlayerTitle").textContent(), "frames.mp4");
  assert.equal(await page.locator("#imagePlayerTime").textContent(), "00:02");
  assert.equal(await page.locator("#imagePlayerDelete").isVisible(), true);
  await screenshot(page, "image-player-real");
  await page.locator("#imagePlayerBack").click();
  await page.waitForURL((u) => u.pathname === "/assets.html");
  await page.locator(`.asset-card[data-code="${code}"]`).waitFor();
  await page.close();
});
