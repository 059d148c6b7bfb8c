// The desktop player page. Most cases stub the video routes in the page
// (detail, playback state, the 360p request, heartbeats, the entry list's
// source route) and feed the video element small files made with FFmpeg, so
// each case shows one rule: the missing code, the detail query, heartbeats
// and the stored position, the compatibility flow of MPEG-4 part 2, the
// overlay of an HEVC original shown without a picture, the quality status
// that names its codec before its index, the switch to a
// finished 360p copy, and the entry list with its way back and
// in-place opening. One case runs against the real server end to end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, screenshot, addLibrary, expectConsoleError, isolatedPage, fulfillRange, stubThumbnailImages, makeHevcVideo } from "./harness.mjs";

let servers;
let browser;
let context;
let cookie;
let fixtures;

const CODE = "VID-0000000000A1";
const OTHER = "VID-0000000000B2";

function ffmpeg(file, args) {
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args, file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
  return file;
}

// Without `fastStart` the file keeps its index at its end.
function testVideo(file, { size, seconds, codec = "libx264", fastStart = true }) {
  const codecArgs = codec === "libx264" ? ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"] : ["-c:v", "mpeg4", "-q:v", "8"];
  return ffmpeg(file, ["-f", "lavfi", "-i", `testsrc=size=${size}:rate=25:duration=${seconds}`, ...codecArgs, ...(fastStart ? ["-movflags", "+faststart"] : [])]);
}

function encodeCtx(ctx) {
  return Buffer.from(JSON.stringify(ctx), "utf8").toString("base64url");
}

function videoRecord(code, overrides = {}) {
  return {
    uniqueCode: code,
    fileName: `${code}.mp4`,
    currentPath: `/videos/${code}.mp4`,
    libraryPath: "/videos",
    durationSeconds: 12,
    fileSize: 1048576,
    bitRate: 800000,
    thumbnailUrls: [],
    coverThumbnailUrl: "",
    ...overrides,
  };
}

function option(quality, fields) {
  return { quality, label: quality === "low" ? "360p" : "原片", status: "missing", ready: false, url: "", ...fields };
}

function originalOption(code, fields = {}) {
  return option("original", { status: "ready", ready: true, url: `/api/videos/source?code=${code}`, codecName: "h264", width: 1280, height: 720, ...fields });
}

// Stubs the video routes of one page. `state` may be a function of the
// number of state requests so far; `sources` maps a quality to a file.
async function stubPlayer(page, { video = videoRecord(CODE), library = { rootPath: "/videos", displayName: "videos", thumbnailMode: "grid" },
  state, sources = {}, low, lists = {}, heartbeatReply } = {}) {
  const seen = { detail: [], heartbeats: [], low: [], state: 0, lists: [] };
  const origin = new URL(servers.base).origin;
  // The stub answers 404 for a quality it has no file for.
  expectConsoleError(page, /status of 404 .*\/api\/videos\/source\?/);
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/api/"), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const json = (body, status = 200) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    switch (url.pathname) {
      case "/api/videos/detail":
        seen.detail.push(url.searchParams);
        return json({ video: video.uniqueCode === url.searchParams.get("code") ? video : videoRecord(url.searchParams.get("code")), library, likeCount: 0 });
      case "/api/videos/playback/state": {
        seen.state += 1;
        const code = url.searchParams.get("code");
        const value = typeof state === "function" ? state(seen.state, code) : state;
        return json(value || { videoCode: code, original: originalOption(code), low: option("low", { url: `/api/videos/source?code=${code}&quality=low` }) });
      }
      case "/api/videos/playback/low":
        seen.low.push(JSON.parse(request.postData()));
        return json(low ? low(seen) : { message: "已开始在后台生成 360p", state: null }, 202);
      case "/api/videos/playback-heartbeat":
        seen.heartbeats.push(JSON.parse(request.postData()));
        if (heartbeatReply) {
          const reply = heartbeatReply(seen.heartbeats.length);
          if (reply === "abort") return route.abort("connectionreset");
          return json(reply);
        }
        return json({ message: "accepted", accepted: true });
      // The page's other per-video states: nothing running, nothing found.
      case "/api/videos/subtitles/state":
        return json({ videoCode: url.searchParams.get("code"), job: { status: "missing", message: "当前视频还没有生成字幕。" }, tracks: [], aiReadiness: { subtitle: { ready: true } } });
      case "/api/videos/clip/state":
        return json({ videoCode: url.searchParams.get("code"), job: { status: "missing" } });
      case "/api/videos/persons":
        return json({ videoCode: url.searchParams.get("code"), videoPersons: [] });
      case "/api/videos/source": {
        const file = sources[url.searchParams.get("quality") === "low" ? "low" : "original"];
        if (!file) return route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found" });
        if (request.method() === "HEAD") return route.fulfill({ status: 200, contentType: "video/mp4", body: "" });
        return fulfillRange(route, file);
      }
      default:
        if (lists[url.pathname]) {
          seen.lists.push(url);
          return json(lists[url.pathname](url));
        }
        return route.continue();
    }
  });
  return seen;
}

