// The player page's tools and side panels. The first cases stub the video
// routes and feed small FFmpeg files, so each shows one rule: the A-B range
// with the GIF and clip limits, the clip job followed until it is listed,
// the loop that sends seeks back to A, and captures with their whole-second
// buckets and upload names. The later cases run against the real server
// with persons and subtitle tracks written into its database: the persons
// strip and its dialog, likes, renaming, tags, subtitles with the bilingual
// overlay, the multi-player queue, an HEVC original the browser plays
// without a picture, and captures, GIFs and clips made end to end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, screenshot, fulfillRange } from "./harness.mjs";

let servers;
let browser;
let context;
let cookie;
let fixtures;
let library;

const CODE = "VID-0000000000D1";
const PIXEL = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082",
  "hex"
);

function ffmpeg(file, args) {
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args, file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
  return file;
}

// A test picture with a tone; `codec` "hevc" makes the kind of file some
// browsers play only the sound of.
function testVideo(file, { size, seconds, rate = 25, codec = "h264" }) {
  const video = codec === "hevc"
    ? ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1"]
    : ["-c:v", "libx264", "-preset", "ultrafast"];
  return ffmpeg(file, [
    "-f", "lavfi", "-i", `testsrc=size=${size}:rate=${rate}:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    ...video, "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart",
  ]);
}

function sql(statement) {
  const r = spawnSync("sqlite3", ["-cmd", ".timeout 30000", path.join(servers.root, "data", "library.db"), statement]);
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return String(r.stdout).trim();
}

function quote(text) {
  return `'${String(text).replace(/'/g, "''")}'`;
}

function videoRecord(overrides = {}) {
  return {
    uniqueCode: CODE,
    fileName: "tools.mp4",
    currentPath: "/videos/tools.mp4",
    libraryPath: "/videos",
    durationSeconds: 60,
    updatedAt: "2026-12-01T10:00:00Z",
    thumbnailUrls: [],
    playerFrames: [],
    playerGifs: [],
    playerClips: [],
    ...overrides,
  };
}

// Stubs the routes of one page; `routes` maps a path to a handler of
// (request, url) that gives [status, body].
async function stubTools(page, { video, file, width = 320, height = 180, routes = {} }) {
  const seen = {};
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && (url.pathname.startsWith("/api/") || url.pathname.startsWith("/thumbnails/")), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    (seen[url.pathname] ||= []).push(request);
    const json = ([status, body]) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    if (url.pathname.startsWith("/thumbnails/")) return route.fulfill({ status: 200, contentType: "image/png", body: PIXEL });
    if (routes[url.pathname]) return json(routes[url.pathname](request, url));
    switch (url.pathname) {
      case "/api/videos/detail":
        return json([200, { video, library: { rootPath: "/videos", displayName: "videos", thumbnailMode: "grid" }, likeCount: 0 }]);
      case "/api/videos/playback/state":
        return json([200, {
          videoCode: CODE,
          original: { quality: "original", label: "原片", status: "ready", ready: true, url: `/api/videos/source?code=${CODE}`, codecName: "h264", width, height },
          low: { quality: "low", label: "360p 原片", status: "ready", ready: true, url: `/api/videos/source?code=${CODE}` },
        }]);
      case "/api/videos/source":
        return fulfillRange(route, file);
      case "/api/videos/subtitles/state":
        return json([200, { videoCode: CODE, job: { status: "missing", message: "当前视频还没有生成字幕。" }, tracks: [], aiReadiness: { subtitle: { ready: true } } }]);
      case "/api/videos/clip/state":
        return json([200, { videoCode: CODE, job: { status: "missing" } }]);
      case "/api/videos/persons":
        return json([200, { videoCode: CODE, videoPersons: [] }]);
      case "/api/videos/playback-heartbeat":
        return json([200, { message: "accepted", accepted: true }]);
      default:
        return route.continue();
    }
  });
  return seen;
}

