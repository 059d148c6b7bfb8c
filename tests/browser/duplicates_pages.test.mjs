// The duplicate videos pages, desktop and phone, on a stand-in for
// /api/duplicate-videos/state: the hints of a library never scanned and of
// one without duplicates, the scan button while another library scans,
// the group cards and their player links. The real server's case is in
// duplicates_end_to_end.test.mjs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, captureRequests, screenshot, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;

const ALPHA = "/srv/videos/alpha";
const BETA = "/srv/videos/beta";
const LIBRARIES = [{ rootPath: ALPHA, displayName: "动画", videoCount: 3 }, { rootPath: BETA, displayName: "", videoCount: 1 }];
const HOSTILE = `<img src=x onerror="window.__pwned=1">.mp4`;

function file(fields) {
  return { uniqueCode: "VID-000000000001", fileName: "a.mp4", filePath: `${ALPHA}/a.mp4`, fileSize: 1572864,
    fileCreatedAt: "2026-03-04T05:06:07Z", modTime: "2026-03-05T05:06:07Z", sampleMode: "full", ...fields };
}

const GROUPS = [
  { count: 2, totalBytes: 150 * 1024 ** 3, files: [file({ fileName: HOSTILE }), file({ uniqueCode: "VID-000000000002", fileName: "b.mp4",
    filePath: `${ALPHA}/sub/b.mp4`, sampleMode: "sampled", fileCreatedAt: "" })] },
  { count: 2, totalBytes: 3145728, files: [file({ uniqueCode: "VID-000000000003", fileName: "c.mp4" }), file({ uniqueCode: "", fileName: "" })] },
];

// Answers the state route: the library asked for (else the first) with
// what `reply(selected)` adds; the scan post with `scanReply`.
async function stubRoutes(page, reply, scanReply = { status: 202, json: { message: "已开始扫描重复视频" } }) {
  await page.route((url) => url.pathname === "/api/duplicate-videos/state", (route) => {
    const wanted = new URL(route.request().url()).searchParams.get("libraryPath");
    const selected = LIBRARIES.some((l) => l.rootPath === wanted) ? wanted : ALPHA;
    return route.fulfill({ json: { selectedLibraryPath: selected, libraries: LIBRARIES, status: {}, summary: {}, groups: [], ...reply(selected) } });
  });
  await page.route((url) => url.pathname === "/api/duplicate-videos/scan", (route) => route.fulfill(scanReply));
}

