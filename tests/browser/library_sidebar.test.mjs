// The library sidebar of the home page against the real server: cards
// that show hostile names as text, renaming (an empty name falls back to
// the folder), Escape and the focus of the detail dialog, cover upload, the
// two delete confirmations, and the footer order of the detail dialog with
// its save, its failed save and the copy button that needs a second library.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, captureRequests, addLibrary, screenshot, fixturePage, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let context;
let cookie;
let alpha;
let beta;
let gamma;

const ONE_PIXEL_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");

function folder(name) {
  const dir = path.join(servers.root, "libs", name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

async function openHome(libraryPath = alpha) {
  const page = await context.newPage();
  await page.goto(`${servers.base}/?libraryPath=${encodeURIComponent(libraryPath)}`);
  await page.locator(".library-card").first().waitFor();
  return page;
}

function card(page, libraryPath) {
  return page.locator(`.library-card[data-library-path="${libraryPath}"]`);
}

async function openDetail(page, libraryPath) {
  await card(page, libraryPath).locator(".library-card-gear").click();
  const dialog = page.locator("#libraryDetailModal");
  await dialog.waitFor({ state: "visible" });
  return dialog;
}

async function footerOrder(dialog) {
  return dialog.locator(".library-detail-action").evaluateAll((buttons) => buttons.map((b) => b.id));
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  const user = await servers.register();
  const token = await login(context, servers, user);
  cookie = `${servers.cookieName}=${token}`;
  alpha = folder("alpha");
  beta = folder("beta");
  gamma = folder("gamma");
  for (const dir of [alpha, beta, gamma]) await addLibrary(context, servers, dir);
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("a hostile name shows as text, and renaming to empty shows the folder name again", async () => {
  const page = await openHome();
  const hostile = `<img src=x onerror="window.__pwned=1">"&'`;
  let dialog = await openDetail(page, alpha);
  await dialog.locator(".library-detail-name-input").fill(hostile);
  await dialog.locator(".library-detail-name-save").click();
  await card(page, alpha).locator(".library-card-name", { hasText: hostile }).waitFor();
  assert.equal(await dialog.locator(".library-detail-title").textContent(), `${hostile} · 视频库相关信息`);
  assert.equal(await page.locator(".library-card-name img, .library-detail-title img").count(), 0);
  await screenshot(page, "library-detail-hostile-name");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await dialog.locator(".library-detail-name-input").fill("   ");
  await dialog.locator(".library-detail-name-input").press("Enter");
  await card(page, alpha).locator(".library-card-name", { hasText: /^alpha$/ }).waitFor();
  dialog = page.locator("#libraryDetailModal");
  assert.equal(await dialog.locator(".library-detail-name-input").inputValue(), "");
  await page.close();
});

test("Escape closes the detail dialog right after a click opened it, and the keyboard is back on the library's gear", async () => {
  const page = await openHome();
  const focusedGear = () => page.evaluate(() => {
    const focused = document.activeElement;
    return focused && focused.matches(".library-card-gear") ? focused.closest(".library-card").getAttribute("data-library-path") : "";
  });
  let dialog = await openDetail(page, beta);
  assert.equal(await page.evaluate(() => document.getElementById("libraryDetailModal").contains(document.activeElement)), true);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await focusedGear(), beta);

  // A change redraws the cards under the open dialog: the focus goes to the gear drawn now.
  const drawnBefore = await card(page, beta).locator(".library-card-gear").elementHandle();
  dialog = await openDetail(page, beta);
  await dialog.locator(".library-detail-name-input").fill("");
  await dialog.locator(".library-detail-name-save").click();
  await page.waitForFunction((gear) => !gear.isConnected, drawnBefore);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await focusedGear(), beta);
  await page.close();
});

test("an uploaded cover is shown without a version query; an automatic cover carries the scan time", async () => {
  const page = await openHome();
  const dialog = await openDetail(page, alpha);
  const upload = dialog.locator(".library-detail-cover-upload");
  assert.equal(await upload.isDisabled(), true);
  const file = path.join(servers.root, "cover.png");
  writeFileSync(file, ONE_PIXEL_PNG);
  await dialog.locator(".library-detail-cover-file").setInputFiles(file);
  assert.match(await dialog.locator(".library-detail-cover-chosen").textContent(), /^已选择：cover\.png · 70 B$/);
  await upload.click();
  const image = card(page, alpha).locator(".library-card-cover img");
  await image.waitFor();
  const src = await image.getAttribute("src");
  assert.ok(src.startsWith("/thumbnails/"), src);
  assert.equal(new URL(src, servers.base).searchParams.has("v"), false, src);
  assert.equal(await dialog.locator(".library-detail-cover-status").textContent(), "当前使用已上传的自定义缩略图");

  const cases = [
    { library: { thumbnailUrl: "/thumbnails/a.jpg", thumbnailCustomized: true, lastScannedAt: "2026-01-02T03:04:05Z" }, want: "/thumbnails/a.jpg" },
    { library: { thumbnailUrl: "/thumbnails/a.jpg", lastScannedAt: "2026-01-02T03:04:05Z", updatedAt: "2025-01-01T00:00:00Z" },
      want: "/thumbnails/a.jpg?v=2026-01-02T03%3A04%3A05Z" },
    { library: { thumbnailUrl: "/thumbnails/a.jpg?x=1", updatedAt: "2025-01-01T00:00:00Z" }, want: "/thumbnails/a.jpg?x=1&v=2025-01-01T00%3A00%3A00Z" },
    { library: { thumbnailUrl: "" , lastScannedAt: "2026-01-02T03:04:05Z" }, want: "" },
  ];
  for (const c of cases) {
    assert.equal(await page.evaluate((l) => window.SelvaneLibrarySidebarShared.coverUrl(l), c.library), c.want, JSON.stringify(c.library));
  }
  await page.close();
});

test("dragging a footer button saves the detail order; a failed save puts the footer back", async () => {
  const page = await openHome();
  const posts = captureRequests(page, (url, r) => url.pathname === "/api/libraries/detail-action-order" && r.method() === "POST");
  const dialog = await openDetail(page, beta);
  const before = await footerOrder(dialog);
  assert.equal(before.length, 18);
  await dialog.locator(".library-detail-reorder").click();
  assert.equal(await dialog.locator(".library-detail-reorder").getAttribute("aria-label"), "结束底部按钮排序");
  // Dropped on the right half of its right-hand neighbour: one place to the right.
  const neighbour = dialog.locator("#personLibraryButton");
  const box = await neighbour.boundingBox();
  await dialog.locator("#tagGroupsButton").dragTo(neighbour, { targetPosition: { x: box.width - 3, y: box.height / 2 } });
  await page.locator("#homeFeedback-toast", { hasText: /./ }).waitFor();
  const moved = ["personLibraryButton", "tagGroupsButton", ...before.slice(2)];
  assert.deepEqual(await footerOrder(dialog), moved);
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body), { path: beta, actionIds: moved });
  const stored = await call(servers.base, "GET", "/api/libraries/nav-state", undefined, { Cookie: cookie });
  assert.deepEqual(stored.json.libraries.find((l) => l.rootPath === beta).detailActionOrder, moved);

  // Dropped on itself: nothing changes and nothing is saved.
  await dialog.locator("#categoriesButton").dragTo(dialog.locator("#categoriesButton"));
  assert.equal(posts.length, 1);

  expectConsoleError(page, "status of 500");
  await page.route("**/api/libraries/detail-action-order", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "保存排序失败：磁盘已满" }) }));
  await dialog.locator("#multiPlayerButton").dragTo(dialog.locator("#personLibraryButton"), { targetPosition: { x: 3, y: 3 } });
  await page.locator("#homeFeedback-toast", { hasText: "保存排序失败：磁盘已满" }).waitFor();
  assert.deepEqual(await footerOrder(dialog), moved);
  assert.equal(await dialog.locator(".library-detail-reorder").isEnabled(), true);
  await page.close();
});

