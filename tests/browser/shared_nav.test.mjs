// The top navigation of the desktop pages against the real server: the
// quick actions the server stores (normalised however they were saved),
// the home link that switches between visible and hidden libraries, the
// picker's save and its failure, search, and the one nav-state request per
// URL change.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, captureRequests, screenshot, addLibrary, fixturePage, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let context;
let cookie;
let libraryA;

const CATALOGUE = [
  "tagGroupsButton", "personLibraryButton", "categoriesButton", "folderViewButton", "libraryThumbnailsButton",
  "captureAssetsButton", "gifAssetsButton", "clipAssetsButton", "playbackCacheButton", "subtitleJobsButton",
  "libraryTasksButton", "autoScanButton", "duplicateVideosButton", "mergeVideosButton", "recycleBinButton",
  "playbackHistoryButton", "likedVideosButton", "multiPlayerButton",
];

async function saveQuickActions(actionIds, actionOrder) {
  const r = await call(servers.base, "POST", "/api/libraries/quick-actions", { actionIds, actionOrder }, { Cookie: cookie });
  assert.equal(r.status, 200, r.text);
}

async function barActionIds(page) {
  return page.$$eval(".nav-actions .nav-quick-action", (links) => links.map((l) => l.getAttribute("data-action-id")));
}

async function openHome(pathname = "/") {
  const page = await context.newPage();
  await page.goto(servers.base + pathname);
  await page.locator(".nav-brand-version", { hasText: /^v/ }).waitFor();
  return page;
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  const user = await servers.register();
  const token = await login(context, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  libraryA = path.join(servers.root, "libs", "alpha");
  mkdirSync(libraryA, { recursive: true });
  await addLibrary(context, servers, libraryA);
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("a stored order with legacy, unknown and repeated ids normalises to the whole catalogue", async () => {
  await saveQuickActions(["multiPlayerButton", "personLibrary2Button"],
    ["multiPlayerButton", "personLibrary2Button", "bogus", "multiPlayerButton"]);
  const page = await openHome();
  const want = ["multiPlayerButton", "personLibraryButton", ...CATALOGUE.filter((id) => id !== "multiPlayerButton" && id !== "personLibraryButton")];
  const order = await page.evaluate(() =>
    window.SelvaneSharedNavBase.normalizeActionOrder(["multiPlayerButton", "personLibrary2Button", "bogus", "multiPlayerButton"]));
  assert.deepEqual(order, want);
  assert.deepEqual(await barActionIds(page), ["multiPlayerButton", "personLibraryButton"]);
  await page.close();
});

test("the picker saves the selection and the full order, and the bar follows", async () => {
  await saveQuickActions(["multiPlayerButton", "personLibraryButton"], ["multiPlayerButton", "personLibraryButton"]);
  const page = await openHome();
  const posts = captureRequests(page, (url, request) => url.pathname === "/api/libraries/quick-actions" && request.method() === "POST");
  await page.click(".nav-picker-button");
  const picker = page.locator("#quickActionPickerModal");
  await picker.waitFor({ state: "visible" });
  await picker.locator('.quick-action-picker-row[data-action-id="folderViewButton"] input[type="checkbox"]').check();
  await picker.locator('.quick-action-picker-row[data-action-id="multiPlayerButton"] input[type="checkbox"]').uncheck();
  await picker.locator(".quick-action-picker-save").click();
  await picker.waitFor({ state: "hidden" });
  assert.equal(posts.length, 1);
  const body = JSON.parse(posts[0].body);
  assert.deepEqual(body.actionIds, ["personLibraryButton", "folderViewButton"]);
  assert.equal(body.actionOrder.length, 18);
  assert.deepEqual(body.actionOrder.slice(0, 2), ["multiPlayerButton", "personLibraryButton"]);
  assert.deepEqual(await barActionIds(page), ["personLibraryButton", "folderViewButton"]);
  const stored = await call(servers.base, "GET", "/api/libraries/nav-state", undefined, { Cookie: cookie });
  assert.deepEqual(stored.json.quickActionIds, ["personLibraryButton", "folderViewButton"]);
  await page.close();
});

test("dragging a picker row onto another moves it to that place in the order that is saved", async () => {
  await saveQuickActions(["tagGroupsButton"], CATALOGUE);
  const page = await openHome();
  const posts = captureRequests(page, (url, request) => url.pathname === "/api/libraries/quick-actions" && request.method() === "POST");
  await page.click(".nav-picker-button");
  const picker = page.locator("#quickActionPickerModal");
  const row = (id) => picker.locator(`.quick-action-picker-row[data-action-id="${id}"]`);
  await row("folderViewButton").locator(".quick-action-picker-handle").dragTo(row("personLibraryButton"));
  const rows = await picker.locator(".quick-action-picker-row").evaluateAll((r) => r.map((x) => x.getAttribute("data-action-id")));
  assert.deepEqual(rows.slice(0, 4), ["tagGroupsButton", "folderViewButton", "personLibraryButton", "categoriesButton"]);
  await picker.locator(".quick-action-picker-save").click();
  await picker.waitFor({ state: "hidden" });
  assert.deepEqual(JSON.parse(posts[0].body).actionOrder.slice(0, 4), rows.slice(0, 4));
  await page.close();
});

test("a failed picker save keeps the picker open with the server's error and leaves the bar as it was", async () => {
  await saveQuickActions(["tagGroupsButton"], CATALOGUE);
  const page = await openHome();
  expectConsoleError(page, "status of 500");
  await page.route("**/api/libraries/quick-actions", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "写入设置失败" }) }));
  await page.click(".nav-picker-button");
  const picker = page.locator("#quickActionPickerModal");
  await picker.locator('button', { hasText: "全部显示" }).click();
  await picker.locator(".quick-action-picker-save").click();
  await page.locator("#quickActionPickerFeedback-toast", { hasText: "写入设置失败" }).waitFor();
  assert.equal(await picker.isVisible(), true);
  assert.equal(await picker.locator(".quick-action-picker-save").isEnabled(), true);
  assert.deepEqual(await barActionIds(page), ["tagGroupsButton"]);
  await page.close();
});

