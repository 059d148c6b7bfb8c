// The mobile shell against the real server, at phone size: the dock's
// active action and home link, saving at once from the order sheet (and
// putting the dock back when the save fails), the long press that starts a
// drag, the library bar's settings sheet deleting the selected library, and
// the script order of the pages that run a desktop script through the bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, captureRequests, addLibrary, fixturePage, screenshot, expectConsoleError, isolatedPage, phoneAgent } from "./harness.mjs";

let servers;
let browser;
let context;
let cookie;
let alpha;
let beta;

const DOCK_SCRIPTS = ["/dom_builders.js", "/json_requests.js", "/library_visibility.js", "/web_shared.js", "/session_client.js", "/feedback.js",
  "./mobile_library_bar.js", "./mobile_dock.js"];

function dockPage() {
  return (
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    '<link rel="stylesheet" href="./mobile.css"></head><body class="mobile-page-with-dock">' +
    '<main class="mobile-page"></main><nav class="mobile-dock" id="mobileDock" aria-label="移动端主导航"></nav>' +
    DOCK_SCRIPTS.map((s) => `<script src="${s}"></script>`).join("") +
    "</body></html>"
  );
}

async function saveQuickActions(actionIds, actionOrder = []) {
  const r = await call(servers.base, "POST", "/api/libraries/quick-actions", { actionIds, actionOrder }, { Cookie: cookie });
  assert.equal(r.status, 200, r.text);
}

async function dockIds(page) {
  return page.locator("#mobileDock .mobile-dock-group a").evaluateAll((links) => links.map((l) => l.getAttribute("data-action-id")));
}

