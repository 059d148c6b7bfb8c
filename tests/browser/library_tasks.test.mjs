// The task list pages with the server's replies stubbed in the page: the
// pager of each tab and the pages kept per tab in the URL, the kind filter
// that sends every tab back to page 1, the labels and statistics of each
// kind of task, an empty library, the refresh while a task runs (on a fake
// clock), and the phone page that remembers its library.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, captureRequests, screenshot, isolatedPage } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;

const ALPHA = "/srv/videos/alpha";
const BETA = "/srv/videos/beta";
const LIBRARIES = [
  { rootPath: ALPHA, displayName: "动画", videoCount: 3 },
  { rootPath: BETA, displayName: "", videoCount: 1 },
];

function entry(fields) {
  return { taskKind: "scan", status: "completed", libraryPath: ALPHA, startedAt: "2026-12-01T10:00:00Z",
    finishedAt: "2026-12-01T10:01:00Z", scannedVideos: 4, updatedVideos: 1, thumbnailImages: 10, failedVideos: 0, ...fields };
}

// Stubs the two routes of the page. `reply` gets the query of each
// /api/scan-jobs request and returns its JSON.
async function stubRoutes(page, reply, libraries = LIBRARIES) {
  await page.route((url) => url.pathname === "/api/library/auto-scan/state", (route) => {
    const wanted = new URL(route.request().url()).searchParams.get("libraryPath");
    const selected = libraries.some((l) => l.rootPath === wanted) ? wanted : libraries[0] ? libraries[0].rootPath : "";
    return route.fulfill({ json: { selectedLibraryPath: selected, libraries } });
  });
  await page.route((url) => url.pathname === "/api/scan-jobs", (route) =>
    route.fulfill({ json: reply(new URL(route.request().url()).searchParams) }));
}

// A library with 25 completed tasks and one failed; the server clamps pages.
function pagedReply(q) {
  const tab = q.get("taskTab");
  const total = tab === "completed" ? 25 : tab === "failed" ? 1 : 0;
  const pages = Math.ceil(total / 20);
  const page = Math.max(1, Math.min(Number(q.get("page")) || 1, pages || 1));
  const count = Math.max(0, Math.min(20, total - (page - 1) * 20));
  const status = tab === "failed" ? "failed" : "completed";
  return {
    status: entry({ message: "扫描完成" }),
    jobs: Array.from({ length: count }, (_, i) => entry({ title: `任务 ${(page - 1) * 20 + i + 1}`, status })),
    counts: { totalCount: 26, runningCount: 0, failedCount: 1, completedCount: 25 },
    pagination: { page, pageSize: 20, totalCount: total, totalPages: pages },
  };
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  const user = await servers.register();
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

test("25 completed tasks page in twos; each tab keeps its own page in the URL", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page, pagedReply);
  const asked = captureRequests(page, (url) => url.pathname === "/api/scan-jobs");
  await page.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(ALPHA)}`);
  const pager = page.locator("#taskPagerText");
  await pager.filter({ hasText: "共 25 条已完成任务" }).waitFor();
  assert.equal(await pager.textContent(), "第 1 页 / 共 2 页  ·  共 25 条已完成任务");
  assert.equal(await page.locator("#taskPagerPrev").isDisabled(), true);
  assert.equal(await page.locator(".task-card").count(), 20);
  assert.equal(await page.locator('[data-task-tab="completed"]').getAttribute("aria-label"), "已完成，共 25 条任务");
  await screenshot(page, "library-tasks-completed");

  await page.locator("#taskPagerNext").click();
  await pager.filter({ hasText: "第 2 页" }).waitFor();
  assert.equal(await page.locator("#taskPagerNext").isDisabled(), true);
  assert.equal(new URL(page.url()).searchParams.get("completedPage"), "2");
  await page.close();

  // A failed-tab URL with a completed page opens the failed tab on its page 1;
  // the completed tab asks for its own page 3, which the server clamps.
  const other = await desktop.newPage();
  await stubRoutes(other, pagedReply);
  const seen = captureRequests(other, (url) => url.pathname === "/api/scan-jobs");
  await other.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=failed&completedPage=3`);
  await other.locator(".task-card .task-badge", { hasText: "失败" }).waitFor();
  let q = new URLSearchParams(seen.at(-1).search);
  assert.deepEqual([q.get("taskTab"), q.get("page")], ["failed", "1"]);
  assert.equal(await other.locator("#taskPager").isHidden(), true);
  await other.locator('[data-task-tab="completed"]').click();
  await other.locator("#taskPagerText", { hasText: "第 2 页 / 共 2 页" }).waitFor();
  q = new URLSearchParams(seen.at(-1).search);
  assert.deepEqual([q.get("taskTab"), q.get("page"), q.get("pageSize")], ["completed", "3", "20"]);
  const url = new URL(other.url());
  assert.equal(url.searchParams.get("taskTab"), null);
  assert.equal(url.searchParams.get("completedPage"), "2");
  assert.ok(asked.length >= 2);
  await other.close();
});