async function openPlayer(page, query) {
  await page.goto(`${servers.base}/player.html?${query}`, { waitUntil: "domcontentloaded" });
}

async function toastText(page) {
  const toast = page.locator("#playerFeedback-toast .shell-feedback-text");
  await toast.waitFor();
  return toast.textContent();
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  const user = await servers.register();
  const token = await login(context, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  const dir = path.join(servers.root, "fixtures");
  fixtures = {
    h264Long: testVideo(path.join(dir, "long.mp4"), { size: "320x180", seconds: 12 }),
    h264Hd: testVideo(path.join(dir, "hd.mp4"), { size: "1280x720", seconds: 2 }),
    h264Low: testVideo(path.join(dir, "low.mp4"), { size: "640x360", seconds: 2 }),
    mpeg4Small: testVideo(path.join(dir, "small-mpeg4.mp4"), { size: "320x240", seconds: 1, codec: "mpeg4" }),
    mpeg4Large: testVideo(path.join(dir, "large-mpeg4.mp4"), { size: "640x480", seconds: 1, codec: "mpeg4" }),
    hevcTail: makeHevcVideo(path.join(dir, "hevc-tail.mp4"), { size: "640x480", seconds: 2, fastStart: false }),
    hevcTailLow: makeHevcVideo(path.join(dir, "hevc-tail-360.mp4"), { size: "640x360", seconds: 2, fastStart: false }),
    h264Tail: testVideo(path.join(dir, "h264-tail.mp4"), { size: "1280x720", seconds: 2, fastStart: false }),
  };
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("a player address without a code says so and asks nothing about videos", async () => {
  const page = await isolatedPage(context);
  const seen = await stubPlayer(page);
  const videoRequests = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/videos/")) videoRequests.push(r.url());
  });
  // The toast leaves after a few seconds, which a busy machine may need to
  // read it: the page's clock stands still.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await openPlayer(page, "");
  assert.equal(await toastText(page), "缺少视频编号，暂时无法打开播放器页面。");
  assert.deepEqual(videoRequests, []);
  assert.equal(seen.detail.length, 0);
  await page.close();
});

test("the detail request carries minFaceCount only for a positive number in the context", async () => {
  const cases = [
    { params: { minFaceCount: "2.7" }, want: "2" },
    { params: { minFaceCount: ["3.9", "1"] }, want: "3" },
    { params: { minFaceCount: "0.4" }, want: "1" },
    { params: { minFaceCount: "0" }, want: null },
    { params: { minFaceCount: "many" }, want: null },
    { params: {}, want: null },
  ];
  const page = await context.newPage();
  const seen = await stubPlayer(page);
  // The made-up persons context names no person, which the server refuses.
  expectConsoleError(page, /status of 400 .*\/api\/persons\/detail\?/);
  for (const c of cases) {
    const asked = seen.detail.length;
    await openPlayer(page, `code=${CODE}&ctx=${encodeCtx({ v: 1, source: "persons", route: "/persons.html", params: c.params })}`);
    await page.waitForFunction(() => document.title !== "播放器");
    assert.equal(seen.detail.length, asked + 1);
    assert.equal(seen.detail[asked].get("minFaceCount"), c.want, JSON.stringify(c.params));
    assert.equal(seen.detail[asked].get("includePersons"), "0");
  }
  await page.close();
});

