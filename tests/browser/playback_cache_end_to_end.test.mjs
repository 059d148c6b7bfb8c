// The 360p page against the real server: a copy asked for from the player
// shows as running while FFmpeg is held back, and as finished, with its
// 360p player link, once it has run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, addLibrary, makeVideo, screenshot } from "./harness.mjs";

let servers;
let browser;
let desktop;

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  const user = await servers.register();
  desktop = await newContext(browser);
  await login(desktop, servers, user);
});

after(async () => {
  if (desktop) assert.deepEqual(desktop.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

function playerQuality(href) {
  return new URL(href, "http://127.0.0.1/").searchParams.get("quality");
}

test("a 360p copy asked for from the player shows as running while it is made, then as ready", async () => {
  // FFmpeg waits while the hold file exists, so the copy is still being
  // made when the page loads, however fast the machine.
  const hold = path.join(servers.root, "encoder-hold");
  const ffmpeg = spawnSync("sh", ["-c", "command -v ffmpeg"]).stdout.toString().trim();
  writeFileSync(path.join(servers.root, "stub-bin", "ffmpeg"),
    `#!/bin/sh\nwhile [ -e "${hold}" ]; do sleep 0.05; done\nexec "${ffmpeg}" "$@"\n`, { mode: 0o755 });
  const folder = path.join(servers.root, "cache-lib");
  makeVideo(path.join(folder, "wide.mp4"), 1, "640x482"); // above 480 lines: no pass-through
  await addLibrary(desktop, servers, folder);
  writeFileSync(hold, "");
  const page = await desktop.newPage();
  try {
    await page.goto(`${servers.base}/playback-cache.html?libraryPath=${encodeURIComponent(folder)}`);
    await page.locator("#cacheList-ready .task-empty", { hasText: "当前视频库还没有已生成的 360p。" }).waitFor();
    const code = await page.evaluate(async (lib) => {
      const r = await fetch(`/api/library?libraryPath=${encodeURIComponent(lib)}`);
      return (await r.json()).videos[0].uniqueCode;
    }, folder);

    const player = await desktop.newPage();
    await player.goto(`${servers.base}/player.html?code=${code}`);
    await player.locator("#playerOriginalButton", { hasText: "原片 482p" }).waitFor();
    await player.locator("#playerLowButton", { hasText: "生成360p" }).click();
    await player.locator("#playerLowButton", { hasText: "生成中360p" }).waitFor();
    await player.close();

    await page.goto(`${servers.base}/playback-cache.html?libraryPath=${encodeURIComponent(folder)}&taskTab=running`);
    const running = page.locator("#cacheList-running .cache-card");
    await running.waitFor();
    assert.equal(await running.locator("a.cache-name").textContent(), "wide.mp4");
    assert.equal(playerQuality(await running.locator("a.cache-name").getAttribute("href")), null);
    await screenshot(page, "playback-cache-real-running");

    rmSync(hold);
    // Until the server lists the copy as ready (the test's own timeout
    // stops a hang).
    while (!(await page.evaluate(async (lib) => {
      const r = await fetch(`/api/playback-cache/state?libraryPath=${encodeURIComponent(lib)}`);
      return (await r.json()).readyJobs.length === 1;
    }, folder))) await page.waitForTimeout(200);
    await page.goto(`${servers.base}/playback-cache.html?libraryPath=${encodeURIComponent(folder)}`);
    const ready = page.locator("#cacheList-ready .cache-ready-card");
    await ready.waitFor();
    assert.equal(await page.locator('[data-cache-tab="running"] .task-tab-count').textContent(), "0");
    assert.equal(playerQuality(await ready.locator("a.cache-name").getAttribute("href")), "low");
    assert.match(await ready.locator(".cache-facts li").nth(2).textContent(), /^360p大小 \d/);
  } finally {
    rmSync(hold, { force: true });
    await page.close();
  }
});
