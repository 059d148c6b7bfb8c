// The tools and panels of the phone player at 390x844 with an iPhone user
// agent: the A-B points with GIFs and clips, captures, votes, the library's
// multi-player queue, tag selects and subtitles. The limits, second buckets
// and capture file names are the desktop player's (SelvanePlayerRules);
// texts and time formats are the phone's own. Most cases stub the video
// routes and play one small real video; the last one makes a capture and a
// clip on the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, screenshot, makeVideo, addLibrary, call, expectConsoleError, isolatedPage, fulfillRange } from "./harness.mjs";

let servers;
let browser;
let phone;
let cookie;
let longVideo;

const CODE = "VID-0000000000F1";
const LIBRARY = "/videos";
const QUEUE_KEY = `selvane-multi-player-library:${LIBRARY}`;
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

function videoRecord(overrides = {}) {
  return {
    uniqueCode: CODE,
    fileName: "旅行:一.mp4",
    currentPath: "/videos/旅行:一.mp4",
    libraryPath: LIBRARY,
    durationSeconds: 62,
    updatedAt: "2026-12-01T10:00:00Z",
    thumbnailUrls: [],
    playerFrames: [],
    playerGifs: [],
    playerClips: [],
    ...overrides,
  };
}

function ffmpegVideo(file, seconds) {
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=160x90:rate=5:duration=${seconds}`,
    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart", file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
  return file;
}

// Stubs the page's routes; `routes` maps a path to (request, url) => [status, body].
async function stubTools(page, { video = videoRecord(), detail = {}, routes = {} } = {}) {
  const seen = {};
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && (url.pathname.startsWith("/api/") || url.pathname.startsWith("/thumbnails/")), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    (seen[url.pathname] ||= []).push(request);
    const json = ([status, body]) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    if (url.pathname.startsWith("/thumbnails/")) {
      if (url.pathname.endsWith(".mp4")) return fulfillRange(route, longVideo);
      if (url.pathname.endsWith(".vtt")) return route.fulfill({ status: 200, contentType: "text/vtt", body: "WEBVTT\n\n00:00.000 --> 00:02.000\n字幕\n" });
      return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
    }
    if (routes[url.pathname]) return json(routes[url.pathname](request, url));
    switch (url.pathname) {
      case "/api/videos/detail":
        return json([200, { video, library: { rootPath: LIBRARY, displayName: "videos", thumbnailMode: "grid" }, likeCount: 0, ...detail }]);
      case "/api/videos/playback/state":
        return json([200, {
          videoCode: CODE,
          original: { quality: "original", label: "原片", status: "ready", ready: true, url: `/api/videos/source?code=${CODE}`, codecName: "h264", width: 160, height: 90 },
          low: { quality: "low", status: "missing" },
        }]);
      case "/api/videos/source":
        return fulfillRange(route, longVideo);
      case "/api/videos/subtitles/state":
        return json([200, { videoCode: CODE, job: { status: "missing", message: "当前视频还没有生成字幕。" }, tracks: [], aiReadiness: { subtitle: { ready: true } } }]);
      case "/api/videos/clip/state":
        return json([200, { videoCode: CODE, job: { status: "missing" } }]);
      case "/api/videos/persons":
        return json([200, { videoCode: CODE, videoPersons: [] }]);
      case "/api/library":
        return json([200, { videos: [], videoPage: 1, videoPageSize: 20, videoTotalCount: 0, videoTotalPages: 1 }]);
      case "/api/videos/playback-heartbeat":
        return json([200, { accepted: true }]);
      default:
        return route.continue();
    }
  });
  return seen;
}

async function openPlayer(page, { ready = true } = {}) {
  await page.goto(`${servers.base}/m/player.html?code=${CODE}`, { waitUntil: "domcontentloaded" });
  if (!ready) {
    await page.waitForFunction(() => document.getElementById("playerTitle").textContent !== "播放器");
    return;
  }
  await page.waitForFunction(() => {
    const v = document.getElementById("playerVideo");
    return v.readyState >= 2 && v.duration > 0;
  }, null, { timeout: 20000 });
}

// Pauses the video at a second and waits until the picture is there.
async function setTime(page, second) {
  await page.evaluate(async (t) => {
    const v = document.getElementById("playerVideo");
    v.pause();
    if (Math.abs(v.currentTime - t) > 0.0005) {
      const seeked = new Promise((resolve) => v.addEventListener("seeked", resolve, { once: true }));
      v.currentTime = t;
      await seeked;
    }
    if (v.readyState < 2) await new Promise((resolve) => v.addEventListener("loadeddata", resolve, { once: true }));
    v.dispatchEvent(new Event("timeupdate"));
  }, second);
}

async function toastIs(page, text) {
  await page.waitForFunction((want) => document.querySelector("#playerFeedback-toast .shell-feedback-text")?.textContent === want, text);
}

function posts(seen, pathname) {
  return (seen[pathname] || []).filter((r) => r.method() === "POST");
}

// A tool that is not ready is only marked aria-disabled, so a tap can say
// why; Playwright's click would wait for it to become enabled.
const tap = (page, id) => page.locator(`#${id}`).click({ force: true });
const softDisabled = (page, id) => page.locator(`#${id}`).getAttribute("aria-disabled");

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const token = await login(phone, servers, await servers.register());
  cookie = `${servers.cookieName}=${token}`;
  // 62 s at 5 frames a second: long enough for a 60 s range, quick to make.
  longVideo = ffmpegVideo(path.join(servers.root, "fixtures", "long.mp4"), 62);
});

