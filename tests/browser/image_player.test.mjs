// The image player, desktop (/image-player.html) and phone
// (/m/image-player.html), on stand-ins for the assets routes: steps across
// pages without history entries, addresses of another origin, pinch and
// drag, a missing image and the deletion of the last still.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, screenshot } from "./harness.mjs";
import { LIB, makeMedia, still, stubAssets } from "./asset_stubs.mjs";

let servers;
let browser;
let desktop;
let phone;
let media;

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  desktop = await newContext(browser);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const user = await servers.register();
  await login(desktop, servers, user);
  await login(phone, servers, user);
  media = makeMedia(path.join(servers.root, "media"));
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("image player: steps cross pages without history entries and stop at the ends", async () => {
  const store = { capture: Array.from({ length: 63 }, (_, i) => still(i)) };
  const page = await desktop.newPage();
  const seen = await stubAssets(page, store, media);
  await page.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator(".asset-card").nth(59).locator(".asset-preview").click();
  await page.waitForURL((u) => u.pathname === "/image-player.html");
  const at = () => {
    const q = new URL(page.url()).searchParams;
    return [q.get("page"), q.get("index"), q.get("assetUrl")];
  };
  assert.deepEqual(at(), ["1", "59", store.capture[59].url]);
  await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth > 0);
  const history = await page.evaluate(() => history.length);
  const steps = [
    { button: "下一张", want: ["2", "0", store.capture[60].url] },
    { button: "下一张", want: ["2", "1", store.capture[61].url] },
    { button: "上一张", want: ["2", "0", store.capture[60].url] },
    { button: "上一张", want: ["1", "59", store.capture[59].url] },
  ];
  for (const s of steps) {
    const before = page.url();
    await page.locator("#imagePlayerBar button", { hasText: s.button }).click();
    await page.waitForURL((u) => u.href !== before);
    await page.locator("#imagePlayerTitle").waitFor();
    assert.deepEqual(at(), s.want, s.button);
  }
  assert.equal(await page.evaluate(() => history.length), history);
  const q = new URL(page.url()).searchParams;
  assert.equal(q.get("back"), `/assets.html?libraryPath=${encodeURIComponent(LIB)}&kind=capture`);
  const video = new URL(q.get("video"), "http://x");
  assert.deepEqual([video.pathname, video.searchParams.get("code"), video.searchParams.get("t"), video.searchParams.get("from")],
    ["/player.html", store.capture[59].videoCode, "71", "assets"]);
  assert.equal(q.get("time"), "01:11");
  assert.ok(seen.gets.every((g) => g.get("kind") === "capture"));
  await screenshot(page, "image-player-desktop");

  // The last still of the last page and the first of page 1 cannot step on.
  const cases = [
    { query: "page=2&totalPages=2&pageCount=3&index=2", prev: true, next: false },
    { query: "page=1&totalPages=2&pageCount=60&index=0", prev: false, next: true },
  ];
  for (const c of cases) {
    await page.goto(`${servers.base}/image-player.html?src=%2Fthumbnails%2Fa.png&libraryPath=${encodeURIComponent(LIB)}&${c.query}`);
    await page.locator("#imagePlayerTitle", { hasText: "截图" }).waitFor();
    assert.equal(await page.locator("#imagePlayerPrev").isEnabled(), c.prev, c.query);
    assert.equal(await page.locator("#imagePlayerNext").isEnabled(), c.next, c.query);
  }
  await page.close();
});