// The account page has no bar: one is built there over the real modules.
async function barOn(url) {
  const page = await context.newPage();
  await page.goto(servers.base + url);
  await page.evaluate(() => {
    const nav = document.createElement("nav");
    nav.className = "nav-actions";
    nav.setAttribute("data-shared-nav", "");
    document.body.prepend(nav);
  });
  for (const src of ["/library_visibility.js", "/web_shared.js", "/shared_nav_base.js", "/shared_nav_picker.js", "/shared_nav_main.js", "/shared_nav.js"]) {
    await page.addScriptTag({ url: src });
  }
  return page;
}

test("the home link switches between visible and hidden libraries; hidden action URLs carry the mode first", async () => {
  await saveQuickActions(["folderViewButton", "clipAssetsButton"], CATALOGUE);
  const cases = [
    { page: "/", label: "首页", href: "/hidden-libraries.html", active: true },
    { page: "/hidden-libraries.html", label: "隐藏库", href: "/", active: true },
    { page: "/account.html?libraryVisibility=hidden", label: "隐藏库", href: "/hidden-libraries.html", active: false, bar: true },
  ];
  for (const c of cases) {
    const page = c.bar ? await barOn(c.page) : await context.newPage();
    if (!c.bar) await page.goto(servers.base + c.page);
    const home = page.locator('.nav-actions [data-nav-key="home"]');
    await home.waitFor();
    assert.equal(await home.textContent(), c.label, c.page);
    assert.equal(await home.getAttribute("href"), c.href, c.page);
    assert.equal(await home.evaluate((n) => n.classList.contains("active")), c.active, c.page);
    await page.close();
  }
  const hidden = await barOn(`/account.html?libraryVisibility=hidden&libraryPath=${encodeURIComponent(libraryA)}`);
  await hidden.locator(".nav-quick-action").nth(1).waitFor();
  const hrefs = await hidden.$$eval(".nav-quick-action", (links) => links.map((l) => l.getAttribute("href")));
  const library = encodeURIComponent(libraryA);
  assert.deepEqual(hrefs, [
    `/folders.html?libraryVisibility=hidden&libraryPath=${library}`,
    `/assets.html?libraryVisibility=hidden&libraryPath=${library}&kind=clip`,
  ]);
  await hidden.close();
});

