// The add-library pages. Folder listings and the add route are stubbed in
// the page for the browser's paths: an empty submit that browses and then
// adds the chosen folder, an existing library that is opened or rescanned,
// a typed path that does not exist, the folder search and the list of
// current libraries. The last test runs the real server end to end: a
// folder with a tiny video is added on the page and its scan watched in the
// task list.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, captureRequests, makeVideo, screenshot, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;

const TREE = {
  "": { currentPath: "", parentPath: "", directories: [{ name: "/", path: "/" }] },
  "/": { currentPath: "/", parentPath: "", directories: [{ name: "srv", path: "/srv" }, { name: "home", path: "/home" }] },
  "/srv": { currentPath: "/srv", parentPath: "/", directories: [{ name: "vid", path: "/srv/vid" }, { name: "movies", path: "/srv/vids/movies" },
    { name: "<b>other</b>", path: "/srv/<b>other</b>" }] },
};

// Stubs the folder listing from TREE (anything else: 400 as the server
// words it) and the add route with `add(body)` returning [status, json].
async function stubRoutes(page, add) {
  const posts = captureRequests(page, (url, r) => url.pathname === "/api/libraries" && r.method() === "POST");
  await page.route((url) => url.pathname === "/api/directories", (route) => {
    const wanted = new URL(route.request().url()).searchParams.get("path") || "";
    const hit = TREE[wanted];
    if (hit) return route.fulfill({ json: hit });
    return route.fulfill({ status: 400, json: { error: `open folder: stat ${wanted}: no such file or directory` } });
  });
  if (add) {
    await page.route((url) => url.pathname === "/api/libraries", (route) => {
      if (route.request().method() !== "POST") return route.fallback();
      const [status, json] = add(JSON.parse(route.request().postData()));
      return route.fulfill({ status, json });
    });
  }
  return posts;
}

async function open(page, pathname = "/add-library.html") {
  await page.goto(servers.base + pathname);
  await page.locator("#currentLibraries").filter({ hasNotText: "正在加载当前视频库..." }).waitFor();
}

// Resolves when the page lands on the home page of `libraryPath`. Taken at
// the navigation itself: the home page may rewrite its URL right after. The
// callers then wait for the page's load: closing a page whose stubbed routes
// are still serving its navigation can hang the close.
function wentHome(page, libraryPath) {
  return page.waitForEvent("framenavigated", {
    predicate: (frame) => {
      const u = new URL(frame.url());
      return frame === page.mainFrame() && u.pathname === "/" && u.searchParams.get("libraryPath") === libraryPath;
    },
    timeout: 30000,
  });
}

const folderNames = (page) => page.locator("#directoryList .directory-item-name").allTextContents();

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  const user = await servers.register();
  desktop = await newContext(browser);
  await login(desktop, servers, user);
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await login(phone, servers, user);
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("an empty submit opens the folder browser; choosing a folder adds it without a second tap", async () => {
  const page = await desktop.newPage();
  const posts = await stubRoutes(page, () => [202, { message: "已开始扫描 /srv", status: { running: true } }]);
  await open(page);
  await page.locator("#addLibrarySubmit").click();
  const modal = page.locator("#directoryBrowserModal");
  await modal.waitFor({ state: "visible" });
  assert.equal(await page.locator("#addLibraryFeedback").textContent(), "请先选择服务器上的文件夹路径。");
  await page.locator("#directoryCurrentPath", { hasText: "服务器根目录" }).waitFor();
  await page.locator(".directory-item").first().waitFor();
  assert.equal(await page.locator("#directoryChooseButton").isDisabled(), true);
  await page.locator(".directory-item", { hasText: "/" }).first().click();
  await page.locator("#directoryCurrentPath", { hasText: /^\/$/ }).waitFor();
  assert.equal(await page.locator("#directoryUpButton").isDisabled(), true);
  await page.locator(".directory-item", { hasText: "srv" }).click();
  await page.locator("#directoryCurrentPath", { hasText: "/srv" }).waitFor();
  assert.equal(await page.locator("#directoryUpButton").isDisabled(), false);
  assert.deepEqual(await folderNames(page), ["vid", "movies", "<b>other</b>"]);
  assert.equal(await page.locator("#directoryList b").count(), 0);
  await screenshot(page, "add-library-browser");
  const home = wentHome(page, "/srv");
  await page.locator("#directoryChooseButton").click();
  await home;
  await page.waitForLoadState("load");
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body), { path: "/srv", rescanExisting: false });
  await page.close();
});