async function openMobileHome(query = "") {
  const page = await context.newPage();
  await page.goto(`${servers.base}/m/${query}`);
  await page.locator("#libraryChips .mobile-library-chip").first().waitFor();
  await page.locator("#mobileDock .mobile-dock-plus").waitFor();
  await page.waitForLoadState("networkidle");
  return page;
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  const user = await servers.register();
  const token = await login(context, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  alpha = path.join(servers.root, "libs", "alpha");
  beta = path.join(servers.root, "libs", "beta");
  for (const dir of [alpha, beta]) {
    mkdirSync(dir, { recursive: true });
    await addLibrary(context, servers, dir);
  }
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("the dock marks the page's action and suppresses its tap", async () => {
  await saveQuickActions(["captureAssetsButton", "gifAssetsButton", "clipAssetsButton", "playbackHistoryButton"]);
  const cases = [
    { url: "/m/assets.html?kind=clip", active: "clipAssetsButton" },
    { url: "/m/assets.html?kind=gif", active: "gifAssetsButton" },
    { url: "/m/assets.html", active: "captureAssetsButton" },
    { url: "/m/history.html", active: "playbackHistoryButton" },
    { url: "/m/unknown.html", active: null },
  ];
  for (const c of cases) {
    const page = await context.newPage();
    await fixturePage(page, servers, new URL(c.url, servers.base).pathname, dockPage());
    await page.goto(servers.base + c.url);
    await page.locator("#mobileDock .mobile-dock-group a").nth(3).waitFor();
    const active = await page.locator("#mobileDock .mobile-dock-group a.is-active").evaluateAll((l) => l.map((x) => x.getAttribute("data-action-id")));
    assert.deepEqual(active, c.active ? [c.active] : [], c.url);
    if (c.active) {
      const before = page.url();
      await page.locator("#mobileDock a.is-active").click();
      assert.equal(page.url(), before);
    }
    await page.close();
  }
});

test("the active home link toggles to the hidden libraries, keeping the library; a hostile name is a chip's text", async () => {
  const hostile = `<img src=x onerror="window.__pwned=1">`;
  const renamed = await call(servers.base, "POST", "/api/libraries/name", { path: alpha, name: hostile }, { Cookie: cookie });
  assert.equal(renamed.status, 200, renamed.text);
  const page = await openMobileHome(`?libraryPath=${encodeURIComponent(alpha)}`);
  const chip = page.locator(`#libraryChips .mobile-library-chip[data-library-path="${alpha}"]`);
  assert.equal(await chip.locator(".mobile-library-chip-title").textContent(), hostile);
  assert.equal(await page.locator("#libraryChips img, #homeLibraryTitle img").count(), 0);
  assert.equal(await page.locator("#homeLibraryTitle").textContent(), hostile);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await call(servers.base, "POST", "/api/libraries/name", { path: alpha, name: "" }, { Cookie: cookie });
  const home = page.locator('#mobileDock [data-dock-key="home"]');
  assert.equal(await home.getAttribute("href"), `./hidden-libraries.html?libraryPath=${encodeURIComponent(alpha)}`);
  assert.equal(await home.evaluate((n) => n.classList.contains("is-active")), true);
  await page.close();
});

test("unchecking the last dock action saves at once and leaves home and '+'", async () => {
  await saveQuickActions(["folderViewButton"]);
  const page = await openMobileHome();
  assert.deepEqual(await dockIds(page), ["folderViewButton"]);
  const posts = captureRequests(page, (url, r) => url.pathname === "/api/libraries/quick-actions" && r.method() === "POST");
  await page.locator("#mobileDock .mobile-dock-plus").click();
  const sheet = page.locator("#mobileDockOrderModal");
  await sheet.waitFor({ state: "visible" });
  assert.equal(await sheet.locator(".mobile-dock-order-row.is-dock-visible small").textContent(), "底部导航第 1 位");
  await sheet.locator('.mobile-dock-order-row[data-action-id="folderViewButton"] .mobile-dock-order-check').uncheck();
  await sheet.locator(".mobile-dock-feedback", { hasText: "已自动保存" }).waitFor();
  assert.equal(posts.length, 1);
  const body = JSON.parse(posts[0].body);
  assert.deepEqual(body.actionIds, []);
  assert.equal(body.actionOrder.length, 18);
  assert.deepEqual(await dockIds(page), []);
  assert.equal(await page.locator('#mobileDock [data-dock-key="home"]').count(), 1);
  assert.equal(await page.locator("#mobileDock .mobile-dock-plus").count(), 1);
  const stored = await call(servers.base, "GET", "/api/libraries/nav-state", undefined, { Cookie: cookie });
  assert.equal(stored.json.quickActionIds, undefined);
  await page.close();
});

test("a failed dock save puts the dock back as it was and says why", async () => {
  await saveQuickActions(["folderViewButton", "playbackHistoryButton"]);
  const page = await openMobileHome();
  expectConsoleError(page, "status of 500");
  await page.route("**/api/libraries/quick-actions", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "保存设置失败：数据库忙" }) }));
  await page.locator("#mobileDock .mobile-dock-plus").click();
  const sheet = page.locator("#mobileDockOrderModal");
  await sheet.locator("button", { hasText: "全部隐藏" }).click();
  await sheet.locator(".mobile-dock-feedback", { hasText: "保存设置失败：数据库忙" }).waitFor();
  assert.deepEqual(await dockIds(page), ["folderViewButton", "playbackHistoryButton"]);
  assert.equal(await sheet.locator(".mobile-dock-order-row.is-dock-visible").count(), 2);
  await page.close();
});

