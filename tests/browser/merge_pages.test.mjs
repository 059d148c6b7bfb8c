// The merge pages. Most cases stub the merge, clip and navigation routes in
// the page: the order the picker posts after a drag, the search chip and
// paging, the selection that forgets clips gone from the library, a rename
// that changes nothing, and the phone page that remembers its library. The
// last case runs end to end: two clips made through the clip route of the
// real server are merged through the page into a playable video.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, screenshot, makeVideo, addLibrary } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let user;
let sampleVideo;

const LIB = "/srv/videos/alpha";
const LIBRARIES = [{ rootPath: LIB, displayName: "动画", videoCount: 3 }];

function clip(n, fields = {}) {
  return {
    videoCode: `VID-00000000000${n}`, url: `/thumbnails/clips/c${n}.mp4`, fileName: `片段${n}.mp4`, libraryPath: LIB,
    startSecond: 5, endSecond: 12, durationSeconds: 7, width: 640, height: 360, createdAt: "2026-12-01T10:00:00Z", ...fields,
  };
}

// Stubs the page's routes; `replies` overrides any of them with a function
// of the request. Returns the bodies of the posts and the count of
// job-state requests.
async function stubMerge(page, { clips = [clip(1), clip(2), clip(3)], merged = [], replies = {} } = {}) {
  const seen = { posts: [], jobStates: 0, assets: 0 };
  const routes = {
    "/api/libraries/nav-state": () => ({ libraries: LIBRARIES, selectedLibraryPath: LIB }),
    "/api/merge-videos/state": () => ({ mergedVideos: merged }),
    "/api/assets/state": () => ({ assets: typeof clips === "function" ? clips(seen.assets) : clips }),
    "/api/merge-videos/job-state": () => ({}),
    "/api/merge-videos/merge": () => ({ message: "已开始在后台合并短视频", job: { id: 1, status: "running", progressCurrent: 0, progressTotal: 3 } }),
    "/api/merge-videos/rename": () => ({ message: "已重命名合并视频", url: "/thumbnails/merged/new.mp4" }),
    ...replies,
  };
  const origin = new URL(servers.base).origin;
  // Clip and merged files are one small real video.
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/thumbnails/"), (route) =>
    route.fulfill({ status: 200, contentType: "video/mp4", body: sampleVideo }));
  await page.route((url) => url.origin === origin && routes[url.pathname] !== undefined, (route) => {
    const request = route.request();
    const pathname = new URL(request.url()).pathname;
    if (request.method() === "POST") seen.posts.push({ path: pathname, body: JSON.parse(request.postData() || "{}") });
    if (pathname === "/api/merge-videos/job-state") seen.jobStates += 1;
    if (pathname === "/api/assets/state") seen.assets += 1;
    return route.fulfill({ json: routes[pathname](request) });
  });
  return seen;
}