async function openPlayer(page, code = CODE) {
  await page.goto(`${servers.base}/player.html?code=${code}`, { waitUntil: "domcontentloaded" });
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

// Controls over the video show on real pointer movement: move, then click.
async function press(page, selector) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction(() => !document.getElementById("playerVideoShell").classList.contains("is-floating"));
  const box = await page.locator("#playerVideoShell").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
  await page.mouse.move(box.x + box.width / 2 + 7, box.y + box.height / 3 + 7);
  await page.locator(selector).click();
}

async function toastIs(page, text) {
  await page.waitForFunction((want) => document.querySelector("#playerFeedback-toast .shell-feedback-text")?.textContent === want, text);
}

function count(seen, pathname, method = "POST") {
  return (seen[pathname] || []).filter((r) => r.method() === method).length;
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
    minute: testVideo(path.join(dir, "minute.mp4"), { size: "160x90", seconds: 60, rate: 5 }),
    short: testVideo(path.join(dir, "short.mp4"), { size: "320x180", seconds: 12 }),
  };
});

// One real library for the end-to-end cases, scanned once when the first
// of them needs it.
function realLibrary() {
  library ||= (async () => {
    const folder = path.join(servers.root, "libs", "tools");
    testVideo(path.join(folder, "e2e.mp4"), { size: "320x180", seconds: 8 });
    testVideo(path.join(folder, "hevc.mp4"), { size: "320x240", seconds: 2, codec: "hevc" });
    const headers = { Cookie: cookie };
    const added = await call(servers.base, "POST", "/api/libraries", { path: folder, rescanExisting: false }, headers);
    assert.equal(added.status, 202, added.text);
    // The scan's end, with room for a busy machine (a hang guard, not a measurement).
    for (let i = 0; i < 1200; i += 1) {
      const s = await call(servers.base, "GET", `/api/scan-jobs?libraryPath=${encodeURIComponent(folder)}`, undefined, headers);
      const status = s.status === 200 && s.json ? s.json.status : null;
      if (status && !status.running && status.status !== "running" && status.status !== "pending") break;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, headers);
    assert.equal(listed.status, 200, listed.text);
    const codes = Object.fromEntries(listed.json.videos.map((v) => [v.fileName, v.uniqueCode]));
    assert.ok(codes["e2e.mp4"] && codes["hevc.mp4"], JSON.stringify(codes));
    return { folder, e2e: codes["e2e.mp4"], hevc: codes["hevc.mp4"] };
  })();
  return library;
}

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the A-B range limits GIFs to 8 s and clips to 60 s, and a clip job is followed until its clip is listed", async () => {
  const page = await context.newPage();
  let clipPosted = 0;
  let statesAfterPost = 0;
  const clip = { url: "/thumbnails/clips/tools-10-18.mp4", startSecond: 10.2, endSecond: 18.3, durationSeconds: 8.1, createdAt: "2026-12-02T00:00:00Z" };
  const seen = await stubTools(page, {
    video: videoRecord({ playerGifs: [{ url: "/thumbnails/gifs/tools.gif", startSecond: 20.4, endSecond: 27.6, durationSeconds: 7.2 }] }),
    file: fixtures.minute,
    width: 160,
    height: 90,
    routes: {
      "/api/videos/clip": () => {
        clipPosted += 1;
        return [202, { message: "已开始在后台生成短视频。", state: { videoCode: CODE, job: { status: "pending", message: "短视频排队中" } } }];
      },
      "/api/videos/clip/state": () => {
        if (!clipPosted) return [200, { videoCode: CODE, job: { status: "missing" } }];
        statesAfterPost += 1;
        if (statesAfterPost < 2) return [200, { videoCode: CODE, job: { status: "running", message: "短视频生成中 40%" } }];
        return [200, { videoCode: CODE, job: { status: "completed", message: "短视频已生成" }, clip }];
      },
    },
  });
  await openPlayer(page);
  const gif = page.locator("#playerGifButton");
  const clipButton = page.locator("#playerClipButton");

  // 19.6 to 27.5 s falls into the buckets of the saved GIF (20 and 28).
  await setTime(page, 19.6);
  await press(page, "#playerAbStartButton");
  await setTime(page, 27.5);
  await press(page, "#playerAbEndButton");
  assert.equal(await gif.isDisabled(), true);
  await page.evaluate(() => generateGIF());
  await toastIs(page, "该时间区间的 GIF 已存在：00:20 -> 00:28");

  // "×" drops B, then A.
  await press(page, "#playerAbClearButton");
  assert.equal(await page.locator("#playerAbStatus").textContent(), "A 点已设置，请继续拖动进度条并设置 B 点。");
  await press(page, "#playerAbClearButton");
  assert.equal(await page.locator("#playerAbStatus").textContent(), "尚未启用 A-B 循环。");

  await setTime(page, 10.2);
  await press(page, "#playerAbStartButton");
  await setTime(page, 18.3);
  await press(page, "#playerAbEndButton");
  assert.equal(await page.locator("#playerAbStatus").textContent(), "A-B 循环已启用：00:10 -> 00:18，共 8秒");
  assert.equal(await page.locator("#playerAbStartButton").textContent(), "A 00:10");
  assert.equal(await gif.isDisabled(), true);
  await page.evaluate(() => generateGIF());
  await toastIs(page, "请先设置 8 秒以内的 A-B 区间，再生成 GIF。");
  assert.equal(count(seen, "/api/videos/gif"), 0);

  assert.equal(await clipButton.isDisabled(), false);
  await press(page, "#playerClipButton");
  assert.equal(await clipButton.textContent(), "短视频生成中");
  assert.equal(await clipButton.isDisabled(), true);
  const body = JSON.parse(seen["/api/videos/clip"][0].postData());
  assert.equal(body.videoCode, CODE);
  assert.ok(Math.abs(body.startSecond - 10.2) < 0.01 && Math.abs(body.endSecond - 18.3) < 0.01, JSON.stringify(body));
  await toastIs(page, "已生成短视频：00:10 -> 00:18");
  assert.equal(await clipButton.textContent(), "短视频");
  assert.equal(await page.locator("#playerClipList .player-range-card").count(), 1);
  assert.ok(statesAfterPost >= 2);
  // The same range is now a duplicate.
  assert.equal(await clipButton.isDisabled(), true);

  // With the loop on from 20 to 30 s, a drag of the timeline to 50 s lands at 20 s.
  await press(page, "#playerAbClearButton");
  await press(page, "#playerAbClearButton");
  await setTime(page, 20);
  await press(page, "#playerAbStartButton");
  await setTime(page, 30);
  await press(page, "#playerAbEndButton");
  const landed = await page.evaluate(async () => {
    const v = document.getElementById("playerVideo");
    const timeline = document.getElementById("playerTimeline");
    timeline.value = "50";
    timeline.dispatchEvent(new Event("input"));
    timeline.dispatchEvent(new Event("change"));
    return v.currentTime;
  });
  assert.ok(Math.abs(landed - 20) < 0.05, `landed at ${landed}`);
  await screenshot(page, "player-ab-range");
  await page.close();
});