test("watched seconds go out as heartbeats and the paused second is remembered", async () => {
  const page = await context.newPage();
  const seen = await stubPlayer(page, { sources: { original: fixtures.h264Long } });
  await openPlayer(page, `code=${CODE}`);
  // The first beat comes from the 5 s timer and opens the play session.
  await page.waitForFunction(() => document.getElementById("playerVideo").currentTime > 0.2, null, { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById("playerVideo").currentTime >= 7, null, { timeout: 60000 });
  await page.evaluate(() => {
    const v = document.getElementById("playerVideo");
    v.currentTime = 7.8;
    v.pause();
  });
  await page.waitForFunction(() => window.localStorage.getItem("selvane-player-position:VID-0000000000A1") !== null);
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane-player-position:VID-0000000000A1")), "7");
  for (let i = 0; i < 50 && seen.heartbeats.length < 2; i += 1) await page.waitForTimeout(100);
  const [first, ...rest] = seen.heartbeats;
  assert.equal(first.videoCode, CODE);
  assert.equal(first.playSessionStart, true);
  // How much of the video the 5 s timer finds played depends on how fast
  // this machine decodes; the total below is what must hold.
  assert.ok(first.playedSeconds > 0 && first.playedSeconds <= 7.5, `first beat ${first.playedSeconds}`);
  // The pause sends the rest at once, within the same session.
  assert.ok(rest.length >= 1, "the pause sends a beat");
  assert.ok(rest.every((b) => b.playSessionStart === false));
  const total = seen.heartbeats.reduce((sum, b) => sum + b.playedSeconds, 0);
  assert.ok(total >= 6 && total <= 9, `total ${total}`);
  await page.close();
});

test("seconds of a failed heartbeat go out with the next one, those of a busy reply do not", async () => {
  const cases = [
    { name: "network error", first: "abort", carriesFirst: true },
    { name: "busy", first: { message: "busy", accepted: false }, carriesFirst: false },
  ];
  for (const c of cases) {
    const page = await context.newPage();
    const seen = await stubPlayer(page, {
      video: videoRecord(OTHER),
      sources: { original: fixtures.h264Long },
      heartbeatReply: (n) => (n === 1 ? c.first : { message: "accepted", accepted: true }),
    });
    if (c.first === "abort") expectConsoleError(page, /ERR_CONNECTION_RESET .*playback-heartbeat/);
    await openPlayer(page, `code=${OTHER}&t=0.1`);
    await page.waitForFunction(() => document.getElementById("playerVideo").currentTime > 1.2, null, { timeout: 60000 });
    const t1 = await page.evaluate(() => {
      const v = document.getElementById("playerVideo");
      v.pause();
      return v.currentTime;
    });
    for (let i = 0; i < 50 && seen.heartbeats.length < 1; i += 1) await page.waitForTimeout(100);
    await page.evaluate(() => document.getElementById("playerVideo").play());
    await page.waitForFunction((from) => document.getElementById("playerVideo").currentTime > from + 1.2, t1, { timeout: 60000 });
    const t2 = await page.evaluate(() => {
      const v = document.getElementById("playerVideo");
      v.pause();
      return v.currentTime;
    });
    for (let i = 0; i < 50 && seen.heartbeats.length < 2; i += 1) await page.waitForTimeout(100);
    assert.equal(seen.heartbeats.length, 2, c.name);
    const [first, second] = seen.heartbeats;
    const own = t2 - t1;
    if (c.carriesFirst) assert.ok(second.playedSeconds >= own + first.playedSeconds - 0.3, `${c.name}: ${second.playedSeconds}`);
    else assert.ok(second.playedSeconds <= own + 0.3, `${c.name}: ${second.playedSeconds}`);
    await page.close();
  }
});

test("a start past the end margin begins two seconds before the end", async () => {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__seeks = [];
    document.addEventListener("seeking", (e) => window.__seeks.push(e.target.currentTime), true);
  });
  await stubPlayer(page, { sources: { original: fixtures.h264Long } });
  await openPlayer(page, `code=${CODE}&t=11.5`);
  await page.waitForFunction(() => window.__seeks.length > 0 && document.getElementById("playerVideo").readyState >= 1, null, { timeout: 60000 });
  const seeks = await page.evaluate(() => window.__seeks);
  assert.ok(Math.abs(seeks[0] - 10) < 0.05, `first seek ${seeks[0]}`);
  await page.close();
});