test("an existing library asks: '直接打开' goes home, '重新扫描' sends the rescan", async () => {
  const exists = [409, { code: "library_exists", error: "视频库已存在：/srv/vid", message: "视频库已存在：/srv/vid", path: "/srv/vid" }];
  const page = await desktop.newPage();
  expectConsoleError(page, "status of 409");
  const posts = await stubRoutes(page, (body) => (body.rescanExisting ? [202, { message: "已开始重新扫描 /srv/vid" }] : exists));
  await open(page);
  await page.locator("#libraryPathInput").fill(" /srv/vid ");
  await page.locator("#addLibrarySubmit").click();
  const confirm = page.locator(".shared-confirm-modal");
  await confirm.waitFor({ state: "visible" });
  assert.equal(await confirm.locator(".shared-confirm-title").textContent(), "视频库已存在");
  assert.equal(await confirm.locator(".shared-confirm-lead").textContent(), "视频库已存在：/srv/vid");
  assert.equal(await confirm.locator(".shared-confirm-path").textContent(), "/srv/vid");
  const home = wentHome(page, "/srv/vid");
  await confirm.locator("button", { hasText: "直接打开" }).click();
  await home;
  await page.waitForLoadState("load");
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body), { path: "/srv/vid", rescanExisting: false });
  await page.close();

  const again = await desktop.newPage();
  expectConsoleError(again, "status of 409");
  const second = await stubRoutes(again, (body) => (body.rescanExisting ? [202, { message: "已开始重新扫描 /srv/vid" }] : exists));
  await open(again);
  await again.locator("#libraryPathInput").fill("/srv/vid");
  await again.locator("#addLibrarySubmit").click();
  const rescanned = wentHome(again, "/srv/vid");
  await again.locator(".shared-confirm-modal button", { hasText: "重新扫描" }).click();
  await rescanned;
  await again.waitForLoadState("load");
  assert.deepEqual(second.map((p) => JSON.parse(p.body)), [{ path: "/srv/vid", rescanExisting: false }, { path: "/srv/vid", rescanExisting: true }]);
  await again.close();
});

test("a failed add shows the server's text and gives the buttons back", async () => {
  const page = await desktop.newPage();
  expectConsoleError(page, "status of 400");
  await stubRoutes(page, () => [400, { error: "输入的路径不是文件夹" }]);
  await open(page);
  await page.locator("#libraryPathInput").fill("/srv/file.mp4");
  await page.locator("#libraryPathInput").press("Enter");
  await page.locator("#addLibraryFeedback", { hasText: "输入的路径不是文件夹" }).waitFor();
  assert.equal(await page.locator("#addLibraryFeedback").getAttribute("data-variant"), "error");
  assert.equal(await page.locator("#addLibrarySubmit").isDisabled(), false);
  assert.equal(await page.locator("#browseDirectoriesButton").isDisabled(), false);
  await page.close();
});

test("browsing from a path that does not exist falls back to the root and says why", async () => {
  const page = await desktop.newPage();
  expectConsoleError(page, "status of 400");
  await stubRoutes(page);
  await open(page);
  await page.locator("#libraryPathInput").fill("/nope");
  await page.locator("#browseDirectoriesButton").click();
  await page.locator("#directoryFeedback", { hasText: "已切换到根目录" }).waitFor();
  assert.equal(await page.locator("#directoryFeedback").textContent(), "open folder: stat /nope: no such file or directory，已切换到根目录。");
  assert.equal(await page.locator("#directoryCurrentPath").textContent(), "服务器根目录");
  await page.keyboard.press("Escape");
  await page.locator("#directoryBrowserModal").waitFor({ state: "hidden" });
  await page.close();
});