test("image player: a back or video address of another origin falls back to this page's own, on both variants", async () => {
  const cases = [
    { context: () => desktop, page: "/image-player.html", back: "/assets.html", player: "/player.html" },
    { context: () => phone, page: "/m/image-player.html", back: "/m/assets.html", player: "/m/player.html" },
  ];
  for (const c of cases) {
    for (const target of ["back", "video"]) {
      const page = await c.context().newPage();
      await stubAssets(page, { capture: [still(1)] }, media);
      for (const landing of [c.player, c.back]) {
        await page.route((url) => url.pathname === landing, (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>landed</p>" }));
      }
      const query = new URLSearchParams({
        src: "/thumbnails/a.png", back: "https://elsewhere.example/assets.html", video: "//elsewhere.example/player.html",
        libraryPath: LIB, page: "2", videoCode: "VID-000000000009", libraryVisibility: "hidden",
      });
      await page.goto(`${servers.base}${c.page}?${query}`);
      await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth > 0);
      await page.locator(target === "back" ? "#imagePlayerBack" : "#imagePlayerVideo").click();
      await page.waitForURL((u) => !u.pathname.endsWith("image-player.html"));
      const landed = new URL(page.url());
      if (target === "back") {
        assert.equal(landed.pathname + landed.search,
          `${c.back}?libraryVisibility=hidden&libraryPath=${encodeURIComponent(LIB)}&kind=capture&page=2`, c.page);
      } else {
        assert.equal(landed.pathname + landed.search, `${c.player}?code=VID-000000000009`, c.page);
      }
      await page.close();
    }
  }
});

test("image player: a pinch sizes the still by the fingers' spread within its bounds; a drag scrolls only a still larger than the window", async () => {
  const page = await desktop.newPage();
  await stubAssets(page, { capture: [] }, media, { pictures: { ".png": media.wide } });
  await page.goto(`${servers.base}/image-player.html?src=%2Fthumbnails%2Fwide.png`);
  await page.waitForFunction(() => document.getElementById("imagePlayerImage").naturalWidth === 640);
  const gesture = (moves) => page.evaluate((list) => {
    const viewport = document.getElementById("imageViewport");
    for (const [type, id, x, y] of list) {
      viewport.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: "touch", clientX: x, clientY: y, bubbles: true, isPrimary: id === 1 }));
    }
    return { width: parseFloat(document.getElementById("imagePlayerImage").style.width), left: viewport.scrollLeft,
      overflow: viewport.scrollWidth > viewport.clientWidth };
  }, moves);
  const fitted = await page.evaluate(() => parseFloat(document.getElementById("imagePlayerImage").style.width));
  // Fingers 200 px apart close to 100 px: half the width.
  let state = await gesture([["pointerdown", 1, 600, 300], ["pointerdown", 2, 800, 300], ["pointermove", 2, 700, 300], ["pointerup", 1, 600, 300], ["pointerup", 2, 700, 300]]);
  assert.equal(state.width, Math.round(fitted / 2));
  assert.equal(state.overflow, false);
  // A one-finger drag on a still that fits moves nothing.
  state = await gesture([["pointerdown", 1, 600, 300], ["pointermove", 1, 500, 300], ["pointerup", 1, 500, 300]]);
  assert.equal(state.left, 0);
  // Spreading far past the bound stops at four times the natural width.
  state = await gesture([["pointerdown", 1, 700, 300], ["pointerdown", 2, 710, 300], ["pointermove", 2, 1400, 300], ["pointerup", 1, 700, 300], ["pointerup", 2, 1400, 300]]);
  assert.equal(state.width, 2560);
  assert.equal(state.overflow, true);
  const before = state.left;
  state = await gesture([["pointerdown", 1, 600, 300], ["pointermove", 1, 500, 300], ["pointerup", 1, 500, 300]]);
  assert.equal(state.left, before + 100);
  await page.close();
});

test("image player: without an image address every control is off; deleting the last still returns to the assets page", async () => {
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/image-player.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator("#imagePlayerMessage", { hasText: "缺少截图地址。" }).waitFor();
  for (const id of ["#imagePlayerBack", "#imagePlayerPrev", "#imagePlayerNext", "#imagePlayerVideo"]) {
    assert.equal(await page.locator(id).isDisabled(), true, id);
  }
  await page.close();

  const store = { capture: [still(4)] };
  const player = await desktop.newPage();
  const seen = await stubAssets(player, store, media);
  const prompts = [];
  player.on("dialog", (d) => {
    prompts.push(d.message());
    d.accept();
  });
  await player.goto(`${servers.base}/assets.html?libraryPath=${encodeURIComponent(LIB)}`);
  await player.locator(".asset-preview").click();
  await player.waitForURL((u) => u.pathname === "/image-player.html");
  await player.locator("#imagePlayerDelete").click();
  await player.waitForURL((u) => u.pathname === "/assets.html");
  assert.deepEqual(prompts, ["确定要删除这张图片（00:16）吗？", "图片删除后无法恢复。再次确认删除这张图片（00:16）？"]);
  assert.deepEqual(seen.deletes, [{ videoCode: still(4).videoCode, assetType: "capture", url: still(4).url }]);
  await player.locator(".video-list-empty", { hasText: "当前视频库还没有保存截图。" }).waitFor();
  await player.close();
});