after(async () => {
  if (phone) assert.deepEqual(phone.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("both players take their limits, buckets, capture names, vote rule and queue form from the shared rules", async () => {
  const page = await phone.newPage();
  await page.goto(`${servers.base}/m/player.html`, { waitUntil: "domcontentloaded" });
  await toastIs(page, "缺少视频编号，暂时无法打开移动播放器。");
  const capture = [{ kind: "Capture", captureSecond: 11.6, url: "/thumbnails/fake/c.png" }];
  const gif = [{ startSecond: 1.4, endSecond: 8.6, url: "/thumbnails/fake/g.gif" }];
  const cases = [
    ["rangeReady", [1, 9, 8, []], true],
    ["rangeReady", [1, 9.1, 8, []], false],
    ["rangeReady", [1, 61, 60, []], true],
    ["rangeReady", [1, 61.1, 60, []], false],
    ["rangeReady", [1, 9, 8, gif], false],
    ["rangeReady", [9, 9, 8, []], false],
    ["findCaptureAt", [capture, 12.4], capture[0]],
    ["findCaptureAt", [capture, 12.6], null],
    ["voteAllowed", ["idle", false, 0], false],
    ["voteAllowed", ["liked", false, 1], true],
    ["voteAllowed", ["locked", true, 3], false],
    ["nextVoteState", ["liked", false], "locked"],
    ["nextVoteState", ["idle", false], "disliked"],
    ["captureUploadFileName", ["旅行:一.mp4", CODE, 3723.4567, "NOW"], "旅行_一-01-02-03-457-20261215-093005.png"],
  ];
  for (const [fn, args, want] of cases) {
    const got = await page.evaluate(([f, a]) => {
      const list = a.map((x) => (x === "NOW" ? new Date(2026, 11, 15, 9, 30, 5) : x));
      return window.SelvanePlayerRules[f](...list);
    }, [fn, args]);
    assert.deepEqual(got, want, `${fn}(${JSON.stringify(args)})`);
  }
  // A queue keeps its empty slots in place and drops a repeated code.
  const queue = await page.evaluate(() => window.SelvaneWebShared.normalizeStoredCodeList(["", "VID-A", " ", "VID-A", "VID-B"], { limit: 4, unique: true }));
  assert.deepEqual(queue, ["", "VID-A", "", "VID-B"]);
  await page.close();
});

test("A-B points: B after A, an 8 s GIF and a 60 s clip at most, a saved range is not made twice, and a clip job is followed", async () => {
  // A faked clock needs a context of its own.
  const page = await isolatedPage(phone);
  await page.clock.install();
  const clipReply = { videoCode: CODE, job: { status: "pending", message: "短视频排队中。" } };
  let clipState = { videoCode: CODE, job: { status: "missing" } };
  const seen = await stubTools(page, {
    routes: {
      "/api/videos/gif": (r) => [201, { gif: { ...JSON.parse(r.postData()), url: "/thumbnails/fake/a.gif", createdAt: "2026-12-15T10:00:00Z" } }],
      "/api/videos/clip": () => {
        clipState = clipReply;
        return [202, { state: clipReply }];
      },
      "/api/videos/clip/state": () => [200, clipState],
    },
  });
  await openPlayer(page);
  const start = page.locator("#playerAbStartButton");
  const end = page.locator("#playerAbEndButton");

  await setTime(page, 1);
  await start.click();
  await toastIs(page, "已设置 A 点：00:01");
  assert.equal(await start.textContent(), "A 点 00:01");
  await end.click();
  await toastIs(page, "B 点必须在 A 点之后。");
  await setTime(page, 5);
  assert.equal(await end.textContent(), "B 点 +00:04");

  await setTime(page, 9.1);
  await end.click();
  assert.equal(await end.textContent(), "B 点 00:09");
  assert.equal(await softDisabled(page, "playerGifButton"), "true");
  await tap(page, "playerGifButton");
  await toastIs(page, "请先设置 8 秒以内的 A-B 区间，再生成 GIF。");
  assert.equal(posts(seen, "/api/videos/gif").length, 0);

  await setTime(page, 9);
  await end.click();
  assert.equal(await softDisabled(page, "playerGifButton"), "false");
  await tap(page, "playerGifButton");
  await toastIs(page, "已生成 GIF：00:01 -> 00:09");
  assert.deepEqual(JSON.parse(posts(seen, "/api/videos/gif")[0].postData()), { videoCode: CODE, startSecond: 1, endSecond: 9 });
  assert.equal(await page.locator("#playerGifStrip .mobile-player-asset-card").count(), 1);
  await tap(page, "playerGifButton");
  await toastIs(page, "该时间区间的 GIF 已存在：00:01 -> 00:09");
  assert.equal(posts(seen, "/api/videos/gif").length, 1);

  // The loop keeps playback between A and B: clear both points, then a new range.
  await page.locator("#playerAbClearButton").click();
  assert.deepEqual([await start.textContent(), await end.textContent()], ["A 点 --:--", "B 点 --:--"]);
  await setTime(page, 1);
  await start.click();
  await setTime(page, 61.1);
  await end.click();
  assert.equal(await softDisabled(page, "playerClipButton"), "true");
  await tap(page, "playerClipButton");
  await toastIs(page, "请先设置 60 秒以内的 A-B 区间，再生成短视频。");
  await setTime(page, 61);
  await end.click();
  await tap(page, "playerClipButton");
  await toastIs(page, "已开始在后台生成短视频：00:01 -> 01:01");
  assert.equal(await page.locator("#playerClipButton").textContent(), "短视频生成中…");
  assert.equal(await page.locator("#playerClipButton").isDisabled(), true);
  assert.equal(await page.locator("#playerClipStrip").textContent(), "短视频排队中。");

  clipState = { videoCode: CODE, job: { status: "completed" }, clip: { url: "/thumbnails/fake/a.mp4", startSecond: 1, endSecond: 61, createdAt: "2026-12-15T10:01:00Z" } };
  await page.clock.runFor(1500);
  await toastIs(page, "已生成短视频：00:01 -> 01:01");
  assert.equal(await page.locator("#playerClipStrip .mobile-player-asset-card").count(), 1);
  assert.equal(await page.locator("#playerClipButton").textContent(), "短视频");
  await screenshot(page, "mobile-player-tools");
  await page.close();
});

test("a capture is refused in the whole second of a saved one and otherwise uploads the picture under the shared file name", async () => {
  const page = await phone.newPage();
  const saved = { kind: "capture", captureSecond: 11.6, url: "/thumbnails/fake/c1.png", createdAt: "2026-12-15T09:00:00Z" };
  const seen = await stubTools(page, {
    video: videoRecord({ playerFrames: [saved] }),
    routes: { "/api/videos/capture": () => [201, { capture: { url: "/thumbnails/fake/c2.png", captureSecond: 14, width: 160, height: 90 } }] },
  });
  await openPlayer(page);
  await setTime(page, 12.4);
  assert.equal(await softDisabled(page, "playerCaptureButton"), "true");
  await tap(page, "playerCaptureButton");
  await toastIs(page, "当前时间点已截图：00:12");
  assert.equal(posts(seen, "/api/videos/capture").length, 0);

  await setTime(page, 14);
  assert.equal(await softDisabled(page, "playerCaptureButton"), "false");
  await page.evaluate(() => document.getElementById("playerVideo").play());
  await tap(page, "playerCaptureButton");
  await toastIs(page, "已暂停并保存截图：00:14");
  assert.equal(await page.evaluate(() => document.getElementById("playerVideo").paused), true);
  const body = posts(seen, "/api/videos/capture")[0].postDataBuffer().toString("utf8");
  assert.match(body, /name="capture"; filename="旅行_一-00-00-14-\d{3}-\d{8}-\d{6}\.png"/);
  assert.match(body, /name="width"\r\n\r\n160\r\n/);
  assert.match(body, /name="videoCode"\r\n\r\nVID-0000000000F1\r\n/);
  const cards = page.locator("#playerCaptureStrip .mobile-player-asset-card");
  assert.equal(await cards.count(), 2);
  await cards.nth(0).click();
  await toastIs(page, "已跳转到截图时间点：00:12");
  await page.waitForFunction(() => Math.abs(document.getElementById("playerVideo").currentTime - 11.6) < 0.01);
  await page.close();
});

test("votes, the multi-player queue and tag selects act on the video and report as the phone words them", async () => {
  const page = await phone.newPage();
  await page.addInitScript(([key]) => {
    if (!window.sessionStorage.getItem("seeded")) {
      window.sessionStorage.setItem("seeded", "1");
      window.localStorage.setItem(key, JSON.stringify(["VID-1", "", "VID-3", "VID-4"]));
    }
  }, [QUEUE_KEY]);
  let likes = 0;
  const joinErrors = expectConsoleError(page, /status of 500/);
  const group = { id: 1, name: "心情", tags: [{ id: 11, name: "开心" }, { id: 12, name: "平静" }] };
  const seen = await stubTools(page, {
    video: videoRecord({ assignedTags: [{ groupId: 1, groupName: "心情", tagId: 11, tagName: "开心" }] }),
    detail: { visibleTagGroups: [group] },
    routes: {
      "/api/videos/like": (r) => {
        likes += JSON.parse(r.postData()).delta;
        return [200, { likeCount: likes }];
      },
      "/api/videos/multi-player/join": () => [500, { error: "统计暂时不可用" }],
      "/api/video-tags/clear": () => [500, { error: "标签写入失败" }],
    },
  });
  await openPlayer(page, { ready: false });
  const like = page.locator("#playerVoteLikeButton");
  const dislike = page.locator("#playerVoteDislikeButton");
  assert.equal(await dislike.isDisabled(), true);
  assert.equal(await dislike.getAttribute("title"), "当前点赞数等于 0 不能踩");
  await page.locator("#playerLikeButton").click();
  await toastIs(page, "已为“旅行:一.mp4”点赞。");
  assert.equal(await like.isDisabled(), true);
  assert.equal(await dislike.getAttribute("title"), "撤回本页刚刚的点赞");
  await dislike.click();
  await toastIs(page, "已撤回“旅行:一.mp4”本页刚刚的点赞。");
  assert.deepEqual([await like.isDisabled(), await dislike.isDisabled()], [true, true]);
  assert.equal(await like.getAttribute("title"), "当前页面已经操作过，刷新后可再点一次");
  assert.deepEqual(posts(seen, "/api/videos/like").map((r) => JSON.parse(r.postData()).delta), [1, -1]);

  assert.equal(await page.locator("#playerMultiCountButton").textContent(), "3");
  await page.locator("#playerMultiButton").click();
  await toastIs(page, "已将“旅行:一.mp4”加入多视频播放，但统计写入失败：统计暂时不可用");
  assert.equal(joinErrors.length, 1);
  assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), QUEUE_KEY)), ["VID-1", CODE, "VID-3", "VID-4"]);
  assert.equal(await page.locator("#playerMultiButton").getAttribute("data-state"), "list");
  assert.equal(await page.locator("#playerMultiButton").getAttribute("title"), "当前视频已加入多视频播放，当前队列 4/4，点击打开播放列表");

  // The tag select shows the assigned tag; a refused change puts it back.
  const select = page.locator("#playerTagSelects select");
  assert.equal(await select.inputValue(), "11");
  await page.waitForFunction(() => document.querySelector("#playerTagSelects .mobile-select-trigger-label")?.textContent === "开心");
  await select.evaluate((s) => {
    s.value = "";
    s.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await toastIs(page, "标签写入失败");
  assert.equal(await select.inputValue(), "11");
  assert.equal(await select.isDisabled(), false);

  // After a reload the page may vote again; a full queue takes no fifth video.
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify(["VID-1", "VID-2", "VID-3", "VID-4"])), QUEUE_KEY);
  await page.reload({ waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => !document.getElementById("playerVoteLikeButton").disabled);
  await page.locator("#playerMultiButton").click();
  await toastIs(page, "当前视频库的多视频播放最多只能保留 4 个视频，请先到多视频播放页手动清除一个。");
  await page.locator("#playerMultiCountButton").click();
  await page.waitForURL(/\/m\/multi-player\.html\?libraryPath=%2Fvideos$/);
  await page.close();
});

