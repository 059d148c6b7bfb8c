// The home pages, desktop and phone. The preference rules run against the
// real server (a stored random order, a library the user does not own,
// switching libraries); the list itself (paging, cards, tag filters,
// endless appending, the refresh while a scan runs) runs on replies of a
// small stand-in for GET /api/library, so that forty videos need no scan.
// One case runs end to end: a folder of five videos added on the page shows
// up on the home page without a reload.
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
let beta;

const HOSTILE = `<img src=x onerror="window.__pwned=1">"&'.mp4`;

// A library of `total` videos as /api/library would list them, 20 a page.
function fakeVideos(libraryPath, total) {
  return Array.from({ length: total }, (_, i) => ({
    uniqueCode: `VID-${String(i + 1).padStart(12, "0")}`,
    fileName: i === 0 ? HOSTILE : `clip-${i + 1}.mp4`,
    currentPath: `${libraryPath}/folder/clip-${i + 1}.mp4`,
    libraryPath,
    fileSize: 1536 * 1024 * (i + 1),
    durationSeconds: 3725,
    bitRate: 2500000,
    fileCreatedAt: "2026-03-04T05:06:07Z",
    updatedAt: "2026-03-05T00:00:00Z",
    coverThumbnailUrl: "",
    thumbnailUrls: Array.from({ length: 10 }, (_, k) => `/thumbnails/fake/${i}/${k}.jpg`),
    thumbnailCaptureSeconds: i === 1 ? [] : Array.from({ length: 10 }, (_, k) => k * 10 + 1),
    assignedTags: i === 0 ? [{ groupId: 1, tagId: 12 }] : [],
  }));
}

const TAG_GROUPS = [
  { id: 1, name: "画质", tags: [{ id: 11, name: "高清" }, { id: 12, name: "标清" }] },
  { id: 2, name: "来源", tags: [{ id: 21, name: "相机" }] },
];

// Answers GET /api/library from `videos`; the page, sort and filters echo
// the query the way the server does. `pages` lets a test swap a page.
// `prefs` holds the sort that stubPosts saw saved.
async function stubLibrary(page, libraryPath, videos, { pages = {}, libraries, prefs = {} } = {}) {
  const seen = [];
  await page.route((url) => url.pathname === "/api/library", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.push(q);
    const size = 20;
    const total = videos.length;
    const totalPages = Math.ceil(total / size);
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), Math.max(1, totalPages));
    const sort = q.get("sort") || prefs.sort || "added";
    const reply = {
      selectedLibraryPath: libraryPath,
      libraries: libraries || [{ rootPath: libraryPath, displayName: "演示库", videoCount: total, thumbnailMode: "grid" }],
      videoPage: pageNo, videoPageSize: size, videoTotalCount: total, videoTotalPages: totalPages,
      videoSearchQuery: q.get("q") || "", videoSort: sort, videoSortDirection: q.get("direction") || prefs.direction || (sort === "name" ? "asc" : "desc"),
      videoTagFilterIds: q.getAll("tagId").map(Number), videoTaggedGroupFilterIds: q.getAll("taggedGroupId").map(Number),
      videoUntaggedGroupFilterIds: q.getAll("untaggedGroupId").map(Number),
      videos: pages[pageNo] || videos.slice((pageNo - 1) * size, pageNo * size),
      tagGroups: TAG_GROUPS, status: {}, libraryStatuses: {},
    };
    for (const [key, reply_] of [["fileSize", "videoFileSizeFilter"], ["duration", "videoDurationFilter"], ["resolution", "videoResolutionFilter"]]) {
      if (q.get(key)) {
        reply[reply_] = Number(q.get(key));
        reply[`${reply_}Compare`] = q.get(`${key}Compare`);
      }
    }
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
  });
  return seen;
}

async function stubPosts(page, prefs = {}) {
  const posts = [];
  await page.route((url) => url.pathname.startsWith("/api/libraries/") || url.pathname.startsWith("/api/video-tags"), (route) => {
    if (route.request().method() !== "POST") return route.continue();
    const post = { path: new URL(route.request().url()).pathname, body: JSON.parse(route.request().postData() || "{}") };
    posts.push(post);
    if (post.path === "/api/libraries/video-sort") Object.assign(prefs, { sort: post.body.sort, direction: post.body.direction });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ message: "已保存" }) });
  });
  return posts;
}

