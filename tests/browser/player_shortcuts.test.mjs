// The desktop player's keyboard shortcuts on stubbed routes and one small
// FFmpeg video: the default keys, the shortcut dialog's capture of a new key
// and its refusals, the move of an older browser map to the server, the
// digit and G jumps with their badge (on the page's fake clock), and keys
// that press a control only while it is enabled.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, screenshot, expectConsoleError, isolatedPage, fulfillRange } from "./harness.mjs";

let servers;
let browser;
let context;
let user;
let clip;

const CODE = "VID-0000000000E1";
const LEGACY_KEY = "selvane-player-shortcuts:v1";
const DEFAULTS = {
  playPause: "Space", restartPlayback: "R", seekBackwardShort: "Left", seekForwardShort: "Right", seekBackwardLong: "D",
  seekForwardLong: "F", volumeUp: "Up", volumeDown: "Down", muteToggle: "M", fullscreenToggle: "E", capture: "T",
  abLoopSetStart: "A", abLoopSetEnd: "B", abLoopClear: "C",
};

function testVideo(file, seconds) {
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=160x90:rate=5:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
  return file;
}

// Stubs the player's routes. `settings` is the stored map; `saveReply`
// may answer a save with [status, body] instead of storing it.
async function stubPlayer(page, { settings = {}, saveReply } = {}) {
  const seen = { saves: [], captures: 0, stored: { ...settings } };
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/api/"), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const json = (status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    switch (url.pathname) {
      case "/api/settings/state":
        if (request.method() === "POST") {
          const body = JSON.parse(request.postData());
          seen.saves.push(body.playerShortcutBindings);
          const failed = saveReply && saveReply(seen.saves.length);
          if (failed) return json(...failed);
          seen.stored = body.playerShortcutBindings;
        }
        return json(200, { playerShortcutBindings: seen.stored });
      case "/api/videos/detail":
        return json(200, {
          video: { uniqueCode: CODE, fileName: "keys.mp4", currentPath: "/videos/keys.mp4", libraryPath: "/videos", durationSeconds: 30,
            updatedAt: "2026-12-01T10:00:00Z", thumbnailUrls: [], playerFrames: [], playerGifs: [], playerClips: [] },
          library: { rootPath: "/videos", displayName: "videos", thumbnailMode: "grid" }, likeCount: 0,
        });
      case "/api/videos/playback/state":
        return json(200, {
          videoCode: CODE,
          original: { quality: "original", label: "原片", status: "ready", ready: true, url: `/api/videos/source?code=${CODE}`, codecName: "h264", width: 160, height: 90 },
          low: { quality: "low", label: "360p", status: "missing", ready: false, url: "" },
        });
      case "/api/videos/source":
        return fulfillRange(route, clip);
      case "/api/videos/capture":
        seen.captures += 1;
        return json(201, { message: "已保存截图", capture: { kind: "capture", url: `/thumbnails/fake/c${seen.captures}.png`, width: 160, height: 90 } });
      case "/api/videos/subtitles/state":
        return json(200, { videoCode: CODE, job: { status: "missing", message: "当前视频还没有生成字幕。" }, tracks: [], aiReadiness: { subtitle: { ready: true } } });
      case "/api/videos/clip/state":
        return json(200, { videoCode: CODE, job: { status: "missing" } });
      case "/api/videos/persons":
        return json(200, { videoCode: CODE, videoPersons: [] });
      case "/api/videos/playback-heartbeat":
        return json(200, { message: "accepted", accepted: true });
      default:
        return route.continue();
    }
  });
  await page.route((url) => url.pathname.startsWith("/thumbnails/fake/"), (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: readFileSync(path.join(path.dirname(clip), "still.png")) }));
  return seen;
}

async function openPlayer(page) {
  await page.goto(`${servers.base}/player.html?code=${CODE}`, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => {
    const v = document.getElementById("playerVideo");
    return v.readyState >= 2 && v.duration > 0;
  }, null, { timeout: 20000 });
}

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

const near = (a, b) => Math.abs(a - b) < 0.05;
const video = (page, prop) => page.evaluate((p) => document.getElementById("playerVideo")[p], prop);