// The PNG's size from its header.
function pngSize(bytes) {
  const at = bytes.indexOf(Buffer.from([0x89, 0x50, 0x4e, 0x47]));
  return at < 0 ? null : { width: bytes.readUInt32BE(at + 16), height: bytes.readUInt32BE(at + 20) };
}

test("a capture uploads a PNG of the picture's size named after the video, and its whole second cannot be captured again", async () => {
  const page = await context.newPage();
  const seen = await stubTools(page, {
    video: videoRecord({ fileName: "a:b/c.mp4", durationSeconds: 12 }),
    file: fixtures.short,
    routes: {
      "/api/videos/capture": () => [201, {
        message: "已保存截图",
        capture: { kind: "capture", url: "/thumbnails/captures/c-3200.png", previewUrl: "/thumbnails/captures/c-3200-preview.jpg", captureSecond: 3.2, width: 320, height: 180, createdAt: "2026-12-02T00:00:00Z" },
      }],
    },
  });
  await openPlayer(page);
  await setTime(page, 3.2);
  await press(page, "#playerCaptureButton");
  await toastIs(page, "已暂停并保存截图到 server：00:03");
  const upload = seen["/api/videos/capture"][0].postDataBuffer();
  const text = upload.toString("latin1");
  assert.match(text, /filename="a_b_c-00-00-03-200-\d{8}-\d{6}\.png"/);
  assert.match(text, /name="width"\r\n\r\n320\r\n/);
  assert.match(text, /name="height"\r\n\r\n180\r\n/);
  assert.match(text, /name="captureSecond"\r\n\r\n3\.2\d*\r\n/);
  assert.deepEqual(pngSize(upload), { width: 320, height: 180 });
  assert.equal(await page.locator("#playerCaptureList .player-frame-card").count(), 1);

  const cases = [
    { at: 2.4, disabled: false },
    { at: 2.5, disabled: true },
    { at: 3.49, disabled: true },
    { at: 3.5, disabled: false },
  ];
  for (const c of cases) {
    await setTime(page, c.at);
    assert.equal(await page.locator("#playerCaptureButton").isDisabled(), c.disabled, `at ${c.at}`);
  }
  await setTime(page, 3.3);
  await page.evaluate(() => captureCurrentFrame());
  await toastIs(page, "当前时间点已截图：00:03");
  assert.equal(count(seen, "/api/videos/capture"), 1);

  // The shared rule the phone player names its captures by.
  const names = await page.evaluate(() => {
    const at = new Date(2026, 11, 15, 9, 5, 7);
    return [
      ["a:b/c.mp4", "VID-1", 3.2],
      ["", "", 65.25],
      [" x \t y .mkv", "VID-1", 0],
      ["中<文>|名?.mp4", "VID-1", 3661.5],
      ["", "VID-2", 1],
    ].map(([name, code, second]) => window.SelvanePlayerRules.captureUploadFileName(name, code, second, at));
  });
  assert.deepEqual(names, [
    "a_b_c-00-00-03-200-20261215-090507.png",
    "selvane-capture-00-01-05-250-20261215-090507.png",
    "x _ y-00-00-00-000-20261215-090507.png",
    "中_文__名_-01-01-01-500-20261215-090507.png",
    "VID-2-00-00-01-000-20261215-090507.png",
  ]);
  await page.close();
});

