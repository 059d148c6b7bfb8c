// The thumbnail wall and the folder browser, desktop and phone. The shared
// sort and the empty texts run against the real server; the tree's lazy,
// paged loading runs on a small stand-in folder tree; one test scans two
// real videos and follows them from the home page (thumbnails, quick
// player, a still) to the wall and the folder view.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, captureRequests, addLibrary, makeVideo, screenshot, stubThumbnailImages, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let cookie;
let alpha;

const HOSTILE = `<img src=x onerror="window.__pwned=1">Clip`;

function fakeThumbnails(libraryPath, total, from = 0, count = 100) {
  return Array.from({ length: Math.max(0, Math.min(count, total - from)) }, (_, i) => ({
    uniqueCode: `VID-${String(Math.floor((from + i) / 10) + 1).padStart(12, "0")}`,
    fileName: from + i === 0 ? HOSTILE : `clip-${from + i}.mp4`,
    libraryPath, updatedAt: "2026-03-05T00:00:00Z",
    thumbnailUrl: `/thumbnails/fake/${from + i}.jpg`, captureSecond: (from + i) % 10 * 6 + 0.5, thumbnailSlot: (from + i) % 10,
  }));
}

async function stubThumbnails(page, libraryPath, total) {
  const seen = [];
  await page.route((url) => url.pathname === "/api/library/thumbnails/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.push(q);
    const pages = Math.ceil(total / 100);
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), pages);
    const sort = q.get("sort") || "duration";
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
      selectedLibraryPath: libraryPath, libraries: [{ rootPath: libraryPath, displayName: "演示库", videoCount: 25 }],
      thumbnails: fakeThumbnails(libraryPath, total, (pageNo - 1) * 100), thumbnailSearchQuery: q.get("q") || "",
      thumbnailSort: sort, thumbnailSortDirection: q.get("direction") || "desc", thumbnailPage: pageNo, thumbnailPageSize: 100,
      thumbnailTotalCount: total, thumbnailTotalPages: pages,
    }) });
  });
  return seen;
}

// Root: folders A (13 items: a subfolder and 12 videos, two pages) and B
// (one video), and one video of its own.
function video(libraryPath, rel, n) {
  return { uniqueCode: `VID-${String(n).padStart(12, "0")}`, fileName: path.basename(rel), currentPath: `${libraryPath}/${rel}`, libraryPath, fileSize: 2048 * n };
}

function fakeTree(libraryPath) {
  const a = { name: "A", relativePath: "A", depth: 1, childFolderCount: 1, directVideoCount: 12, videoCount: 13, totalBytes: 5 * 1024 ** 3 };
  const b = { name: "B", relativePath: "B", depth: 1, childFolderCount: 0, directVideoCount: 1, videoCount: 1, totalBytes: 1024 };
  const deep = { name: "deep", relativePath: "A/deep", depth: 2, childFolderCount: 0, directVideoCount: 1, videoCount: 1, totalBytes: 10 };
  const aVideos = Array.from({ length: 12 }, (_, i) => video(libraryPath, `A/${i === 0 ? HOSTILE : `Clip-${i}`}.mp4`, 100 + i));
  return {
    root: { relativePath: "", depth: 0, childFolderCount: 2, directVideoCount: 1, videoCount: 15, itemPage: 1, itemPageSize: 10,
      itemTotalCount: 3, itemTotalPages: 1, children: [a, b], videos: [video(libraryPath, "root-clip.mp4", 1)] },
    nodes: {
      "A:1": { ...a, itemPage: 1, itemPageSize: 10, itemTotalCount: 13, itemTotalPages: 2, children: [deep], videos: aVideos.slice(0, 9) },
      "A:2": { ...a, itemPage: 2, itemPageSize: 10, itemTotalCount: 13, itemTotalPages: 2, videos: aVideos.slice(9) },
      "B:1": { ...b, itemPage: 1, itemPageSize: 10, itemTotalCount: 1, itemTotalPages: 1, videos: [video(libraryPath, "B/b.mp4", 200)] },
      "A/deep:1": { ...deep, itemPage: 1, itemPageSize: 10, itemTotalCount: 1, itemTotalPages: 1, videos: [video(libraryPath, "A/deep/d.mp4", 300)] },
    },
  };
}