async function toastIs(page, text) {
  await page.waitForFunction((want) => document.querySelector("#playerFeedback-toast .shell-feedback-text")?.textContent === want, text);
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  user = await servers.register();
  await login(context, servers, user);
  clip = testVideo(path.join(servers.root, "fixtures", "keys.mp4"), 30);
  spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=16x9", "-frames:v", "1",
    path.join(servers.root, "fixtures", "still.png")]);
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("with no stored map the default keys seek, change the volume, mute, set the A-B points and capture; Shift and focused buttons are ignored", async () => {
  const page = await context.newPage();
  const seen = await stubPlayer(page);
  await openPlayer(page);
  await setTime(page, 10);
  const steps = [
    { key: "ArrowRight", prop: "currentTime", want: 15 },
    { key: "ArrowLeft", prop: "currentTime", want: 10 },
    { key: "f", prop: "currentTime", want: 20 },
    { key: "d", prop: "currentTime", want: 10 },
    { key: "Shift+ArrowRight", prop: "currentTime", want: 10 },
    { key: "ArrowDown", prop: "volume", want: 0.9 },
    { key: "ArrowUp", prop: "volume", want: 1 },
    { key: "m", prop: "muted", want: true },
    { key: "m", prop: "muted", want: false },
  ];
  for (const step of steps) {
    await page.keyboard.press(step.key);
    const got = await video(page, step.prop);
    if (typeof step.want === "number") assert.ok(Math.abs(got - step.want) < 0.01, `${step.key}: ${step.prop} ${got}`);
    else assert.equal(got, step.want, step.key);
  }
  await page.keyboard.press("a");
  await setTime(page, 12);
  await page.keyboard.press("b");
  assert.equal(await page.locator("#playerAbStartButton").textContent(), "A 00:10");
  assert.equal(await page.locator("#playerAbEndButton").textContent(), "B 00:12");
  await page.keyboard.press("c");
  await page.keyboard.press("c");
  assert.equal(await page.locator("#playerAbStartButton").textContent(), "A --:--");
  assert.equal(await page.locator("#playerAbEndButton").textContent(), "B --:--");
  assert.equal(await page.locator("#playerCaptureButton").getAttribute("title"), "暂停当前播放并截图保存（快捷键 T）");
  assert.equal(await page.locator("#playerFullscreenButton").getAttribute("title"), "全屏（快捷键 E）");
  await page.keyboard.press("t");
  await toastIs(page, "已暂停并保存截图到 server：00:12");
  assert.equal(seen.captures, 1);

  await page.keyboard.press("e");
  await page.waitForFunction(() => document.fullscreenElement?.id === "playerVideoShell");
  await page.keyboard.press("e");
  await page.waitForFunction(() => !document.fullscreenElement);

  await page.keyboard.press("Space");
  await page.waitForFunction(() => !document.getElementById("playerVideo").paused);
  await page.keyboard.press("r");
  assert.ok((await video(page, "currentTime")) < 1);
  await page.keyboard.press("Space");
  assert.equal(await video(page, "paused"), true);

  // A key while a control has the keyboard focus stays with that control.
  await setTime(page, 10);
  await page.locator("#playerShortcutButton").focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await video(page, "currentTime"), 10);
  assert.deepEqual(seen.saves, []);
  await page.close();
});

test("the dialog refuses a fixed or bound key, binds a free one and saves it; a failed reset brings the previous keys back", async () => {
  const page = await context.newPage();
  const seen = await stubPlayer(page, { saveReply: (n) => (n === 2 ? [500, { error: "存储不可用" }] : null) });
  expectConsoleError(page, /status of 500/);
  await openPlayer(page);
  await page.locator("#playerShortcutButton").click();
  const captureKey = page.locator('#playerShortcutRows [data-action="capture"]');
  assert.equal(await captureKey.textContent(), "T");
  assert.equal(await page.locator("#playerShortcutRows tr").count(), 10);
  await captureKey.click();
  assert.equal(await captureKey.textContent(), "按下按键");
  assert.equal(await page.locator("#playerShortcutModalHint").textContent(), "正在修改“截图”，请按下一个新按键。按 Esc 取消。");

  await page.keyboard.press("7");
  await toastIs(page, "快捷键 7 已用于固定跳转功能。");
  await page.keyboard.press("m");
  await toastIs(page, "快捷键 M 已用于“静音 / 取消静音”。");
  assert.equal(await captureKey.textContent(), "按下按键");
  assert.deepEqual(seen.saves, []);
  await screenshot(page, "player-shortcut-dialog");

  await page.keyboard.press("y");
  await toastIs(page, "已将“截图”改为 Y。");
  assert.deepEqual(seen.saves, [{ ...DEFAULTS, capture: "Y" }]);
  assert.equal(await captureKey.textContent(), "Y");
  assert.equal(await page.locator("#playerCaptureButton").getAttribute("title"), "暂停当前播放并截图保存（快捷键 Y）");

  await page.locator("#playerShortcutResetButton").click();
  await toastIs(page, "存储不可用");
  assert.deepEqual(seen.saves[1], DEFAULTS);
  assert.equal(await captureKey.textContent(), "Y");

  // Escape closes the dialog once no key is being taken.
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("playerShortcutModal").getAttribute("aria-hidden") === "true");
  await page.close();
});

