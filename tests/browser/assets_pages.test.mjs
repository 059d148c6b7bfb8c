// The assets pages, desktop and phone. The rules (deleting in place and
// stepping the page back, a failed deletion, GIF previews, kinds and the
// player's address, the phone's URL and confirmations) run on stand-ins for
// GET /api/assets/state and POST /api/videos/asset/delete; one case
// captures a frame of a scanned video on the real server and opens it in
// the image player.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import * as harness from "./harness.mjs";
import { startServers, launchBrowser, newContext, login, call, addLibrary, makeVideo, screenshot } from "./harness.mjs";
import { LIB, makeMedia, still, stubAssets } from "./asset_stubs.mjs";

function decodeCtx(href) {
  return JSON.parse(Buffer.from(new URL(href, "http://x").searchParams.get("ctx"), "base64url").toString("utf8"));
}

let servers;
let browser;
let desktop;
let phone;
let cookie;
let media;

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const user = await servers.register();
  const token = await login(desktop, servers, user);
  await login(phone, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  media = makeMedia(path.join(servers.root, "media"));
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("desktop: deleting the only asset of the last page steps the page back in place, then shows the page it stepped to", async () => {
  const store = { capture: Array.from({ length: 61 }, (_, i) => still(i)) };
  const page = await desktop.newPage();
  const seen = await stubAssets(page, store, media);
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
  await stubAssets(page, store, media);
  // The refused request shows on the console as a failed resource.
  harness.expectConsoleError?.(page, /409/);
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
  harness.expectConsoleError?.(page, /404/);
  await stubAssets(page, store, media, { pictures: { "with-still.jpg": media.png, ".gif": media.gif } });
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
  const seen = await stubAssets(page, store, media);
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

test("phone: the URL keeps capture out, cards link the mobile player at their second, two confirmations delete in place", async () => {
  const store = { capture: [still(0), still(1, { width: 0 })] };
  const page = await phone.newPage();
  const seen = await stubAssets(page, store, media);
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