function libraryGets(page) {
  return captureRequests(page, (url) => url.pathname === "/api/library");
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
  beta = path.join(servers.root, "libs", "beta");
  for (const dir of [alpha, beta]) {
    mkdirSync(dir, { recursive: true });
    await addLibrary(desktop, servers, dir);
  }
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

async function saveSort(libraryPath, sort, direction = "desc") {
  const r = await call(servers.base, "POST", "/api/libraries/video-sort", { path: libraryPath, sort, direction }, { Cookie: cookie });
  assert.equal(r.status, 200, r.text);
}

test("a stored random order is loaded twice, the second time with the server's seed, which the URL keeps", async () => {
  await saveSort(beta, "random");
  for (const [context, url] of [[desktop, "/"], [phone, "/m/"]]) {
    const page = await context.newPage();
    const gets = libraryGets(page);
    await page.goto(`${servers.base}${url}?libraryPath=${encodeURIComponent(beta)}`);
    await page.waitForFunction(() => new URLSearchParams(location.search).has("randomSeed"));
    await page.waitForLoadState("networkidle");
    assert.equal(gets.length, 2, url);
    const first = new URLSearchParams(gets[0].search);
    const second = new URLSearchParams(gets[1].search);
    assert.equal(first.has("randomSeed"), false);
    const seed = new URLSearchParams(new URL(page.url()).search).get("randomSeed");
    assert.match(seed, /^[1-9][0-9]*$/);
    assert.equal(second.get("randomSeed"), seed);
    assert.equal(second.get("sort"), "random");
    await page.close();
  }
  await saveSort(beta, "added");
});

test("a library the user does not own is replaced by the server's choice, also in the URL", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent("/not/mine")}`);
  await page.locator(".library-card.active").waitFor();
  const chosen = await page.locator(".library-card.active").getAttribute("data-library-path");
  assert.ok([alpha, beta].includes(chosen), chosen);
  await page.waitForFunction((p) => new URLSearchParams(location.search).get("libraryPath") === p, chosen);
  await page.close();
});

test("switching library clears the tag and threshold filters and keeps the search", async () => {
  const page = await desktop.newPage();
  const gets = libraryGets(page);
  const query = new URLSearchParams({ libraryPath: alpha, q: "holiday", fileSize: "104857600", fileSizeCompare: "gt" });
  await page.goto(`${servers.base}/?${query}`);
  await page.locator(`.library-card.active[data-library-path="${alpha}"]`).waitFor();
  assert.equal(new URLSearchParams(gets[0].search).get("fileSize"), "104857600");
  assert.equal(await page.locator('.threshold-toggle[data-threshold="fileSize"]').textContent(), "文件大小>");
  const before = gets.length;
  await page.locator(`.library-card[data-library-path="${beta}"]`).click();
  await page.locator(`.library-card.active[data-library-path="${beta}"]`).waitFor();
  const sent = new URLSearchParams(gets[before].search);
  assert.equal(sent.get("libraryPath"), beta);
  assert.equal(sent.get("q"), "holiday");
  for (const key of ["fileSize", "fileSizeCompare", "tagId", "taggedGroupId", "untaggedGroupId"]) assert.equal(sent.has(key), false, key);
  assert.equal(await page.locator("#videoSearchInput").inputValue(), "holiday");
  await page.close();
});

test("a threshold toggle saves all three filters and goes back to page 1", async () => {
  const page = await desktop.newPage();
  const gets = await stubLibrary(page, alpha, fakeVideos(alpha, 45));
  const posts = await stubPosts(page);
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}&page=3&duration=1200&durationCompare=gt`);
  await page.locator(".paging-text", { hasText: "第 3 页" }).waitFor();
  await page.locator('.threshold-toggle[data-threshold="duration"]').click();
  await page.locator('.threshold-toggle[data-threshold="duration"]', { hasText: "视频时长<" }).waitFor();
  assert.deepEqual(posts.map((p) => p.path), ["/api/libraries/video-threshold-filters"]);
  assert.deepEqual(posts[0].body, {
    path: alpha, fileSizeBytes: 0, fileSizeCompare: "lt", durationSeconds: 1200, durationCompare: "lt",
    resolutionHeight: 0, resolutionCompare: "lt",
  });
  const last = gets[gets.length - 1];
  assert.equal(last.get("page"), "1");
  assert.equal(last.get("duration"), "1200");
  assert.equal(new URL(page.url()).searchParams.has("page"), false);
  await page.close();
});

