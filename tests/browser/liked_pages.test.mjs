// The liked-videos pages, desktop and phone. Sorting, paging, the URL, the
// display modes and the cards run on a stand-in for GET
// /api/liked-videos/state; one case likes and unlikes a scanned video on
// the real server and follows it into and out of both lists.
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
let library;
let png;

const HOSTILE = `<img src=x onerror="window.__pwned=1">liked.mp4`;

function entries(libraryPath, total) {
  return Array.from({ length: total }, (_, i) => ({
    uniqueCode: `VID-${String(i + 1).padStart(12, "0")}`,
    fileName: i === 0 ? HOSTILE : `liked-${i + 1}.mp4`,
    currentPath: `${libraryPath}/liked-${i + 1}.mp4`,
    libraryPath,
    fileSize: 1536 * 1024,
    durationSeconds: 125,
    bitRate: 2500000,
    updatedAt: "2026-03-05T00:00:00Z",
    likedAt: "2026-03-06T08:09:00Z",
    thumbnailUrl: `/thumbnails/l/${i}/1.jpg`,
    coverThumbnailUrl: `/thumbnails/l/${i}/3.jpg`,
    coverThumbnailSecond: 30,
    thumbnailUrls: [`/thumbnails/l/${i}/1.jpg`, `/thumbnails/l/${i}/2.jpg`, `/thumbnails/l/${i}/3.jpg`],
    thumbnailCaptureSeconds: i === 0 ? [] : [10, 20, 30],
    likeCount: 50 - i,
  }));
}

// Answers the liked-videos state from `all`, 20 a page, echoing sort and
// direction the way the server normalises them. Returns the queries seen.
async function stubLiked(page, { libraryPath, all, totalCount, thumbnailMode = "grid", libraries }) {
  const seen = [];
  await page.route((url) => url.pathname.startsWith("/thumbnails/l/"), (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: png }));
  await page.route((url) => url.pathname === "/api/liked-videos/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.push(q);
    const total = totalCount ?? all.length;
    const totalPages = libraryPath ? Math.ceil(total / 20) : 0;
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), Math.max(1, totalPages));
    const reply = {
      selectedLibraryPath: libraryPath,
      sort: q.get("sort") === "likes" ? "likes" : "recent",
      sortDirection: q.get("direction") === "asc" ? "asc" : "desc",
      page: pageNo, pageSize: 20, totalCount: libraryPath ? total : 0, totalPages,
      libraries: libraries ?? (libraryPath ? [{ rootPath: libraryPath, displayName: "点赞库", videoCount: total, thumbnailMode }] : []),
      entries: libraryPath ? all.slice((pageNo - 1) * 20, pageNo * 20) : [],
    };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
  });
  return seen;
}

