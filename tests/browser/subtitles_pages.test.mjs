// The subtitle pages, desktop and phone, on stand-ins for the subtitle
// routes and the track files: retry while AI is not ready, the text viewer
// (track order, cue times and their player links, the WebVTT header left
// out, cue text kept as text, a plain file), a delete that closes the open
// viewer, and the phone viewer kept in the URL.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, captureRequests, screenshot } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;

const ALPHA = "/srv/videos/alpha";
const LIBRARIES = [{ rootPath: ALPHA, displayName: "动画", videoCount: 3 }];
const NOT_READY = { subtitle: { ready: false, blocking: true, code: "runtime_missing", message: "AI 运行环境尚未安装" } };
const HOSTILE = `<img src=x onerror="window.__pwned=1">`;

function job(fields) {
  return { videoCode: "VID-000000000001", fileName: "a.mp4", currentPath: `${ALPHA}/a.mp4`, libraryPath: ALPHA,
    status: "completed", progressCurrent: 0, progressTotal: 0, trackCount: 2, detectedLanguage: "en",
    createdAt: "2026-12-01T10:00:00Z", startedAt: "2026-12-01T10:00:00Z", updatedAt: "2026-12-01T10:05:00Z",
    finishedAt: "2026-12-01T10:05:00Z", ...fields };
}

const DONE = job({});
const PLAIN = job({ videoCode: "VID-000000000002", fileName: "plain.mp4" });
const FAILED = job({ videoCode: "VID-000000000003", fileName: "bad.mp4", status: "failed", error: "语音识别失败", finishedAt: undefined });
const RUNNING = job({ videoCode: "VID-000000000004", fileName: "run.mp4", status: "running", progressCurrent: 1, progressTotal: 4,
  model: "", message: "", finishedAt: undefined });

const VTT = `\uFEFFWEBVTT\r\nKind: captions\r\n\r\nNOTE a remark\r\n\r\n1\r\n00:00:01.000 --> 00:00:02.500 align:start\r\n<b>Hello</b> {\\an8}there\r\n\r\n` +
  `00:01:05.250 --> 00:01:07.000\r\n&lt;img src=x onerror="window.__pwned=2"&gt; &amp; ${HOSTILE}\r\nsecond line\r\n\r\n` +
  `bad --> 00:01:09.000\r\nno valid start\r\n`;
const SRT = "1\n00:00:03,000 --> 00:00:04,000\n你好\n";
const TRACKS = {
  [DONE.videoCode]: [
    { kind: "chinese", label: "中文", url: "/thumbnails/subs/a.zh.vtt", downloadUrl: "/thumbnails/subs/a.zh.srt", updatedAt: DONE.updatedAt },
    { kind: "source", label: "原文（英语）", url: "/thumbnails/subs/a.src.vtt", updatedAt: DONE.updatedAt },
  ],
  [PLAIN.videoCode]: [{ kind: "source", label: "原文", url: "/thumbnails/subs/plain.vtt", updatedAt: PLAIN.updatedAt }],
};
const FILES = {
  "/thumbnails/subs/a.src.vtt": VTT,
  "/thumbnails/subs/a.zh.srt": SRT,
  "/thumbnails/subs/plain.vtt": "just words\n\nmore &amp; words\n",
};

// Stand-ins for the four subtitle routes and the track files; `lists` are
// the library's jobs, changed by the delete route.
async function stubRoutes(page, { aiReadiness = { subtitle: { ready: true } }, lists } = {}) {
  const state = lists || { runningJobs: [RUNNING], completedJobs: [DONE, PLAIN], failedJobs: [FAILED] };
  await page.route((url) => url.pathname === "/api/subtitles/state", (route) =>
    route.fulfill({ json: { selectedLibraryPath: ALPHA, libraries: LIBRARIES, aiReadiness, ...state } }));
  await page.route((url) => url.pathname === "/api/videos/subtitles/state", (route) => {
    const code = new URL(route.request().url()).searchParams.get("code");
    return route.fulfill({ json: { videoCode: code, tracks: TRACKS[code] || [] } });
  });
  await page.route((url) => url.pathname === "/api/videos/subtitles/generate", (route) =>
    route.fulfill({ status: 202, json: { message: "已开始生成字幕" } }));
  await page.route((url) => url.pathname === "/api/videos/subtitles/delete", (route) => {
    const code = JSON.parse(route.request().postData()).videoCode;
    state.completedJobs = state.completedJobs.filter((j) => j.videoCode !== code);
    return route.fulfill({ json: { message: "已删除视频字幕。" } });
  });
  await page.route((url) => url.pathname.startsWith("/thumbnails/subs/"), (route) => {
    const body = FILES[new URL(route.request().url()).pathname];
    return body === undefined ? route.fulfill({ status: 404, body: "404 page not found" })
      : route.fulfill({ status: 200, contentType: "text/vtt; charset=utf-8", body });
  });
  return state;
}

function watchErrors(page) {
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  return errors;
}