// Serves the stand-in tree; `hold(key)` keeps a node's reply until released,
// `fail` lists nodes that answer 500.
async function stubFolders(page, libraryPath, { fail = [], gate = null } = {}) {
  const tree = fakeTree(libraryPath);
  const nodeRequests = [];
  await page.route((url) => url.pathname === "/api/library/folders/state", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify({
      selectedLibraryPath: libraryPath, libraries: [{ rootPath: libraryPath, displayName: "演示库" }],
      visibleFolderCount: 3, visibleVideoCount: 15, root: tree.root,
    }) }));
  await page.route((url) => url.pathname === "/api/library/folders/node", async (route) => {
    const q = new URL(route.request().url()).searchParams;
    const key = `${q.get("folderPath")}:${q.get("page") || 1}`;
    nodeRequests.push(key);
    if (gate) await gate;
    if (fail.includes(key)) return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "读取文件夹失败：磁盘错误" }) });
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ selectedLibraryPath: libraryPath, folder: tree.nodes[key] }) });
  });
  return nodeRequests;
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  for (const c of [desktop, phone]) await stubThumbnailImages(c);
  const user = await servers.register();
  const token = await login(desktop, servers, user);
  await login(phone, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  alpha = path.join(servers.root, "libs", "alpha");
  mkdirSync(alpha, { recursive: true });
  await addLibrary(desktop, servers, alpha);
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("a sort chosen on the wall becomes the home page's sort; an empty library shows the empty-wall texts", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/library-thumbnails.html?libraryPath=${encodeURIComponent(alpha)}`);
  await page.locator(".sort-button.active").waitFor();
  assert.equal(await page.locator("#wallSummary").textContent(), "当前视频库还没有可展示的缩略图。");
  assert.equal(await page.locator("#thumbnailWall").textContent(), "当前视频库还没有可展示的缩略图。");
  assert.equal(await page.locator("#wallTitle").textContent(), "alpha 的全部缩略图");
  await page.locator('.sort-button[data-sort="size"]').click();
  await page.locator('.sort-button.active[data-sort="size"]', { hasText: "文件大小 ↓" }).waitFor();
  await page.locator('.sort-button[data-sort="size"]').click();
  await page.locator('.sort-button.active[data-sort="size"]', { hasText: "文件大小 ↑" }).waitFor();
  const home = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(alpha)}`, undefined, { Cookie: cookie });
  assert.equal(home.json.videoSort, "size");
  assert.equal(home.json.videoSortDirection, "asc");
  assert.equal(new URL(page.url()).searchParams.get("direction"), "asc");
  await call(servers.base, "POST", "/api/libraries/video-sort", { path: alpha, sort: "added", direction: "desc" }, { Cookie: cookie });
  await page.close();
});