// Seeds the real library: three persons seen only in the e2e video (one
// with markup in its name) and finished source and English subtitle tracks.
function seedPersonsAndSubtitles({ folder, e2e }) {
  const stamp = "2026-12-01T00:00:00Z";
  const names = ["<b>甲</b>", "乙", "丙"];
  for (const [i, name] of names.entries()) {
    const id = sql(
      `INSERT INTO persons (library_path, person_key, display_name, auto_label, face_count, video_count, avg_quality, created_at, updated_at) ` +
        `VALUES (${quote(folder)}, 'tools_${i}', ${quote(name)}, '人物', 3, 1, 0.6, '${stamp}', '${stamp}') RETURNING id;`
    );
    for (let f = 0; f < 3; f += 1) {
      sql(
        `INSERT INTO faces (person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path, quality_score, created_at, updated_at) ` +
          `VALUES (${id}, ${quote(folder)}, ${quote(e2e)}, ${f}, ${i}, '', 0.5, '${stamp}', '${stamp}');`
      );
    }
  }
  const dir = path.join(servers.root, "data", "thumbnails", "subtitles", "tools");
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, "source.vtt"), "WEBVTT\n\n1\n00:00:01.000 --> 00:00:04.000\nこんにちは\n\n2\n00:00:05.000 --> 00:00:07.000\nさようなら\n");
  writeFileSync(path.join(dir, "english.vtt"), "WEBVTT\n\n00:00:01.000 --> 00:00:04.000\n<b>Hello</b>\n\n00:00:05,000 --> 00:00:07,000\nGoodbye\n");
  sql(
    `INSERT INTO subtitle_jobs (video_unique_code, library_path, status, detected_language, source_vtt_relative_path, english_vtt_relative_path, ` +
      `progress_current, progress_total, created_at, started_at, updated_at, finished_at, message) VALUES (${quote(e2e)}, ${quote(folder)}, 'completed', 'ja', ` +
      `'subtitles/tools/source.vtt', 'subtitles/tools/english.vtt', 2, 2, '${stamp}', '${stamp}', '${stamp}', '${stamp}', '字幕已生成完成，共 2 条字幕轨');`
  );
}