test("a touch that moves 11 px within the long press starts no drag; one held still does, and a drag saves the order", async () => {
  await saveQuickActions(["tagGroupsButton", "personLibraryButton"]);
  const page = await isolatedPage(context);
  await page.clock.install();
  await page.goto(servers.base + "/m/");
  await page.locator("#mobileDock .mobile-dock-group a").nth(1).waitFor();
  await page.locator("#mobileDock .mobile-dock-plus").click();
  const posts = captureRequests(page, (url, r) => url.pathname === "/api/libraries/quick-actions" && r.method() === "POST");
  const press = (id, moves) => page.evaluate(([id, moves]) => {
    const handle = document.querySelector(`.mobile-dock-order-row[data-action-id="${id}"] .mobile-dock-order-handle`);
    const box = handle.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const init = { pointerId: 7, pointerType: "touch", isPrimary: true, bubbles: true, cancelable: true };
    handle.dispatchEvent(new PointerEvent("pointerdown", { ...init, clientX: x, clientY: y }));
    for (const [dx, dy] of moves) window.dispatchEvent(new PointerEvent("pointermove", { ...init, clientX: x + dx, clientY: y + dy }));
  }, [id, moves]);
  const dragging = () => page.locator(".mobile-dock-order-row.is-dragging").count();

  await press("personLibraryButton", [[0, 11]]);
  await page.clock.runFor(300);
  assert.equal(await dragging(), 0);
  await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 7, pointerType: "touch", bubbles: true })));

  await press("personLibraryButton", [[0, 3]]);
  await page.clock.runFor(260);
  assert.equal(await dragging(), 1);
  // Up past the first row's middle, then release.
  await page.evaluate(() => {
    const rows = document.querySelectorAll(".mobile-dock-order-row");
    const handle = document.querySelector('.mobile-dock-order-row[data-action-id="personLibraryButton"] .mobile-dock-order-handle');
    const top = rows[0].getBoundingClientRect();
    const init = { pointerId: 7, pointerType: "touch", isPrimary: true, bubbles: true, cancelable: true, clientX: top.left + 20 };
    handle.dispatchEvent(new PointerEvent("pointermove", { ...init, clientY: top.top + 4 }));
    handle.dispatchEvent(new PointerEvent("pointerup", { ...init, clientY: top.top + 4 }));
  });
  await page.locator(".mobile-dock-feedback", { hasText: "已自动保存" }).waitFor();
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body).actionOrder.slice(0, 2), ["personLibraryButton", "tagGroupsButton"]);
  assert.deepEqual(await dockIds(page), ["personLibraryButton", "tagGroupsButton"]);
  await page.close();
});

test("deleting the selected library in the settings sheet selects the first remaining one", async () => {
  await saveQuickActions(["folderViewButton", "libraryThumbnailsButton", "captureAssetsButton", "playbackHistoryButton", "likedVideosButton"]);
  const page = await openMobileHome(`?libraryPath=${encodeURIComponent(beta)}`);
  await screenshot(page, "mobile-home-shell");
  await page.locator("#libraryChips .mobile-library-chip.is-active").click();
  const sheet = page.locator("#mobileLibrarySettingsModal");
  await sheet.waitFor({ state: "visible" });
  assert.equal(await sheet.locator(".mobile-library-settings-path").textContent(), beta);
  await screenshot(page, "mobile-library-settings");
  await sheet.locator(".mobile-library-settings-delete").click();
  const confirm = page.locator(".mobile-confirm-sheet");
  await confirm.locator("button", { hasText: "继续删除" }).click();
  await confirm.locator("button", { hasText: "确认删除" }).click();
  await sheet.waitFor({ state: "hidden" });
  await page.locator(`#libraryChips .mobile-library-chip[data-library-path="${beta}"]`).waitFor({ state: "detached" });
  assert.equal(await page.locator("#libraryChips .mobile-library-chip.is-active").getAttribute("data-library-path"), alpha);
  await page.waitForURL((url) => url.searchParams.get("libraryPath") === alpha);
  const left = await call(servers.base, "GET", "/api/libraries/nav-state", undefined, { Cookie: cookie });
  assert.deepEqual(left.json.libraries.map((l) => l.rootPath), [alpha]);
  await page.close();
});

function toolsPage(body, scripts) {
  return (
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    `<link rel="stylesheet" href="./mobile.css"></head><body><main class="mobile-page">${body}</main>` +
    ["/dom_builders.js", "/json_requests.js", "/library_visibility.js"].concat(scripts)
      .map((s) => `<script src="${s}"></script>`).join("") +
    "</body></html>"
  );
}