test("the folder search matches names and paths in any case", async () => {
  const page = await desktop.newPage();
  await stubRoutes(page);
  await open(page);
  await page.locator("#libraryPathInput").fill("/srv");
  await page.locator("#browseDirectoriesButton").click();
  await page.locator(".directory-item").nth(2).waitFor();
  const cases = [
    { search: "VID", want: ["vid", "movies"] },
    { search: "  Other ", want: ["<b>other</b>"] },
    { search: "zzz", want: [], empty: "没有匹配的文件夹。" },
    { search: "", want: ["vid", "movies", "<b>other</b>"] },
  ];
  for (const c of cases) {
    await page.locator("#directorySearchInput").fill(c.search);
    assert.deepEqual(await folderNames(page), c.want, c.search);
    if (c.empty) assert.equal(await page.locator(".directory-empty").textContent(), c.empty);
  }
  await page.close();
});

test("the phone page fills a current library's path into the field and leads back home", async () => {
  const page = await phone.newPage();
  const hostile = "/srv/<img src=x onerror=\"window.__pwned=1\">";
  await page.route((url) => url.pathname === "/api/libraries/nav-state", (route) =>
    route.fulfill({ json: { libraries: [{ rootPath: hostile, displayName: "片库", isHidden: true }, { rootPath: "/srv/b" }] } }));
  await page.goto(`${servers.base}/m/add-library.html?libraryVisibility=hidden`);
  await page.locator(".current-library-card").nth(1).waitFor();
  assert.equal(await page.locator(".current-library-meta").first().textContent(), "名称：片库 · 已隐藏");
  assert.equal(await page.locator("#addLibraryBackLink").getAttribute("href"), "/m/hidden-libraries.html");
  await page.locator(".current-library-path").first().click();
  assert.equal(await page.locator("#libraryPathInput").inputValue(), hostile);
  assert.equal(await page.evaluate(() => document.activeElement.id), "libraryPathInput");
  assert.equal(await page.locator("#addLibraryFeedback").textContent(), `已填入路径：${hostile}`);
  assert.equal(await page.locator(".current-library-list img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The made-up path does not exist: the server refuses it and the browser starts at the root.
  expectConsoleError(page, "status of 400");
  await page.locator("#browseDirectoriesButton").click();
  await page.locator("#directoryBrowserModal").waitFor({ state: "visible" });
  await screenshot(page, "add-library-phone-browser");
  await page.close();
});

test("end to end: a folder added on the page is scanned, and the task list shows the scan", async () => {
  const folder = path.join(servers.root, "libs", "clips");
  makeVideo(path.join(folder, "tiny.mp4"), 1);
  const page = await desktop.newPage();
  await open(page);
  await screenshot(page, "add-library");
  await page.locator("#libraryPathInput").fill(folder);
  const home = wentHome(page, folder);
  await page.locator("#addLibrarySubmit").click();
  await home;
  await page.waitForLoadState("load");
  await page.goto(`${servers.base}/library-tasks.html?libraryPath=${encodeURIComponent(folder)}`);
  // The page refreshes while the scan runs; the finished scan lands in the completed tab.
  // A scan may be followed by a video-grouping task, so the scan is found by its type.
  const card = page.locator(".task-card", { has: page.locator(".task-badge", { hasText: "已完成" }) })
    .filter({ has: page.locator(".task-card-line", { hasText: /^类型：视频扫描$/ }) }).first();
  await card.waitFor({ timeout: 120000 });
  assert.match(await card.locator(".task-card-stats").textContent(), /^已扫描 1 \| 发现变化 \d+ \| 缩略图 \d+ \| 失败 0/);
  await screenshot(page, "library-tasks-after-scan");
  await page.close();
});
