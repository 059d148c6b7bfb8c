// End to end: a scanned video played in the real desktop player shows in
// the history of the day it was played, picked from the month calendar.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, addLibrary, makeVideo, screenshot } from "./harness.mjs";

let servers;
let browser;
let desktop;
let cookie;

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  const user = await servers.register();
  const token = await login(desktop, servers, user);
  cookie = `${servers.cookieName}=${token}`;
});

after(async () => {
  if (desktop) assert.deepEqual(desktop.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("end to end: a video played in the player shows in that day's history", async () => {
  const folder = path.join(servers.root, "libs", "played");
  makeVideo(path.join(folder, "walk.mp4"), 3);
  await addLibrary(desktop, servers, folder);
  const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
  const code = listed.json.videos[0].uniqueCode;

  const player = await desktop.newPage();
  await player.goto(`${servers.base}/player.html?code=${code}`);
  await player.waitForFunction(() => document.getElementById("playerVideo").currentTime > 1, null, { timeout: 20000 });
  await player.evaluate(() => document.getElementById("playerVideo").pause());
  for (let i = 0; i < 100; i += 1) {
    const r = await call(servers.base, "GET", `/api/history/state?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
    if ((r.json.entries || []).length) break;
    await player.waitForTimeout(100);
  }
  await player.close();

  const page = await desktop.newPage();
  await page.goto(`${servers.base}/history.html?libraryPath=${encodeURIComponent(folder)}`);
  await page.locator(".history-card .video-card-title", { hasText: "walk.mp4" }).waitFor();
  await page.locator("#historyCalendarButton").click();
  const today = await page.evaluate(() => window.SelvaneHistoryPages.dayKey(new Date()));
  await page.locator(`#historyCalendarGrid [data-date="${today}"].has-plays`).click();
  await page.locator("#historyDateBar:not(.hidden)").waitFor();
  assert.equal(new URL(page.url()).searchParams.get("date"), today);
  assert.deepEqual(await page.locator(".history-card .video-card-title").allTextContents(), ["walk.mp4"]);
  assert.match(await page.locator("#historySummary").textContent(), /^played 在 .+ 共播放 1 个视频，累计时长 00:0\d。$/);
  await screenshot(page, "history-desktop-real-day");
  await page.close();
});