test("deleting a library needs both confirmations", async () => {
  const page = await openHome(gamma);
  const deletes = captureRequests(page, (url, r) => url.pathname === "/api/libraries/delete" && r.method() === "POST");
  const confirm = page.locator(".shared-confirm-modal");
  for (const answers of [["我再想想"], ["继续删除", "取消"]]) {
    const dialog = await openDetail(page, gamma);
    await dialog.locator(".library-detail-delete").click();
    for (const answer of answers) {
      await confirm.locator("button", { hasText: answer }).last().click();
    }
    await confirm.waitFor({ state: "hidden" });
    assert.equal(deletes.length, 0, answers.join(" → "));
    await dialog.locator(".library-detail-close").click();
  }
  const dialog = await openDetail(page, gamma);
  await dialog.locator(".library-detail-delete").click();
  assert.equal(await confirm.locator(".shared-confirm-title").textContent(), "确认删除视频库");
  await confirm.locator(".shared-confirm-submit").click();
  await confirm.locator(".shared-confirm-title", { hasText: "最后确认删除视频库" }).waitFor();
  await confirm.locator(".shared-confirm-submit").click();
  await card(page, gamma).waitFor({ state: "detached" });
  assert.equal(deletes.length, 1);
  assert.deepEqual(JSON.parse(deletes[0].body), { path: gamma });
  assert.equal(await dialog.isVisible(), false);
  // The page reloads without a library; the server selects its first listed one.
  const first = await page.locator(".library-card").first().getAttribute("data-library-path");
  assert.equal(await page.locator(".library-card.active").getAttribute("data-library-path"), first);
  assert.equal(new URL(page.url()).searchParams.get("libraryPath"), first);
  await page.close();
});