test("the desktop list: cards by display mode, hostile names as text, thumbnails that open the player at their second, paging", async () => {
  const page = await desktop.newPage();
  await stubLibrary(page, alpha, fakeVideos(alpha, 45));
  await stubPosts(page);
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator(".video-card");
  await cards.first().waitFor();
  assert.equal(await cards.count(), 20);
  assert.equal(await page.locator(".paging-text").textContent(), "第 1 页 / 共 3 页  ·  共 45 个视频");
  assert.equal(await page.locator("#videoListTitle").textContent(), "演示库 的视频列表");
  const first = cards.nth(0);
  assert.equal(await first.locator(".video-card-title").textContent(), HOSTILE);
  assert.equal(await page.locator(".video-card img[src='x']").count(), 0);
  assert.deepEqual(await first.locator(".video-card-meta span").allTextContents(),
    ["大小 1.50 MB", "时长 01:02:05", "码率 2.50 Mbps", `添加时间 ${await page.evaluate(() => new Date("2026-03-04T05:06:07Z").toLocaleString())}`]);
  // Stored seconds first; without them the share of the duration.
  const seconds = async (card) => card.locator(".video-thumb").evaluateAll((links) =>
    links.map((a) => new URL(a.href).searchParams.get("t")));
  assert.deepEqual((await seconds(first)).slice(0, 3), ["1", "11", "21"]);
  assert.deepEqual((await seconds(cards.nth(1))).slice(0, 2), ["186.25", "558.75"]);
  const src = await first.locator(".video-thumb img").first().getAttribute("src");
  assert.equal(src, "/thumbnails/fake/0/0.jpg?v=2026-03-05T00%3A00%3A00Z");
  const href = new URL(await first.locator(".video-card-title").getAttribute("href"), servers.base);
  assert.equal(href.pathname, "/player.html");
  assert.equal(href.searchParams.has("t"), false);
  const ctx = await page.evaluate((h) => window.SelvanePlayerContext.readContextFromSearch(new URL(h).search), href.href);
  assert.equal(ctx.source, "library");
  assert.equal(ctx.route, "/");
  assert.equal(ctx.params.libraryPath, alpha);
  assert.equal(ctx.params.__playerCodes.split(",").length, 20);
  // The assigned tag is preset; choosing "无" clears it.
  const tagSelect = first.locator('.video-tag-select[data-group-id="1"]');
  assert.equal(await tagSelect.inputValue(), "12");
  await screenshot(page, "home-desktop-grid");

  await page.locator(".video-paging button", { hasText: "下一页" }).click();
  await page.locator(".paging-text", { hasText: "第 2 页" }).waitFor();
  assert.equal(new URL(page.url()).searchParams.get("page"), "2");
  await page.close();
});