test("the desktop wall: texts, pictures that open the player at their second, paging that keeps the URL in step", async () => {
  const page = await desktop.newPage();
  const seen = await stubThumbnails(page, alpha, 250);
  await page.goto(`${servers.base}/library-thumbnails.html?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator(".thumbnail-wall-card");
  await cards.first().waitFor();
  assert.equal(await cards.count(), 100);
  // The first visit names no sort: the stored one shows in its default direction.
  assert.equal(seen[0].has("sort"), false);
  assert.equal(seen[0].has("direction"), false);
  assert.equal(await page.locator(".sort-button.active").textContent(), "视频时长 ↓");
  assert.equal(await page.locator("#wallSummary").textContent(), "当前视频库共 250 张，本页显示 100 张。");
  assert.equal(await page.locator("#wallPaging .paging-text").textContent(), "第 1 页 / 共 3 页 · 共 250 张缩略图");
  assert.equal(await cards.first().getAttribute("aria-label"), `打开 ${HOSTILE}，跳转到 00:01 的缩略图位置`);
  assert.equal(await page.locator("#thumbnailWall b").count(), 0);
  const href = new URL(await cards.nth(3).getAttribute("href"), servers.base);
  assert.equal(href.searchParams.get("t"), "18.5");
  assert.equal(await cards.first().locator("img").getAttribute("src"), "/thumbnails/fake/0.jpg?v=2026-03-05T00%3A00%3A00Z");
  const ctx = await page.evaluate((s) => window.SelvanePlayerContext.readContextFromSearch(s), href.search);
  assert.deepEqual([ctx.source, ctx.route, ctx.params.libraryPath], ["library-thumbnails", "/library-thumbnails.html", alpha]);
  await screenshot(page, "thumbnail-wall-desktop");
  await page.locator("#wallPaging button", { hasText: "下一页" }).click();
  await page.locator("#wallPaging .paging-text", { hasText: "第 2 页" }).waitFor();
  const last = seen.at(-1);
  assert.equal(last.get("page"), "2");
  assert.equal(new URL(page.url()).search, `?${last}`);
  await page.close();
});

test("the phone's wall: a stored sort asked for descending, grouped counts, relative player links", async () => {
  const page = await phone.newPage();
  const seen = await stubThumbnails(page, alpha, 1250);
  await page.goto(`${servers.base}/m/library-thumbnails.html?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator(".mobile-thumb-card");
  await cards.first().waitFor();
  assert.equal(seen[0].has("sort"), false);
  assert.equal(seen[0].get("direction"), "desc");
  assert.equal(await page.locator("#wallCount").textContent(), "1,250 张");
  assert.equal(await page.locator("#wallPagingText").textContent(), "第 1 页 / 共 13 页 · 共 1,250 张");
  assert.equal(await cards.first().locator(".mobile-thumb-name").textContent(), HOSTILE);
  assert.equal(await cards.first().locator("img").getAttribute("src"), "/thumbnails/fake/0.jpg");
  assert.match(await cards.nth(2).getAttribute("href"), /^player\.html\?code=VID-000000000001&t=12\.5&ctx=/);
  assert.equal(await page.evaluate(() => localStorage.getItem("selvane.mobile.selectedLibraryPath")), alpha);
  await screenshot(page, "thumbnail-wall-mobile");
  await page.close();
});

test("the desktop tree: top folders load once each, a folder of 13 items pages inside itself, root videos come last", async () => {
  const page = await desktop.newPage();
  const nodes = await stubFolders(page, alpha);
  await page.goto(`${servers.base}/folders.html?libraryPath=${encodeURIComponent(alpha)}`);
  const a = page.locator('.folder-node[data-folder-key="A"]');
  await a.locator(".folder-pager-text").waitFor();
  await page.locator('.folder-node[data-folder-key="B"] .folder-video-row').waitFor();
  assert.deepEqual(nodes.sort(), ["A:1", "B:1"]);
  assert.equal(await a.locator(".folder-pager-text").textContent(), "第 1 页 / 共 2 页 · 当前页 10 个子项");
  assert.equal(await a.locator("> .folder-toggle .folder-stats").textContent(), "13 个文件 · 5.00 GB");
  // Depth 2 stays closed until opened by hand.
  assert.equal(await page.locator('.folder-node[data-folder-key="A/deep"]').getAttribute("class"), "folder-node is-nested");
  assert.equal(await a.locator(".folder-video-link").first().textContent(), `${HOSTILE}.mp4`);
  const tops = await page.locator("#folderTree > .folder-node").evaluateAll((n) => n.map((x) => x.getAttribute("data-folder-key") || x.className));
  assert.deepEqual(tops, ["A", "B", "folder-node folder-root-group is-open"]);
  assert.equal(await page.locator(".folder-root-row .folder-name").textContent(), "alpha / 根目录视频");
  assert.equal(await page.locator(".folder-root-row .folder-stats").textContent(), "1 个当前页视频");
  assert.equal(await page.locator("#folderSummary").textContent(), "当前视频库共整理出 3 个文件夹、15 个视频；根目录第 1 / 1 页。");
  assert.equal(await page.locator("#folderPaging").isHidden(), true);
  const link = await page.locator('.folder-node[data-folder-key="B"] .folder-video-link');
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("rel"), /noreferrer/);
  await screenshot(page, "folders-desktop");

  await a.locator(".folder-pager-next").first().click();
  await a.locator(".folder-pager-text", { hasText: "第 2 页" }).waitFor();
  assert.equal(nodes.at(-1), "A:2");
  assert.equal(new URL(page.url()).searchParams.has("page"), false);
  await page.close();
});