test("MPEG-4 part 2 originals show the compatibility overlay and ask for the right kind of 360p copy", async () => {
  const cases = [
    {
      name: "small",
      file: () => fixtures.mpeg4Small,
      // At 240 lines the server serves the original itself as 360p source.
      state: (code) => ({
        videoCode: code,
        original: originalOption(code, { codecName: "mpeg4", codecTag: "mp4v", width: 320, height: 240 }),
        low: option("low", { status: "ready", ready: true, label: "360p 原片", url: `/api/videos/source?code=${code}` }),
      }),
      button: "生成兼容版",
      force: true,
    },
    {
      name: "large",
      file: () => fixtures.mpeg4Large,
      state: (code) => ({
        videoCode: code,
        original: originalOption(code, { codecName: "mpeg4", codecTag: "mp4v", width: 640, height: 480 }),
        low: option("low", { url: `/api/videos/source?code=${code}&quality=low` }),
      }),
      button: "生成360p",
      force: false,
    },
  ];
  for (const c of cases) {
    const page = await context.newPage();
    const seen = await stubPlayer(page, { sources: { original: c.file() }, state: (n, code) => c.state(code) });
    await openPlayer(page, `code=${CODE}`);
    const overlay = page.locator("#playerUnsupportedOverlay");
    await overlay.waitFor({ state: "visible" });
    const lowButton = page.locator("#playerLowButton");
    assert.equal(await lowButton.textContent(), c.button, c.name);
    assert.equal(await page.locator("#playerUnsupportedButton").textContent(), c.button, c.name);
    if (c.name === "small") await screenshot(page, "player-mpeg4-overlay");
    await page.locator("#playerUnsupportedButton").click();
    for (let i = 0; i < 50 && seen.low.length === 0; i += 1) await page.waitForTimeout(100);
    assert.deepEqual(seen.low[0], { videoCode: CODE, forceGenerate: c.force }, c.name);
    await page.close();
  }
});

test("an HEVC original without fast start shown without a picture gives the codec reason and stays paused", async () => {
  const cases = [
    { low: (code) => option("low", { url: `/api/videos/source?code=${code}&quality=low` }), text: "当前浏览器不支持该视频格式，可尝试生成兼容播放源。" },
    {
      low: (code) => option("low", { status: "ready", ready: true, url: `/api/videos/source?code=${code}&quality=low` }),
      text: "当前原片在浏览器里无法直接播放，可以切换到已生成的兼容播放源。",
    },
  ];
  for (const c of cases) {
    // A fresh storage: no remembered position moves the start.
    const page = await isolatedPage(context);
    await stubPlayer(page, {
      sources: { original: fixtures.hevcTail },
      state: (n, code) => ({ videoCode: code, original: originalOption(code, { codecName: "hevc", codecTag: "hvc1", needsFastStart: true, width: 640, height: 480 }), low: c.low(code) }),
    });
    await openPlayer(page, `code=${CODE}`);
    await page.locator("#playerUnsupportedOverlay").waitFor({ state: "visible", timeout: 20000 });
    assert.equal(await page.locator("#playerUnsupportedText").textContent(), c.text);
    // Autoplay would have started the sound by now; it must not under the overlay.
    await page.waitForTimeout(1000);
    const video = await page.evaluate(() => {
      const v = document.getElementById("playerVideo");
      return { width: v.videoWidth, paused: v.paused, moved: v.currentTime > 0.1 };
    });
    assert.deepEqual(video, { width: 0, paused: true, moved: false }, c.text);
    if (c === cases[0]) await screenshot(page, "player-hevc-tail-overlay");
    await page.close();
  }
});

test("the quality status names the codec before the index for an original without fast start that shows no picture", async () => {
  const cases = [
    {
      name: "HEVC at 360 lines, the original passed through as 360p",
      file: () => fixtures.hevcTailLow,
      original: { codecName: "hevc", codecTag: "hvc1", width: 640, height: 360 },
      low: (code) => option("low", { status: "ready", ready: true, label: "360p 原片", url: `/api/videos/source?code=${code}` }),
      text: "当前浏览器不支持原片编码，可生成兼容播放源。",
    },
    {
      name: "HEVC at 360 lines with its compatible copy ready",
      file: () => fixtures.hevcTailLow,
      original: { codecName: "hevc", codecTag: "hvc1", width: 640, height: 360 },
      low: (code) => option("low", { status: "ready", ready: true, url: `/api/videos/source?code=${code}&quality=low` }),
      text: "当前原片在浏览器里无法直接播放，可切换到已生成的兼容播放源。",
    },
    {
      name: "H.264 that plays",
      file: () => fixtures.h264Tail,
      original: {},
      low: (code) => option("low", { url: `/api/videos/source?code=${code}&quality=low` }),
      text: "检测到该 MP4 的索引位于文件尾部，网页播放可能启动较慢或失败，建议优化源文件为 faststart MP4，也可先生成 360p 兼容播放源。",
    },
  ];
  for (const c of cases) {
    const page = await isolatedPage(context);
    await stubPlayer(page, {
      sources: { original: c.file() },
      state: (n, code) => ({ videoCode: code, original: originalOption(code, { needsFastStart: true, ...c.original }), low: c.low(code) }),
    });
    await openPlayer(page, `code=${CODE}`);
    // Either the page has found the picture missing or the browser shows one.
    await page.waitForFunction(() => !document.getElementById("playerUnsupportedOverlay").classList.contains("hidden") ||
      document.getElementById("playerVideo").videoWidth > 0, null, { timeout: 20000 });
    assert.equal(await page.locator("#playerQualityStatus").textContent(), c.text, c.name);
    if (c === cases[0]) await screenshot(page, "player-hevc-tail-quality-status");
    await page.close();
  }
});

