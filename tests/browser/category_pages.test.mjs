// The category pages, desktop and phone. The wall, the detail and the
// rebuild task's panel run on replies of a small stand-in for the category
// routes; the page clock shows the state reloading every 3 s while the
// task runs and stopping when it ends. A stale category in the address and
// the rebuild request run against the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, captureRequests, addLibrary, screenshot, isolatedPage, stubThumbnailImages } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let user;
let alpha;

const HOSTILE = `<img src=x onerror="window.__pwned=1">旅行`;

function categories(total) {
  return Array.from({ length: total }, (_, i) => ({ key: `k${i + 1}`, label: i === 0 ? HOSTILE : `分组${i + 1}`, count: i + 2 }));
}

function video(libraryPath, n, key, extra = {}) {
  return {
    uniqueCode: `VID-${String(n).padStart(12, "0")}`, fileName: `clip-${n}.mp4`, currentPath: `${libraryPath}/a/clip-${n}.mp4`, libraryPath,
    fileSize: 1536, durationSeconds: 125, bitRate: 2500000, updatedAt: "2026-03-05T00:00:00Z", coverThumbnailUrl: "",
    thumbnailUrls: [`/thumbnails/fake/${n}.jpg`], categoryKey: key, ...extra,
  };
}

const RUNNING = { running: true, taskKind: "name_categories", message: "正在准备视频分组", startedAt: "2026-03-05T01:02:00Z", progressCurrent: 3, progressTotal: 8 };

// Answers the state and videos routes. `statuses` gives the task status of
// each state reply in turn (the last one repeats); `total` categories, 20 a
// page; the first category of each page has no preview video.
async function stubCategories(page, libraryPath, { total = 25, statuses = [{}], readiness = { title: { ready: true } }, details = {} } = {}) {
  const seen = { state: [], videos: [] };
  await page.route((url) => url.pathname === "/api/categories/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.state.push(q);
    const all = categories(total).filter((c) => !q.get("q") || c.label.includes(q.get("q")));
    const pages = Math.ceil(all.length / 20);
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), Math.max(1, pages));
    const shown = all.slice((pageNo - 1) * 20, pageNo * 20);
    const status = statuses[Math.min(seen.state.length, statuses.length) - 1];
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
      status: { libraryPath, ...status }, aiReadiness: readiness, selectedLibraryPath: libraryPath, categorySearchQuery: q.get("q") || "",
      categoryPage: pageNo, categoryPageSize: 20, categoryTotalCount: all.length, categoryTotalPages: pages,
      libraries: [{ rootPath: libraryPath, displayName: "演示库", videoCount: 40 }],
      categories: shown, videos: shown.slice(1).map((c, i) => video(libraryPath, i + 1, c.key, i === 1 ? { coverThumbnailUrl: "/thumbnails/fake/cover.jpg" } : {})),
    }) });
  });
  await page.route((url) => url.pathname === "/api/categories/videos", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.videos.push(q);
    const key = q.get("category");
    const detail = details[key];
    if (!detail) {
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
        selectedLibraryPath: libraryPath, categoryPage: 1, categoryPageSize: 20, categoryTotalCount: 0, categoryTotalPages: 0, videos: [] }) });
    }
    const pageNo = Number(q.get("page")) || 1;
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
      selectedLibraryPath: libraryPath, categoryKey: key, categoryLabel: detail.label, categoryPage: pageNo, categoryPageSize: 20,
      categoryTotalCount: detail.total, categoryTotalPages: Math.ceil(detail.total / 20),
      videos: Array.from({ length: Math.min(20, detail.total - (pageNo - 1) * 20) }, (_, i) => video(libraryPath, 100 + (pageNo - 1) * 20 + i, key)),
    }) });
  });
  return seen;
}