test("changing the kind filter on page 2 reloads page 1 of every tab", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page, pagedReply);
  const seen = captureRequests(page, (url) => url.pathname === "/api/scan-jobs");
  await page.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(ALPHA)}&completedPage=2&runningPage=3`);
  await page.locator("#taskPagerText", { hasText: "第 2 页" }).waitFor();
  await page.locator("#taskKindFilter").selectOption("persons");
  await page.waitForURL((u) => u.searchParams.get("taskKind") === "persons");
  const q = new URLSearchParams(seen.at(-1).search);
  assert.deepEqual([q.get("taskKind"), q.get("page")], ["persons", "1"]);
  const url = new URL(page.url());
  assert.deepEqual(["runningPage", "failedPage", "completedPage"].map((k) => url.searchParams.get(k)), [null, null, null]);
  const options = await page.locator("#taskKindFilter option").evaluateAll((o) => o.map((x) => [x.value, x.textContent]));
  assert.deepEqual(options, [["", "全部任务类型"], ["scan", "视频扫描"], ["persons", "人脸分类"], ["name_categories", "视频分组"],
    ["subtitles", "字幕生成"], ["playback_cache", "360p视频"], ["duplicate_videos", "重复视频扫描"]]);
  await page.close();
});

test("each kind of task shows its label, status, statistics and page link; hostile titles stay text", async () => {
  const hostile = `<img src=x onerror="window.__pwned=1">`;
  const cases = [
    { entry: entry({ taskKind: "persons", taskMode: "video", status: "paused", progressCurrent: 3, progressTotal: 9 }),
      title: "动画", badge: "已暂停", kind: "类型：人脸分类 / 视频抽帧",
      stats: "已扫描 4 | 发现变化 1 | 缩略图 10 | 失败 0 | 进度 3/9", link: "/persons.html" },
    { entry: entry({ taskKind: "subtitles", status: "running", fileName: "a.mp4", progressCurrent: 2, progressTotal: 5 }),
      title: "a.mp4", badge: "运行中", kind: "类型：字幕生成", stats: "进度 2/5", link: "/subtitles.html" },
    { entry: entry({ taskKind: "subtitles", status: "pending", title: hostile, trackCount: 3, detectedLanguage: "ja", model: "medium" }),
      title: hostile, badge: "运行中", kind: "类型：字幕生成", stats: "字轨 3 | 语言 ja | 模型 medium", link: "/subtitles.html" },
    { entry: entry({ taskKind: "duplicate_videos", status: "running", indexedVideos: 7, duplicateGroups: 2, duplicateVideos: 5 }),
      title: "动画", badge: "运行中", kind: "类型：重复视频扫描", stats: "已扫描 4 | 已索引 7 | 重复组 2 | 重复文件 5 | 失败 0",
      link: "/duplicate-videos.html" },
    { entry: entry({ taskKind: "name_categories", status: "running", libraryPath: BETA }),
      title: "beta", badge: "运行中", kind: "类型：视频分组", stats: "已扫描 4 | 已归类 1 | 缩略图 10 | 失败 0",
      link: "/categories.html", library: BETA },
    { entry: entry({ taskKind: undefined, status: "running", currentPath: "/srv/videos/alpha/x.mp4", message: "正在扫描" }),
      title: "动画", badge: "运行中", kind: "类型：视频扫描", stats: "已扫描 4 | 发现变化 1 | 缩略图 10 | 失败 0",
      link: "/library-auto-scan.html", message: "正在扫描：/srv/videos/alpha/x.mp4" },
  ];
  const page = await isolatedPage(desktop);
  await stubRoutes(page, () => ({
    status: cases[0].entry,
    jobs: cases.map((c) => c.entry),
    counts: { totalCount: 6, runningCount: 6, failedCount: 0, completedCount: 0 },
    pagination: { page: 1, pageSize: 20, totalCount: 6, totalPages: 1 },
  }));
  await page.clock.install();
  await page.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=running`);
  await page.locator(".task-card").nth(cases.length - 1).waitFor();
  const cards = page.locator(".task-card");
  for (const [i, c] of cases.entries()) {
    const card = cards.nth(i);
    const label = JSON.stringify(c.entry);
    assert.equal(await card.locator(".task-card-title").textContent(), c.title, label);
    assert.equal(await card.locator(".task-badge").textContent(), c.badge, label);
    assert.equal(await card.locator(".task-card-line").first().textContent(), c.kind, label);
    assert.equal(await card.locator(".task-card-stats").textContent(), c.stats, label);
    const href = new URL(await card.locator(".task-open-link").getAttribute("href"), servers.base);
    assert.equal(href.pathname, c.link, label);
    assert.equal(href.searchParams.get("libraryPath"), c.library || ALPHA, label);
    if (c.message) assert.equal(await card.locator(".task-card-message").textContent(), c.message, label);
  }
  assert.equal(await page.locator("#taskStatusTitle").textContent(), "人脸分类 / 视频抽帧最近一次已更新");
  assert.match(await page.locator("#taskStatusDetail").textContent(), /^类型：人脸分类 \/ 视频抽帧  \|  状态：已暂停  \|  开始：/);
  assert.equal(await page.locator(".task-card img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test("a library without tasks says so, with three empty tabs", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page, () => ({ jobs: [], counts: { totalCount: 0, runningCount: 0, failedCount: 0, completedCount: 0 },
    pagination: { page: 1, pageSize: 20, totalCount: 0, totalPages: 0 } }));
  await page.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(BETA)}`);
  await page.locator("#taskStatusTitle", { hasText: "当前视频库暂无任务" }).waitFor();
  assert.equal(await page.locator("#taskStatusDetail").textContent(), "“beta” 还没有扫描、字幕或缓存等后台任务记录。");
  assert.equal(await page.locator("#taskTitle").textContent(), "beta · 当前任务");
  assert.deepEqual(await page.locator(".task-tab-count").allTextContents(), ["0", "0", "0"]);
  const empties = [["running", "当前视频库没有正在运行的任务。"], ["failed", "当前视频库没有失败任务。"], ["completed", "当前视频库还没有已完成任务。"]];
  for (const [tab, message] of empties) {
    await page.locator(`[data-task-tab="${tab}"]`).click();
    await page.locator(".task-empty", { hasText: message }).waitFor();
  }
  await page.close();
});

test("while a task runs the page refreshes itself, and stops once nothing runs", async () => {
  let running = true;
  const page = await isolatedPage(desktop);
  await stubRoutes(page, () => ({
    status: entry({ status: running ? "running" : "completed", message: running ? "正在扫描" : "扫描完成" }),
    jobs: [entry({ status: running ? "running" : "completed" })],
    counts: { totalCount: 1, runningCount: running ? 1 : 0, failedCount: 0, completedCount: running ? 0 : 1 },
    pagination: { page: 1, pageSize: 20, totalCount: 1, totalPages: 1 },
  }));
  const seen = captureRequests(page, (url) => url.pathname === "/api/scan-jobs");
  await page.clock.install();
  await page.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=running`);
  await page.locator("#taskStatusTitle", { hasText: "正在扫描" }).waitFor();
  assert.equal(seen.length, 1);
  running = false;
  await page.clock.runFor(3000);
  await page.locator("#taskStatusTitle", { hasText: "扫描完成" }).waitFor();
  assert.equal(seen.length, 2);
  await page.clock.runFor(30000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(seen.length, 2);
  await page.close();
});