function decodeLink(href) {
  const url = new URL(href, "http://127.0.0.1/m/");
  return { url, ctx: JSON.parse(Buffer.from(url.searchParams.get("ctx"), "base64url").toString("utf8")) };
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

test("with AI not ready, retry waits for it and the summary says why", async () => {
  for (const phoneLayout of [false, true]) {
    const page = await (phoneLayout ? phone : desktop).newPage();
    await stubRoutes(page, { aiReadiness: NOT_READY });
    const posts = captureRequests(page, (url) => url.pathname === "/api/videos/subtitles/generate");
    await page.goto(`${servers.base}${phoneLayout ? "/m" : ""}/subtitles.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=failed`);
    const retry = page.locator("#subtitleList-failed .subtitle-retry");
    await retry.waitFor();
    assert.equal(await retry.textContent(), "等待 AI 就绪");
    assert.equal(await retry.isDisabled(), true);
    assert.equal(await retry.getAttribute("title"), "AI 运行环境尚未安装");
    const summary = await page.locator("#subtitleSummary").textContent();
    assert.ok(summary.endsWith("。 当前字幕生成功能不可用：AI 运行环境尚未安装"), summary);
    assert.ok(summary.startsWith("当前视频库共有 4 个字幕任务：运行中 1 个，已完成 2 个，失败 1 个。"), summary);
    await retry.click({ force: true });
    assert.deepEqual(posts, []);
    await screenshot(page, `subtitles-not-ready${phoneLayout ? "-phone" : ""}`);
    await page.close();
  }

  // Ready: the same button retries and the page reloads.
  const page = await desktop.newPage();
  await stubRoutes(page);
  const posts = captureRequests(page, (url) => url.pathname === "/api/videos/subtitles/generate");
  await page.goto(`${servers.base}/subtitles.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=failed`);
  await page.locator("#subtitleList-failed .subtitle-retry", { hasText: "重试这个任务" }).click();
  await page.locator("#subtitleFeedback-toast", { hasText: "已开始生成字幕" }).waitFor();
  assert.deepEqual(JSON.parse(posts[0].body), { videoCode: FAILED.videoCode });
  await page.close();
});

test("the viewer lists tracks in order and shows cues with links to their start, as text only", async () => {
  const page = await desktop.newPage();
  const errors = watchErrors(page);
  await stubRoutes(page);
  const files = captureRequests(page, (url) => url.pathname.startsWith("/thumbnails/subs/"));
  await page.goto(`${servers.base}/subtitles.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=bogus`);
  await page.waitForURL((u) => !u.searchParams.has("taskTab"));
  assert.equal(await page.locator('[data-subtitle-tab="completed"]').getAttribute("aria-selected"), "true");
  const card = page.locator(`#subtitleList-completed [data-video-code="${DONE.videoCode}"]`);
  await card.locator(".subtitle-view").click();
  const viewer = page.locator("#subtitleViewer");
  await viewer.locator(".subtitle-cue").first().waitFor();
  assert.equal(await page.locator("#subtitleViewerTitle").textContent(), "a.mp4");
  assert.match(await page.locator("#subtitleViewerMeta").textContent(), /^完成于 .+ · 原文 en · 点击时间跳转播放$/);
  assert.deepEqual(await viewer.locator(".subtitle-track").allTextContents(), ["原文（英语）", "中文"]);
  assert.equal(await viewer.locator(".subtitle-track.is-active").textContent(), "原文（英语）");
  const cues = viewer.locator(".subtitle-cue");
  assert.equal(await cues.count(), 2);
  assert.deepEqual(await cues.locator(".subtitle-cue-time").allTextContents(), ["00:00:01", "00:01:05.250"]);
  assert.deepEqual(await cues.locator(".subtitle-cue-text").allTextContents(), [
    "Hello there",
    `<img src=x onerror="window.__pwned=2"> &\nsecond line`,
  ]);
  assert.equal(await viewer.locator("img").count(), 0);
  assert.ok(!(await viewer.locator("#subtitleViewerContent").textContent()).includes("WEBVTT"));
  const time = cues.nth(1).locator(".subtitle-cue-time");
  assert.equal(await time.getAttribute("aria-label"), "跳转到 00:01:05.250 播放");
  const link = decodeLink(await time.getAttribute("href"));
  assert.equal(link.url.pathname, "/player.html");
  assert.equal(link.url.searchParams.get("t"), "65.25");
  assert.equal(link.url.searchParams.get("code"), DONE.videoCode);
  assert.deepEqual(link.ctx, { v: 1, source: "subtitles", route: "/subtitles.html", params: { libraryPath: ALPHA } });
  assert.equal(files[0].path, "/thumbnails/subs/a.src.vtt");
  assert.equal(new URLSearchParams(files[0].search).get("v"), DONE.updatedAt);
  await screenshot(page, "subtitles-viewer");

  // The Chinese track reads its SRT download; going back uses the cache.
  await viewer.locator(".subtitle-track", { hasText: "中文" }).click();
  await viewer.locator(".subtitle-cue-time", { hasText: "00:00:03" }).waitFor();
  await viewer.locator(".subtitle-track", { hasText: "原文" }).click();
  await viewer.locator(".subtitle-cue-time", { hasText: "00:01:05.250" }).waitFor();
  assert.deepEqual(files.map((f) => f.path), ["/thumbnails/subs/a.src.vtt", "/thumbnails/subs/a.zh.srt"]);
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "hidden" });

  // A file without cues shows its plain lines.
  await page.locator(`#subtitleList-completed [data-video-code="${PLAIN.videoCode}"] .subtitle-view`).click();
  await viewer.locator(".subtitle-plain-text").waitFor();
  assert.equal(await viewer.locator(".subtitle-plain-text").textContent(), "just words\nmore & words");
  await viewer.locator("#subtitleViewerClose").click();
  await viewer.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test("deleting the video shown in the viewer closes the viewer and reloads the list", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page);
  const posts = captureRequests(page, (url) => url.pathname === "/api/videos/subtitles/delete");
  await page.goto(`${servers.base}/subtitles.html?libraryPath=${encodeURIComponent(ALPHA)}`);
  const card = page.locator(`#subtitleList-completed [data-video-code="${DONE.videoCode}"]`);
  await card.locator(".subtitle-view").click();
  const viewer = page.locator("#subtitleViewer");
  await viewer.locator(".subtitle-cue").first().waitFor();
  // The card's delete button sits under the open dialog; send its click directly.
  await card.locator(".cache-delete").dispatchEvent("click");
  const confirm = page.locator(".shared-confirm-modal");
  for (const [title, lead] of [["确认删除视频字幕", "确定要删除“a.mp4”的字幕吗？"], ["最后确认删除字幕", "最后确认：删除“a.mp4”的字幕"]]) {
    await confirm.locator(".shared-confirm-title", { hasText: title }).waitFor();
    assert.equal(await confirm.locator(".shared-confirm-lead").textContent(), lead);
    assert.equal(await confirm.locator(".shared-confirm-path").textContent(), ALPHA);
    await confirm.locator(".shared-confirm-submit").click();
  }
  await viewer.waitFor({ state: "hidden" });
  await page.locator(`#subtitleList-completed [data-video-code="${DONE.videoCode}"]`).waitFor({ state: "detached" });
  assert.deepEqual(JSON.parse(posts[0].body), { videoCode: DONE.videoCode });
  assert.equal(await page.locator('[data-subtitle-tab="completed"] .task-tab-count').textContent(), "1");
  await page.close();
});