test("display modes: single shows one preview at the cover second, minimal only the title row and three items", async () => {
  for (const [mode, want] of [["single", { previews: 1, thumbs: 0, path: 1, tags: 2, meta: 4 }], ["minimal", { previews: 0, thumbs: 0, path: 0, tags: 0, meta: 3 }]]) {
    const page = await desktop.newPage();
    const videos = fakeVideos(alpha, 3).map((v) => ({ ...v, coverThumbnailUrl: "/thumbnails/fake/cover.jpg", coverThumbnailSecond: 42 }));
    await page.route((url) => url.pathname === "/api/library", async (route) => {
      const q = new URL(route.request().url()).searchParams;
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
        selectedLibraryPath: alpha, libraries: [{ rootPath: alpha, thumbnailMode: mode }], videoPage: 1, videoPageSize: 20,
        videoTotalCount: 3, videoTotalPages: 1, videoSort: q.get("sort") || "added", videos, tagGroups: TAG_GROUPS,
      }) });
    });
    await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}`);
    const card = page.locator(".video-card").first();
    await card.waitFor();
    assert.equal(await page.locator(`.mode-button.active`).getAttribute("data-mode"), mode);
    assert.equal(await card.locator(".video-card-preview").count(), want.previews, mode);
    assert.equal(await card.locator(".video-thumb").count(), want.thumbs, mode);
    assert.equal(await card.locator(".video-card-path").count(), want.path, mode);
    assert.equal(await card.locator(".video-tag-select").count(), want.tags, mode);
    assert.equal(await card.locator(".video-card-meta span").count(), want.meta, mode);
    if (mode === "single") {
      assert.equal(new URL(await card.locator(".video-card-preview").getAttribute("href"), servers.base).searchParams.get("t"), "42");
    }
    assert.equal(await page.locator("#videoPaging").isHidden(), true);
    assert.equal(new URL(page.url()).searchParams.get("thumbnailMode"), mode);
    await screenshot(page, `home-desktop-${mode}`);
    await page.close();
  }
});

test("tag filter ids are placed into the library's groups: unknown ids drop, a deleted tag falls back to the group's flag", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}`);
  await page.waitForFunction(() => window.SelvaneVideoListQuery);
  const cases = [
    { name: "a known tag goes to its group", lists: [[11], [], []], want: { tagIds: [11], taggedGroupIds: [], untaggedGroupIds: [] } },
    { name: "an unknown tag is dropped", lists: [[999, 21], [], []], want: { tagIds: [21], taggedGroupIds: [], untaggedGroupIds: [] } },
    { name: "a deleted tag falls back to tagged", lists: [[13], [1], []], want: { tagIds: [], taggedGroupIds: [1], untaggedGroupIds: [] } },
    { name: "a tag wins over the flags of its group", lists: [[12], [1], [1]], want: { tagIds: [12], taggedGroupIds: [], untaggedGroupIds: [] } },
    { name: "an unknown group is dropped", lists: [[], [7], [2, 8]], want: { tagIds: [], taggedGroupIds: [], untaggedGroupIds: [2] } },
    { name: "ids are positive integers without repeats", lists: [["11", "11", "-3", "1.5", "x"], [], []], want: { tagIds: [11], taggedGroupIds: [], untaggedGroupIds: [] } },
  ];
  for (const c of cases) {
    const got = await page.evaluate(([lists, groups]) => {
      const Q = window.SelvaneVideoListQuery;
      const filters = Q.tagFiltersFromReply({ videoTagFilterIds: lists[0], videoTaggedGroupFilterIds: lists[1], videoUntaggedGroupFilterIds: lists[2] });
      return Q.tagLists(Q.resolveTagFilters(filters, groups));
    }, [c.lists, TAG_GROUPS]);
    assert.deepEqual(got, c.want, c.name);
  }
  await page.close();
});