test("the phone page takes the remembered library and links to the phone pages", async () => {
  const page = await phone.newPage();
  await stubRoutes(page, () => ({
    status: entry({ libraryPath: BETA, taskKind: "playback_cache", status: "completed", progressCurrent: 1, progressTotal: 1 }),
    jobs: [entry({ libraryPath: BETA, taskKind: "playback_cache", title: "clip.mp4", progressCurrent: 1, progressTotal: 1 })],
    counts: { totalCount: 1, runningCount: 0, failedCount: 0, completedCount: 1 },
    pagination: { page: 1, pageSize: 20, totalCount: 1, totalPages: 1 },
  }));
  const asked = captureRequests(page, (url) => url.pathname === "/api/library/auto-scan/state");
  await page.goto(`${servers.base}/m/library-tasks.html`);
  await page.evaluate((path) => window.localStorage.setItem("selvane.mobile.selectedLibraryPath", path), BETA);
  await page.goto(`${servers.base}/m/library-tasks.html`);
  await page.locator(".task-card").waitFor();
  assert.equal(new URLSearchParams(asked.at(-1).search).get("libraryPath"), BETA);
  assert.equal(await page.locator(`#libraryChips .mobile-library-chip.is-active`).getAttribute("data-library-path"), BETA);
  assert.equal(await page.locator(".task-open-link").getAttribute("href"), `/m/playback-cache.html?libraryPath=${encodeURIComponent(BETA)}`);
  assert.equal(await page.locator(".task-card-stats").textContent(), "进度 1/1");
  assert.equal(new URL(page.url()).searchParams.get("libraryPath"), BETA);
  await screenshot(page, "library-tasks-phone");

  await page.locator(`#libraryChips .mobile-library-chip[data-library-path="${ALPHA}"]`).click();
  await page.waitForURL((u) => u.searchParams.get("libraryPath") === ALPHA);
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.mobile.selectedLibraryPath")), ALPHA);
  await page.close();
});