test("an original of at most 360 lines offers no 360p copy", async () => {
  const page = await context.newPage();
  await stubPlayer(page, {
    state: (n, code) => ({ videoCode: code, original: originalOption(code, { width: 426, height: 240 }), low: option("low", { url: `/api/videos/source?code=${code}&quality=low` }) }),
  });
  await openPlayer(page, `code=${CODE}`);
  await page.waitForFunction(() => document.getElementById("playerQualityStatus").textContent === "原片分辨率已低于 360p，无需生成 360p。");
  assert.equal(await page.locator("#playerLowButton").isHidden(), true);
  assert.equal(await page.locator("#playerOriginalButton").textContent(), "原片 240p");
  await page.close();
});

test("a 720p video switches to its 360p copy by itself once the copy is ready", async () => {
  const page = await context.newPage();
  let generated = false;
  const seen = await stubPlayer(page, {
    sources: { original: fixtures.h264Hd, low: fixtures.h264Low },
    state: (n, code) => {
      const low = !generated
        ? option("low", { url: `/api/videos/source?code=${code}&quality=low`, message: "尚未生成 360p" })
        : n < 4
          ? option("low", { status: "generating", url: `/api/videos/source?code=${code}&quality=low`, progressCurrent: 40, progressTotal: 100 })
          : option("low", { status: "ready", ready: true, url: `/api/videos/source?code=${code}&quality=low`, message: "已生成 360p，可直接播放" });
      return { videoCode: code, original: originalOption(code), low };
    },
    low: () => {
      generated = true;
      return {
        message: "已开始在后台生成 360p",
        state: { videoCode: CODE, original: originalOption(CODE), low: option("low", { status: "generating", url: `/api/videos/source?code=${CODE}&quality=low`, progressCurrent: 10, progressTotal: 100 }) },
      };
    },
  });
  await openPlayer(page, `code=${CODE}`);
  const lowButton = page.locator("#playerLowButton");
  await page.waitForFunction(() => document.getElementById("playerLowButton").textContent === "生成360p");
  assert.equal(await page.locator("#playerOriginalButton").textContent(), "原片 720p");
  await lowButton.click();
  await page.waitForFunction(() => document.getElementById("playerLowButton").textContent === "生成中360p");
  assert.equal(await lowButton.isDisabled(), true);
  // The quality panel sits below the video: back to the top, where the video is inline.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction(() => !document.getElementById("playerVideoShell").classList.contains("is-floating"));
  const box = await page.locator("#playerVideoShell").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 2 + 8, box.y + box.height / 2 + 8);
  await page.locator("#playerControls").waitFor({ state: "visible" });
  await screenshot(page, "player-360p-generating");
  await page.waitForFunction(() => document.getElementById("playerVideo").src.includes("quality=low"), null, { timeout: 60000 });
  // The 2 s original has ended by now, so the copy waits for the play button.
  await page.evaluate(() => document.getElementById("playerVideo").play());
  await page.waitForFunction(() => document.getElementById("playerVideo").currentTime > 0.2, null, { timeout: 60000 });
  assert.deepEqual(seen.low, [{ videoCode: CODE, forceGenerate: false }]);
  assert.equal(await page.locator("#playerQualityStatus").textContent(), "当前正在播放360p。");
  await page.close();
});

test("without a context the entry list says so and the way back is the home page", async () => {
  const page = await context.newPage();
  await stubPlayer(page);
  await openPlayer(page, `code=${CODE}&libraryPath=%2Fvideos`);
  await page.waitForFunction(() => document.getElementById("playerEntrySummary").textContent === "当前链接没有来源页上下文。");
  assert.equal(await page.locator("#playerEntryList").textContent(), "这个播放器链接没有携带来源列表信息。");
  await page.locator("#backToListLink").waitFor();
  assert.equal(await page.locator("#backToListLink").getAttribute("href"), "/?libraryPath=%2Fvideos");
  await page.close();
});