function watchErrors(page) {
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  return errors;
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

test("a library without groups: never scanned, or scanned without duplicates", async () => {
  const cases = [
    { summary: {}, line: "还没有建立重复视频索引，请先点击“扫描重复视频”。", last: "未扫描" },
    { summary: { indexedVideos: 4, lastScannedAt: "2026-12-01T10:00:00Z" }, line: "当前索引结果里没有发现重复视频。", last: /\d/ },
  ];
  for (const c of cases) {
    const page = await desktop.newPage();
    await stubRoutes(page, () => ({ summary: c.summary }));
    await page.goto(`${servers.base}/duplicate-videos.html?libraryPath=${encodeURIComponent(ALPHA)}`);
    await page.locator("#dupGroupsSummary", { hasText: c.line }).waitFor();
    assert.equal(await page.locator("#dupGroupList").textContent(), "当前没有重复视频分组。");
    assert.equal(await page.locator("#dupSectionLabel").textContent(), "动画 的重复视频");
    const values = await page.locator("#dupSummary .dup-info-value").allTextContents();
    assert.deepEqual(values.slice(0, 2), ["0 组", "0 个"]);
    if (typeof c.last === "string") assert.equal(values[2], c.last);
    else assert.match(values[2], c.last);
    assert.equal(await page.locator("#dupScanButton").isDisabled(), false);
    if (!c.summary.indexedVideos) await screenshot(page, "duplicates-never-scanned");
    await page.close();
  }
});

test("a scan running in another library leaves the button enabled; one running here disables it", async () => {
  const cases = [
    { scanning: BETA, disabled: false, chip: "空闲", task: "当前这个视频库还没有重复视频扫描任务。" },
    { scanning: ALPHA, disabled: true, chip: "扫描中", task: null },
  ];
  for (const c of cases) {
    const page = await desktop.newPage();
    await stubRoutes(page, () => ({ status: { running: true, libraryPath: c.scanning, startedAt: "2026-12-01T10:00:00Z",
      scannedVideos: 3, indexedVideos: 2, failedVideos: 1, message: "正在扫描重复视频", error: "" } }));
    await page.goto(`${servers.base}/duplicate-videos.html?libraryPath=${encodeURIComponent(ALPHA)}`);
    await page.locator('[data-dup-tab="task"] .task-tab-count', { hasText: c.chip }).waitFor();
    assert.equal(await page.locator("#dupScanButton").isDisabled(), c.disabled, c.scanning);
    await page.locator('[data-dup-tab="task"]').click();
    if (c.task) {
      assert.equal(await page.locator("#dupPanel-task").textContent(), c.task);
    } else {
      const values = await page.locator("#dupPanel-task .dup-info-value").allTextContents();
      assert.equal(values[0], "扫描中");
      assert.deepEqual(values.slice(2), ["3 个", "2 个", "1 个"]);
      assert.deepEqual(await page.locator("#dupPanel-task .dup-info-note").allTextContents(), ["正在扫描重复视频",
        "重复视频扫描开始执行的时间。", "已经检查并尝试生成指纹的视频文件数量。", "已经写入独立重复视频索引表的文件数量。"]);
      await screenshot(page, "duplicates-task-running");
    }
    await page.close();
  }
});

test("groups list their files with the main copy marked and links to the player in a new tab", async () => {
  const page = await desktop.newPage();
  const errors = watchErrors(page);
  await stubRoutes(page, () => ({ summary: { indexedVideos: 9, duplicateGroups: 2, duplicateVideos: 4 }, groups: GROUPS }));
  await page.goto(`${servers.base}/duplicate-videos.html?libraryPath=${encodeURIComponent(ALPHA)}`);
  const groups = page.locator(".dup-group");
  await groups.nth(1).waitFor();
  assert.equal(await page.locator("#dupGroupsSummary").textContent(), "当前视频库发现 2 组重复视频，共 4 个文件。");
  assert.equal(await page.locator('[data-dup-tab="groups"] .task-tab-count').textContent(), "2");
  assert.deepEqual(await groups.locator(".dup-group-title").allTextContents(), ["重复组 · 2 个文件", "重复组 · 2 个文件"]);
  assert.deepEqual(await groups.locator(".dup-size-chip").allTextContents(), ["150 GB", "3.00 MB"]);
  assert.equal(await page.locator(".dup-primary-chip").count(), 2);
  const first = groups.nth(0).locator(".dup-file");
  assert.equal(await first.nth(0).locator(".dup-primary-chip").textContent(), "主副本");
  assert.equal(await first.nth(1).locator(".dup-primary-chip").count(), 0);
  const link = first.nth(0).locator("a.dup-file-name");
  assert.equal(await link.textContent(), HOSTILE);
  assert.equal(await link.getAttribute("aria-label"), `在新页面打开 ${HOSTILE}`);
  assert.equal(await link.getAttribute("target"), "_blank");
  const href = new URL(await link.getAttribute("href"), servers.base);
  assert.equal(href.pathname, "/player.html");
  assert.equal(href.searchParams.get("code"), "VID-000000000001");
  assert.deepEqual(JSON.parse(Buffer.from(href.searchParams.get("ctx"), "base64url").toString("utf8")),
    { v: 1, source: "duplicate-videos", route: "/duplicate-videos.html", params: { libraryPath: ALPHA } });
  assert.match(await first.nth(0).locator(".dup-file-meta").textContent(), /^大小 1\.50 MB {2}\| {2}创建时间 .+ {2}\| {2}修改时间 .+ {2}\| {2}指纹模式 全量$/);
  assert.match(await first.nth(1).locator(".dup-file-meta").textContent(), /创建时间 未知 .*指纹模式 10 段取样$/);
  assert.equal(await first.nth(1).locator(".dup-file-path").textContent(), `${ALPHA}/sub/b.mp4`);
  // A file without a code has no link.
  assert.equal(await groups.nth(1).locator(".dup-file").nth(1).locator("a").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await screenshot(page, "duplicates-groups");
  await page.close();
});

test("a failed scan start shows the server's reason and leaves the button enabled", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page, () => ({}), { status: 409, json: { error: "当前视频库已有重复视频扫描任务正在进行，请稍后再试" } });
  expectConsoleError(page, /status of 409/);
  const posts = captureRequests(page, (url) => url.pathname === "/api/duplicate-videos/scan");
  await page.goto(`${servers.base}/duplicate-videos.html?libraryPath=${encodeURIComponent(BETA)}`);
  await page.locator("#dupSectionLabel", { hasText: "beta 的重复视频" }).waitFor();
  await page.locator("#dupScanButton").click();
  await page.locator("#dupFeedback-toast", { hasText: "当前视频库已有重复视频扫描任务正在进行，请稍后再试" }).waitFor();
  assert.deepEqual(JSON.parse(posts[0].body), { path: BETA });
  assert.equal(await page.locator('[data-dup-tab="task"]').getAttribute("aria-selected"), "true");
  assert.equal(await page.locator("#dupScanButton").isDisabled(), false);
  await page.close();
});

test("the phone page opens on the task tab from its URL and links to the phone player", async () => {
  const page = await phone.newPage();
  const errors = watchErrors(page);
  await stubRoutes(page, () => ({ summary: { indexedVideos: 9, duplicateGroups: 2, duplicateVideos: 4 }, groups: GROUPS }));
  await page.goto(`${servers.base}/m/duplicate-videos.html?libraryPath=${encodeURIComponent(BETA)}&tab=task`);
  await page.locator('[data-dup-tab="task"][aria-pressed="true"]').waitFor();
  await page.locator("#dupPanel-task", { hasText: "当前这个视频库还没有重复视频扫描任务。" }).waitFor();
  assert.equal(await page.locator("#dupPanel-groups").isHidden(), true);
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.mobile.selectedLibraryPath")), BETA);
  await page.locator('[data-dup-tab="groups"]').click();
  await page.waitForURL((u) => !u.searchParams.has("tab"));
  const link = page.locator(".dup-file a.dup-file-name").first();
  const href = await link.getAttribute("href");
  assert.ok(href.startsWith("./player.html?"), href);
  assert.equal(await link.getAttribute("target"), null);
  assert.equal(await link.getAttribute("aria-label"), `打开 ${HOSTILE}`);
  const ctx = JSON.parse(Buffer.from(new URL(href, servers.base).searchParams.get("ctx"), "base64url").toString("utf8"));
  assert.deepEqual(ctx, { v: 1, source: "duplicate-videos", route: "/m/duplicate-videos.html", params: { libraryPath: BETA } });
  assert.equal(await page.locator(".dup-group").nth(1).locator(".dup-file-name").nth(1).textContent(), "未命名视频");
  assert.deepEqual(errors, []);
  await screenshot(page, "duplicates-phone");
  await page.close();
});