test("the phone viewer follows its URL: opened on the asked track, dropped for a video not completed", async () => {
  const page = await phone.newPage();
  const errors = watchErrors(page);
  await stubRoutes(page);
  await page.goto(`${servers.base}/m/subtitles.html?libraryPath=${encodeURIComponent(ALPHA)}` +
    `&subtitleVideoCode=${DONE.videoCode}&subtitleTrack=chinese`);
  const viewer = page.locator("#subtitleViewer");
  await viewer.locator(".subtitle-cue-time", { hasText: "00:00:03" }).waitFor();
  assert.equal(await viewer.locator(".subtitle-track.is-active").textContent(), "中文");
  const href = await viewer.locator(".subtitle-cue-time").getAttribute("href");
  assert.ok(href.startsWith("./player.html?"), href);
  assert.equal(decodeLink(href).url.searchParams.get("t"), "3");
  assert.equal(await page.evaluate(() => document.body.style.position), "fixed");
  await screenshot(page, "subtitles-phone-viewer");
  await viewer.locator(".subtitle-track", { hasText: "原文" }).click();
  await page.waitForURL((u) => u.searchParams.get("subtitleTrack") === "source");
  await viewer.locator("#subtitleViewerClose").click();
  await page.waitForURL((u) => !u.searchParams.has("subtitleVideoCode") && !u.searchParams.has("subtitleTrack"));
  assert.equal(await page.evaluate(() => document.body.style.position), "");

  await page.goto(`${servers.base}/m/subtitles.html?libraryPath=${encodeURIComponent(ALPHA)}&taskTab=failed` +
    `&subtitleVideoCode=${FAILED.videoCode}`);
  await page.waitForURL((u) => !u.searchParams.has("subtitleVideoCode"));
  assert.equal(await viewer.isHidden(), true);
  assert.equal(new URL(page.url()).searchParams.get("taskTab"), "failed");
  const card = page.locator("#subtitleList-failed .subtitle-card");
  assert.equal(await card.locator(".task-card-error").textContent(), "语音识别失败");
  assert.equal(await page.locator("#subtitleTotal").textContent(), "4 项");
  await page.locator('[data-subtitle-tab="completed"]').click();
  const done = page.locator(`#subtitleList-completed [data-video-code="${DONE.videoCode}"]`);
  assert.equal(await done.locator(".media-placeholder").textContent(), "CC");
  const ctx = decodeLink(await done.locator("a.mobile-video-card").getAttribute("href")).ctx;
  assert.deepEqual(ctx.params, { libraryPath: ALPHA });
  assert.deepEqual(errors, []);
  await screenshot(page, "subtitles-phone");
  await page.close();
});
