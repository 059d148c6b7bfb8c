// The auto-scan pages with the server's replies stubbed in the page: the
// summary of an interval this page does not offer, the history pager, the
// running tab from the URL, durations, the run button while the selected
// library (or another one) is scanned, a failed save that puts the previous
// interval back, and the refresh while the library's scan runs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, captureRequests, screenshot, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;

const ALPHA = "/srv/videos/alpha";
const BETA = "/srv/videos/beta";
const START = Date.parse("2026-12-01T10:00:00Z");

function history(count, seconds = 30) {
  return Array.from({ length: count }, (_, i) => ({
    status: "completed", startedAt: new Date(START).toISOString(), finishedAt: new Date(START + seconds * 1000).toISOString(),
    message: `第 ${i + 1} 次`, scannedVideos: 5, updatedVideos: 1, thumbnailImages: 10, failedVideos: 0,
  }));
}

// Stubs the state route; `state` returns the fields that differ per test.
async function stubState(page, state) {
  const seen = captureRequests(page, (url) => url.pathname === "/api/library/auto-scan/state");
  await page.route((url) => url.pathname === "/api/library/auto-scan/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    const s = state(q);
    const entries = s.history || [];
    const pageNo = Math.max(1, Number(q.get("historyPage")) || 1);
    const libraries = s.libraries || [{ rootPath: ALPHA, displayName: "动画", autoScanMinutes: 0 }, { rootPath: BETA, autoScanMinutes: 0 }];
    const wanted = q.get("libraryPath");
    route.fulfill({ json: {
      selectedLibraryPath: libraries.some((l) => l.rootPath === wanted) ? wanted : libraries[0].rootPath,
      libraries,
      status: s.status || { running: false },
      history: entries.slice((pageNo - 1) * 10, pageNo * 10),
      historyPage: pageNo, historyPageSize: 10, historyTotalCount: entries.length, historyTotalPages: Math.ceil(entries.length / 10),
    } });
  });
  return seen;
}