test("with persons and subtitles in the database the side panels show them as text and act on the video", async () => {
  const library = await realLibrary();
  seedPersonsAndSubtitles(library);
  const page = await context.newPage();
  const renames = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/videos/name") renames.push(r.postData());
  });
  await page.goto(`${servers.base}/player.html?code=${library.e2e}`);

  // Persons seen in this video only wait behind "⊕".
  await page.waitForFunction(() => document.getElementById("playerPersonsSummary").textContent === "当前视频还没有出现于 2 个及以上视频的人物。");
  const showAll = page.locator("#playerPersonsShowAllButton");
  assert.equal(await showAll.isVisible(), true);
  await showAll.click();
  assert.equal(await page.locator("#playerPersonsSummary").textContent(), "识别到 3 个人物，按横向列表展示。");
  const labels = await page.$$eval("#playerPersonStrip .player-person-name", (nodes) => nodes.map((n) => n.textContent).sort());
  assert.deepEqual(labels, ["<b>甲</b>", "丙", "乙"].sort());
  assert.equal(await page.locator("#playerPersonStrip b").count(), 0);
  const card = page.locator("#playerPersonStrip .player-person-card", { hasText: "乙" });
  await card.click();
  await page.waitForFunction(() => document.querySelectorAll("#playerPersonModalList .player-person-video-card").length === 1);
  assert.equal(await page.locator("#playerPersonModalTitle").textContent(), "乙 · 出现视频");
  assert.equal(await page.locator("#playerPersonModalHint").textContent(), "共 1 个视频。");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("playerPersonModal").getAttribute("aria-hidden") === "true");
  assert.equal(await card.evaluate((n) => n === document.activeElement), true);

  // Subtitles: source and English offer the bilingual overlay; AI is not ready here.
  await page.waitForFunction(() => document.querySelectorAll("#playerSubtitleTracks button").length > 0);
  const choices = await page.$$eval("#playerSubtitleTracks button", (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(choices.slice(0, 2), ["关闭字幕", "双语字幕"]);
  assert.equal(choices[3], "英文");
  assert.equal(await page.locator("#playerSubtitleCurrent").textContent(), `当前显示：${choices[2]}`);
  const generate = page.locator("#playerSubtitleGenerateButton");
  assert.equal(await generate.textContent(), "等待 AI 就绪");
  assert.equal(await generate.isDisabled(), true);
  await page.getByRole("button", { name: "双语字幕" }).click();
  await page.waitForFunction(() => document.getElementById("playerSubtitleCurrent").textContent === "当前显示：双语字幕");
  await setTime(page, 2);
  await page.waitForFunction(() => !document.getElementById("playerSubtitleOverlay").classList.contains("hidden"));
  assert.equal(await page.locator("#playerSubtitlePrimary").textContent(), "こんにちは");
  assert.equal(await page.locator("#playerSubtitleSecondary").textContent(), "<b>Hello</b>");
  assert.equal(await page.locator("#playerSubtitleOverlay b").count(), 0);
  assert.equal(await page.evaluate((code) => localStorage.getItem(`selvane-player-subtitle-track:${code}`), library.e2e), "bilingual");
  await screenshot(page, "player-side-panels");

  // Like, then dislike: the dislike undoes the like and both buttons lock.
  await page.locator("#playerLikeButton").click();
  await toastIs(page, "已为“e2e.mp4”点赞。");
  assert.equal(await page.locator("#playerLikeCount").textContent(), "1");
  await page.locator("#playerDislikeButton").click();
  await toastIs(page, "已撤回“e2e.mp4”本页刚刚的点赞。");
  assert.equal(await page.locator("#playerLikeCount").textContent(), "0");
  for (const id of ["#playerLikeButton", "#playerDislikeButton"]) {
    assert.equal(await page.locator(id).isDisabled(), true, id);
    assert.equal(await page.locator(id).getAttribute("title"), "当前页面已经操作过，刷新后可再点一次");
  }

  // A fifth video for a queue of four is refused.
  await page.evaluate(
    ({ folder }) => localStorage.setItem(`selvane-multi-player-library:${folder}`, JSON.stringify(["VID-1", "VID-2", "VID-3", "VID-4"])),
    { folder: library.folder }
  );
  await page.locator("#playerMultiButton").click();
  await toastIs(page, "当前视频库的多视频播放最多只能保留 4 个视频，请先到多视频播放页手动清除一个。");
  assert.deepEqual(
    JSON.parse(await page.evaluate(({ folder }) => localStorage.getItem(`selvane-multi-player-library:${folder}`), { folder: library.folder })),
    ["VID-1", "VID-2", "VID-3", "VID-4"]
  );

  // Renaming: a slash is refused in the dialog without a request; markup stays text.
  await press(page, "#playerTitleEditButton");
  await page.locator("#playerNameInput").fill("a/b.mp4");
  await page.locator("#playerNameSaveButton").click();
  assert.equal(await page.locator("#playerNameError").textContent(), "视频名称不能包含路径分隔符");
  await page.locator("#playerNameInput").fill("字".repeat(241));
  await page.locator("#playerNameSaveButton").click();
  assert.equal(await page.locator("#playerNameError").textContent(), "视频名称不能超过 240 个字符");
  assert.deepEqual(renames, []);
  await page.locator("#playerNameInput").fill("<img src=x onerror=alert(1)> 新名.mp4");
  await page.locator("#playerNameSaveButton").click();
  await toastIs(page, "视频名称已保存。");
  assert.equal(await page.locator("#playerTitle").textContent(), "<img src=x onerror=alert(1)> 新名.mp4");
  assert.equal(await page.locator("#playerTitleOverlay img").count(), 0);
  assert.equal(await page.evaluate(() => document.title), "<img src=x onerror=alert(1)> 新名.mp4 · 播放器");
  await page.close();
});