// A page in a context of its own, for a test that sets the page clock, with
// the stand-in pictures its replies name.
async function clockPage(isPhone) {
  const page = await isolatedPage(isPhone ? phone : desktop);
  await stubThumbnailImages(page);
  return page;
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await stubThumbnailImages(desktop);
  await stubThumbnailImages(phone);
  user = await servers.register();
  await login(desktop, servers, user);
  await login(phone, servers, user);
  alpha = path.join(servers.root, "libs", "alpha");
  mkdirSync(alpha, { recursive: true });
  await addLibrary(desktop, servers, alpha);
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the desktop wall: poster cards, a card without preview, paging, and a detail dialog that pages and keeps the URL", async () => {
  const page = await desktop.newPage();
  const seen = await stubCategories(page, alpha, { details: { k3: { label: "分组3", total: 23 } } });
  await page.goto(`${servers.base}/categories.html?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator("#categoryWall .category-card");
  await cards.nth(19).waitFor();
  assert.equal(await page.locator("#categorySectionLabel").textContent(), "演示库 的视频分组列表");
  assert.equal(await page.locator("#categoryCount").textContent(), "25");
  assert.equal(await page.locator("#categorySummary").textContent(),
    "当前视频库共有 25 个视频分组，当前第 1 / 2 页，每页 20 条；点击分组卡片可弹窗分页查看该分类下的全部视频。");
  assert.equal(await page.locator("#categoryPaging .paging-text").textContent(), "第 1 页 / 共 2 页  ·  共 25 个分类");
  // The first category has no preview: a plain card whose label stays text.
  assert.equal(await cards.first().locator(".category-open").textContent(), `分类：${HOSTILE} · 2 条`);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await cards.nth(1).locator(".category-poster-label").textContent(), "分组2 · 3 条");
  assert.equal(await cards.nth(1).locator("img").getAttribute("src"), "/thumbnails/fake/1.jpg?v=2026-03-05T00%3A00%3A00Z");
  assert.equal(await cards.nth(2).locator("img").getAttribute("src"), "/thumbnails/fake/cover.jpg?v=2026-03-05T00%3A00%3A00Z");
  assert.equal(await page.locator("#categoryStatus").isHidden(), true);
  assert.equal(await page.locator("#categorySearchReset").isDisabled(), true);
  await screenshot(page, "categories-desktop");

  await cards.nth(2).click();
  const list = page.locator("#categoryDetailList .category-video-card");
  await list.nth(19).waitFor();
  assert.equal(await page.locator("#categoryDetailHint").textContent(), "分类：分组3 · 23 条，当前第 1 / 2 页，每页 20 条。");
  assert.equal(await page.locator("#categoryDetailPaging .paging-text").textContent(), "第 1 页 / 共 2 页  ·  共 23 个视频");
  assert.deepEqual(await list.first().locator(".video-card-meta span").allTextContents(),
    ["大小 1.5 KB", "时长 02:05", "码率 2.50 Mbps", `内容更新 ${await page.evaluate(() => window.SelvaneWebShared.formatDate("2026-03-05T00:00:00Z"))}`]);
  assert.equal(new URL(page.url()).searchParams.get("detailCategory"), "k3");
  const link = list.first().locator(".video-card-title");
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("rel"), /noreferrer/);
  const ctx = await page.evaluate((href) => window.SelvanePlayerContext.readContextFromSearch(new URL(href, location.href).search),
    await link.getAttribute("href"));
  assert.deepEqual([ctx.source, ctx.route, ctx.params.detailCategory, ctx.params.libraryPath], ["category-detail", "/categories.html", "k3", alpha]);
  await screenshot(page, "categories-desktop-detail");

  await page.locator("#categoryDetailPaging button", { hasText: "下一页" }).click();
  await page.locator("#categoryDetailPaging .paging-text", { hasText: "第 2 页" }).waitFor();
  assert.equal(await list.count(), 3);
  assert.equal(seen.videos.at(-1).get("page"), "2");
  assert.equal(new URL(page.url()).searchParams.get("detailPage"), "2");
  await page.locator("#categoryDetailBackdrop").click({ position: { x: 5, y: 5 } });
  await page.locator("#categoryDetailModal").waitFor({ state: "hidden" });
  assert.equal(new URL(page.url()).searchParams.has("detailCategory"), false);
  assert.equal(new URL(page.url()).searchParams.has("detailPage"), false);

  await page.locator("#categoryPaging button", { hasText: "下一页" }).click();
  await page.locator("#categoryPaging .paging-text", { hasText: "第 2 页" }).waitFor();
  assert.equal(new URL(page.url()).searchParams.get("page"), "2");
  await page.locator("#categorySearchInput").fill("分组1");
  await page.locator("#categorySearchInput").press("Enter");
  await page.locator("#categorySummary", { hasText: "当前搜索“分组1”匹配 10 个视频分组" }).waitFor();
  assert.equal(seen.state.at(-1).get("page"), "1");
  await page.locator("#categorySearchReset").click();
  await page.locator("#categorySummary", { hasText: "当前视频库共有 25 个" }).waitFor();
  await page.close();
});

test("a stale category in the address: an empty desktop detail, and on the phone a closed sheet with a notice", async () => {
  const cases = [
    { name: "desktop", context: () => desktop, url: "/categories.html", key: "detailCategory" },
    { name: "phone", context: () => phone, url: "/m/categories.html", key: "category" },
  ];
  for (const c of cases) {
    const page = await c.context().newPage();
    await page.goto(`${servers.base}${c.url}?libraryPath=${encodeURIComponent(alpha)}&${c.key}=gone`);
    if (c.name === "desktop") {
      await page.locator("#categoryDetailList", { hasText: "当前分类下还没有视频记录。" }).waitFor();
      assert.equal(await page.locator("#categoryDetailModal").isVisible(), true);
      assert.equal(await page.locator("#categoryDetailTitle").textContent(), "分类详情");
      assert.equal(await page.locator("#categoryDetailHint").textContent(), "分类：未命名 · 0 条，当前第 1 / 1 页，每页 20 条。");
      assert.equal(new URL(page.url()).searchParams.get("detailCategory"), "gone");
    } else {
      await page.locator("#categoryFeedback", { hasText: "该分类不存在或已失效，请重新选择。" }).waitFor();
      assert.equal(await page.locator("#categorySheet").isHidden(), true);
      assert.equal(new URL(page.url()).searchParams.has("category"), false);
      assert.equal(await page.evaluate(() => document.body.classList.contains("modal-open")), false);
    }
    await page.close();
  }
});

test("while the library's grouping task runs the button reads 正在重建... and the state reloads every 3 s until the task ends", async () => {
  for (const c of [{ phone: false, url: "/categories.html" }, { phone: true, url: "/m/categories.html" }]) {
    const page = await clockPage(c.phone);
    // A paused clock: the page's timers run only when the test moves it on.
    await page.clock.install({ time: new Date("2026-03-05T02:00:00Z") });
    await page.clock.pauseAt(new Date("2026-03-05T02:00:01Z"));
    const finished = { running: false, taskKind: "name_categories", message: "视频分组完成", startedAt: RUNNING.startedAt, finishedAt: "2026-03-05T01:09:00Z" };
    const seen = await stubCategories(page, alpha, { total: 0, statuses: [RUNNING, { ...RUNNING, progressCurrent: 6 }, finished] });
    await page.goto(`${servers.base}${c.url}?libraryPath=${encodeURIComponent(alpha)}`);
    const buttonNode = page.locator("#categoryRebuildButton");
    await page.locator("#categoryStatusTitle", { hasText: "正在执行视频分组" }).waitFor();
    assert.equal(await buttonNode.textContent(), "正在重建...");
    assert.equal(await buttonNode.isDisabled(), true);
    assert.equal(await page.locator("#categoryProgressText").textContent(), "38%");
    assert.equal(await page.locator("#categoryStatusMessage").textContent(), "正在准备视频分组");
    assert.ok((await page.locator("#categoryStatusMeta").textContent()).endsWith("进度：3/8"));
    if (c.url === "/categories.html") {
      assert.equal(await page.locator("#categorySummary").textContent(), "正在后台生成视频分组，已有结果会在完成后自动刷新。");
      await screenshot(page, "categories-desktop-rebuilding");
    } else {
      assert.equal(await page.locator("#categorySummary").textContent(), "演示库 正在后台生成视频分组，完成后会自动刷新。");
      await screenshot(page, "categories-mobile-rebuilding");
    }
    assert.equal(seen.state.length, 1);
    await page.clock.runFor(3000);
    await page.locator("#categoryProgressText", { hasText: "75%" }).waitFor();
    assert.equal(seen.state.length, 2);
    await page.clock.runFor(3000);
    await page.locator("#categoryStatusTitle", { hasText: "视频分组已完成" }).waitFor();
    assert.equal(await buttonNode.textContent(), "重建分类");
    assert.equal(await buttonNode.isDisabled(), false);
    await page.clock.runFor(30000);
    // A request the page would have sent meanwhile reaches the stand-in before this one returns.
    await page.route((url) => url.pathname === "/api/test-ping", (route) => route.fulfill({ status: 200, body: "{}" }));
    await page.evaluate(() => fetch("/api/test-ping").then((r) => r.status));
    assert.equal(seen.state.length, 3);
    await page.close();
  }
});

test("a failed task shows its error; a title model that is not ready adds its message without disabling the button", async () => {
  const page = await desktop.newPage();
  const failed = { running: false, taskKind: "name_categories", error: "embed texts: model missing", startedAt: RUNNING.startedAt, finishedAt: "2026-03-05T01:09:00Z" };
  await stubCategories(page, alpha, { total: 3, statuses: [failed], readiness: { title: { ready: false, message: "标题模型未安装" } } });
  await page.goto(`${servers.base}/categories.html?libraryPath=${encodeURIComponent(alpha)}`);
  await page.locator("#categoryStatusTitle", { hasText: "视频分组失败" }).waitFor();
  assert.equal(await page.locator("#categoryStatusMessage").textContent(), "embed texts: model missing");
  assert.match(await page.locator("#categoryStatusMeta").textContent(), /^开始：.+ {2}\| {2}结束：.+$/);
  assert.ok((await page.locator("#categorySummary").textContent()).endsWith(" 当前语义分组状态：标题模型未安装"));
  assert.equal(await page.locator("#categoryRebuildButton").getAttribute("title"), "标题模型未安装");
  assert.equal(await page.locator("#categoryRebuildButton").isDisabled(), false);
  await page.close();
});

test("the phone's cards, grouped counts and detail sheet that locks the page and closes with Escape", async () => {
  const page = await phone.newPage();
  await stubCategories(page, alpha, { total: 1234, details: { k2: { label: "分组2", total: 2 } } });
  await page.goto(`${servers.base}/m/categories.html?libraryPath=${encodeURIComponent(alpha)}`);
  const cards = page.locator(".mobile-category-card");
  await cards.nth(19).waitFor();
  assert.equal(await page.locator("#categoryCount").textContent(), "1,234 个");
  assert.equal(await page.locator("#categorySummary").textContent(), "演示库 当前共有 1,234 个分组，点击任意分组可查看该分组下的全部视频。");
  assert.equal(await page.locator("#categoryPagingText").textContent(), "第 1 / 62 页 · 共 1,234 个分类");
  assert.equal(await cards.first().locator(".media-placeholder").textContent(), "Category");
  assert.equal(await cards.first().locator(".mobile-category-label").textContent(), HOSTILE);
  assert.equal(await cards.nth(1).locator(".mobile-category-count").textContent(), "3 个视频");
  assert.equal(await page.evaluate(() => localStorage.getItem("selvane.mobile.selectedLibraryPath")), alpha);
  await screenshot(page, "categories-mobile");

  await cards.nth(1).click();
  const videos = page.locator("#categorySheetList .mobile-category-video");
  await videos.nth(1).waitFor();
  assert.equal(await cards.nth(1).getAttribute("class"), "mobile-video-card mobile-category-card is-active");
  assert.equal(await page.evaluate(() => document.body.classList.contains("modal-open")), true);
  assert.equal(new URL(page.url()).searchParams.get("category"), "k2");
  assert.equal(await page.locator("#categorySheetPaging").isHidden(), true);
  assert.match(await videos.first().getAttribute("href"), /^player\.html\?code=VID-000000000100&ctx=/);
  assert.equal(await videos.first().getAttribute("target"), "_blank");
  assert.equal(await videos.first().locator(".mobile-video-meta").first().textContent(), "02:05 · 1.5 KB · 2.50 Mbps");
  await screenshot(page, "categories-mobile-sheet");
  await page.keyboard.press("Escape");
  await page.locator("#categorySheet").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.body.classList.contains("modal-open")), false);
  assert.equal(new URL(page.url()).searchParams.has("category"), false);
  await page.close();
});

test("rebuilding on the real server: the request names the library, its message shows, and the page follows the task to its end", async () => {
  const page = await desktop.newPage();
  const posts = captureRequests(page, (url, r) => url.pathname === "/api/libraries/rebuild-name-categories" && r.method() === "POST");
  await page.goto(`${servers.base}/categories.html?libraryPath=${encodeURIComponent(alpha)}`);
  await page.locator("#categorySummary", { hasText: "当前视频库还没有已保存的视频分组结果，请点击“重建分类”。" }).waitFor();
  await page.locator("#categoryRebuildButton").click();
  await page.locator("body > .shell-feedback", { hasText: `已开始重建 ${alpha} 的视频分组` }).waitFor();
  assert.deepEqual(JSON.parse(posts[0].body), { path: alpha });
  // A hang guard: the task is quick, but a loaded machine may hold it up.
  await page.locator("#categoryStatus:not(.is-running)").waitFor({ timeout: 90000 });
  assert.match(await page.locator("#categoryStatusTitle").textContent(), /^视频分组(已完成|失败)$/);
  // An ended task without progress figures shows no bar.
  assert.equal(await page.locator("#categoryProgress").isHidden(), true);
  await page.close();
});