test("openShortcutModal and closeShortcutModal open and close the dialog, moving the focus in and back", async () => {
  const page = await context.newPage();
  await stubPlayer(page);
  await openPlayer(page);
  const state = () => page.evaluate(() => ({
    hidden: document.getElementById("playerShortcutModal").getAttribute("aria-hidden"),
    focus: document.activeElement && document.activeElement.id,
  }));
  await page.evaluate(() => window.openShortcutModal());
  assert.deepEqual(await state(), { hidden: "false", focus: "playerShortcutModalClose" });
  assert.equal(await page.locator("#playerShortcutRows tr").count(), 10);
  await page.evaluate(() => window.closeShortcutModal());
  assert.deepEqual(await state(), { hidden: "true", focus: "playerShortcutButton" });
  await page.close();
});

test("an older browser map moves to the server only while the server has the defaults, and its key is removed either way", async () => {
  const cases = [
    { name: "server defaults", server: {}, wantSave: true, key: "k" },
    { name: "server custom", server: { ...DEFAULTS, playPause: "P" }, wantSave: false, key: "p" },
  ];
  for (const c of cases) {
    const ctx = await newContext(browser);
    await login(ctx, servers, user);
    await ctx.addInitScript(([key]) => {
      if (window.location.protocol !== "http:") return;
      if (!window.sessionStorage.getItem("legacySeeded")) {
        window.sessionStorage.setItem("legacySeeded", "1");
        window.localStorage.setItem(key, JSON.stringify({ playPause: "K" }));
      }
    }, [LEGACY_KEY]);
    const page = await ctx.newPage();
    const seen = await stubPlayer(page, { settings: c.server });
    await openPlayer(page);
    await page.waitForFunction((key) => window.localStorage.getItem(key) === null, LEGACY_KEY);
    assert.deepEqual(seen.saves, c.wantSave ? [{ ...DEFAULTS, playPause: "K" }] : [], c.name);
    const wasPaused = await video(page, "paused");
    await page.keyboard.press(c.key);
    await page.waitForFunction((before) => document.getElementById("playerVideo").paused !== before, wasPaused);
    await ctx.close();
  }
});

test("a digit jumps to its tenth and shows its badge for 900 ms; G steps through 0, 10 and 20 %", async () => {
  const page = await isolatedPage(context);
  await page.clock.install();
  await stubPlayer(page);
  await openPlayer(page);
  await setTime(page, 1);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.keyboard.press("5");
  assert.ok(near(await video(page, "currentTime"), 15));
  const badge = page.locator("#playerSeekBadge");
  assert.equal(await badge.textContent(), "5");
  assert.equal(await badge.isVisible(), true);
  await page.clock.runFor(800);
  await page.keyboard.press("7");
  await page.clock.runFor(800);
  assert.equal(await badge.textContent(), "7");
  assert.equal(await badge.isVisible(), true);
  await page.clock.runFor(101);
  assert.equal(await badge.isVisible(), false);

  for (const want of [0, 3, 6]) {
    await page.keyboard.press("g");
    assert.ok(near(await video(page, "currentTime"), want), `G to ${want}`);
  }
  await page.close();
});

test("a key presses the capture button only while it is enabled", async () => {
  const page = await context.newPage();
  const seen = await stubPlayer(page);
  await openPlayer(page);
  await setTime(page, 3.2);
  await page.keyboard.press("t");
  await toastIs(page, "已暂停并保存截图到 server：00:03");
  // The same whole second is saved: the button is disabled, the key does nothing.
  await setTime(page, 3.3);
  assert.equal(await page.locator("#playerCaptureButton").isDisabled(), true);
  await page.keyboard.press("t");
  await setTime(page, 5);
  await page.keyboard.press("t");
  await toastIs(page, "已暂停并保存截图到 server：00:05");
  assert.equal(seen.captures, 2);
  await page.close();
});
