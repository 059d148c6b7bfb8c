// The phone player page at 390x844 with an iPhone user agent. Most cases
// stub the video routes in the page (detail, playback state, the 360p
// request, heartbeats, the list's source route, persons) and feed the video
// element small files made with FFmpeg, so each case shows one rule: the
// shared played-seconds measure and buckets, the resume memory, heartbeats
// (the 10 s timer, one beacon when hidden, one request in flight), the
// compatibility copy of MPEG-4 part 2 and of an HEVC original shown without
// a picture, and the video list. The last case runs against the real server
// end to end, with persons seeded in the database.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, screenshot, addLibrary, isolatedPage, fulfillRange, makeHevcVideo } from "./harness.mjs";

let servers;
let browser;
let phone;
let cookie;
let fixtures;

const CODE = "VID-0000000000A1";
const OTHER = "VID-0000000000B2";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A 1x1 PNG for stubbed thumbnails and faces.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

function ffmpeg(file, args) {
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args, file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
  return file;
}

function testVideo(file, { size, seconds, rate = 25, codec = "libx264" }) {
  const codecArgs = codec === "libx264" ? ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"] : ["-c:v", "mpeg4", "-q:v", "8"];
  return ffmpeg(file, ["-f", "lavfi", "-i", `testsrc=size=${size}:rate=${rate}:duration=${seconds}`, ...codecArgs, "-movflags", "+faststart"]);
}

function encodeCtx(ctx) {
  return Buffer.from(JSON.stringify(ctx), "utf8").toString("base64url");
}

function decodeCtx(href) {
  return JSON.parse(Buffer.from(new URL(href, servers.base).searchParams.get("ctx"), "base64url").toString("utf8"));
}

function videoRecord(code, overrides = {}) {
  return {
    uniqueCode: code,
    fileName: `${code}.mp4`,
    currentPath: `/videos/${code}.mp4`,
    libraryPath: "/videos",
    durationSeconds: 40,
    fileSize: 1048576,
    bitRate: 800000,
    thumbnailUrls: [],
    coverThumbnailUrl: "",
    updatedAt: "2026-12-01T10:00:00Z",
    ...overrides,
  };
}

function option(quality, fields) {
  return { quality, label: quality === "low" ? "360p" : "原片", status: "missing", ready: false, url: "", ...fields };
}

function originalOption(code, fields = {}) {
  return option("original", { status: "ready", ready: true, url: `/api/videos/source?code=${code}`, codecName: "h264", width: 1280, height: 720, ...fields });
}

// Stubs the routes of one page; `lists` maps a route to a reply function.
async function stubPlayer(page, { videos = {}, library = { rootPath: "/videos", displayName: "videos", thumbnailMode: "grid" },
  state, sources = { original: fixtures.long }, low, lists = {}, heartbeat, persons, listReplied = () => {} } = {}) {
  const seen = { detail: [], heartbeats: [], low: [], state: 0, lists: [], inFlight: 0, maxInFlight: 0 };
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/thumbnails/"), (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: PNG }));
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/api/"), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const json = (body, status = 200) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    const code = url.searchParams.get("code");
    switch (url.pathname) {
      case "/api/videos/detail":
        seen.detail.push(url.searchParams);
        return json({ video: videos[code] || videoRecord(code), library, likeCount: 0 });
      case "/api/videos/playback/state":
        seen.state += 1;
        return json((state && state(seen.state, code)) || { videoCode: code, original: originalOption(code), low: option("low", { url: `/api/videos/source?code=${code}&quality=low` }) });
      case "/api/videos/playback/low":
        seen.low.push(JSON.parse(request.postData()));
        return json(low(seen), 202);
      case "/api/videos/playback-heartbeat": {
        seen.heartbeats.push(JSON.parse(request.postData()));
        seen.inFlight += 1;
        seen.maxInFlight = Math.max(seen.maxInFlight, seen.inFlight);
        if (heartbeat) await heartbeat(seen.heartbeats.length);
        seen.inFlight -= 1;
        return json({ message: "accepted", accepted: true }).catch(() => {});
      }
      case "/api/videos/persons":
        return json(persons ? persons(code) : { videoCode: code, videoPersons: [] });
      case "/api/videos/subtitles/state":
        return json({ videoCode: code, job: { status: "missing" }, tracks: [], aiReadiness: { subtitle: { ready: true } } });
      case "/api/videos/clip/state":
        return json({ videoCode: code, job: { status: "missing" } });
      case "/api/videos/source": {
        const file = sources[url.searchParams.get("quality") === "low" ? "low" : "original"];
        if (!file) return route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found" });
        return fulfillRange(route, file);
      }
      default:
        if (lists[url.pathname]) {
          seen.lists.push(url);
          const reply = await lists[url.pathname](url);
          await json(reply).catch(() => {});
          return listReplied(url);
        }
        return route.continue();
    }
  });
  return seen;
}

