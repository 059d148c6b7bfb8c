// The recycle bin pages, desktop and phone. One case runs on the real
// server: a scanned video whose file went away and a file the scan set
// aside as unreadable both land in the bin. The summary texts and the
// one-page list run on a stand-in for GET /api/recycle-bin/state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync } from "node:fs";
import { randomBytes } from "node:crypto";
import path from "node:path";
import * as harness from "./harness.mjs";
import { startServers, launchBrowser, newContext, login, call, addLibrary, makeVideo, screenshot } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let cookie;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const user = await servers.register();
  const token = await login(desktop, servers, user);
  await login(phone, servers, user);
  cookie = `${servers.cookieName}=${token}`;
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

function binEntries(libraryPath, n) {
  return Array.from({ length: n }, (_, i) => ({
    uniqueCode: `VID-${String(i + 1).padStart(12, "0")}`, fileName: `gone-${i + 1}.mp4`, currentPath: `${libraryPath}/gone-${i + 1}.mp4`,
    libraryPath, fileSize: 2048, durationSeconds: 61, bitRate: 800000, thumbnailUrl: "", lastSeenAt: "2026-01-02T03:04:05Z",
    missingAt: "2026-01-03T03:04:05Z",
  }));
}

async function stubBin(page, reply) {
  await page.route((url) => url.pathname === "/api/recycle-bin/state", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) }));
}

test("end to end: a video missing after a rescan and an unreadable file share one page; the phone shows it under its library chips", async () => {
  const folder = path.join(servers.root, "libs", "bin");
  mkdirSync(folder, { recursive: true });
  makeVideo(path.join(folder, "gone.mp4"));
  writeFileSync(path.join(folder, "broken.mp4"), randomBytes(4096));
  await addLibrary(desktop, servers, folder);
  rmSync(path.join(folder, "gone.mp4"));
  const rescan = await call(servers.base, "POST", "/api/libraries", { path: folder, rescanExisting: true }, { Cookie: cookie });
  assert.equal(rescan.status, 202, rescan.text);
  const query = `libraryPath=${encodeURIComponent(folder)}`;
  let state = null;
  for (let i = 0; i < 600; i++) {
    state = (await call(servers.base, "GET", `/api/recycle-bin/state?${query}`, undefined, { Cookie: cookie })).json;
    if (state.entries.length === 2) break;
    await sleep(100);
  }
  const jobs = await call(servers.base, "GET", `/api/scan-jobs?${query}`, undefined, { Cookie: cookie });
  assert.deepEqual(state.entries.map((e) => e.fileName).sort(), ["broken.mp4", "gone.mp4"], jobs.text);

  const page = await desktop.newPage();
  await page.goto(`${servers.base}/recycle-bin.html?${query}`);
  await page.locator(".recycle-card").nth(1).waitFor();
  assert.equal(await page.locator("#recycleCount").textContent(), "2");
  assert.equal(await page.locator("#recycleSummary").textContent(),
    "当前视频库有 2 个视频处于回收站中。它们在最近一次扫描时未被重新发现，因此暂时从主视频列表隐藏。");
  assert.equal(await page.locator("#recycleSectionLabel").textContent(), "bin 的回收站");
  const broken = page.locator(".recycle-card", { hasText: "broken.mp4" });
  const facts = (await broken.locator(".recycle-card-facts span").allTextContents()).map((f) => f.trim());
  assert.deepEqual([facts[2], facts[4], facts[5]], ["视频时长 00:00", "码率未知", "视频编号"]);
  assert.equal(await broken.locator("img").count(), 0);
  assert.equal(await broken.locator(".recycle-card-picture").textContent(), "暂无缩略图");
  const gone = page.locator(".recycle-card", { hasText: "gone.mp4" });
  assert.match(await gone.locator("img").getAttribute("src"), /^\/thumbnails\/.+\?v=/);
  assert.equal(await page.locator(".recycle-card a").count(), 0);
  await screenshot(page, "recycle-bin-desktop");
  await page.close();

  const mobile = await phone.newPage();
  await mobile.goto(`${servers.base}/m/recycle-bin.html?${query}`);
  await mobile.locator(".recycle-card").nth(1).waitFor();
  const chip = mobile.locator("#libraryChips .mobile-library-chip.is-active");
  await chip.waitFor();
  assert.equal(await chip.locator(".mobile-library-chip-title").textContent(), "bin");
  assert.equal(await mobile.locator(".library-sidebar").isVisible(), false);
  assert.equal(await mobile.evaluate(() => localStorage.getItem("selvane.mobile.selectedLibraryPath")), folder);
  await screenshot(mobile, "recycle-bin-phone");
  await mobile.close();
});

test("summary and list texts: many entries on one page, an empty bin, no library", async () => {
  const cases = [
    { name: "45 entries", reply: { selectedLibraryPath: "/v/a", libraries: [{ rootPath: "/v/a" }], entries: binEntries("/v/a", 45) },
      cards: 45, summary: "当前视频库有 45 个视频处于回收站中。它们在最近一次扫描时未被重新发现，因此暂时从主视频列表隐藏。", list: "", label: "a 的回收站" },
    { name: "empty bin", reply: { selectedLibraryPath: "/v/a", libraries: [{ rootPath: "/v/a", displayName: "影片" }], entries: [] },
      cards: 0, summary: "当前视频库的回收站为空。最近扫描时未发现缺失视频。", list: "这个视频库的回收站是空的。", label: "影片 的回收站" },
    { name: "no library", reply: { selectedLibraryPath: "", libraries: [], entries: [] },
      cards: 0, summary: "请选择一个视频库查看回收站。", list: "请选择一个视频库查看回收站。", label: "回收站" },
  ];
  for (const c of cases) {
    const page = await desktop.newPage();
    await stubBin(page, c.reply);
    await page.goto(`${servers.base}/recycle-bin.html`);
    await page.locator("#recycleSummary", { hasText: c.summary }).waitFor();
    assert.equal(await page.locator(".recycle-card").count(), c.cards, c.name);
    assert.equal((await page.locator("#recycleList .video-list-empty").allTextContents()).join(""), c.list, c.name);
    assert.equal(await page.locator("#recycleSectionLabel").textContent(), c.label, c.name);
    assert.equal(await page.locator("#recycleCount").textContent(), String(c.cards), c.name);
    assert.equal(await page.locator("text=上一页").count(), 0, c.name);
    await page.close();
  }
});

test("a failed load shows its status", async () => {
  const page = await desktop.newPage();
  harness.expectConsoleError?.(page, /500/);
  await page.route((url) => url.pathname === "/api/recycle-bin/state", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "boom" }) }));
  await page.goto(`${servers.base}/recycle-bin.html`);
  await page.locator(".shell-feedback-text", { hasText: "加载回收站失败：500" }).waitFor();
  await page.close();
});