test("two URL changes in one task send one nav-state request, for the newer URL", async () => {
  const page = await openHome();
  await page.waitForLoadState("networkidle");
  // Only the requests for the two new addresses count: on a busy machine the
  // home page's own requests may still come in after its load.
  const seen = captureRequests(page, (url) => url.pathname === "/api/libraries/nav-state" &&
    ["first", "second"].includes(url.searchParams.get("libraryPath")));
  await page.evaluate(() => {
    history.replaceState(null, "", "/?libraryPath=first");
    history.pushState(null, "", "/?libraryPath=second");
  });
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/libraries/nav-state");
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(seen.length, 1);
  assert.equal(new URLSearchParams(seen[0].search).get("libraryPath"), "second");
  await page.close();
});

test("the picker search finds actions by alias and by the compact form", async () => {
  const page = await openHome();
  const cases = [
    { query: "wjj", want: ["folderViewButton"] },
    { query: "library thumb", want: ["libraryThumbnailsButton"] },
    { query: "  ", want: CATALOGUE },
    { query: "dongtu", want: ["gifAssetsButton"] },
    { query: "nothing-like-this", want: [] },
  ];
  await page.click(".nav-picker-button");
  const picker = page.locator("#quickActionPickerModal");
  for (const c of cases) {
    await picker.locator(".quick-action-picker-search").fill(c.query);
    const ids = await picker.locator(".quick-action-picker-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-action-id")));
    assert.deepEqual(ids.slice().sort(), c.want.slice().sort(), c.query);
  }
  assert.match(await picker.locator(".quick-action-picker-empty").textContent(), /没有找到与“nothing-like-this”匹配的按钮。/);
  await page.close();
});

test("a failed nav-state request leaves the fixed links, '+' and an unknown version", async () => {
  const page = await context.newPage();
  expectConsoleError(page, "status of 500");
  await page.route("**/api/libraries/nav-state*", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "boom" }) }));
  await page.goto(servers.base + "/");
  await page.locator(".nav-brand-version", { hasText: "版本未知" }).waitFor();
  await page.waitForLoadState("networkidle");
  assert.deepEqual(await barActionIds(page), []);
  assert.equal(await page.locator(".nav-actions .nav-fixed-link").count(), 2);
  assert.equal(await page.locator(".nav-actions .nav-picker-button").count(), 1);
  await page.close();
});