function decodeCtx(href) {
  const ctx = new URL(href, "http://x").searchParams.get("ctx");
  return JSON.parse(Buffer.from(ctx, "base64url").toString("utf8"));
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
  const made = path.join(servers.root, "thumb.png");
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x2f6fde:s=64x36", "-frames:v", "1", made]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  png = readFileSync(made);
  library = path.join(servers.root, "libs", "liked");
  mkdirSync(library, { recursive: true });
  makeVideo(path.join(library, "favourite.mp4"));
  await addLibrary(desktop, servers, library);
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("desktop: sort buttons flip or switch, the page and URL follow, the summary counts pages", async () => {
  const page = await desktop.newPage();
  const seen = await stubLiked(page, { libraryPath: "/v/liked", all: entries("/v/liked", 45) });
  await page.goto(`${servers.base}/liked-videos.html?libraryPath=%2Fv%2Fliked&sort=likes&page=2`);
  await page.locator(".paging-text", { hasText: "第 2 页" }).waitFor();
  assert.deepEqual(Object.fromEntries(seen[0]), { libraryPath: "/v/liked", sort: "likes", direction: "desc", page: "2", pageSize: "20" });
  assert.equal(await page.locator("#likedSummary").textContent(), "当前视频库共有 45 个被点过赞的视频，第 2 / 3 页，本页显示 20 个。");
  assert.equal(await page.locator(".paging-text").textContent(), "第 2 页 / 共 3 页 · 共 45 条");
  assert.equal(await page.locator("#likedSectionLabel").textContent(), "点赞库 的点赞视频");
  assert.deepEqual(await page.locator("#likedSortBar button").allTextContents(), ["按赞数量 ↓", "最后点赞时间"]);

  const cases = [
    { click: "按赞数量 ↓", sent: { sort: "likes", direction: "asc" }, url: "?libraryPath=%2Fv%2Fliked&sort=likes&direction=asc", labels: ["按赞数量 ↑", "最后点赞时间"] },
    { click: "最后点赞时间", sent: { sort: "recent", direction: "desc" }, url: "?libraryPath=%2Fv%2Fliked", labels: ["按赞数量", "最后点赞时间 ↓"] },
  ];
  for (const c of cases) {
    const before = seen.length;
    await page.locator("#likedSortBar button", { hasText: c.click }).click();
    await page.locator("#likedSortBar button", { hasText: c.labels[1] }).first().waitFor();
    await page.waitForFunction((u) => location.search === u, c.url);
    const sent = seen[before];
    assert.deepEqual({ sort: sent.get("sort"), direction: sent.get("direction"), page: sent.get("page") }, { ...c.sent, page: "1" }, c.click);
    assert.deepEqual(await page.locator("#likedSortBar button").allTextContents(), c.labels);
  }
  await page.locator("button", { hasText: "下一页" }).click();
  await page.waitForFunction(() => new URLSearchParams(location.search).get("page") === "2");
  await page.close();
});

test("desktop cards: like facts, thumbnails that open the player at their second with the way back, names as text", async () => {
  const page = await desktop.newPage();
  await stubLiked(page, { libraryPath: "/v/liked", all: entries("/v/liked", 3) });
  await page.goto(`${servers.base}/liked-videos.html?libraryPath=%2Fv%2Fliked&sort=likes&direction=asc`);
  const first = page.locator(".liked-card").first();
  await first.waitFor();
  assert.equal(await first.locator(".video-card-title").textContent(), HOSTILE);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const facts = await first.locator(".video-card-meta span").allTextContents();
  assert.equal(facts[0], "点赞 50 次");
  assert.match(facts[1], /^最后点赞 2026\/03\/06 \d\d:\d\d$/);
  assert.deepEqual(facts.slice(2), ["视频时长 02:05", "码率 2.50 Mbps", "文件大小 1.50 MB", facts[5]]);
  assert.match(facts[5], /^更新于 2026\/03\/0[45] /);
  // The first video has no stored seconds: its first thumbnail takes the cover second, the others none.
  const hrefs = await first.locator(".video-thumb").evaluateAll((l) => l.map((a) => a.getAttribute("href")));
  assert.deepEqual(hrefs.map((h) => new URL(h, "http://x").searchParams.get("t")), ["30", null, null]);
  const second = await page.locator(".liked-card").nth(1).locator(".video-thumb").evaluateAll((l) => l.map((a) => a.getAttribute("href")));
  assert.deepEqual(second.map((h) => new URL(h, "http://x").searchParams.get("t")), ["10", "20", "30"]);
  assert.equal(await first.locator(".video-thumb img").first().getAttribute("src"), "/thumbnails/l/0/1.jpg?v=2026-03-05T00%3A00%3A00Z");
  const title = first.locator(".video-card-title");
  assert.equal(await title.getAttribute("target"), "_blank");
  assert.deepEqual(decodeCtx(await title.getAttribute("href")), {
    v: 1, source: "liked-videos", route: "/liked-videos.html",
    params: { libraryPath: "/v/liked", sort: "likes", direction: "asc" },
  });
  await screenshot(page, "liked-videos-desktop");
  await page.close();
});

test("desktop display modes: the stored mode decides the card, another one is saved and the page reloads", async () => {
  const page = await desktop.newPage();
  const seen = await stubLiked(page, { libraryPath: "/v/liked", all: entries("/v/liked", 2), thumbnailMode: "minimal" });
  const posts = [];
  await page.route((url) => url.pathname === "/api/libraries/thumbnail-mode", (route) => {
    posts.push(JSON.parse(route.request().postData()));
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ message: "已更新视频展示模式。" }) });
  });
  await page.goto(`${servers.base}/liked-videos.html?libraryPath=%2Fv%2Fliked`);
  const first = page.locator(".liked-card").first();
  await first.waitFor();
  assert.deepEqual((await first.locator(".video-card-meta span").allTextContents()).slice(2), ["时长 02:05", "大小 1.50 MB"]);
  assert.equal(await first.locator(".video-card-path, .video-thumb").count(), 0);
  assert.equal(await page.locator('.mode-button[data-mode="minimal"]').getAttribute("aria-pressed"), "true");
  await page.locator('.mode-button[data-mode="minimal"]').click();
  assert.deepEqual(posts, []);
  const loads = seen.length;
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/liked-videos/state"),
    page.locator('.mode-button[data-mode="single"]').click(),
  ]);
  assert.deepEqual(posts, [{ path: "/v/liked", mode: "single" }]);
  assert.equal(seen.length, loads + 1);
  await page.close();
});