async function open(page, query = "") {
  await page.goto(`${servers.base}/library-auto-scan.html?libraryPath=${encodeURIComponent(ALPHA)}${query}`);
  await page.locator("#autoScanLabel", { hasText: "动画 的自动扫描" }).waitFor();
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

test("an interval of 15 minutes reads as off, with no interval button chosen", async () => {
  const cases = [
    { minutes: 15, chip: "已关闭", active: [], lead: "这个视频库会在服务空闲时按每 15 分钟的间隔自动执行增量扫描。" },
    { minutes: 5, chip: "每 5 分钟", active: ["5"], lead: "这个视频库会在服务空闲时按每 5 分钟的间隔自动执行增量扫描。" },
    { minutes: 0, chip: "已关闭", active: ["0"], lead: "这个视频库当前没有启用自动扫描。" },
  ];
  for (const c of cases) {
    const page = await desktop.newPage();
    await stubState(page, () => ({ libraries: [{ rootPath: ALPHA, displayName: "动画", autoScanMinutes: c.minutes }] }));
    await open(page);
    assert.equal(await page.locator("#autoScanChip").textContent(), c.chip, String(c.minutes));
    assert.equal(await page.locator("#autoScanLead").textContent(), c.lead, String(c.minutes));
    const active = await page.locator(".auto-scan-interval.is-active").evaluateAll((b) => b.map((x) => x.getAttribute("data-auto-scan-interval")));
    assert.deepEqual(active, c.active, String(c.minutes));
    await page.close();
  }
});

test("eleven history entries page in twos, ten need no pager, and the running tab hides it", async () => {
  const page = await desktop.newPage();
  await stubState(page, () => ({ history: history(11) }));
  await open(page);
  const pager = page.locator("#autoScanPagerText");
  await pager.waitFor();
  assert.equal(await pager.textContent(), "第 1 页 / 共 2 页  ·  共 11 条记录");
  assert.equal(await page.locator("#autoScanHistorySummary").textContent(), "当前展示 动画 的第 1 页自动扫描记录，共 11 条。");
  await screenshot(page, "library-auto-scan-history");
  await page.locator("#autoScanPagerNext").click();
  await pager.filter({ hasText: "第 2 页" }).waitFor();
  assert.equal(await page.locator(".auto-scan-history-card").count(), 1);
  assert.equal(new URL(page.url()).searchParams.get("historyPage"), "2");
  await page.close();

  const ten = await desktop.newPage();
  await stubState(ten, () => ({ history: history(10) }));
  await open(ten);
  await ten.locator(".auto-scan-history-card").nth(9).waitFor();
  assert.equal(await ten.locator("#autoScanPager").isHidden(), true);
  await ten.close();

  const current = await desktop.newPage();
  await stubState(current, () => ({ history: history(11) }));
  await open(current, "&tab=current");
  assert.equal(await current.locator("#autoScanCurrentPanel").isVisible(), true);
  assert.equal(await current.locator("#autoScanHistoryPanel").isHidden(), true);
  assert.equal(await current.locator("#autoScanPager").isHidden(), true);
  assert.equal(await current.locator("#autoScanCurrentBody").textContent(), "没有正在运行的任务");
  await current.locator('[data-auto-scan-tab="history"]').click();
  assert.equal(await current.locator("#autoScanPager").isVisible(), true);
  assert.equal(new URL(current.url()).searchParams.get("tab"), null);
  await current.close();
});

test("durations read in seconds below a minute and in minutes above", async () => {
  const cases = [
    { seconds: 9.5, want: "约 9.5 秒" },
    { seconds: 10, want: "约 10 秒" },
    { seconds: 59.4, want: "约 59 秒" },
    { seconds: 125, want: "2 分 5 秒" },
    { seconds: 119.6, want: "2 分 0 秒" },
    { seconds: null, want: "仍在进行" },
  ];
  const page = await desktop.newPage();
  await stubState(page, () => ({ history: cases.map((c, i) => ({ ...history(1, c.seconds || 0)[0],
    finishedAt: c.seconds === null ? undefined : new Date(START + c.seconds * 1000).toISOString(), status: i === 1 ? "failed" : "completed" })) }));
  await open(page);
  await page.locator(".auto-scan-history-card").nth(cases.length - 1).waitFor();
  assert.deepEqual(await page.locator(".auto-scan-duration").allTextContents(), cases.map((c) => c.want));
  assert.equal(await page.locator(".auto-scan-history-title").nth(1).textContent(), "自动扫描失败");
  assert.equal(await page.locator(".auto-scan-history-card").last().locator(".auto-scan-history-line").nth(1).textContent(), "结束时间：尚未结束");
  await page.close();
});

test("the run button waits while the selected library is scanned, not for another library", async () => {
  const cases = [
    { status: { running: true, libraryPath: ALPHA, triggerSource: "auto", scannedVideos: 3, updatedVideos: 1, message: "正在扫描" },
      disabled: true, chip: "自动扫描中" },
    { status: { running: true, libraryPath: ALPHA, triggerSource: "manual" }, disabled: true, chip: "扫描中" },
    { status: { running: true, libraryPath: BETA, triggerSource: "auto" }, disabled: false, chip: "空闲" },
    { status: { running: false, libraryPath: ALPHA }, disabled: false, chip: "空闲" },
  ];
  for (const c of cases) {
    const page = await desktop.newPage();
    await page.clock.install();
    await stubState(page, () => ({ status: c.status }));
    await open(page, "&tab=current");
    const label = JSON.stringify(c.status);
    assert.equal(await page.locator("#autoScanRunButton").isDisabled(), c.disabled, label);
    assert.equal(await page.locator("#autoScanCurrentChip").textContent(), c.chip, label);
    if (c.chip === "自动扫描中") {
      const cards = await page.locator(".auto-scan-info-card").allTextContents();
      assert.equal(cards.length, 4);
      assert.equal(await page.locator(".auto-scan-info-value").nth(2).textContent(), "3 个");
      await screenshot(page, "library-auto-scan-running");
    }
    await page.close();
  }
});

test("starting a scan posts the library; a failed interval save puts the previous choice back", async () => {
  const page = await desktop.newPage();
  let running = false;
  await stubState(page, () => ({ libraries: [{ rootPath: ALPHA, displayName: "动画", autoScanMinutes: 5 }],
    status: running ? { running: true, libraryPath: ALPHA, triggerSource: "auto" } : { running: false } }));
  const runs = captureRequests(page, (url, r) => url.pathname === "/api/library/auto-scan/run" && r.method() === "POST");
  await page.route((url) => url.pathname === "/api/library/auto-scan/run", (route) => {
    running = true;
    route.fulfill({ status: 202, json: { message: `已开始立即执行 ${ALPHA} 的自动扫描`, status: { running: true, libraryPath: ALPHA, triggerSource: "auto" } } });
  });
  expectConsoleError(page, "status of 400");
  await page.route((url) => url.pathname === "/api/libraries/auto-scan", (route) =>
    route.fulfill({ status: 400, json: { error: "自动扫描间隔只支持 0、5、10 分钟" } }));
  await page.clock.install();
  await open(page);
  await page.locator("#autoScanRunButton").click();
  await page.locator("#autoScanFeedback-toast", { hasText: `已开始立即执行 ${ALPHA} 的自动扫描` }).waitFor();
  assert.deepEqual(JSON.parse(runs[0].body), { path: ALPHA });
  await page.waitForFunction(() => document.getElementById("autoScanCurrentChip").textContent === "自动扫描中");
  assert.equal(await page.locator("#autoScanRunButton").isDisabled(), true);

  await page.locator('[data-auto-scan-interval="10"]').click();
  await page.locator("#autoScanFeedback-toast", { hasText: "自动扫描间隔只支持 0、5、10 分钟" }).waitFor();
  const active = await page.locator(".auto-scan-interval.is-active").evaluateAll((b) => b.map((x) => x.getAttribute("data-auto-scan-interval")));
  assert.deepEqual(active, ["5"]);
  assert.equal(await page.locator("#autoScanFeedback-toast").getAttribute("data-variant"), "error");

  // The page refreshes while the scan runs and stops once it has ended.
  const seen = captureRequests(page, (url) => url.pathname === "/api/library/auto-scan/state");
  running = false;
  await page.clock.runFor(3000);
  await page.waitForFunction(() => document.getElementById("autoScanCurrentChip").textContent === "空闲");
  await page.clock.runFor(30000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(seen.length, 1);
  await page.close();
});

test("the phone page draws the libraries as chips and splits the panel into two cards", async () => {
  const page = await phone.newPage();
  await stubState(page, () => ({ history: history(3), libraries: [{ rootPath: ALPHA, displayName: "动画", autoScanMinutes: 10 }, { rootPath: BETA }] }));
  await page.goto(`${servers.base}/m/library-auto-scan.html?libraryPath=${encodeURIComponent(ALPHA)}`);
  await page.locator("#libraryChips .mobile-library-chip.is-active").waitFor();
  assert.equal(await page.locator("#autoScanChip").textContent(), "每 10 分钟");
  assert.equal(await page.locator(".auto-scan-tasks h2").textContent(), "扫描任务");
  await screenshot(page, "library-auto-scan-phone");
  await page.locator(`#libraryChips .mobile-library-chip[data-library-path="${BETA}"]`).click();
  await page.waitForURL((u) => u.searchParams.get("libraryPath") === BETA);
  await page.locator("#autoScanLabel", { hasText: "beta 的自动扫描" }).waitFor();
  assert.equal(await page.locator("#autoScanChip").textContent(), "已关闭");
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.mobile.selectedLibraryPath")), BETA);
  await page.close();
});