test("tag selects set and clear a group's tag, and tag names reach the page as text", async () => {
  const library = await realLibrary();
  const headers = { Cookie: cookie };
  const group = await call(servers.base, "POST", "/api/tag-groups", { path: library.folder, name: "<i>心情</i>" }, headers);
  assert.equal(group.status, 201, group.text);
  const state = await call(servers.base, "GET", `/api/tags/state?libraryPath=${encodeURIComponent(library.folder)}`, undefined, headers);
  const groupId = state.json.tagGroups.find((g) => g.name === "<i>心情</i>").id;
  const tag = await call(servers.base, "POST", "/api/tags", { groupId, name: "<b>开心</b>" }, headers);
  assert.equal(tag.status, 201, tag.text);

  const page = await context.newPage();
  const posts = [];
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith("/api/video-tags")) posts.push({ path: p, body: JSON.parse(r.postData()) });
  });
  await page.goto(`${servers.base}/player.html?code=${library.e2e}`);
  const select = page.locator("#playerTagSelectors select");
  await select.waitFor();
  assert.equal(await page.locator("#playerTagSelectors .player-tag-group-name").textContent(), "<i>心情</i>");
  await select.selectOption({ label: "<b>开心</b>" });
  await page.waitForFunction(() => /开心/.test(document.getElementById("playerMetadata").textContent));
  assert.equal(await page.locator("#playerMetadata .player-tag-chip").textContent(), "<i>心情</i>：<b>开心</b>");
  assert.equal(await page.locator("#playerMetadata b, #playerMetadata i").count(), 0);
  await page.waitForFunction(() => !document.querySelector("#playerTagSelectors select").disabled);
  await select.selectOption({ label: "无" });
  await page.waitForFunction(() => /暂未分配标签/.test(document.getElementById("playerMetadata").textContent));
  assert.deepEqual(posts, [
    { path: "/api/video-tags", body: { videoCode: library.e2e, tagId: tag.json.tag.id } },
    { path: "/api/video-tags/clear", body: { videoCode: library.e2e, groupId } },
  ]);
  await page.close();
});