test("a horizontal wheel is kept inside the quick-action row until its end, a vertical one is never blocked", async () => {
  await saveQuickActions(CATALOGUE, CATALOGUE);
  const page = await context.newPage();
  await page.setViewportSize({ width: 800, height: 700 });
  await page.goto(servers.base + "/");
  await page.locator(".nav-quick-action").nth(17).waitFor();
  const result = await page.evaluate(() => {
    const row = document.querySelector(".nav-quick-actions");
    const wheel = (target, deltaX, deltaY) => {
      const event = new WheelEvent("wheel", { deltaX, deltaY, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const out = { vertical: wheel(row, 0, 120), insideRow: wheel(row, 60, 0) };
    row.scrollLeft = row.scrollWidth;
    out.atEnd = wheel(row, 60, 0);
    out.backFromEnd = wheel(row, -60, 0);
    return out;
  });
  assert.deepEqual(result, { vertical: false, insideRow: false, atEnd: true, backFromEnd: false });
  await page.close();
});

test("the home page with its bar and sidebar, at desktop and phone sizes", async () => {
  await saveQuickActions(["folderViewButton", "libraryThumbnailsButton", "captureAssetsButton", "clipAssetsButton",
    "playbackHistoryButton", "likedVideosButton", "multiPlayerButton"], CATALOGUE);
  const page = await context.newPage();
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(libraryA)}`);
  await page.locator(".library-card").first().waitFor();
  await page.locator(".nav-quick-action").first().waitFor();
  for (const size of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false, `${size.width}px`);
  }
  await screenshot(page, "home-shell");
  await page.close();
});

const NAV_SCRIPTS = ["/dom_builders.js", "/json_requests.js", "/library_visibility.js", "/web_shared.js", "/modal_state.js", "/feedback.js",
  "/confirm_dialog.js", "/session_client.js", "/shared_nav_base.js", "/shared_nav_picker.js", "/shared_nav_main.js", "/shared_nav.js", "/sticky_nav.js"];

test("the bar sticks once the page scrolls, a list scrolls to its top below it, and a page may replace the home link", async () => {
  const page = await context.newPage();
  await fixturePage(page, servers, "/__test/sticky.html",
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><link rel="stylesheet" href="/styles-base.css"></head><body>' +
    '<div style="height:120px">intro</div><nav class="nav-actions" data-shared-nav data-nav-home-id="backToListLink"></nav>' +
    '<div id="scroller" style="height:200px;overflow:auto"><div id="inner" style="height:2000px">list</div></div>' +
    '<div style="height:900px"></div><div id="plain" style="height:50px">plain</div><div style="height:1500px"></div>' +
    NAV_SCRIPTS.map((src) => `<script src="${src}"></script>`).join("") + "</body></html>");
  await page.goto(servers.base + "/__test/sticky.html");
  await page.locator(".nav-actions .nav-brand").waitFor();
  assert.equal(await page.locator(".nav-actions.is-stuck").count(), 0);
  await page.evaluate(() => window.scrollTo(0, 400));
  await page.locator(".nav-actions.is-stuck").waitFor();
  const sticky = await page.evaluate(() => ({
    height: Math.ceil(document.querySelector(".nav-actions").getBoundingClientRect().height),
    variable: getComputedStyle(document.documentElement).getPropertyValue("--sticky-nav-height").trim(),
    placeholder: document.querySelector(".nav-actions-placeholder").getBoundingClientRect().height,
    barTop: document.querySelector(".nav-actions").getBoundingClientRect().top,
  }));
  assert.equal(sticky.variable, `${sticky.height}px`);
  assert.ok(Math.abs(sticky.placeholder - sticky.height) <= 1, JSON.stringify(sticky));
  assert.equal(sticky.barTop, 0);

  const scrolled = await page.evaluate(() => {
    const scroller = document.getElementById("scroller");
    scroller.scrollTop = 500;
    const before = window.scrollY;
    const found = window.SelvaneSharedNav.scrollToListTop("#inner");
    return { found, inner: scroller.scrollTop, windowMoved: window.scrollY !== before,
      missing: window.SelvaneSharedNav.scrollToListTop("#nothing") };
  });
  assert.deepEqual(scrolled, { found: true, inner: 0, windowMoved: false, missing: false });
  const plain = await page.evaluate(() => {
    window.SelvaneSharedNav.scrollToListTop(document.getElementById("plain"), { offset: 10 });
    const height = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--sticky-nav-height"));
    return { top: document.getElementById("plain").getBoundingClientRect().top, height };
  });
  assert.ok(Math.abs(plain.top - (plain.height + 10)) <= 1, JSON.stringify(plain));

  await page.evaluate(() => window.SelvaneSharedNav.setHomeLink("backToListLink", { href: "/history.html", label: "返回列表" }));
  const back = page.locator("#backToListLink");
  assert.deepEqual([await back.getAttribute("href"), await back.textContent()], ["/history.html", "返回列表"]);
  await page.evaluate(() => window.SelvaneSharedNav.setHomeLink("backToListLink", {}));
  assert.deepEqual([await back.getAttribute("href"), await back.textContent()], ["/", "首页"]);
  await page.close();
});