test("display formats of sizes, bit rates and durations", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}`);
  await page.waitForFunction(() => window.SelvaneVideoListQuery);
  const cases = [
    ["formatSize", [0], "0 B"], ["formatSize", [1023], "1023 B"], ["formatSize", [1536], "1.50 KB"],
    ["formatSize", [15 * 1024 * 1024], "15.0 MB"], ["formatSize", [150 * 1024 ** 3], "150 GB"], ["formatSize", [2 * 1024 ** 4], "2.00 TB"],
    ["formatBitRate", [0], "码率未知"], ["formatBitRate", [999499], "999 Kbps"], ["formatBitRate", [2500000], "2.50 Mbps"],
    ["formatBitRate", [12340000], "12.3 Mbps"],
    ["formatDuration", [0, "时长未知"], "时长未知"], ["formatDuration", [59.6], "01:00"], ["formatDuration", [3725], "01:02:05"],
  ];
  for (const [fn, args, want] of cases) {
    assert.equal(await page.evaluate(([f, a]) => window.SelvaneVideoListQuery[f](...a), [fn, args]), want, `${fn}(${args})`);
  }
  await page.close();
});

test("the quick player opens from the home page, resizes within 280..720 px and ignores keys typed in the search box", async () => {
  const page = await desktop.newPage();
  // The made-up videos have no file for the player to load.
  expectConsoleError(page, /status of 404 .*\/api\/videos\/source\?/);
  await stubLibrary(page, alpha, fakeVideos(alpha, 3));
  const captures = captureRequests(page, (url) => url.pathname === "/api/videos/capture");
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}`);
  const opener = page.locator(".video-card").nth(1).locator(".video-card-quick");
  await opener.click();
  const player = page.locator(".quick-player");
  await player.waitFor({ state: "visible" });
  assert.equal(await player.locator(".quick-player-title").textContent(), "clip-2.mp4");
  assert.equal(await player.locator(".quick-player-title").getAttribute("href"),
    await page.locator(".video-card").nth(1).locator(".video-card-title").getAttribute("href"));
  assert.equal(new URL(await player.locator("video").getAttribute("src"), servers.base).searchParams.get("code"), "VID-000000000002");
  assert.equal(await page.evaluate(() => document.activeElement.className), "quick-player-close");
  let box = await player.boundingBox();
  assert.equal(Math.round(box.width), 360);
  assert.equal(Math.round(1440 - box.x - box.width), 20);

  const handle = player.locator(".quick-player-resize");
  for (const [dx, want] of [[900, 720], [-900, 280]]) {
    const h = await handle.boundingBox();
    await page.mouse.move(h.x + 5, h.y + 5);
    await page.mouse.down();
    await page.mouse.move(h.x + 5 + dx, h.y + 5, { steps: 4 });
    await page.mouse.up();
    box = await player.boundingBox();
    assert.equal(Math.round(box.width), want, `resize by ${dx}`);
    assert.ok(box.x >= 8 && box.x + box.width <= 1440 - 8, JSON.stringify(box));
  }
  // Dragged far off the corner, it stays 8 px inside the viewport.
  const head = await player.locator(".quick-player-header").boundingBox();
  await page.mouse.move(head.x + 4, head.y + 4);
  await page.mouse.down();
  await page.mouse.move(head.x + 3000, head.y + 3000, { steps: 4 });
  await page.mouse.up();
  box = await player.boundingBox();
  assert.equal(Math.round(box.x + box.width), 1440 - 8);
  assert.equal(Math.round(box.y + box.height), 900 - 8);
  await screenshot(page, "home-quick-player");

  // Letters typed into the search box stay there.
  await page.locator("#videoSearchInput").click();
  await page.keyboard.type("tg r");
  assert.equal(await page.locator("#videoSearchInput").inputValue(), "tg r");
  assert.equal(captures.length, 0);
  assert.equal(await player.isVisible(), true);

  await player.locator(".quick-player-close").click();
  await player.waitFor({ state: "hidden" });
  assert.equal(await player.locator("video").getAttribute("src"), null);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("video-card-quick")), true);
  await page.close();
});

