// The duplicate videos page against the real server: two copies of one
// video in a library are found as one group once the page is reloaded
// after a duplicate scan started from it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, addLibrary, makeVideo, screenshot } from "./harness.mjs";

let servers;
let browser;
let desktop;
let cookie;

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  const user = await servers.register();
  desktop = await newContext(browser);
  cookie = `${servers.cookieName}=${await login(desktop, servers, user)}`;
});

after(async () => {
  if (desktop) assert.deepEqual(desktop.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("two copies of one video are one group after a scan started from the page", async () => {
  const folder = path.join(servers.root, "dup-lib");
  const original = makeVideo(path.join(folder, "one.mp4"), 1);
  copyFileSync(original, path.join(folder, "one-copy.mp4"));
  await addLibrary(desktop, servers, folder);
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/duplicate-videos.html?libraryPath=${encodeURIComponent(folder)}`);
  await page.locator("#dupGroupsSummary", { hasText: "还没有建立重复视频索引" }).waitFor();
  await page.locator("#dupScanButton").click();
  await page.locator("#dupFeedback-toast", { hasText: "已开始扫描重复视频" }).waitFor();
  assert.equal(await page.locator('[data-dup-tab="task"]').getAttribute("aria-selected"), "true");
  // The page does not poll: once the server's state says the scan has ended
  // with its groups (asked directly: a reload costs far more), a reload shows them.
  const stateUrl = `/api/duplicate-videos/state?libraryPath=${encodeURIComponent(folder)}`;
  for (;;) {
    const { json } = await call(servers.base, "GET", stateUrl, undefined, { Cookie: cookie });
    if (json && !(json.status && json.status.running) && Array.isArray(json.groups) && json.groups.length) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  await page.reload();
  // The page draws itself once before its state arrives: wait for the state's groups.
  await page.locator("#dupGroupsSummary", { hasText: "当前视频库发现 1 组重复视频" }).waitFor();
  assert.equal(await page.locator('[data-dup-tab="task"] .task-tab-count').textContent(), "空闲");
  assert.equal(await page.locator(".dup-group").count(), 1);
  const names = await page.locator(".dup-group .dup-file-name").allTextContents();
  assert.deepEqual(names.sort(), ["one-copy.mp4", "one.mp4"]);
  assert.equal(await page.locator(".dup-group .dup-primary-chip").count(), 1);
  assert.equal(await page.locator("#dupScanButton").isDisabled(), false);
  await screenshot(page, "duplicates-real");
  await page.close();
});
