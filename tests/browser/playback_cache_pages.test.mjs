// The 360p pages, desktop and phone, on a stand-in for
// /api/playback-cache/state: durations, speeds and sizes, the player links
// of each list, the two delete confirmations of a copy and of a failed
// record, the retry buttons. The real server's case is in
// playback_cache_end_to_end.test.mjs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, captureRequests, screenshot, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;

const ALPHA = "/srv/videos/alpha";
const LIBRARIES = [{ rootPath: ALPHA, displayName: "动画", videoCount: 3 }];
const HOSTILE = `<img src=x onerror="window.__pwned=1">.mp4`;

function entry(fields) {
  return {
    videoCode: "VID-00000000000A", fileName: "a.mp4", currentPath: `${ALPHA}/a.mp4`, libraryPath: ALPHA,
    startedAt: "2026-12-01T10:00:00Z", updatedAt: "2026-12-01T10:05:00Z", ...fields,
  };
}

const RUNNING = entry({ videoCode: "VID-0000000000R1", fileName: "run.mp4", status: "generating", elapsedSeconds: 5000,
  speedRatio: 0.5, progressCurrent: 0, progressTotal: 0 });
const READY = entry({ videoCode: "VID-0000000000D1", fileName: HOSTILE, status: "ready", fileSize: 1536, sourceFileSize: 10240,
  elapsedSeconds: 59.6, durationSeconds: 5000, finishedAt: "2026-12-01T10:06:00Z", thumbnailUrl: "/thumbnails/x/1.jpg",
  thumbnailUrls: ["/thumbnails/x/1.jpg", "/thumbnails/x/2.jpg", "//evil.example/3.jpg"] });
const FAILED = entry({ videoCode: "VID-0000000000F1", fileName: "bad.mp4", status: "failed", error: "", speedRatio: 12,
  elapsedSeconds: 30 });

// A 1x1 PNG for the thumbnails the cards show.
const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

// Answers the state route from `reply(query)`; the posts from `posts`.
async function stubRoutes(page, reply, posts = {}) {
  await page.route((url) => url.pathname.startsWith("/thumbnails/x/"), (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: PIXEL }));
  await page.route((url) => url.pathname === "/api/playback-cache/state", (route) =>
    route.fulfill({ json: reply(new URL(route.request().url()).searchParams) }));
  for (const name of ["retry", "delete", "cancel"]) {
    await page.route((url) => url.pathname === `/api/playback-cache/${name}`, (route) =>
      route.fulfill(posts[name] || { json: { message: `已${name}` } }));
  }
}

function fullReply(q) {
  return { selectedLibraryPath: q.get("libraryPath") || ALPHA, libraries: LIBRARIES,
    runningJobs: [RUNNING], readyJobs: [READY], failedJobs: [FAILED] };
}

function watchErrors(page) {
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  return errors;
}