test("subtitle tracks: a stored kind that is gone falls back to Chinese, and the choice is stored per video", async () => {
  const page = await phone.newPage();
  await page.addInitScript(([key]) => {
    if (!window.sessionStorage.getItem("seeded")) {
      window.sessionStorage.setItem("seeded", "1");
      window.localStorage.setItem(key, "japanese");
    }
  }, [`selvane.mobile.subtitle.${CODE}`]);
  const tracks = [
    { kind: "source", label: "原文", language: "en", url: "/thumbnails/fake/source.vtt", updatedAt: "1" },
    { kind: "chinese", label: "中文", language: "zh", url: "/thumbnails/fake/chinese.vtt", updatedAt: "2" },
  ];
  await stubTools(page, {
    routes: {
      "/api/videos/subtitles/state": () => [200, { videoCode: CODE, job: { status: "completed", message: "字幕已生成。" }, tracks, aiReadiness: { subtitle: { ready: false, message: "模型还在下载" } } }],
    },
  });
  await openPlayer(page, { ready: false });
  const active = () => page.locator("#playerSubtitleTracks .is-active").textContent();
  await page.waitForFunction(() => document.querySelectorAll("#playerSubtitleTracks button").length === 3);
  assert.equal(await active(), "中文");
  assert.equal(await page.locator("#playerSubtitleGenerateButton").textContent(), "等待 AI 就绪");
  assert.equal(await page.locator("#playerSubtitleGenerateButton").getAttribute("title"), "模型还在下载");
  assert.match(await page.locator("#playerVideo track").getAttribute("src"), /^\/thumbnails\/fake\/chinese\.vtt\?v=2$/);
  await page.locator("#playerSubtitleTracks button", { hasText: "关闭字幕" }).click();
  assert.equal(await page.locator("#playerVideo track").count(), 0);
  await page.locator("#playerSubtitleTracks button", { hasText: "原文" }).click();
  assert.equal(await active(), "原文");
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), `selvane.mobile.subtitle.${CODE}`), "source");
  await page.close();
});