test("the home page's random order is kept and the internal keys stay out of requests", async () => {
  const page = await context.newPage();
  const videos = ["VID-00000000000A", "VID-00000000000B", "VID-00000000000C"].map((code) => videoRecord(code));
  const seen = await stubPlayer(page, {
    video: videoRecord("VID-00000000000B"),
    lists: { "/api/library": () => ({ videos, videoPage: 1, videoPageSize: 20, videoTotalCount: 3, videoTotalPages: 1 }) },
  });
  const ctx = { v: 1, source: "library", route: "/", params: { libraryPath: "/videos", sort: "random", __playerCodes: "VID-00000000000C,VID-00000000000A,VID-00000000000B" } };
  await openPlayer(page, `code=VID-00000000000B&ctx=${encodeCtx(ctx)}`);
  await page.waitForFunction(() => document.querySelectorAll("#playerEntryList .player-entry-card").length === 3);
  const order = await page.$$eval("#playerEntryList .player-entry-card", (cards) => cards.map((c) => c.getAttribute("data-video-code")));
  assert.deepEqual(order, ["VID-00000000000C", "VID-00000000000A", "VID-00000000000B"]);
  assert.equal(await page.locator("#playerEntryList .is-active").getAttribute("data-video-code"), "VID-00000000000B");
  assert.equal(seen.lists[0].searchParams.get("__playerCodes"), null);
  assert.equal(seen.lists[0].searchParams.get("sort"), "random");
  assert.equal(await page.locator("#backToListLink").getAttribute("href"), "/?libraryPath=%2Fvideos&sort=random");
  await screenshot(page, "player-entry-list");
  await page.close();
});

test("the next page of a history list asks for that page and its links carry it", async () => {
  const page = await context.newPage();
  const entries = (n) => [0, 1].map((i) => ({ ...videoRecord(`VID-0000000000${n}${i}`), totalPlayedSeconds: 30, lastPlayedAt: "2026-12-01T10:00:00Z" }));
  const seen = await stubPlayer(page, {
    lists: {
      "/api/history/state": (url) => {
        const p = Number(url.searchParams.get("page") || 1);
        return { entries: entries(p), page: p, pageSize: 2, totalCount: 10, totalPages: 5 };
      },
    },
  });
  const ctx = { v: 1, source: "history", route: "/history.html", params: { page: "3" } };
  await openPlayer(page, `code=VID-000000000030&ctx=${encodeCtx(ctx)}`);
  await page.waitForFunction(() => /第 3 页/.test(document.getElementById("playerEntryPagination").textContent));
  assert.equal(seen.lists[0].searchParams.get("page"), "3");
  await page.getByRole("button", { name: "下一页" }).click();
  await page.waitForFunction(() => /第 4 页/.test(document.getElementById("playerEntryPagination").textContent));
  assert.equal(seen.lists.at(-1).searchParams.get("page"), "4");
  const href = await page.locator("#playerEntryList .player-entry-title").first().getAttribute("href");
  const linkCtx = JSON.parse(Buffer.from(new URL(href, servers.base).searchParams.get("ctx"), "base64url").toString("utf8"));
  assert.equal(linkCtx.params.page, "4");
  assert.equal(await page.locator("#backToListLink").getAttribute("href"), "/history.html?page=3");
  await page.close();
});

test("a plain click swaps the video in place and a Ctrl-click opens a new tab", async () => {
  const page = await context.newPage();
  const videos = [videoRecord(CODE), videoRecord(OTHER)];
  const seen = await stubPlayer(page, {
    lists: { "/api/library": () => ({ videos, videoPage: 1, videoPageSize: 20, videoTotalCount: 2, videoTotalPages: 1 }) },
  });
  const ctx = { v: 1, source: "library", route: "/", params: { libraryPath: "/videos" } };
  await openPlayer(page, `code=${CODE}&ctx=${encodeCtx(ctx)}`);
  await page.waitForFunction(() => document.querySelectorAll("#playerEntryList .player-entry-card").length === 2);
  await page.evaluate(() => {
    window.__samePage = true;
  });
  const other = page.locator(`#playerEntryList .player-entry-card[data-video-code="${OTHER}"] .player-entry-title`);

  const [tab] = await Promise.all([context.waitForEvent("page"), other.click({ modifiers: ["Control"] })]);
  await tab.close();
  assert.equal(new URL(page.url()).searchParams.get("code"), CODE);

  await other.click();
  await page.waitForFunction((code) => document.title === `${code}.mp4 · 播放器`, OTHER);
  assert.equal(new URL(page.url()).searchParams.get("code"), OTHER);
  assert.equal(await page.evaluate(() => window.__samePage), true);
  await page.waitForFunction((code) => document.querySelector("#playerEntryList .is-active")?.getAttribute("data-video-code") === code, OTHER);
  assert.deepEqual(seen.detail.map((q) => q.get("code")), [CODE, OTHER]);
  await page.close();
});