function playerLink(href) {
  const url = new URL(href, "http://127.0.0.1/m/");
  const ctx = JSON.parse(Buffer.from(url.searchParams.get("ctx"), "base64url").toString("utf8"));
  return { url, ctx };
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

test("each list shows its times, speeds and sizes; finished copies open the player on the 360p source", async () => {
  const page = await desktop.newPage();
  const errors = watchErrors(page);
  await stubRoutes(page, fullReply);
  await page.goto(`${servers.base}/playback-cache.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=running`);
  const running = page.locator("#cacheList-running .cache-card");
  await running.waitFor();
  assert.equal(await page.locator("#cacheTitle").textContent(), "动画 · 360p视频");
  assert.equal(await page.locator("#cacheSummary").textContent(), "当前视频库共有 1 个运行中任务、1 个已生成 360p、1 个失败任务。");
  assert.equal(await running.locator(".task-badge").textContent(), "0%");
  assert.match(await running.locator(".task-card-stats").textContent(), /^开始：.* · 更新：.* · 已运行 01:23:20 · 0\.5x 实时$/);
  assert.equal(await running.locator(".task-card-line").nth(1).textContent(), "进度 0/100 · 输出 360p / 550kbps");
  let link = playerLink(await running.locator("a.cache-name").getAttribute("href"));
  assert.equal(link.url.searchParams.get("quality"), null);
  assert.equal(link.url.searchParams.get("code"), RUNNING.videoCode);
  assert.deepEqual(link.ctx, { v: 1, source: "playback-cache", route: "/playback-cache.html", params: { libraryPath: ALPHA } });
  await screenshot(page, "playback-cache-running");

  await page.locator('[data-cache-tab="ready"]').click();
  await page.waitForURL((u) => !u.searchParams.has("taskTab"));
  const ready = page.locator("#cacheList-ready .cache-ready-card");
  assert.equal(await ready.locator("a.cache-name").textContent(), HOSTILE);
  const facts = await ready.locator(".cache-facts li").allTextContents();
  assert.match(facts[0], /^完成于 \d/);
  assert.deepEqual(facts.slice(1), ["360p / 550kbps", "360p大小 1.5 KB", "原视频大小 10 KB", "转码耗时 01:00", "平均速度 未知倍率",
    "原始时长 01:23:20"]);
  assert.equal(await ready.locator(".cache-thumb img").getAttribute("src"), `/thumbnails/x/1.jpg?v=${encodeURIComponent(READY.updatedAt)}`);
  for (const selector of ["a.cache-name", "a.cache-thumb"]) {
    link = playerLink(await ready.locator(selector).getAttribute("href"));
    assert.equal(link.url.searchParams.get("quality"), "low");
    assert.equal(await ready.locator(selector).getAttribute("target"), "_blank");
  }
  assert.equal(await ready.locator(".cache-delete").getAttribute("aria-label"), `删除 ${HOSTILE} 的 360p`);
  await screenshot(page, "playback-cache-ready");

  await page.locator('[data-cache-tab="failed"]').click();
  const failed = page.locator("#cacheList-failed .cache-card");
  assert.match(await failed.locator(".task-card-stats").textContent(), /^最近更新：.* · 已运行 00:30 · 12x 实时$/);
  assert.equal(await failed.locator(".task-card-error").textContent(), "生成 360p 失败");
  link = playerLink(await failed.locator("a.cache-name").getAttribute("href"));
  assert.equal(link.url.searchParams.get("quality"), null);
  assert.equal(new URL(page.url()).searchParams.get("taskTab"), "failed");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test("deleting a finished copy and a failed record confirms twice, each in its own words", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page, fullReply);
  const posts = captureRequests(page, (url) => url.pathname === "/api/playback-cache/delete");
  await page.goto(`${servers.base}/playback-cache.html?libraryPath=${encodeURIComponent(ALPHA)}`);
  const confirm = page.locator(".shared-confirm-modal");
  const cases = [
    { tab: "ready", control: "#cacheList-ready .cache-delete", code: READY.videoCode,
      steps: [["确认删除 360p", `确定要删除“${HOSTILE}”的 360p 吗？`], ["最后确认删除 360p", `最后确认：删除“${HOSTILE}”的 360p`]] },
    { tab: "failed", control: "#cacheList-failed .cache-delete", code: FAILED.videoCode,
      steps: [["确认删除失败任务", "确定要删除“bad.mp4”的 360p 失败任务吗？"],
        ["最后确认删除失败任务", "最后确认：删除“bad.mp4”的 360p 失败任务"]] },
  ];
  for (const c of cases) {
    await page.locator(`[data-cache-tab="${c.tab}"]`).click();
    await page.locator(c.control).click();
    for (const [title, lead] of c.steps) {
      await confirm.locator(".shared-confirm-title", { hasText: title }).waitFor();
      assert.equal(await confirm.locator(".shared-confirm-lead").textContent(), lead, c.tab);
      await confirm.locator(".shared-confirm-submit").click();
    }
    await page.locator("#cacheFeedback-toast", { hasText: "已delete" }).waitFor();
    assert.deepEqual(JSON.parse(posts.at(-1).body), { libraryPath: ALPHA, videoCode: c.code });
  }
  assert.equal(posts.length, 2);

  // Backing out at the second question sends nothing.
  await page.locator("#cacheList-failed .cache-delete").click();
  await confirm.locator(".shared-confirm-submit").click();
  await confirm.locator(".shared-confirm-title", { hasText: "最后确认删除失败任务" }).waitFor();
  await confirm.locator(".shared-confirm-cancel").click();
  await confirm.waitFor({ state: "hidden" });
  assert.equal(posts.length, 2);
  await page.close();
});

test("retry buttons: one failed copy, all of them, and none without a library", async () => {
  const page = await desktop.newPage();
  let libraries = LIBRARIES;
  await stubRoutes(page, (q) => libraries.length ? fullReply(q)
    : { selectedLibraryPath: "", libraries: [], runningJobs: [], readyJobs: [], failedJobs: [FAILED] },
  { retry: { status: 400, json: { error: "当前视频库没有可重试的失败任务" } } });
  expectConsoleError(page, /status of 400/);
  const posts = captureRequests(page, (url) => url.pathname === "/api/playback-cache/retry");
  await page.goto(`${servers.base}/playback-cache.html?taskTab=failed`);
  await page.locator("#cacheList-failed .cache-retry").click();
  await page.locator("#cacheFeedback-toast", { hasText: "当前视频库没有可重试的失败任务" }).waitFor();
  assert.equal(await page.locator("#cacheRetryAll").isDisabled(), false);
  await Promise.all([page.waitForRequest((r) => r.url().endsWith("/api/playback-cache/retry")), page.locator("#cacheRetryAll").click()]);
  assert.deepEqual(posts.map((p) => JSON.parse(p.body)), [
    { libraryPath: ALPHA, videoCode: FAILED.videoCode }, { libraryPath: ALPHA, videoCode: "" }]);

  libraries = [];
  await page.reload();
  await page.locator("#cacheSummary", { hasText: "请选择一个视频库查看 360p 视频。" }).waitFor();
  assert.equal(await page.locator("#cacheRetryAll").isDisabled(), true);
  await page.locator("#cacheList-failed .cache-retry").click();
  assert.equal(posts.length, 2);
  await page.close();
});

test("the phone page: same-tab links under /m/, the failed-record wording in both confirmations", async () => {
  const page = await phone.newPage();
  const errors = watchErrors(page);
  await stubRoutes(page, fullReply);
  const posts = captureRequests(page, (url) => url.pathname === "/api/playback-cache/delete");
  await page.goto(`${servers.base}/m/playback-cache.html`);
  await page.evaluate((p) => window.localStorage.setItem("selvane.mobile.selectedLibraryPath", p), ALPHA);
  const asked = captureRequests(page, (url) => url.pathname === "/api/playback-cache/state");
  await page.goto(`${servers.base}/m/playback-cache.html`);
  const ready = page.locator("#cacheList-ready .cache-mobile-ready");
  await ready.waitFor();
  assert.equal(new URLSearchParams(asked.at(-1).search).get("libraryPath"), ALPHA);
  assert.equal(await page.locator("#cacheTotal").textContent(), "3 项");
  const href = await ready.locator("a.mobile-video-card").getAttribute("href");
  assert.ok(href.startsWith("./player.html?"), href);
  let link = playerLink(href);
  assert.equal(link.url.searchParams.get("quality"), "low");
  assert.deepEqual(link.ctx.params, { libraryPath: ALPHA });
  assert.equal(await ready.locator(".mobile-video-badge").textContent(), "01:23:20");
  // The carousel takes only this server's thumbnails: two of three.
  assert.equal(await ready.locator(".thumbnail-carousel-toggle").count(), 1);
  await screenshot(page, "playback-cache-phone");

  await page.locator('[data-cache-tab="failed"]').click();
  await page.waitForURL((u) => u.searchParams.get("taskTab") === "failed");
  link = playerLink(await page.locator("#cacheList-failed a.cache-name").getAttribute("href"));
  assert.equal(link.url.searchParams.get("quality"), null);
  assert.deepEqual(link.ctx.params, { libraryPath: ALPHA, taskTab: "failed" });
  const questions = [];
  page.on("dialog", (dialog) => {
    questions.push(dialog.message());
    return dialog.accept();
  });
  await page.locator("#cacheList-failed .cache-delete-text", { hasText: "删除失败记录" }).click();
  await page.locator("#cacheFeedback-toast", { hasText: "已delete" }).waitFor();
  assert.deepEqual(questions, ["确定要删除“bad.mp4”的失败任务吗？\n\n如果存在残留 360p 缓存文件也会一并删除。",
    "最后确认：删除“bad.mp4”的失败任务记录？"]);
  assert.deepEqual(JSON.parse(posts.at(-1).body), { libraryPath: ALPHA, videoCode: FAILED.videoCode });
  assert.deepEqual(errors, []);
  await page.close();
});