test("end to end: a capture and a clip made on the phone player appear in its strips", async () => {
  const folder = path.join(servers.root, "libs", "phone-tools");
  makeVideo(path.join(folder, "trip.mp4"), 4);
  await addLibrary(phone, servers, folder);
  const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
  assert.equal(listed.status, 200, listed.text);
  const code = listed.json.videos[0].uniqueCode;

  const page = await phone.newPage();
  await page.goto(`${servers.base}/player.html?code=${code}`);
  await page.waitForURL(/\/m\/player\.html/);
  await page.waitForFunction(() => document.getElementById("playerVideo").readyState >= 2, null, { timeout: 20000 });
  await setTime(page, 1.2);
  const [capture] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/videos/capture"),
    tap(page, "playerCaptureButton"),
  ]);
  assert.equal(capture.status(), 201, await capture.text());
  await page.locator("#playerCaptureStrip .mobile-player-asset-card").waitFor();

  await setTime(page, 1);
  await page.locator("#playerAbStartButton").click();
  await setTime(page, 3);
  await page.locator("#playerAbEndButton").click();
  await tap(page, "playerClipButton");
  await page.locator("#playerClipStrip .mobile-player-asset-card").waitFor({ timeout: 60000 });
  assert.equal(await page.locator("#playerClipStrip .mobile-player-asset-time").textContent(), "00:01 - 00:03");
  await page.waitForFunction(() => document.getElementById("playerClipButton").textContent === "短视频");
  await screenshot(page, "mobile-player-tools-e2e");
  await page.close();
});