function libraryList(videos) {
  return () => ({ videos, videoPage: 1, videoPageSize: 20, videoTotalCount: videos.length, videoTotalPages: 1 });
}

async function openPlayer(page, query) {
  await page.goto(`${servers.base}/m/player.html?${query}`, { waitUntil: "domcontentloaded" });
}

async function waitForTime(page, seconds, timeout = 20000) {
  await page.waitForFunction((s) => document.getElementById("playerVideo").currentTime > s, seconds, { timeout });
}

// Polls from node: while the page's clock is paused, the page's own
// timers do not run.
async function pollPage(page, fn, arg, what) {
  for (let i = 0; i < 100; i += 1) {
    if (await page.evaluate(fn, arg)) return;
    await sleep(100);
  }
  throw new Error(`waited in vain for ${what}`);
}

function chipReads(text) {
  return [(t) => document.getElementById("playerLowChip").textContent === t, text, `the chip to read ${text}`];
}

async function waitUntil(probe, what) {
  for (let i = 0; i < 300; i += 1) {
    if (await probe()) return;
    await sleep(100);
  }
  throw new Error(`waited in vain for ${what}`);
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const user = await servers.register();
  const token = await login(phone, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  const dir = path.join(servers.root, "fixtures");
  fixtures = {
    long: testVideo(path.join(dir, "long.mp4"), { size: "320x180", seconds: 40, rate: 10 }),
    low: testVideo(path.join(dir, "low.mp4"), { size: "320x180", seconds: 4 }),
    mpeg4: testVideo(path.join(dir, "small-mpeg4.mp4"), { size: "320x240", seconds: 1, codec: "mpeg4" }),
    hevcHd: makeHevcVideo(path.join(dir, "hevc-720.mp4"), { size: "1280x720" }),
    hevcLow: makeHevcVideo(path.join(dir, "hevc-360.mp4"), { size: "640x360" }),
  };
});

