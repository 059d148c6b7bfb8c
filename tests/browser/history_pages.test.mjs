// The history pages, desktop and phone. Sorting, the day filter and the
// month calendar run on replies of a small stand-in for the history routes
// and a page clock fixed in February 2026, a month that starts on a Sunday.
// history_playback.test.mjs follows a real play into the history.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, screenshot, isolatedPage, stubThumbnailImages } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let user;

const LIB = "/videos/演示";
const HOSTILE = `<img src=x onerror="window.__pwned=1">.mp4`;
const TODAY = "2026-02-10T10:00:00";

function entry(n, extra = {}) {
  return {
    uniqueCode: `VID-${String(n).padStart(12, "0")}`, fileName: n === 1 ? HOSTILE : `clip-${n}.mp4`, currentPath: `${LIB}/clip-${n}.mp4`,
    libraryPath: LIB, fileSize: 1048576, durationSeconds: 200, bitRate: 800000, updatedAt: "2026-02-01T00:00:00Z", thumbnailUrl: "/thumbnails/fake/t.jpg",
    coverThumbnailUrl: "", coverThumbnailSecond: 7, thumbnailUrls: ["/thumbnails/fake/a.jpg", "/thumbnails/fake/b.jpg"], thumbnailCaptureSeconds: [],
    totalPlayedSeconds: 3725, lastPositionSeconds: 50, firstPlayedAt: "2026-02-09T08:00:00Z", lastPlayedAt: "2026-02-09T09:30:00Z", ...extra,
  };
}

const DAYS = [
  { playedOn: "2026-02-09", totalPlayedSeconds: 3600, videoCount: 3 },
  { playedOn: "2026-02-01", totalPlayedSeconds: 60, videoCount: 1 },
  { playedOn: "2026-01-20", totalPlayedSeconds: 120, videoCount: 2 },
];

// Answers the three history routes; `summary` is the day summary of the
// daily videos reply (null leaves it out).
async function stubHistory(page, { total = 45, summary = { videoCount: 7, totalPlayedSeconds: 4000 }, thumbnailMode = "grid" } = {}) {
  const seen = { state: [], daily: [], calendar: [] };
  const libraries = [{ rootPath: LIB, displayName: "演示库", thumbnailMode }];
  function paged(q, list) {
    const pages = Math.ceil(list.length / 20);
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), Math.max(1, pages));
    return { page: pageNo, pageSize: 20, totalCount: list.length, totalPages: pages, items: list.slice((pageNo - 1) * 20, pageNo * 20) };
  }
  const json = (route, body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  await page.route((url) => url.pathname === "/api/history/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.state.push(q);
    const p = paged(q, Array.from({ length: total }, (_, i) => entry(i + 1)));
    json(route, { selectedLibraryPath: LIB, libraries, sort: q.get("sort") || "recent", sortDirection: q.get("direction") || "desc",
      page: p.page, pageSize: 20, totalCount: p.totalCount, totalPages: p.totalPages, entries: p.items });
  });
  await page.route((url) => url.pathname === "/api/history/daily/videos", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.daily.push(q);
    const p = paged(q, [entry(5, { totalPlayedSeconds: 30 }), entry(6, { totalPlayedSeconds: 15 })]);
    json(route, { selectedLibraryPath: LIB, libraries, date: q.get("date"), page: p.page, pageSize: 20, totalCount: p.totalCount,
      totalPages: p.totalPages, videos: p.items, ...(summary ? { summary } : {}) });
  });
  await page.route((url) => url.pathname === "/api/history/daily/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.calendar.push(q);
    json(route, { selectedLibraryPath: LIB, libraries, startDate: q.get("startDate"), endDate: q.get("endDate"),
      days: DAYS.filter((d) => d.playedOn >= q.get("startDate") && d.playedOn <= q.get("endDate")) });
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
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the desktop list: sorting flips its direction, thumbnails open the player at their second, paging says where it is", async () => {
  const page = await desktop.newPage();
  const seen = await stubHistory(page);
  await page.goto(`${servers.base}/history.html?libraryPath=${encodeURIComponent(LIB)}`);
  const cards = page.locator(".history-card");
  await cards.nth(19).waitFor();
  assert.equal(await page.locator("#historySectionLabel").textContent(), "演示库 的播放历史");
  assert.equal(await page.locator("#historySummary").textContent(), "当前视频库已记录 45 个视频的播放历史。可按最新播放或累计播放时长排序；当前第 1 / 3 页。");
  assert.equal(await page.locator("#historyPaging .paging-text").textContent(), "第 1 页 / 共 3 页  ·  共 45 条记录");
  assert.equal(await cards.first().locator(".video-card-title").textContent(), HOSTILE);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const facts = await cards.first().locator(".history-facts span").allTextContents();
  assert.equal(facts[0], "总播放 01:02:05");
  assert.equal(facts[2], "最近停留 00:50");
  // No stored capture seconds: the first thumbnail starts at the cover second, the second at none.
  const thumbs = cards.first().locator(".video-thumb");
  assert.equal(new URL(await thumbs.nth(0).getAttribute("href"), servers.base).searchParams.get("t"), "7");
  assert.equal(new URL(await thumbs.nth(1).getAttribute("href"), servers.base).searchParams.has("t"), false);
  assert.equal(await thumbs.nth(0).locator("img").getAttribute("src"), "/thumbnails/fake/a.jpg?v=2026-02-01T00%3A00%3A00Z");
  await screenshot(page, "history-desktop");

  await page.locator('.sort-button[data-sort="recent"]').click();
  await page.locator('.sort-button.active[data-sort="recent"]', { hasText: "最新播放 ↑" }).waitFor();
  assert.equal(seen.state.at(-1).get("direction"), "asc");
  assert.equal(new URL(page.url()).searchParams.get("direction"), "asc");
  await page.locator('.sort-button[data-sort="duration"]').click();
  await page.locator('.sort-button.active[data-sort="duration"]', { hasText: "播放时长 ↓" }).waitFor();
  assert.equal(new URL(page.url()).search, `?libraryPath=${encodeURIComponent(LIB).replace(/%20/g, "+")}&sort=duration`);
  const ctx = await page.evaluate((href) => window.SelvanePlayerContext.readContextFromSearch(new URL(href, location.href).search),
    await cards.first().locator(".video-card-title").getAttribute("href"));
  assert.deepEqual([ctx.source, ctx.route, ctx.params], ["history", "/history.html", { libraryPath: LIB, sort: "duration" }]);
  await page.locator("#historyPaging button", { hasText: "下一页" }).click();
  await page.locator("#historyPaging .paging-text", { hasText: "第 2 页" }).waitFor();
  assert.equal(new URL(page.url()).searchParams.get("page"), "2");
  await page.close();
});