function watchConsole(page) {
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

async function waitFor(probe, what) {
  const deadline = Date.now() + 120000; // a hang guard, not a measurement
  while (Date.now() < deadline) {
    const value = await probe();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

async function openPicker(page) {
  await page.locator("#mergeOpenPicker:not([disabled])").click();
  await page.locator("#mergePicker[aria-hidden='false']").waitFor();
  await page.locator(".merge-clip-card").first().waitFor();
}

before(async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "selvane-merge-sample-"));
  sampleVideo = readFileSync(makeVideo(path.join(folder, "sample.mp4"), 1));
  servers = await startServers();
  browser = await launchBrowser();
  user = await servers.register();
  desktop = await newContext(browser);
  await login(desktop, servers, user);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await login(phone, servers, user);
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("picking A, B, C and dragging C onto A posts the clips as C, A, B", async () => {
  const page = await desktop.newPage();
  const errors = watchConsole(page);
  const seen = await stubMerge(page);
  await page.clock.install();
  await page.goto(`${servers.base}/merge-videos.html`);
  await page.locator("#mergeTitle", { hasText: "动画 · 合并短视频" }).waitFor();
  assert.equal(new URL(page.url()).searchParams.get("libraryPath"), LIB);
  await openPicker(page);
  for (const n of [1, 2, 3]) await page.getByLabel(`选择短视频 片段${n}.mp4`).check();
  assert.equal(await page.locator("#mergeActionHint").textContent(), "按当前顺序异步合并，不会改动原来的短视频文件。");
  await page.locator("[data-merge-tab='selected']").click();
  assert.equal(await page.locator("#mergePickerChip").textContent(), "3");
  const cards = page.locator("#mergeSelectedList .merge-clip-card");
  // The drag's events sent one by one: a mouse drag lands wherever the
  // opening dialog happens to be on a loaded machine.
  const dataTransfer = await page.evaluateHandle(() => new DataTransfer());
  const handle = cards.nth(2).locator(".merge-drag-handle");
  await handle.dispatchEvent("dragstart", { dataTransfer });
  await cards.nth(0).dispatchEvent("dragover", { dataTransfer });
  await cards.nth(0).dispatchEvent("drop", { dataTransfer });
  await handle.dispatchEvent("dragend", { dataTransfer });
  assert.deepEqual(await cards.locator(".merge-clip-name").allTextContents(), ["片段3.mp4", "片段1.mp4", "片段2.mp4"]);
  assert.equal(await cards.nth(0).getByRole("button", { name: "上移" }).isDisabled(), true);
  assert.equal(await cards.nth(2).getByRole("button", { name: "下移" }).isDisabled(), true);
  await screenshot(page, "merge-videos-picker");
  await page.locator("#mergeSubmit").click();
  await page.locator("#mergeJobTitle", { hasText: "正在后台合并" }).waitFor();
  const merge = seen.posts.find((p) => p.path === "/api/merge-videos/merge");
  assert.deepEqual(merge.body, {
    libraryPath: LIB,
    clips: [3, 1, 2].map((n) => ({ videoCode: `VID-00000000000${n}`, url: `/thumbnails/clips/c${n}.mp4` })),
  });
  // A running job keeps the merge button off and is polled every 2 s while
  // the picker is open; closing the picker stops polling.
  assert.equal(await page.locator("#mergeSubmit").isDisabled(), true);
  const polled = seen.jobStates;
  await page.clock.runFor(2000);
  await waitFor(() => seen.jobStates > polled, "the next poll");
  await page.keyboard.press("Escape");
  await page.locator("#mergePicker[aria-hidden='true']").waitFor({ state: "attached" });
  const closed = seen.jobStates;
  await page.clock.runFor(20000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(seen.jobStates, closed);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a search matching 12 of 25 clips shows 12/25 and two pages; clips gone from the library leave the selection", async () => {
  const many = Array.from({ length: 25 }, (_, i) => clip(i + 1, {
    videoCode: `VID-0000000000${String(i + 10)}`, url: `/thumbnails/clips/m${i}.mp4`, fileName: i < 12 ? `海边-${i}.mp4` : `山里-${i}.mp4`,
  }));
  const page = await desktop.newPage();
  const errors = watchConsole(page);
  // The second load of the clips lacks the first clip.
  await stubMerge(page, { clips: (n) => (n <= 1 ? many : many.slice(1)) });
  await page.goto(`${servers.base}/merge-videos.html?libraryPath=${encodeURIComponent(LIB)}`);
  await openPicker(page);
  assert.equal(await page.locator("#mergePickerChip").textContent(), "25");
  assert.equal(await page.locator("#mergePagerText").textContent(), "第 1 页 / 共 3 页 · 共 25 个短视频");
  await page.locator("#mergeSearchInput").fill("海边");
  await page.locator("#mergeSearchInput").press("Enter");
  await page.locator("#mergePickerChip", { hasText: "12/25" }).waitFor();
  assert.equal(await page.locator("#mergePagerText").textContent(), "第 1 页 / 共 2 页 · 共 12 个短视频");
  assert.equal(await page.locator("#mergePickerHint").textContent(), "当前搜索“海边”命中 12 个短视频，当前第 1 / 2 页，每页 10 条。");
  assert.equal(await page.locator("#mergeClipList .merge-clip-card").count(), 10);
  await page.locator("#mergePagerNext").click();
  assert.equal(await page.locator("#mergeClipList .merge-clip-card").count(), 2);
  assert.equal(await page.locator("#mergePagerNext").isDisabled(), true);
  // Emptying the field clears the search at once.
  await page.locator("#mergeSearchInput").fill("");
  await page.locator("#mergePickerChip", { hasText: /^25$/ }).waitFor();
  await page.getByLabel("选择短视频 海边-0.mp4").check();
  await page.getByLabel("选择短视频 海边-1.mp4").check();
  await page.locator("#mergePickerClose").click();
  await openPicker(page);
  await page.locator("[data-merge-tab='selected']").click();
  assert.deepEqual(await page.locator("#mergeSelectedList .merge-clip-name").allTextContents(), ["海边-1.mp4"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a rename that changes nothing sends nothing; a new name posts and the list shows it", async () => {
  const merged = [{ fileName: "合并-1.mp4", url: "/thumbnails/merged/old.mp4", fileSize: 1536, createdAt: "2026-12-01T10:00:00Z" }];
  const page = await desktop.newPage();
  const errors = watchConsole(page);
  let after = merged;
  const seen = await stubMerge(page, { replies: { "/api/merge-videos/state": () => ({ mergedVideos: after }) } });
  await page.goto(`${servers.base}/merge-videos.html?libraryPath=${encodeURIComponent(LIB)}`);
  const card = page.locator(".merge-result-card");
  await card.waitFor();
  assert.equal(await card.locator(".merge-result-line").nth(1).textContent(), "大小 1.50 KB");
  const answers = ["合并-1.mp4", "  ", "新名字"];
  page.on("dialog", (d) => {
    assert.equal(d.message(), "请输入新的文件名");
    assert.equal(d.defaultValue(), "合并-1.mp4");
    d.accept(answers.shift());
  });
  await card.getByRole("button", { name: "重命名" }).click();
  await card.getByRole("button", { name: "重命名" }).click();
  after = [{ ...merged[0], fileName: "新名字.mp4", url: "/thumbnails/merged/new.mp4" }];
  await card.getByRole("button", { name: "重命名" }).click();
  await page.locator(".merge-result-name", { hasText: "新名字.mp4" }).waitFor();
  // Only the third answer was sent.
  assert.deepEqual(seen.posts, [{ path: "/api/merge-videos/rename", body: { libraryPath: LIB, url: "/thumbnails/merged/old.mp4", fileName: "新名字" } }]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the phone page keeps its library, draws the merged list and opens the picker", async () => {
  const page = await phone.newPage();
  const errors = watchConsole(page);
  await stubMerge(page, { merged: [{ fileName: "合并.mp4", url: "/thumbnails/merged/a.mp4", fileSize: 10240, createdAt: "2026-12-01T10:00:00Z" }] });
  await page.goto(`${servers.base}/m/merge-videos.html`);
  await page.locator(".merge-result-card").waitFor();
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.mobile.selectedLibraryPath")), LIB);
  assert.equal(await page.locator("#mergeCount").textContent(), "1");
  await screenshot(page, "merge-videos-phone");
  await openPicker(page);
  const href = await page.locator(".merge-clip-name").first().getAttribute("href");
  assert.ok(href.startsWith("./player.html?code=VID-000000000001&t=5&ctx="), href);
  assert.deepEqual(errors, []);
  await page.close();
});

function sessionHeaders(cookies) {
  const c = cookies.find((x) => x.name === servers.cookieName);
  return { Cookie: `${c.name}=${c.value}` };
}


test("end to end: two clips made through the clip route merge through the page into a playable video", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "selvane-merge-"));
  makeVideo(path.join(folder, "a.mp4"), 3);
  const context = await newContext(browser);
  await login(context, servers, await servers.register());
  await addLibrary(context, servers, folder);
  const headers = sessionHeaders(await context.cookies(servers.base));
  const lib = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, headers);
  const code = lib.json.videos[0].uniqueCode;
  // Two clips of the one video; a clip job runs at a time per video.
  for (const [start, end] of [[0.2, 1.2], [1.5, 2.5]]) {
    const r = await call(servers.base, "POST", "/api/videos/clip", { videoCode: code, startSecond: start, endSecond: end }, headers);
    assert.equal(r.status, 202, r.text);
    await waitFor(async () => {
      const s = await call(servers.base, "GET", `/api/videos/clip/state?code=${code}`, undefined, headers);
      if (s.json.job && s.json.job.status === "failed") throw new Error(`clip failed: ${s.text}`);
      return s.json.job && s.json.job.status === "completed" && s.json.job.startSecond === start;
    }, `clip ${start}-${end}`);
  }

  const page = await context.newPage();
  const errors = watchConsole(page);
  await page.goto(`${servers.base}/merge-videos.html?libraryPath=${encodeURIComponent(folder)}`);
  await page.locator("#mergeResultList", { hasText: "当前视频库没有合并短视频。" }).waitFor();
  await openPicker(page);
  const boxes = page.locator("#mergeClipList input[type=checkbox]");
  assert.equal(await boxes.count(), 2);
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await page.locator("#mergeSubmit").click();
  // The picker closes once the job completes, and the result is highlighted.
  await page.locator("#mergePicker[aria-hidden='true']").waitFor({ state: "attached", timeout: 120000 });
  const card = page.locator(".merge-result-card.is-latest");
  await card.waitFor();
  const url = await card.getAttribute("data-url");
  assert.ok(url.startsWith("/thumbnails/"), url);
  const duration = await card.locator("video").evaluate((v) => new Promise((resolve) => {
    if (v.readyState >= 1) resolve(v.duration);
    v.addEventListener("loadedmetadata", () => resolve(v.duration));
    v.addEventListener("error", () => resolve(-1));
  }));
  assert.ok(duration > 1.5 && duration < 2.5, `merged duration ${duration}`);
  const bytes = await page.evaluate(async (u) => (await fetch(u)).status, url);
  assert.equal(bytes, 200);
  await screenshot(page, "merge-videos-end-to-end");
  assert.deepEqual(errors, []);
  await context.close();
});