test("shortcut bindings: words normalise, anything but letters, Space, Left and Right keeps the default", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(alpha)}`);
  await page.waitForFunction(() => window.SelvaneQuickPlayer);
  const cases = [
    { stored: { seekBackwardShort: "ArrowLeft", playPause: "spacebar" }, want: { seekBackwardShort: "Left", playPause: "Space" } },
    { stored: { seekForwardShort: " arrowright ", capture: "k" }, want: { seekForwardShort: "Right", capture: "K" } },
    { stored: { seekBackwardLong: "F5", seekForwardLong: "ArrowUp", restartPlayback: "1" }, want: { seekBackwardLong: "D", seekForwardLong: "F", restartPlayback: "R" } },
    { stored: null, want: { playPause: "Space", capture: "T" } },
  ];
  for (const c of cases) {
    const got = await page.evaluate((s) => window.SelvaneQuickPlayer.mergeBindings(s), c.stored);
    for (const [action, key] of Object.entries(c.want)) assert.equal(got[action], key, `${JSON.stringify(c.stored)} ${action}`);
  }
  await page.close();
});

test("the phone appends pages without showing a video twice and says how many are loaded", async () => {
  const page = await phone.newPage();
  const videos = fakeVideos(alpha, 45);
  // Pages 2 and 3 start one video early, as when the list moved on the server in between.
  const gets = await stubLibrary(page, alpha, videos, { pages: { 2: videos.slice(19, 39), 3: videos.slice(39) } });
  await page.goto(`${servers.base}/m/?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator(".mobile-video-card");
  await cards.first().waitFor();
  assert.equal(await page.locator("#videoPagingInfo").textContent(), "已显示 20 / 45 个视频");
  assert.equal(await cards.first().locator(".mobile-video-title").textContent(), HOSTILE);
  assert.equal(await page.locator(".mobile-video-card img[src='x']").count(), 0);
  await screenshot(page, "home-mobile");
  // Scrolling to the paging block appends the next page on its own.
  await page.locator("#videoPaging").scrollIntoViewIfNeeded();
  await page.locator("#videoPagingInfo", { hasText: "已显示 39 / 45" }).waitFor();
  const codes = await cards.evaluateAll((links) => links.map((a) => a.getAttribute("data-code")));
  assert.equal(new Set(codes).size, codes.length);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.locator("#videoLoadMore").click();
  await page.locator("#videoPagingInfo", { hasText: "已加载全部 45 个视频" }).waitFor();
  assert.equal(await cards.count(), 45);
  assert.equal(await page.locator("#videoLoadMore").isHidden(), true);
  assert.deepEqual(gets.map((q) => q.get("page")), ["1", "2", "3"]);
  // A card's link is the mobile player, with the page it was loaded on and
  // every displayed code.
  await cards.nth(25).dispatchEvent("pointerdown");
  const href = await cards.nth(25).getAttribute("href");
  assert.match(href, /^player\.html\?code=VID-000000000026&ctx=/);
  const ctx = await page.evaluate((h) => window.SelvanePlayerContext.readContextFromSearch(new URL(h, location.href).search), href);
  assert.equal(ctx.params.page, "2");
  assert.equal(ctx.route, "/");
  assert.equal(ctx.params.__playerCodes.split(",").length, 45);
  assert.equal(new URL(page.url()).searchParams.has("page"), false);
  await page.close();
});

test("the phone's sort buttons save the order and start the list again", async () => {
  const page = await phone.newPage();
  const prefs = {};
  const gets = await stubLibrary(page, alpha, fakeVideos(alpha, 45), { prefs });
  const posts = await stubPosts(page, prefs);
  await page.goto(`${servers.base}/m/?libraryPath=${encodeURIComponent(alpha)}`);
  await page.locator(".mobile-video-card").first().waitFor();
  await page.locator("#videoPaging").scrollIntoViewIfNeeded();
  await page.locator("#videoPagingInfo", { hasText: "已显示 40 / 45" }).waitFor();
  await page.locator('.mobile-sort-button[data-sort="name"]').click();
  await page.locator('.mobile-sort-button.is-active[data-sort="name"]').waitFor();
  assert.deepEqual(posts.at(-1), { path: "/api/libraries/video-sort", body: { path: alpha, sort: "name", direction: "asc" } });
  await page.locator("#videoPagingInfo", { hasText: "已显示 20 / 45" }).waitFor();
  assert.equal(gets.at(-1).get("page"), "1");
  // Saved: the library's stored order applies, so the request names none.
  assert.equal(gets.at(-1).has("sort"), false);
  await page.close();
});

test("the hidden-library twins ask only for hidden libraries and use their own texts", async () => {
  const cases = [
    { context: desktop, url: "/hidden-libraries.html", list: "#videoList", empty: "还没有视频记录。", title: ["#videoListTitle", "隐藏库视频列表"] },
    { context: phone, url: "/m/hidden-libraries.html", list: "#videoGrid", empty: "当前隐藏库还没有视频", title: ["#homeLibraryTitle", "还没有隐藏库"] },
  ];
  for (const c of cases) {
    const page = await c.context.newPage();
    const gets = libraryGets(page);
    await page.goto(`${servers.base}${c.url}`);
    await page.locator(c.list, { hasText: c.empty }).waitFor();
    assert.equal(await page.locator(c.title[0]).textContent(), c.title[1], c.url);
    assert.ok(gets.length > 0);
    for (const g of gets) assert.equal(new URLSearchParams(g.search).get("libraryVisibility"), "hidden", c.url);
    await page.close();
  }
});