test("the desktop calendar: weeks from Monday, a day click sets date, and it reopens on the current month", async () => {
  const page = await clockPage(false);
  await page.clock.setFixedTime(new Date(TODAY));
  const seen = await stubHistory(page);
  await page.goto(`${servers.base}/history.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator(".history-card").first().waitFor();
  await page.locator("#historyCalendarButton").click();
  const grid = page.locator("#historyCalendarGrid");
  await grid.locator(".history-day.has-plays").first().waitFor();
  assert.deepEqual([seen.calendar[0].get("startDate"), seen.calendar[0].get("endDate")], ["2026-02-01", "2026-02-28"]);
  assert.equal(await page.locator("#historyCalendarMonth").textContent(), "2026年2月");
  assert.equal(await page.locator("#historyCalendarTitle").textContent(), "演示库 的播放日历");
  assert.deepEqual(await grid.locator(".history-weekday").allTextContents(), ["一", "二", "三", "四", "五", "六", "日"]);
  // 1 February 2026 is a Sunday: six empty cells come first.
  const firstCells = await grid.locator(".history-day").evaluateAll((n) => n.slice(0, 7).map((x) => x.getAttribute("data-date")));
  assert.deepEqual(firstCells, [null, null, null, null, null, null, "2026-02-01"]);
  assert.equal(await page.locator("#historyCalendarSummary").textContent(),
    "2026年2月 共记录 2 天有播放，累计播放时长 01:01:00，累计视频日记录 4 条。");
  const day = grid.locator('[data-date="2026-02-09"]');
  assert.equal(await day.getAttribute("aria-label"), "2026/2/9，播放 01:00:00，3 个视频");
  assert.deepEqual(await day.locator(".history-day-fact").allTextContents(), ["播放总时长 01:00:00", "播放视频数量 3 个"]);
  assert.equal(await grid.locator('[data-date="2026-02-10"]').getAttribute("class"), "history-day is-today");
  await screenshot(page, "history-desktop-calendar");

  // Step back a month and pick a day there; the dialog closes and the date filter applies.
  await page.locator("#historyCalendarPrev").click();
  await page.locator("#historyCalendarMonth", { hasText: "2026年1月" }).waitFor();
  await grid.locator('[data-date="2026-01-20"].has-plays').click();
  await page.locator("#historyDateBar:not(.hidden)").waitFor();
  assert.equal(await page.locator("#historyCalendar").isHidden(), true);
  assert.equal(new URL(page.url()).searchParams.get("date"), "2026-01-20");
  assert.equal(new URL(page.url()).searchParams.has("sort"), false);
  assert.equal(seen.daily.at(-1).get("date"), "2026-01-20");
  assert.equal(await page.locator("#historyDateText").textContent(), "当前只展示 2026/1/20 的播放记录。");
  assert.equal(await page.locator("#historySummary").textContent(), "演示库 在 2026/1/20 共播放 7 个视频，累计时长 01:06:40。");
  assert.equal(await page.locator("#historySortBar").isHidden(), true);
  assert.equal(await page.locator("#historyCalendarButton").isVisible(), true);
  assert.equal((await page.locator(".history-card").first().locator(".history-facts span").allTextContents())[0], "当天播放 00:30");
  await screenshot(page, "history-desktop-day");

  // Reopened, the desktop calendar shows the current month again.
  await page.locator("#historyCalendarButton").click();
  await page.locator("#historyCalendarMonth", { hasText: "2026年2月" }).waitFor();
  await page.keyboard.press("Escape");
  await page.locator("#historyCalendar").waitFor({ state: "hidden" });
  await page.locator("#historyDateClear").click();
  await page.locator("#historyDateBar.hidden").waitFor({ state: "attached" });
  assert.equal(new URL(page.url()).searchParams.has("date"), false);
  await page.close();
});

test("a day without a summary falls back to the page's totals; the single-picture mode shows the cover, else the entry's own thumbnail", async () => {
  const page = await desktop.newPage();
  await stubHistory(page, { summary: null, thumbnailMode: "single" });
  await page.goto(`${servers.base}/history.html?libraryPath=${encodeURIComponent(LIB)}&date=2026-02-09`);
  await page.locator("#historySummary", { hasText: "共播放 2 个视频，累计时长 00:45。" }).waitFor();
  assert.equal(await page.locator(".mode-button.active").getAttribute("data-mode"), "single");
  assert.equal(await page.locator(".history-card").first().locator(".video-card-preview img").getAttribute("src"),
    "/thumbnails/fake/t.jpg?v=2026-02-01T00%3A00%3A00Z");
  await page.close();
});

test("the phone: a malformed date is ignored, cards show the position, the calendar opens on the filtered day's month", async () => {
  const page = await clockPage(true);
  await page.clock.setFixedTime(new Date(TODAY));
  const seen = await stubHistory(page, { total: 3 });
  await page.goto(`${servers.base}/m/history.html?libraryPath=${encodeURIComponent(LIB)}&date=2026-1-5`);
  const cards = page.locator(".mobile-history-card");
  await cards.nth(2).waitFor();
  assert.equal(seen.daily.length, 0);
  assert.equal(new URL(page.url()).searchParams.has("date"), false);
  assert.equal(await page.locator("#historyCount").textContent(), "3 条");
  assert.equal(await cards.first().locator(".mobile-history-percent").textContent(), "25%");
  assert.equal(await cards.first().locator(".mobile-video-badge").textContent(), "03:20");
  assert.equal(await cards.first().locator(".mobile-video-subtitle").textContent(), "演示 · 上次停留 00:50");
  // 390 px is narrow: the compact facts show, the full text is the tooltip.
  const fact = cards.first().locator(".mobile-history-fact").first();
  assert.equal(await fact.getAttribute("title"), "总播放 01:02:05");
  assert.equal(await fact.locator(".fact-compact").isVisible(), true);
  assert.equal(await fact.locator(".fact-compact").textContent(), "总播放 1h02");
  assert.match(await cards.first().getAttribute("href"), /^player\.html\?code=VID-000000000001&ctx=/);
  const ctx = await page.evaluate((href) => window.SelvanePlayerContext.readContextFromSearch(new URL(href, location.href).search),
    await cards.first().getAttribute("href"));
  assert.deepEqual(ctx.params, { libraryPath: LIB, sort: "recent", direction: "desc" });
  await screenshot(page, "history-mobile");

  await page.locator("#historyCalendarButton").click();
  const grid = page.locator("#historyCalendarGrid");
  await grid.locator(".mobile-day.has-plays").first().waitFor();
  assert.equal(await page.locator("#historyCalendarSummary").textContent(), "2026年2月 共记录 2 天有播放，共 4 条播放记录。");
  assert.equal(await grid.locator('[data-date="2026-02-09"]').getAttribute("aria-label"), "2026/2/9，3 条播放记录");
  await screenshot(page, "history-mobile-calendar");
  await page.locator("#historyCalendarPrev").click();
  await page.locator("#historyCalendarMonth", { hasText: "2026年1月" }).waitFor();
  await grid.locator('[data-date="2026-01-20"].has-plays').click();
  await page.locator("#historyDateBar:not(.hidden)").waitFor();
  assert.equal(await page.locator("#historyCalendarButton").textContent(), "换一天");
  assert.equal(await cards.first().locator(".mobile-video-badge").textContent(), "当天记录");
  assert.equal(new URL(page.url()).searchParams.get("date"), "2026-01-20");
  // Reopened, the phone's calendar shows the picked day's month.
  await page.locator("#historyCalendarButton").click();
  await grid.locator('[data-date="2026-01-20"].is-picked').waitFor();
  assert.equal(await page.locator("#historyCalendarMonth").textContent(), "2026年1月");
  await page.locator("#historyCalendarBackdrop").click({ position: { x: 5, y: 5 } });
  await page.locator("#historyCalendar").waitFor({ state: "hidden" });
  await page.close();
});