test("copying an order needs another library: disabled with one, offered with two", async () => {
  const page = await openHome();
  const dialog = await openDetail(page, alpha);
  assert.equal(await dialog.locator(".library-detail-copy").isEnabled(), true);
  await dialog.locator(".library-detail-copy").click();
  const confirm = page.locator(".shared-confirm-modal");
  const choices = await confirm.locator(".shared-confirm-select option").evaluateAll((o) => o.map((x) => x.value));
  assert.deepEqual(choices, [beta]);
  await confirm.locator(".shared-confirm-submit").click();
  await page.locator("#homeFeedback-toast", { hasText: /./ }).waitFor();
  assert.deepEqual((await footerOrder(dialog)).slice(0, 2), ["personLibraryButton", "tagGroupsButton"]);
  await page.close();

  const single = await newContext(browser);
  await login(single, servers, await servers.register());
  const only = folder("only");
  await addLibrary(single, servers, only);
  const lonely = await single.newPage();
  await lonely.goto(servers.base + "/");
  await lonely.locator(".library-card .library-card-gear").click();
  const lonelyDialog = lonely.locator("#libraryDetailModal");
  await lonelyDialog.waitFor({ state: "visible" });
  assert.equal(await lonelyDialog.locator(".library-detail-copy").isDisabled(), true);
  assert.equal(await lonelyDialog.locator(".library-detail-apply-all").isEnabled(), true);
  await screenshot(lonely, "library-detail-dialog");
  assert.deepEqual(single.offHost, []);
  await single.close();
});

const SIDEBAR_SCRIPTS = ["/dom_builders.js", "/json_requests.js", "/library_visibility.js", "/web_shared.js", "/modal_state.js", "/feedback.js",
  "/confirm_dialog.js", "/session_client.js", "/shared_nav_base.js", "/library_sidebar_shared.js", "/library_sidebar_detail.js", "/library_sidebar_list.js", "/library_sidebar_core.js",
  "/library_sidebar.js"];

function sidebarPage(hidden) {
  return '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><link rel="stylesheet" href="/styles-base.css"></head>' +
    `<body${hidden ? ' data-library-visibility="hidden"' : ""}><aside class="library-sidebar" style="height:300px;overflow:auto">` +
    '<div class="library-section-head"><h2>视频库</h2><span id="count">0</span></div><div id="list"></div></aside>' +
    SIDEBAR_SCRIPTS.map((s) => `<script src="${s}"></script>`).join("") +
    "<script>window.sidebar = SelvaneLibrarySidebar.create({ listNode: document.getElementById('list')," +
    " countNode: document.getElementById('count'), getSelectedLibraryPath: () => '' });</script></body></html>";
}

test("a sidebar scrolled to its end stays there when the list grows, and each visibility mode keeps its own position", async () => {
  const page = await context.newPage();
  await fixturePage(page, servers, "/__test/sidebar.html", sidebarPage(false));
  await fixturePage(page, servers, "/__test/hidden-sidebar.html", sidebarPage(true));
  const libraries = (n) => Array.from({ length: n }, (_, i) => ({ rootPath: `/videos/lib${i}`, videoCount: i }));
  await page.goto(servers.base + "/__test/sidebar.html");
  await page.evaluate((list) => window.sidebar.render(list), libraries(8));
  await page.evaluate(() => {
    const node = document.querySelector(".library-sidebar");
    node.scrollTop = node.scrollHeight;
    node.dispatchEvent(new Event("scroll"));
  });
  await page.evaluate((list) => window.sidebar.render(list), libraries(9));
  const atEnd = () => page.evaluate(() => {
    const node = document.querySelector(".library-sidebar");
    return node.scrollHeight - node.clientHeight - node.scrollTop <= 1;
  });
  assert.equal(await atEnd(), true);
  assert.equal(await page.locator("#count").textContent(), "9");

  await page.reload();
  await page.evaluate((list) => window.sidebar.render(list), libraries(10));
  assert.equal(await atEnd(), true, "position after a reload");
  const stored = JSON.parse(await page.evaluate(() => sessionStorage.getItem("selvane.librarySidebarScroll")));
  assert.deepEqual(Object.keys(stored), ["visible"]);

  await page.goto(servers.base + "/__test/hidden-sidebar.html");
  await page.evaluate((list) => window.sidebar.render(list), libraries(10));
  assert.equal(await page.evaluate(() => document.querySelector(".library-sidebar").scrollTop), 0);
  await page.close();
});