test("an enhanced select follows values set by a script, and a choice from its sheet fires input and change", async () => {
  const page = await isolatedPage(context);
  await page.clock.install();
  await fixturePage(page, servers, "/m/__select.html", toolsPage(
    '<label>排序方式</label><select id="sort"><option value="">全部</option><option value="a">甲</option><option value="b">乙</option></select>' +
    '<select id="native" data-mobile-select-native="1"><option>x</option></select>',
    ["./mobile_select.js"]));
  await page.goto(servers.base + "/m/__select.html");
  const trigger = page.locator("#sort + .mobile-select-trigger");
  await trigger.waitFor();
  assert.equal(await page.locator("#native + .mobile-select-trigger").count(), 0);
  assert.equal(await trigger.textContent(), "全部");
  assert.equal(await trigger.getAttribute("aria-label"), "排序方式");
  await page.evaluate(() => { document.getElementById("sort").value = "b"; });
  await page.clock.runFor(200);
  assert.equal(await trigger.textContent(), "乙");

  await page.evaluate(() => {
    window.__events = [];
    const select = document.getElementById("sort");
    select.addEventListener("input", () => window.__events.push("input"));
    select.addEventListener("change", () => window.__events.push("change:" + select.value));
  });
  await trigger.click();
  const sheet = page.locator(".mobile-select-sheet");
  assert.equal(await sheet.locator(".mobile-sheet-title").textContent(), "排序方式");
  await sheet.locator(".mobile-select-option", { hasText: "甲" }).click();
  await sheet.waitFor({ state: "hidden" });
  assert.deepEqual(await page.evaluate(() => window.__events), ["input", "change:a"]);
  assert.equal(await trigger.textContent(), "甲");
  await page.close();
});

test("a fifth thumbnail carousel stops the first, which shows its own image and 10 again", async () => {
  const page = await isolatedPage(context);
  await page.clock.install();
  const cards = [1, 2, 3, 4, 5].map((n) =>
    `<article class="card" id="c${n}"><div class="media-frame"><img src="/favicon.ico?own=${n}" alt=""></div>` +
    '<button type="button" class="thumbnail-carousel-toggle">10</button></article>').join("");
  await fixturePage(page, servers, "/m/__carousel.html", toolsPage(cards, ["./mobile_thumbnail_carousel.js"]));
  await page.goto(servers.base + "/m/__carousel.html");
  await page.waitForFunction(() => window.SelvaneMobileThumbnailCarousel);
  // Time stands still while the five clicks go in, however long they take.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.evaluate(() => {
    const c = window.SelvaneMobileThumbnailCarousel;
    for (let n = 1; n <= 5; n += 1) {
      const entry = { libraryPath: "/lib", uniqueCode: `VID-00000000000${n}`, thumbnailUrls: ["/favicon.ico?f=1", "/favicon.ico?f=2", "/favicon.ico?f=1", " "] };
      c.bindCard(document.getElementById(`c${n}`), { key: c.buildKey(entry), urls: c.getThumbnailUrls(entry) });
    }
  });
  for (let n = 1; n <= 5; n += 1) await page.locator(`#c${n} .thumbnail-carousel-toggle`).click();
  await page.clock.runFor(900);
  const state = await page.evaluate(() => [1, 2, 3, 4, 5].map((n) => ({
    src: document.querySelector(`#c${n} img`).getAttribute("src"),
    label: document.querySelector(`#c${n} .thumbnail-carousel-toggle`).textContent,
    active: document.querySelector(`#c${n} .media-frame`).classList.contains("is-carousel-active"),
  })));
  assert.deepEqual(state[0], { src: "/favicon.ico?own=1", label: "10", active: false });
  for (const s of state.slice(1)) assert.deepEqual(s, { src: "/favicon.ico?f=2", label: "2", active: true });
  await page.close();
});