test("the minimal mode hides previews, paths and badges, is saved for the library and goes into ctx", async () => {
  const page = await context.newPage();
  const saves = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/libraries/thumbnail-mode") saves.push(JSON.parse(r.postData()));
  });
  const videos = [videoRecord(CODE), videoRecord(OTHER)];
  await stubPlayer(page, {
    lists: {
      "/api/library": () => ({ videos, videoPage: 1, videoPageSize: 20, videoTotalCount: 2, videoTotalPages: 1 }),
      "/api/libraries/thumbnail-mode": () => ({ message: "已保存" }),
    },
  });
  const ctx = { v: 1, source: "library", route: "/", params: { libraryPath: "/videos" } };
  await openPlayer(page, `code=${CODE}&ctx=${encodeCtx(ctx)}`);
  await page.waitForFunction(() => document.querySelectorAll("#playerEntryList .player-entry-preview").length === 2);
  await page.getByRole("button", { name: "极简模式" }).click();
  await page.waitForFunction(() => new URLSearchParams(window.location.search).has("ctx") &&
    JSON.parse(atob(new URLSearchParams(window.location.search).get("ctx").replace(/-/g, "+").replace(/_/g, "/"))).params.thumbnailMode === "minimal");
  assert.deepEqual(saves, [{ path: "/videos", mode: "minimal" }]);
  const shown = await page.evaluate(() => ({
    cards: document.querySelectorAll("#playerEntryList .player-entry-card").length,
    previews: document.querySelectorAll("#playerEntryList .player-entry-preview, #playerEntryList .player-entry-thumbs").length,
    paths: document.querySelectorAll("#playerEntryList .player-entry-path").length,
    badges: document.querySelectorAll("#playerEntryList .player-entry-badge").length,
  }));
  assert.deepEqual(shown, { cards: 2, previews: 0, paths: 0, badges: 0 });
  await page.close();
});

test("a hidden library's video marks the address in place and the way back keeps the mark", async () => {
  const page = await context.newPage();
  await page.addInitScript(() => {
    const push = window.history.pushState.bind(window.history);
    window.__pushes = 0;
    window.history.pushState = (...args) => {
      window.__pushes += 1;
      return push(...args);
    };
  });
  await stubPlayer(page, { library: { rootPath: "/videos", displayName: "videos", isHidden: true, thumbnailMode: "grid" } });
  await openPlayer(page, `code=${CODE}`);
  await page.waitForFunction(() => new URLSearchParams(window.location.search).get("libraryVisibility") === "hidden");
  assert.equal(await page.evaluate(() => window.__pushes), 0);
  assert.equal(new URL(page.url()).searchParams.get("code"), CODE);
  assert.equal(await page.evaluate(() => document.body.getAttribute("data-library-visibility")), "hidden");
  await page.waitForFunction(() => document.getElementById("backToListLink")?.getAttribute("href") === "/?libraryVisibility=hidden");
  await page.close();
});

test("at 1280x800 the thumbnail strip sits above the control bar: none of its pictures or time labels covers a button", async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await stubThumbnailImages(page);
  const thumbnailUrls = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `/thumbnails/fake/strip/${n}.jpg`);
  await stubPlayer(page, { video: videoRecord(CODE, { thumbnailUrls }), sources: { original: fixtures.h264Hd } });
  await openPlayer(page, `code=${CODE}`);
  await page.locator("#playerThumbnailStrip .player-frame-time").first().waitFor({ state: "attached" });
  // The focus on the shell keeps its overlays shown.
  await page.locator("#playerVideoShell").focus();
  await page.locator("#playerVideoShell.overlays-visible").waitFor();
  const boxes = await page.evaluate(() => {
    const rect = (node) => {
      const r = node.getBoundingClientRect();
      return { name: node.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const all = (selector) => [...document.querySelectorAll(selector)].map(rect).filter((r) => r.right > r.left);
    return { strip: all("#playerThumbnailStrip .player-frame-card, #playerThumbnailStrip .player-frame-time"),
      buttons: all("#playerControls .player-control-button") };
  });
  assert.equal(boxes.strip.length, 16);
  assert.ok(boxes.buttons.some((b) => b.name === "后退 10 秒"));
  const overlaps = [];
  for (const s of boxes.strip) {
    for (const b of boxes.buttons) {
      if (s.left < b.right && b.left < s.right && s.top < b.bottom && b.top < s.bottom) overlaps.push(`${s.name} over ${b.name}`);
    }
  }
  assert.deepEqual(overlaps, []);
  await screenshot(page, "player-thumbnail-strip", { window: { width: 1280, height: 800 } });
  await page.close();
});