test("phone: the remembered library, sort from the URL, grouped counts, relative player links; no library shows the add links", async () => {
  const page = await phone.newPage();
  await page.addInitScript(() => localStorage.setItem("selvane.mobile.selectedLibraryPath", "/v/remembered"));
  const seen = await stubLiked(page, { libraryPath: "/v/remembered", all: entries("/v/remembered", 20), totalCount: 1234 });
  await page.goto(`${servers.base}/m/liked-videos.html?sort=LIKES&direction=asc`);
  await page.locator(".liked-card").first().waitFor();
  assert.deepEqual(Object.fromEntries(seen[0]), { libraryPath: "/v/remembered", sort: "likes", direction: "asc", page: "1", pageSize: "20" });
  assert.equal(await page.locator("#likedCount").textContent(), "1,234 个");
  assert.equal(await page.locator("#likedPagingText").textContent(), "第 1 页 / 共 62 页 · 共 1,234 条");
  assert.equal(await page.locator("#likedSummary").textContent(), "当前视频库共有 1,234 个被点过赞的视频，第 1 / 62 页，本页显示 20 个。");
  assert.equal(new URL(page.url()).search, "?libraryPath=%2Fv%2Fremembered&sort=likes&direction=asc");
  const card = page.locator(".liked-card").first();
  assert.equal(await card.locator(".mobile-video-title").textContent(), HOSTILE);
  assert.deepEqual(await card.locator(".mobile-card-tag").allTextContents(), ["点赞 50", "1.50 MB", "2.50 Mbps"]);
  const href = await card.getAttribute("href");
  assert.match(href, /^\.\/player\.html\?code=VID-000000000001&ctx=/);
  assert.equal(await card.locator(".thumbnail-carousel-toggle").count(), 1);
  await screenshot(page, "liked-videos-phone");
  await page.close();

  const empty = await phone.newPage();
  await empty.addInitScript(() => localStorage.removeItem("selvane.mobile.selectedLibraryPath"));
  await stubLiked(empty, { libraryPath: "", all: [] });
  await empty.goto(`${servers.base}/m/liked-videos.html`);
  await empty.locator(".mobile-empty-state strong", { hasText: "还没有视频库" }).waitFor();
  const links = await empty.locator(".mobile-empty-links a").evaluateAll((l) => l.map((a) => [a.textContent, a.getAttribute("href")]));
  assert.deepEqual(links, [["回到首页", "./"], ["去添加视频库", "/m/add-library.html"]]);
  assert.equal(await empty.locator("#likedSummary").textContent(), "");
  await empty.close();
});

test("end to end: a liked video shows on both pages with its count and leaves the list when unliked down to zero", async () => {
  const listing = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(library)}`, undefined, { Cookie: cookie });
  const code = listing.json.videos[0].uniqueCode;
  for (let i = 0; i < 2; i++) {
    const r = await call(servers.base, "POST", "/api/videos/like", { videoCode: code, delta: 1 }, { Cookie: cookie });
    assert.equal(r.status, 200, r.text);
  }
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/liked-videos.html?libraryPath=${encodeURIComponent(library)}`);
  const card = page.locator(`.liked-card[data-code="${code}"]`);
  await card.waitFor();
  assert.equal(await card.locator(".liked-count").textContent(), "点赞 2 次");
  assert.equal(await card.locator(".video-card-title").textContent(), "favourite.mp4");
  await screenshot(page, "liked-videos-real");

  const mobile = await phone.newPage();
  await mobile.goto(`${servers.base}/m/liked-videos.html?libraryPath=${encodeURIComponent(library)}`);
  await mobile.locator(`.liked-card[data-code="${code}"]`).waitFor();

  for (let i = 0; i < 2; i++) {
    const r = await call(servers.base, "POST", "/api/videos/like", { videoCode: code, delta: -1 }, { Cookie: cookie });
    assert.equal(r.status, 200, r.text);
  }
  await page.reload();
  await page.locator(".video-list-empty", { hasText: "这个视频库还没有点赞视频。" }).waitFor();
  assert.equal(await page.locator(".liked-card").count(), 0);
  assert.equal(await page.locator("#likedCount").textContent(), "0");
  await mobile.reload();
  await mobile.locator(".mobile-empty-state strong", { hasText: "当前库还没有点赞视频" }).waitFor();
  await page.close();
  await mobile.close();
});