test("treeMode=none starts with every folder closed, also while searching; opening twice asks once", async () => {
  const page = await desktop.newPage();
  let release;
  const gate = new Promise((r) => { release = r; });
  const nodes = await stubFolders(page, alpha, { gate });
  await page.goto(`${servers.base}/folders.html?libraryPath=${encodeURIComponent(alpha)}&q=clip&treeMode=none`);
  const b = page.locator('.folder-node[data-folder-key="B"]');
  await b.waitFor();
  assert.equal(await page.locator(".folder-node.is-open:not(.folder-root-group)").count(), 0);
  assert.equal(await page.locator('.folder-mode-button[aria-pressed="true"]').getAttribute("data-tree-mode"), "none");
  await b.locator("> .folder-toggle").click();
  await b.locator(".folder-note", { hasText: "正在加载子项..." }).waitFor();
  await b.locator("> .folder-toggle").click();
  await b.locator("> .folder-toggle").click();
  release();
  await b.locator(".folder-video-row").waitFor();
  assert.deepEqual(nodes, ["B:1"]);
  // The search text is marked in names, in their own case.
  await page.locator('.folder-node[data-folder-key="A"] > .folder-toggle').click();
  await page.locator('.folder-node[data-folder-key="A"] .folder-video-row').first().waitFor();
  assert.deepEqual(await page.locator('.folder-node[data-folder-key="A"] .folder-video-link mark').allTextContents(),
    ["Clip", "Clip", "Clip", "Clip", "Clip", "Clip", "Clip", "Clip", "Clip"]);
  assert.equal(new URL(page.url()).searchParams.get("treeMode"), "none");
  await page.close();
});

test("a folder that fails shows its error with a retry inside it, and the rest of the tree stays usable", async () => {
  const page = await phone.newPage();
  const failed = expectConsoleError(page, "status of 500");
  const nodes = await stubFolders(page, alpha, { fail: ["B:1"] });
  await page.goto(`${servers.base}/m/folders.html?libraryPath=${encodeURIComponent(alpha)}`);
  const b = page.locator('.folder-node[data-folder-key="B"]');
  await b.locator(".folder-note.is-error", { hasText: "读取文件夹失败：磁盘错误" }).waitFor();
  await page.locator('.folder-node[data-folder-key="A"] .folder-pager-text', { hasText: "第 1 / 2 页 · 10 个子项" }).waitFor();
  assert.equal(await page.locator("#folderCount").textContent(), "3 个");
  assert.match(await page.locator('.folder-node[data-folder-key="A"] .folder-video-link').first().getAttribute("href"), /^player\.html\?code=VID-000000000100&ctx=/);
  await screenshot(page, "folders-mobile");
  await b.locator(".folder-retry").click();
  await b.locator(".folder-note.is-error").waitFor();
  assert.deepEqual(nodes.filter((k) => k === "B:1").length, 2);
  assert.equal(failed.length, 2);
  await page.close();
});