test("scrolled out of view the player floats in the lower right until it is put away", async () => {
  const page = await context.newPage();
  await stubPlayer(page, { sources: { original: fixtures.h264Long } });
  await openPlayer(page, `code=${CODE}`);
  await page.waitForFunction(() => document.getElementById("playerVideo").readyState >= 1, null, { timeout: 60000 });
  await page.evaluate(() => {
    document.querySelector("main").style.paddingBottom = "3000px";
    window.scrollTo(0, 1500);
  });
  const shell = page.locator("#playerVideoShell");
  await page.waitForFunction(() => document.getElementById("playerVideoShell").classList.contains("is-floating"));
  // 16:9 at 1440x900: min(360, 220 x 16/9) wide, one 20 px gap from the edges.
  assert.deepEqual(await shell.boundingBox(), { x: 1060, y: 677, width: 360, height: 203 });
  await page.locator("#playerFloatingDismissButton").click();
  await page.locator("#playerFloatingRestoreButton").waitFor({ state: "visible" });
  assert.equal(await shell.evaluate((n) => n.classList.contains("is-floating")), false);
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane-player-floating-dismiss:/videos")), "1");
  await page.locator("#playerFloatingRestoreButton").click();
  await page.waitForFunction(() => document.getElementById("playerVideoShell").classList.contains("is-floating"));
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane-player-floating-dismiss:/videos")), null);
  await page.close();
});

test("end to end: a scanned H.264 video plays, seeks through ranges and shows in the history", async () => {
  const folder = path.join(servers.root, "libs", "e2e");
  // At most 360 lines, so that no 360p copy is made beside the test.
  testVideo(path.join(folder, "clip.mp4"), { size: "320x180", seconds: 6 });
  await addLibrary(context, servers, folder);
  const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
  assert.equal(listed.status, 200, listed.text);
  const code = listed.json.videos[0].uniqueCode;

  const page = await context.newPage();
  const ranges = [];
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.pathname === "/api/videos/source") ranges.push({ status: r.status(), contentRange: r.headers()["content-range"] || "" });
  });
  await page.goto(`${servers.base}/player.html?code=${code}`);
  await page.waitForFunction(() => document.getElementById("playerVideo").currentTime > 0.3, null, { timeout: 60000 });
  await screenshot(page, "player-page");

  await page.evaluate(() => {
    document.getElementById("playerVideo").currentTime = 4;
  });
  await page.waitForFunction(() => document.getElementById("playerVideo").currentTime >= 4.2, null, { timeout: 60000 });
  assert.ok(ranges.some((r) => r.status === 206 && /^bytes \d+-\d+\/\d+$/.test(r.contentRange)), JSON.stringify(ranges));

  await page.evaluate(() => document.getElementById("playerVideo").pause());
  let history = null;
  for (let i = 0; i < 100; i += 1) {
    const r = await call(servers.base, "GET", "/api/history/state", undefined, { Cookie: cookie });
    if (r.status === 200 && (r.json.entries || []).some((e) => e.uniqueCode === code || e.videoCode === code)) {
      history = r.json;
      break;
    }
    await page.waitForTimeout(100);
  }
  assert.ok(history, "the history lists the video");
  await page.close();
});

test("a hook name the player does not know, or a hook that is no function, is a console error", async () => {
  const page = await context.newPage();
  await stubPlayer(page);
  const errors = expectConsoleError(page, /^player: /);
  await openPlayer(page, "");
  const results = await page.evaluate(() => {
    window.toggleFullscreen = "not a function";
    return [callPlayerHook("noSuchHook"), callPlayerHook("toggleFullscreen"), callPlayerHook("loadPlayerFeatureStates")]
      .map((result) => result === undefined);
  });
  assert.deepEqual(results, [true, true, true]);
  // Each text is followed by the address of the script that logged it.
  assert.ok(errors.some((e) => e.startsWith("player: no hook named noSuchHook (")), JSON.stringify(errors));
  assert.ok(errors.some((e) => e.startsWith("player: hook toggleFullscreen is set but is no function (")), JSON.stringify(errors));
  assert.equal(errors.length, 2, JSON.stringify(errors));
  await page.close();
});