test("the mobile forwarding stub and the bridge keep the library", async () => {
  const page = await context.newPage();
  // The liked page rewrites its URL once its state arrives; held here, the
  // forwarded query is what the stub passed on.
  await page.route((url) => url.pathname === "/api/liked-videos/state", () => {});
  await page.goto(servers.base + "/m/likes.html?libraryPath=x");
  await page.waitForURL((url) => url.pathname === "/m/liked-videos.html");
  assert.equal(new URL(page.url()).search, "?libraryPath=x");

  await fixturePage(page, servers, "/m/__bridge.html", toolsPage("", ["./mobile_bridge.js"]));
  await page.goto(servers.base + "/m/__bridge.html?libraryVisibility=hidden");
  await page.waitForFunction(() => window.__selvaneMobileBridgeBound);
  const seen = await page.evaluate(() => {
    const events = [];
    window.addEventListener("selvane:mobile-library-change", (e) => events.push(e.detail.libraryPath));
    history.replaceState(null, "", "?libraryVisibility=hidden&libraryPath=%2Fvideos%2Fsecret");
    return { events, stored: localStorage.getItem("selvane.mobile.hiddenSelectedLibraryPath"), visible: localStorage.getItem("selvane.mobile.selectedLibraryPath") };
  });
  assert.deepEqual(seen.events, ["/videos/secret"]);
  assert.equal(seen.stored, "/videos/secret");
  assert.notEqual(seen.visible, "/videos/secret");
  await page.close();
});

// The phone pages that run a desktop page script through the bridge load
// the shell in one order, the page script between the bridge and the dock;
// the helper modules underneath are not counted.
const SIDEBAR_PARTS = ["/library_sidebar_shared.js", "/library_sidebar_detail.js", "/library_sidebar_list.js", "/library_sidebar_core.js", "/library_sidebar.js"];
const SHELL_SCRIPTS = ["/modal_state.js", "/feedback.js", "/confirm_dialog.js", "/session_client.js", "/shared_nav_base.js", "/player_context.js",
  "./mobile_select.js", "./mobile_library_bar.js", "./mobile_thumbnail_carousel.js", ...SIDEBAR_PARTS, "./mobile_bridge.js", "./mobile_dock.js"];

test("the bridge pages carry the bridge class and load the shell in its order", async () => {
  const cases = [
    { page: "/m/library-auto-scan.html", script: "/library-auto-scan.js" },
    { page: "/m/recycle-bin.html", script: "/recycle-bin.js" },
  ];
  for (const c of cases) {
    const r = await call(servers.base, "GET", c.page, undefined, { Cookie: cookie, "User-Agent": phoneAgent });
    assert.equal(r.status, 200, c.page);
    const bodyClass = (r.text.match(/<body[^>]*\sclass="([^"]*)"/) || ["", ""])[1].split(/\s+/);
    assert.ok(bodyClass.includes("mobile-bridge-page"), `${c.page}: ${bodyClass.join(" ")}`);
    const known = new Set([...SHELL_SCRIPTS, c.script]);
    const loaded = [...r.text.matchAll(/<script\s+src="([^"?]+)/g)].map((m) => m[1]).filter((src) => known.has(src));
    assert.deepEqual(loaded, ["/modal_state.js", "/feedback.js", "/confirm_dialog.js", "/session_client.js", "/shared_nav_base.js", "/player_context.js",
      "./mobile_library_bar.js", ...SIDEBAR_PARTS, "./mobile_bridge.js", c.script, "./mobile_dock.js"], c.page);
  }
});

test("the more page shows its texts, the library chip and the account link", async () => {
  const page = await context.newPage();
  await page.goto(servers.base + "/m/more.html?libraryPath=%2Fvideos%2Fa");
  await page.locator("#placeholderChips .placeholder-chip").first().waitFor();
  assert.equal(await page.locator("#placeholderBadge").textContent(), "More");
  assert.deepEqual(await page.locator("#placeholderChips .placeholder-chip").allTextContents(), ["当前库：/videos/a"]);
  assert.equal(await page.locator(".placeholder-logout").textContent(), "退出登录");
  await screenshot(page, "mobile-more");
  await page.close();
});