// Answers GET /api/library with replies[i] for the i-th request (the last
// one from then on): { videos, status } with the library's count following
// the videos.
async function stubScanReplies(page, libraryPath, replies) {
  const seen = [];
  await page.route((url) => url.pathname === "/api/library", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.push(q);
    const { videos, status } = replies[Math.min(seen.length - 1, replies.length - 1)];
    const pageNo = Math.max(1, Number(q.get("page")) || 1);
    const totalPages = Math.ceil(videos.length / 20);
    return route.fulfill({ json: {
      selectedLibraryPath: libraryPath,
      libraries: [{ rootPath: libraryPath, displayName: "演示库", videoCount: videos.length, thumbnailMode: "grid", lastScannedAt: status.running && status.taskKind === "scan" ? "" : "2026-03-05T01:09:00Z" }],
      videoPage: pageNo, videoPageSize: 20, videoTotalCount: videos.length, videoTotalPages: totalPages,
      videoSearchQuery: "", videoSort: "added", videoSortDirection: "desc",
      videos: videos.slice((pageNo - 1) * 20, pageNo * 20), tagGroups: [],
      status, libraryStatuses: status.libraryPath ? { [libraryPath]: status } : {},
    } });
  });
  return seen;
}

const scanRunning = (libraryPath, scanned) => ({ running: true, taskKind: "scan", libraryPath, message: "正在检查 " + scanned + " 个视频", scannedVideos: scanned });

// A request the page would have sent meanwhile reaches the stand-in before this one returns.
async function settle(page) {
  await page.route((url) => url.pathname === "/api/test-ping", (route) => route.fulfill({ json: {} }));
  await page.evaluate(() => fetch("/api/test-ping").then((r) => r.status));
}

test("while the selected library's scan runs the home pages reload every 3 s, once more after its end, then stop", async () => {
  const cases = [
    { phone: false, url: "/", card: ".video-card", count: async (page) => page.locator("#videoCount").textContent(),
      library: async (page) => page.locator(".library-card.active .library-card-meta").textContent() },
    { phone: true, url: "/m/", card: ".mobile-video-card", count: async (page) => page.locator("#videoPagingInfo").textContent(),
      library: async (page) => page.locator(".mobile-library-chip.is-active .mobile-library-chip-count").textContent() },
  ];
  for (const c of cases) {
    const context = await newContext(browser, c.phone ? { phone: true, hasTouch: true, isMobile: true } : {});
    await login(context, servers, await servers.register());
    await stubThumbnailImages(context);
    const page = await context.newPage();
    // A paused clock: the page's timers run only when the test moves it on.
    await page.clock.install({ time: new Date("2026-03-05T02:00:00Z") });
    await page.clock.pauseAt(new Date("2026-03-05T02:00:01Z"));
    const videos = fakeVideos(alpha, 5);
    // After the scan a task of another kind runs: it keeps no refresh going.
    const seen = await stubScanReplies(page, alpha, [
      { videos: [], status: scanRunning(alpha, 0) },
      { videos: videos.slice(0, 2), status: scanRunning(alpha, 2) },
      { videos, status: { running: true, taskKind: "name_categories", libraryPath: alpha, message: "正在准备视频分组" } },
    ]);
    await page.goto(`${servers.base}${c.url}?libraryPath=${encodeURIComponent(alpha)}`);
    await page.locator(c.url === "/" ? "#videoList .video-list-empty" : "#videoGrid .mobile-empty-state").waitFor();
    assert.equal(seen.length, 1, c.url);
    assert.match(await c.library(page), /^(视频数：0 {2}\| {2}上次扫描：未扫描|0)$/);
    await page.clock.runFor(3000);
    await page.locator(c.card).nth(1).waitFor();
    assert.equal(seen.length, 2, c.url);
    assert.equal(await page.locator(c.card).count(), 2);
    await page.clock.runFor(3000);
    await page.locator(c.card).nth(4).waitFor();
    assert.equal(seen.length, 3, c.url);
    assert.match(await c.count(page), c.phone ? /^已加载全部 5 个视频$/ : /^5$/);
    assert.match(await c.library(page), c.phone ? /^5$/ : /^视频数：5 {2}\| {2}上次扫描：(?!未扫描)/);
    if (!c.phone) await screenshot(page, "home-desktop-after-scan");
    await page.clock.runFor(30000);
    await settle(page);
    assert.equal(seen.length, 3, c.url);
    assert.deepEqual(context.offHost, []);
    await context.close();
  }
});