after(async () => {
  if (phone) assert.deepEqual(phone.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the players share one played-seconds measure and one second bucket rule", async () => {
  const page = await phone.newPage();
  await openPlayer(page, "");
  await page.locator("#playerFeedback-toast .shell-feedback-text", { hasText: "缺少视频编号，暂时无法打开移动播放器。" }).waitFor();
  const cases = [
    ["measurePlayedSeconds", [{ wall: 0, position: 0 }, { wall: 3000, position: 3 }, 1], 3],
    ["measurePlayedSeconds", [{ wall: 0, position: 0 }, { wall: 10000, position: 60 }, 1], 11],
    ["measurePlayedSeconds", [{ wall: 0, position: 0 }, { wall: 5000, position: 10 }, 2], 10],
    ["measurePlayedSeconds", [{ wall: 0, position: 30 }, { wall: 5000, position: 10 }, 1], 0],
    ["measurePlayedSeconds", [{ wall: 0, position: 0 }, { wall: 0, position: 0.4 }, 0], 0.4],
    ["secondBucket", [12.6], 13],
    ["secondBucket", [12.4], 12],
    ["secondBucket", [-3], 0],
    ["secondBucket", ["x"], 0],
    ["sameRangeBuckets", [10.4, 17.6, 9.6, 17.5], true],
    ["sameRangeBuckets", [10.4, 17.6, 10.4, 16.4], false],
    ["captureSecond", [12.34567], 12.346],
  ];
  for (const [fn, args, want] of cases) {
    const got = await page.evaluate(([f, a]) => window.SelvanePlayerRules[f](...a), [fn, args]);
    assert.equal(got, want, `${fn}(${JSON.stringify(args)})`);
  }
  await page.close();
});

test("resume: t beats a stored position, a short stored one is ignored, another t of the same video seeks in place", async () => {
  const cases = [
    { name: "t over stored", query: "&t=12", stored: "30", seek: 12 },
    { name: "stored", query: "", stored: "30", seek: 30 },
    { name: "short stored", query: "", stored: "4", seek: null },
  ];
  const thumbs = ["/thumbnails/a.png", "/thumbnails/b.png"];
  const current = videoRecord(CODE, { thumbnailUrls: thumbs, thumbnailCaptureSeconds: [5, 20] });
  const ctx = encodeCtx({ v: 1, source: "library", route: "/", params: { libraryPath: "/videos" } });
  for (const c of cases) {
    const page = await phone.newPage();
    await page.addInitScript(([key, value]) => {
      window.__seeks = [];
      document.addEventListener("seeking", (e) => window.__seeks.push(e.target.currentTime), true);
      if (!window.sessionStorage.getItem("seeded")) {
        window.sessionStorage.setItem("seeded", "1");
        window.localStorage.setItem(key, value);
      }
    }, [`selvane.mobile.resume.${CODE}`, c.stored]);
    const seen = await stubPlayer(page, {
      videos: { [CODE]: current },
      sources: { original: fixtures.long },
      lists: { "/api/library": libraryList([current, videoRecord(OTHER)]) },
    });
    await openPlayer(page, `code=${CODE}${c.query}&ctx=${ctx}`);
    await waitForTime(page, c.seek === null ? 0.5 : c.seek);
    const seeks = await page.evaluate(() => window.__seeks);
    if (c.seek === null) assert.deepEqual(seeks, [], c.name);
    else assert.ok(Math.abs(seeks[0] - c.seek) < 0.05, `${c.name}: first seek ${seeks[0]}`);

    if (c.name === "t over stored") {
      await screenshot(page, "mobile-player");
      await page.evaluate(() => {
        window.__samePage = true;
      });
      const second = page.locator(`#playerList .mobile-entry-card.is-active a.mobile-entry-thumb`).nth(1);
      await second.click();
      await page.waitForFunction(() => new URLSearchParams(window.location.search).get("t") === "20");
      await waitForTime(page, 19.9);
      assert.equal(await page.evaluate(() => window.__samePage), true);
      assert.equal(seen.detail.length, 1, "the video is not loaded again");
      assert.equal(seen.lists.length, 1, "the list is not loaded again");
    }
    await page.close();
  }
});

test("the 10 s heartbeat counts played seconds, opens the play session, and a pause sends the rest", async () => {
  const page = await phone.newPage();
  const seen = await stubPlayer(page, { sources: { original: fixtures.long }, lists: { "/api/library": libraryList([]) } });
  await openPlayer(page, `code=${CODE}`);
  await waitForTime(page, 0.2);
  await waitUntil(() => seen.heartbeats.length >= 1, "the interval heartbeat");
  const [first] = seen.heartbeats;
  assert.equal(first.videoCode, CODE);
  assert.equal(first.playSessionStart, true);
  assert.ok(first.playedSeconds >= 6 && first.playedSeconds <= 11, `first beat ${first.playedSeconds}`);
  // Some seconds played after that beat, however slowly this machine decodes.
  const atBeat = await page.evaluate(() => document.getElementById("playerVideo").currentTime);
  await waitForTime(page, atBeat + 1);
  await page.evaluate(() => document.getElementById("playerVideo").pause());
  await waitUntil(() => seen.heartbeats.length >= 2, "the pause heartbeat");
  assert.equal(seen.heartbeats[1].playSessionStart, false);
  assert.ok(seen.heartbeats[1].playedSeconds > 0);
  await page.close();
});

test("hiding the page sends one beacon, however often it is hidden before it shows again", async () => {
  const page = await phone.newPage();
  await page.addInitScript(() => {
    window.__beacons = [];
    const send = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = (url, data) => {
      window.__beacons.push(String(url));
      return send(url, data);
    };
    window.__setVisibility = (value) => {
      Object.defineProperty(document, "visibilityState", { value, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    };
  });
  await stubPlayer(page, { sources: { original: fixtures.long }, lists: { "/api/library": libraryList([]) } });
  await openPlayer(page, `code=${CODE}`);
  await waitForTime(page, 1.5);
  await page.evaluate(() => {
    window.__setVisibility("hidden");
    window.__setVisibility("hidden");
    window.dispatchEvent(new PageTransitionEvent("pagehide"));
  });
  assert.deepEqual(await page.evaluate(() => window.__beacons), ["/api/videos/playback-heartbeat"]);
  // Visible again, the next hiding reports what was played since.
  const shown = await page.evaluate(() => {
    window.__setVisibility("visible");
    return document.getElementById("playerVideo").currentTime;
  });
  await waitForTime(page, shown + 1);
  await page.evaluate(() => window.__setVisibility("hidden"));
  assert.equal((await page.evaluate(() => window.__beacons)).length, 2);
  await page.close();
});

test("heartbeats never pile up: a flush during a running request waits and sends its seconds after it", async () => {
  const page = await phone.newPage();
  const seen = await stubPlayer(page, {
    sources: { original: fixtures.long },
    lists: { "/api/library": libraryList([]) },
    // The first request is held below the page's 1.8 s time-out.
    heartbeat: (n) => (n === 1 ? sleep(1000) : undefined),
  });
  await openPlayer(page, `code=${CODE}`);
  await waitForTime(page, 1.5);
  // Pause (a request goes out), play on a little, pause again while it runs.
  await page.evaluate(async () => {
    const v = document.getElementById("playerVideo");
    v.pause();
    await v.play();
    const from = v.currentTime;
    while (v.currentTime < from + 0.4) await new Promise((r) => setTimeout(r, 20));
    v.pause();
  });
  await waitUntil(() => seen.heartbeats.length === 2, "the second heartbeat");
  assert.equal(seen.maxInFlight, 1);
  assert.ok(seen.heartbeats[0].playedSeconds >= 1, `first beat ${seen.heartbeats[0].playedSeconds}`);
  assert.ok(seen.heartbeats[1].playedSeconds >= 0.3, `second beat ${seen.heartbeats[1].playedSeconds}`);
  await page.close();
});

test("an MPEG-4 part 2 original offers a compatible copy, polls it every 3 s and plays it once ready", async () => {
  const page = await isolatedPage(phone);
  await page.clock.install();
  await page.addInitScript(() => {
    window.__stateAsked = 0;
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === "string" ? input : String((input && input.url) || input);
      if (url.includes("/api/videos/playback/state")) window.__stateAsked += 1;
      return original(input, init);
    };
  });
  let generated = false;
  const pass = (code) => option("low", { status: "ready", ready: true, label: "360p 原片", url: `/api/videos/source?code=${code}` });
  const original = (code) => originalOption(code, { codecName: "mpeg4", codecTag: "mp4v", width: 320, height: 240 });
  const seen = await stubPlayer(page, {
    sources: { original: fixtures.mpeg4, low: fixtures.low },
    lists: { "/api/library": libraryList([]) },
    state: (n, code) => {
      if (!generated) return { videoCode: code, original: original(code), low: pass(code) };
      const low = n < 3
        ? option("low", { status: "generating", url: `/api/videos/source?code=${code}&quality=low`, progressCurrent: 40, progressTotal: 100 })
        : option("low", { status: "ready", ready: true, url: `/api/videos/source?code=${code}&quality=low` });
      return { videoCode: code, original: original(code), low };
    },
    low: () => {
      generated = true;
      return {
        message: "已开始在后台生成 360p",
        state: { videoCode: CODE, original: original(CODE), low: option("low", { status: "generating", url: `/api/videos/source?code=${CODE}&quality=low` }) },
      };
    },
  });
  await openPlayer(page, `code=${CODE}`);
  const chip = page.locator("#playerLowChip");
  await pollPage(page, ...chipReads("生成兼容版"));
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await chip.click();
  await pollPage(page, ...chipReads("兼容版生成中"));
  assert.deepEqual(seen.low, [{ videoCode: CODE, forceGenerate: true }]);
  assert.equal(await chip.isDisabled(), true);
  const asked = await page.evaluate(() => window.__stateAsked);
  await page.clock.runFor(2990);
  assert.equal(await page.evaluate(() => window.__stateAsked), asked, "no poll before 3000 ms");
  await page.clock.runFor(10);
  assert.equal(await page.evaluate(() => window.__stateAsked), asked + 1, "a poll at 3000 ms");
  await pollPage(page, ...chipReads("兼容版 40%"));
  await page.clock.runFor(3000);
  await pollPage(page, ...chipReads("兼容版"));
  await page.clock.resume();
  await screenshot(page, "mobile-player-compat-ready");
  await chip.click();
  await page.waitForFunction(() => document.getElementById("playerVideo").src.includes("quality=low"));
  await page.evaluate(() => document.getElementById("playerVideo").play());
  await waitForTime(page, 0.2);
  assert.equal(await chip.evaluate((n) => n.classList.contains("is-active")), true);
  await page.close();
});

test("an original shown without a picture is paused, says why and offers the compatible copy at any height", async () => {
  const pass = (code) => option("low", { status: "ready", ready: true, label: "360p 原片", url: `/api/videos/source?code=${code}` });
  const copy = (code) => option("low", { status: "ready", ready: true, url: `/api/videos/source?code=${code}&quality=low` });
  const cases = [
    { name: "720p", file: () => fixtures.hevcHd, width: 1280, height: 720, low: (code) => option("low", { url: `/api/videos/source?code=${code}&quality=low` }), force: false },
    // At 360p the server passes the original through as its 360p source.
    { name: "360p", file: () => fixtures.hevcLow, width: 640, height: 360, low: pass, force: true },
    { name: "360p with a copy the desktop made", file: () => fixtures.hevcLow, width: 640, height: 360, low: copy, force: null },
  ];
  for (const c of cases) {
    const page = await isolatedPage(phone);
    let made = false;
    const original = (code) => originalOption(code, { codecName: "hevc", codecTag: "hvc1", width: c.width, height: c.height });
    const seen = await stubPlayer(page, {
      sources: { original: c.file(), low: fixtures.low },
      lists: { "/api/library": libraryList([]) },
      state: (n, code) => ({ videoCode: code, original: original(code), low: made ? copy(code) : c.low(code) }),
      low: () => {
        made = true;
        return { message: "已开始在后台生成 360p", state: { videoCode: CODE, original: original(CODE), low: copy(CODE) } };
      },
    });
    // The toast leaves after a few seconds: the page's clock stands still
    // until the message has been read.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await openPlayer(page, `code=${CODE}`);
    await page.locator("#playerFeedback-toast .shell-feedback-text", { hasText: "当前播放源加载失败，可尝试切换原片 / 兼容版 或打开桌面播放器。" }).waitFor({ timeout: 20000 });
    const chip = page.locator("#playerLowChip");
    await pollPage(page, ...chipReads(c.force === null ? "兼容版" : "生成兼容版"));
    if (c.name === "720p") await screenshot(page, "mobile-player-no-picture");
    await page.clock.resume();
    await sleep(1000);
    const video = await page.evaluate(() => {
      const v = document.getElementById("playerVideo");
      return { width: v.videoWidth, paused: v.paused, moved: v.currentTime > 0.1 };
    });
    assert.deepEqual(video, { width: 0, paused: true, moved: false }, c.name);
    if (c.force !== null) {
      await chip.click();
      await pollPage(page, ...chipReads("兼容版"));
      assert.deepEqual(seen.low, [{ videoCode: CODE, forceGenerate: c.force }], c.name);
    }
    await chip.click();
    await page.waitForFunction(() => document.getElementById("playerVideo").src.includes("quality=low"));
    await page.evaluate(() => document.getElementById("playerVideo").play());
    await page.waitForFunction(() => {
      const v = document.getElementById("playerVideo");
      return v.videoWidth > 0 && v.currentTime > 0.2;
    }, null, { timeout: 20000 });
    assert.equal(await chip.evaluate((n) => n.classList.contains("is-active") && !n.classList.contains("hidden")), true, c.name);
    if (c.force === null) assert.deepEqual(seen.low, [], c.name);
    await page.close();
  }
});

test("without a context or a source hint the list is the video's library", async () => {
  const page = await phone.newPage();
  const seen = await stubPlayer(page, { lists: { "/api/library": libraryList([videoRecord(CODE), videoRecord(OTHER)]) } });
  await openPlayer(page, `code=${CODE}`);
  await page.waitForFunction(() => document.getElementById("playerListSummary").textContent === "来源页视频列表已恢复，共 2 条，本页 2 条。");
  assert.equal(seen.lists[0].searchParams.get("libraryPath"), "/videos");
  assert.equal(await page.locator("#playerList .mobile-entry-card.is-active").getAttribute("data-video-code"), CODE);
  const href = await page.locator(`#playerList .mobile-entry-card[data-video-code="${OTHER}"] a`).first().getAttribute("href");
  assert.ok(href.startsWith(`/m/player.html?code=${OTHER}&ctx=`), href);
  assert.deepEqual(decodeCtx(href), { v: 1, source: "library", route: "/", params: { libraryPath: "/videos" } });
  await page.close();
});

test("a thumbnail wall lists the playing video once, with the thumbnail at the requested second", async () => {
  const page = await phone.newPage();
  const thumb = (code, slot, second) => ({
    uniqueCode: code, fileName: `${code}.mp4`, libraryPath: "/videos", thumbnailUrl: `/thumbnails/${code}-${slot}.png`,
    captureSecond: second, thumbnailSlot: slot, durationSeconds: 40,
  });
  await stubPlayer(page, {
    library: { rootPath: "/videos", displayName: "videos", thumbnailMode: "single" },
    lists: {
      "/api/library/thumbnails/state": () => ({
        thumbnails: [thumb(OTHER, 1, 2), thumb(CODE, 1, 1), thumb(CODE, 2, 5), thumb(CODE, 3, 9)],
        thumbnailPage: 1, thumbnailPageSize: 100, thumbnailTotalCount: 4, thumbnailTotalPages: 1,
      }),
    },
  });
  const ctx = encodeCtx({ v: 1, source: "library-thumbnails", route: "/library-thumbnails.html", params: { libraryPath: "/videos" } });
  await openPlayer(page, `code=${CODE}&t=5&ctx=${ctx}`);
  await page.waitForFunction(() => document.getElementById("playerListSummary").textContent === "来源页缩略图列表已按视频去重，本页 2 条。");
  const cards = await page.$$eval("#playerList .mobile-entry-card", (nodes) => nodes.map((n) => n.getAttribute("data-video-code")));
  assert.deepEqual(cards, [OTHER, CODE]);
  const active = page.locator("#playerList .mobile-entry-card.is-active");
  assert.match(await active.locator("img").getAttribute("src"), new RegExp(`/thumbnails/${CODE}-2\\.png`));
  assert.equal(new URL(await active.locator("a").first().getAttribute("href"), servers.base).searchParams.get("t"), "5");
  await screenshot(page, "mobile-player-thumbnail-list");
  await page.close();
});

test("subtitle jobs 21 to 40 are on the second local page", async () => {
  const page = await phone.newPage();
  const jobs = Array.from({ length: 40 }, (_, i) => ({
    videoCode: `VID-${String(i + 1).padStart(12, "0")}`, fileName: `job-${i + 1}.mp4`, status: "completed", trackCount: 3,
    finishedAt: "2026-12-01T10:00:00Z",
  }));
  await stubPlayer(page, { lists: { "/api/subtitles/state": () => ({ runningJobs: [], completedJobs: jobs, failedJobs: [] }) } });
  const ctx = encodeCtx({ v: 1, source: "subtitles", route: "/subtitles.html", params: { libraryPath: "/videos", __playerPage: "2" } });
  await openPlayer(page, `code=${CODE}&ctx=${ctx}`);
  await page.waitForFunction(() => document.getElementById("playerListSummary").textContent === "来源页字幕任务已恢复，共 40 条，本页 20 条。");
  const titles = await page.$$eval("#playerList .mobile-entry-title", (nodes) => nodes.map((n) => n.textContent));
  assert.equal(titles.length, 20);
  assert.equal(titles[0], "job-21.mp4");
  assert.equal(titles[19], "job-40.mp4");
  assert.match(await page.locator("#playerListPager").textContent(), /第 2 页 \/ 共 2 页/);
  await page.close();
});

test("two quick taps on the next page show only the last page asked for", async () => {
  const page = await phone.newPage();
  let releaseSecond;
  const secondHeld = new Promise((r) => {
    releaseSecond = r;
  });
  const entries = (p) => [0, 1].map((i) => videoRecord(`VID-0000000000${p}${i}`, { fileName: `page-${p}-${i}.mp4`, totalPlayedSeconds: 30 }));
  // The second page is answered only after the third is shown.
  let secondReplied;
  const secondSettled = new Promise((r) => {
    secondReplied = r;
  });
  const seen = await stubPlayer(page, {
    listReplied: (url) => {
      if (url.searchParams.get("page") === "2") secondReplied();
    },
    lists: {
      "/api/history/state": async (url) => {
        const p = Number(url.searchParams.get("page") || 1);
        if (p === 2) await secondHeld;
        return { entries: entries(p), page: p, pageSize: 2, totalCount: 10, totalPages: 5 };
      },
    },
  });
  await openPlayer(page, `code=${CODE}&from=history`);
  await page.waitForFunction(() => /第 1 页/.test(document.getElementById("playerListPager").textContent));
  const next = page.locator("#playerListPager button", { hasText: "下一页" });
  await next.click();
  await next.click();
  await page.waitForFunction(() => /第 3 页/.test(document.getElementById("playerListPager").textContent) &&
    /已恢复/.test(document.getElementById("playerListSummary").textContent));
  releaseSecond();
  await secondSettled;
  await page.evaluate(() => new Promise((resolve) => window.requestAnimationFrame(() => window.setTimeout(resolve, 0))));
  const titles = await page.$$eval("#playerList .mobile-entry-title", (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(titles, ["page-3-0.mp4", "page-3-1.mp4"]);
  assert.deepEqual(seen.lists.map((u) => u.searchParams.get("page")), [null, "2", "3"]);
  await page.close();
});

function sqlite(db, sql) {
  const r = spawnSync("sqlite3", [db, sql]);
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return String(r.stdout).trim();
}

test("end to end: a scanned H.264 video opens from the phone home page, plays, seeks through ranges, lists its persons and lands in the history", async () => {
  const folder = path.join(servers.root, "libs", "e2e");
  testVideo(path.join(folder, "first.mp4"), { size: "320x180", seconds: 4 });
  await addLibrary(phone, servers, folder);
  const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
  assert.equal(listed.status, 200, listed.text);
  const [first] = listed.json.videos;
  assert.equal(first.fileName, "first.mp4");

  // A second video of the library, written as a scan would leave it (one
  // scanned video keeps the test short), and two persons: one in both
  // videos, one only in the first.
  const db = path.join(servers.root, "data", "library.db");
  const secondFile = testVideo(path.join(servers.root, "libs", "second.mp4"), { size: "320x180", seconds: 1 });
  const second = { uniqueCode: "VID-00000000E2E2" };
  sqlite(db,
    "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, file_created_at, mod_time, " +
    "duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) VALUES " +
    `('${"e2".repeat(32)}', '${second.uniqueCode}', 'second.mp4', '${secondFile}', '${folder}', 1000, '2026-12-01T10:00:00Z', ` +
    "'2026-12-01T10:00:00Z', 1, 'd', '2026-12-01T10:00:00Z', '2026-12-01T10:00:00Z', '2026-12-01T10:00:00Z');");
  const crop = ffmpeg(path.join(servers.root, "data", "thumbnails", "faces", "e2e", "face.jpg"), ["-f", "lavfi", "-i", "color=c=gray:s=64x64", "-frames:v", "1"]);
  assert.ok(crop);
  const stamp = "2026-12-01T10:00:00Z";
  const person = (name, faces, videos) => Number(sqlite(db,
    `INSERT INTO persons (library_path, person_key, display_name, auto_label, face_count, video_count, avg_quality, created_at, updated_at) ` +
    `VALUES ('${folder}', '', '${name}', '人物', ${faces}, ${videos}, 0.8, '${stamp}', '${stamp}'); SELECT last_insert_rowid();`));
  const face = (id, code, i) => sqlite(db,
    `INSERT INTO faces (person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path, quality_score, created_at, updated_at) ` +
    `VALUES (${id}, '${folder}', '${code}', ${i}, 0, 'faces/e2e/face.jpg', 0.8, '${stamp}', '${stamp}');`);
  const both = person("阿青", 3, 2);
  face(both, first.uniqueCode, 1);
  face(both, first.uniqueCode, 2);
  face(both, second.uniqueCode, 1);
  const once = person("小白", 2, 1);
  face(once, first.uniqueCode, 3);
  face(once, first.uniqueCode, 4);

  const page = await phone.newPage();
  const ranges = [];
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.pathname === "/api/videos/source") ranges.push({ status: r.status(), contentRange: r.headers()["content-range"] || "" });
  });
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(folder)}`);
  await page.waitForURL(/\/m\//);
  await page.locator(`.mobile-video-card[data-code="${first.uniqueCode}"]`).click();
  await page.waitForURL(/\/m\/player\.html/);
  await waitForTime(page, 0.3);

  await page.evaluate(() => {
    const v = document.getElementById("playerVideo");
    v.currentTime = 2.5;
    return v.play();
  });
  await page.waitForFunction(() => document.getElementById("playerVideo").currentTime >= 2.7, null, { timeout: 20000 });
  assert.ok(ranges.some((r) => r.status === 206 && /^bytes \d+-\d+\/\d+$/.test(r.contentRange)), JSON.stringify(ranges));

  // The strip shows the person of two videos; the one of this video only behind the button.
  await page.waitForFunction(() => document.getElementById("playerPersonsText").textContent === "识别到 1 个出现于 2 个及以上视频的人物。");
  assert.deepEqual(await page.$$eval("#playerPersonsStrip .mobile-person-label", (n) => n.map((x) => x.textContent)), ["阿青"]);
  await page.locator("#playerPersonsShowAll").click();
  assert.deepEqual(await page.$$eval("#playerPersonsStrip .mobile-person-label", (n) => n.map((x) => x.textContent)), ["阿青", "小白"]);
  await page.getByRole("button", { name: "查看“阿青”出现的视频" }).click();
  await page.waitForFunction(() => document.getElementById("personSheetHint").textContent === "共 2 个视频。");
  await screenshot(page, "mobile-player-person-sheet");
  const names = await page.$$eval("#personSheetList .mobile-entry-title", (n) => n.map((x) => x.textContent).sort());
  assert.deepEqual(names, ["first.mp4", "second.mp4"]);

  await page.locator("#personSheetList a", { hasText: "second.mp4" }).click();
  await page.waitForFunction((code) => new URLSearchParams(window.location.search).get("code") === code, second.uniqueCode);
  assert.equal(await page.locator("#personSheet").isHidden(), true);
  await page.waitForFunction(() => document.getElementById("playerTitle").textContent === "second.mp4");

  let history = null;
  for (let i = 0; i < 100; i += 1) {
    const r = await call(servers.base, "GET", `/api/history/state?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
    if (r.status === 200 && (r.json.entries || []).some((e) => e.uniqueCode === first.uniqueCode)) {
      history = r.json;
      break;
    }
    await sleep(100);
  }
  assert.ok(history, "the history lists the video");
  await page.close();
});