test("end to end: two scanned videos show on the home page with thumbnails, play in the quick player, and sit in their folders", async () => {
  const context = await newContext(browser);
  const user = await servers.register();
  const token = await login(context, servers, user);
  const headers = { Cookie: `${servers.cookieName}=${token}` };
  const root = path.join(servers.root, "libs", "real");
  makeVideo(path.join(root, "trips", "beach.mp4"), 3);
  makeVideo(path.join(root, "top.mp4"), 2);
  await addLibrary(context, servers, root);
  // The scan may still run: wait until both videos have their thumbnails.
  for (;;) {
    const r = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(root)}`, undefined, headers);
    const videos = (r.json && r.json.videos) || [];
    if (videos.length === 2 && videos.every((v) => (v.thumbnailUrls || []).length > 0) && !(r.json.status || {}).running) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const page = await context.newPage();
  const captures = captureRequests(page, (url, r) => url.pathname === "/api/videos/capture" && r.method() === "POST");
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(root)}`);
  const cards = page.locator(".video-card");
  await cards.nth(1).waitFor();
  assert.equal(await page.locator(".paging-text").count(), 0);
  const thumbs = cards.first().locator(".video-thumb img");
  assert.ok(await thumbs.count() > 0);
  assert.equal(await thumbs.first().evaluate((img) => img.complete && img.naturalWidth > 0), true);

  await cards.first().locator(".video-card-quick").click();
  const player = page.locator(".quick-player video");
  await page.waitForFunction(() => document.querySelector(".quick-player video").readyState >= 2);
  await page.keyboard.press("t");
  await page.keyboard.press("t");
  await page.locator(".quick-player-status", { hasText: "已暂停并保存截图到 server：" }).waitFor();
  assert.equal(captures.length, 1);
  assert.equal(await player.evaluate((v) => v.paused), true);

  // Tag one video from its card, then filter the list by that tag.
  const group = await call(servers.base, "POST", "/api/tag-groups", { path: root, name: "地点" }, headers);
  assert.equal(group.status, 201, group.text);
  const groupId = (await call(servers.base, "GET", `/api/tags/state?libraryPath=${encodeURIComponent(root)}`, undefined, headers)).json.tagGroups[0].id;
  const tag = await call(servers.base, "POST", "/api/tags", { groupId, name: "海边" }, headers);
  assert.equal(tag.status, 201, tag.text);
  await page.reload();
  const beachCard = page.locator(".video-card", { hasText: "beach.mp4" });
  await beachCard.locator(".video-tag-select").selectOption(String(tag.json.tag.id));
  await page.waitForFunction(() => document.querySelector(".video-card .video-tag-select") &&
    [...document.querySelectorAll(".video-tag-select")].some((s) => s.value !== ""));
  await page.locator(`.tag-filter-select[data-group-id="${groupId}"]`).selectOption(String(tag.json.tag.id));
  await page.waitForFunction(() => new URLSearchParams(location.search).has("tagId"));
  await page.locator(".video-card").nth(1).waitFor({ state: "detached" });
  assert.deepEqual(await page.locator(".video-card .video-card-title").allTextContents(), ["beach.mp4"]);
  await screenshot(page, "home-real-videos-tag-filter");

  await page.goto(`${servers.base}/folders.html?libraryPath=${encodeURIComponent(root)}`);
  await page.locator('.folder-node[data-folder-key="trips"] .folder-video-link', { hasText: "beach.mp4" }).waitFor();
  assert.equal(await page.locator(".folder-root-group .folder-video-link").textContent(), "top.mp4");
  await page.goto(`${servers.base}/library-thumbnails.html?libraryPath=${encodeURIComponent(root)}`);
  await page.locator(".thumbnail-wall-card").first().waitFor();
  assert.ok(await page.locator(".thumbnail-wall-card").count() >= 2);
  await context.close();
});