test("a phone list paged on during a scan keeps its cards and takes the counts; the scan's end shows the list again", async () => {
  const context = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await login(context, servers, await servers.register());
  await stubThumbnailImages(context);
  const page = await context.newPage();
  await page.clock.install({ time: new Date("2026-03-05T02:00:00Z") });
  await page.clock.pauseAt(new Date("2026-03-05T02:00:01Z"));
  const videos = fakeVideos(alpha, 45);
  const seen = await stubScanReplies(page, alpha, [
    { videos: videos.slice(0, 25), status: scanRunning(alpha, 25) },
    { videos: videos.slice(0, 25), status: scanRunning(alpha, 25) },
    { videos: videos.slice(0, 45), status: scanRunning(alpha, 45) },
    { videos, status: {} },
  ]);
  await page.goto(`${servers.base}/m/?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator(".mobile-video-card");
  await cards.first().waitFor();
  await page.locator("#videoPaging").scrollIntoViewIfNeeded();
  await page.locator("#videoPagingInfo", { hasText: "已加载全部 25 个视频" }).waitFor();
  assert.deepEqual(seen.map((q) => q.get("page")), ["1", "2"]);
  await page.clock.runFor(3000);
  await page.locator("#videoPagingInfo", { hasText: "已显示 25 / 45 个视频" }).waitFor();
  assert.equal(await cards.count(), 25);
  assert.equal(await page.locator(".mobile-library-chip.is-active .mobile-library-chip-count").textContent(), "45");
  // Back at the top, so that the list shown again does not append on its own.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.clock.runFor(3000);
  await page.locator("#videoPagingInfo", { hasText: "已显示 20 / 45 个视频" }).waitFor();
  assert.equal(await cards.count(), 20);
  await page.clock.runFor(30000);
  await settle(page);
  assert.deepEqual(seen.map((q) => q.get("page")), ["1", "2", "1", "1"]);
  assert.deepEqual(context.offHost, []);
  await context.close();
});

test("end to end: a folder of five videos added on the page shows up on the home page without a reload", async () => {
  const folder = path.join(servers.root, "libs", "five");
  // Five different pictures: equal files would be one video.
  for (let i = 1; i <= 5; i++) makeVideo(path.join(folder, `clip-${i}.mp4`), 1, `${160 + 16 * i}x96`);
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/add-library.html`);
  await page.locator("#currentLibraries").filter({ hasNotText: "正在加载当前视频库..." }).waitFor();
  await page.locator("#libraryPathInput").fill(folder);
  await page.locator("#addLibrarySubmit").click();
  await page.waitForURL((u) => u.pathname === "/" && u.searchParams.get("libraryPath") === folder, { timeout: 30000 });
  await page.waitForLoadState("load");
  // A mark on the loaded page: a reload would drop it.
  await page.evaluate(() => { window.__sameDocument = true; });
  const meta = page.locator(".library-card.active .library-card-meta");
  await page.locator("#videoList .video-card").nth(4).waitFor({ timeout: 120000 });
  await meta.filter({ hasText: /^视频数：5 {2}\| {2}上次扫描：(?!未扫描)/ }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#videoCount").textContent(), "5");
  const names = await page.locator("#videoList .video-card-title").allTextContents();
  assert.deepEqual(names.sort(), ["clip-1.mp4", "clip-2.mp4", "clip-3.mp4", "clip-4.mp4", "clip-5.mp4"]);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await screenshot(page, "home-after-added-folder");
  await page.close();
});