test("an HEVC original that plays without a picture counts as unsupported and its compatible copy has one", async () => {
  const library = await realLibrary();
  const page = await context.newPage();
  const lows = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/videos/playback/low") lows.push(JSON.parse(r.postData()));
  });
  await page.goto(`${servers.base}/player.html?code=${library.hevc}`);
  await page.locator("#playerUnsupportedOverlay").waitFor({ state: "visible", timeout: 20000 });
  assert.equal(await page.evaluate(() => document.getElementById("playerVideo").videoWidth), 0);
  const lowButton = page.locator("#playerLowButton");
  assert.equal(await lowButton.isVisible(), true);
  assert.equal(await lowButton.textContent(), "生成兼容版");
  assert.notEqual(await page.locator("#playerQualityStatus").textContent(), "原片分辨率已低于 360p，无需生成 360p。");
  await screenshot(page, "player-hevc-overlay");
  await page.locator("#playerUnsupportedButton").click();
  await page.waitForFunction(() => document.getElementById("playerVideo").src.includes("quality=low"), null, { timeout: 60000 });
  assert.deepEqual(lows[0], { videoCode: library.hevc, forceGenerate: true });
  await page.evaluate(() => document.getElementById("playerVideo").play().catch(() => {}));
  await page.waitForFunction(() => document.getElementById("playerVideo").videoWidth > 0, null, { timeout: 20000 });
  assert.equal(await page.locator("#playerUnsupportedOverlay").isVisible(), false);
  await page.close();
});

function assetFile(url) {
  return path.join(servers.root, "data", "thumbnails", ...new URL(url, servers.base).pathname.replace(/^\/thumbnails\//, "").split("/"));
}

test("end to end: a capture, a GIF and a clip made through the page are listed, and deleting one removes its file", async () => {
  const library = await realLibrary();
  const page = await context.newPage();
  await page.goto(`${servers.base}/player.html?code=${library.e2e}`);
  await page.waitForFunction(() => document.getElementById("playerVideo").readyState >= 2, null, { timeout: 20000 });

  await setTime(page, 3.2);
  const [capture] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/videos/capture"),
    press(page, "#playerCaptureButton"),
  ]);
  assert.equal(capture.status(), 201, await capture.text());
  const captured = (await capture.json()).capture;
  assert.equal(captured.width, 320);
  assert.equal(await page.locator("#playerCaptureButton").isDisabled(), true);
  await page.locator("#playerCaptureList .player-frame-card").waitFor();

  await setTime(page, 1);
  await press(page, "#playerAbStartButton");
  await setTime(page, 3);
  await press(page, "#playerAbEndButton");
  const [gif] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/videos/gif", { timeout: 60000 }),
    press(page, "#playerGifButton"),
  ]);
  assert.equal(gif.status(), 201, await gif.text());
  await page.locator("#playerGifList .player-range-card").waitFor();
  await press(page, "#playerClipButton");
  await page.locator("#playerClipList .player-range-card").waitFor({ timeout: 60000 });
  assert.equal(await page.locator("#playerClipButton").textContent(), "短视频");
  await screenshot(page, "player-assets");

  const file = assetFile(captured.url);
  assert.ok(existsSync(file), file);
  await page.locator("#playerCaptureList .player-asset-delete").click();
  await page.locator(".shared-confirm-modal").getByRole("button", { name: "继续删除" }).click();
  await toastIs(page, "已删除截图：00:03");
  assert.equal(await page.locator("#playerCaptureList .player-frame-card").count(), 0);
  assert.equal(existsSync(file), false);
  await page.close();
});
