// The tag pages. Most tests stub the server's replies in the page: drag and
// drop of groups, order saves coalesced while one runs, the copy controls
// with one library, deleting the open group, the checks before sending, and
// on the phone the long press on a handle and the remembered library. One
// test drives the desktop page against the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, captureRequests, addLibrary, screenshot, isolatedPage } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let cookie;

const ALPHA = "/srv/videos/alpha";
const BETA = "/srv/videos/beta";

function groups() {
  return [
    { id: 1, name: "心情", sortIndex: 1, tags: [{ id: 11, groupId: 1, name: "快乐" }, { id: 12, groupId: 1, name: "平静" }, { id: 13, groupId: 1, name: "紧张" }] },
    { id: 2, name: "场景", sortIndex: 2, tags: [] },
    { id: 3, name: "人物", sortIndex: 3, tags: [{ id: 31, groupId: 3, name: "主角" }] },
  ];
}

// Stubs the state route and answers every tag POST with `posts[path]`
// (default 200 with a message); returns the captured POSTs.
async function stubTags(page, { libraries = [{ rootPath: ALPHA, displayName: "动画" }, { rootPath: BETA }], state = groups, posts = {} } = {}) {
  const seen = captureRequests(page, (url, r) => r.method() === "POST" && /^\/api\/(tags|tag-groups)/.test(url.pathname));
  await page.route((url) => url.pathname === "/api/tags/state", (route) => {
    const wanted = new URL(route.request().url()).searchParams.get("libraryPath");
    const selected = libraries.some((l) => l.rootPath === wanted) ? wanted : libraries[0].rootPath;
    route.fulfill({ json: { selectedLibraryPath: selected, libraries, tagGroups: state(selected) } });
  });
  await page.route((url) => /^\/api\/(tags|tag-groups)\/?/.test(url.pathname) && url.pathname !== "/api/tags/state", (route) => {
    const handler = posts[new URL(route.request().url()).pathname];
    if (handler) return handler(route);
    return route.fulfill({ json: { message: "已保存" } });
  });
  return seen;
}

async function openDesktop(page, libraryPath = ALPHA) {
  await page.goto(`${servers.base}/tags.html?libraryPath=${encodeURIComponent(libraryPath)}`);
  await page.locator(".tag-group-card").first().waitFor();
}

async function openDialog(page, groupId) {
  await page.locator(`.tag-group-card[data-group-id="${groupId}"] .tag-group-settings`).click();
  const dialog = page.locator("#tagGroupModal");
  await dialog.waitFor({ state: "visible" });
  return dialog;
}

const ids = (page, selector, attr) => page.locator(selector).evaluateAll((n, a) => n.map((x) => Number(x.getAttribute(a))), attr);

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  const user = await servers.register();
  desktop = await newContext(browser);
  cookie = `${servers.cookieName}=${await login(desktop, servers, user)}`;
  phone = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await login(phone, servers, user);
});

after(async () => {
  for (const c of [desktop, phone]) if (c) assert.deepEqual(c.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("a group dropped on the lower half of the one below goes below it; on itself nothing moves", async () => {
  const page = await desktop.newPage();
  const seen = await stubTags(page);
  await openDesktop(page);
  await screenshot(page, "tags-groups");
  const target = page.locator('.tag-group-card[data-group-id="2"]');
  const box = await target.boundingBox();
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/tag-groups/reorder"));
  await page.locator('.tag-group-card[data-group-id="1"] .tag-group-handle').dragTo(target, { targetPosition: { x: 20, y: box.height - 4 } });
  assert.deepEqual(await ids(page, ".tag-group-card", "data-group-id"), [2, 1, 3]);
  await sent;
  const reorder = () => seen.filter((r) => r.path === "/api/tag-groups/reorder");
  assert.equal(reorder().length, 1);
  assert.deepEqual(JSON.parse(reorder()[0].body), { path: ALPHA, groupIds: [2, 1, 3] });

  await page.locator('.tag-group-card[data-group-id="3"] .tag-group-handle').dragTo(page.locator('.tag-group-card[data-group-id="3"]'));
  assert.deepEqual(await ids(page, ".tag-group-card", "data-group-id"), [2, 1, 3]);
  // The upper half of the first card: before it.
  await page.locator('.tag-group-card[data-group-id="3"] .tag-group-handle').dragTo(page.locator('.tag-group-card[data-group-id="2"]'), { targetPosition: { x: 20, y: 4 } });
  assert.deepEqual(await ids(page, ".tag-group-card", "data-group-id"), [3, 2, 1]);
  await page.close();
});

test("quick tag moves while an order is saved send two reorders at most, the last with the final order", async () => {
  const page = await desktop.newPage();
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  const seen = await stubTags(page, { posts: {
    "/api/tags/reorder": async (route) => {
      if (first) {
        first = false;
        await held;
      }
      route.fulfill({ json: { message: "已更新标签显示顺序" } });
    },
  } });
  await openDesktop(page);
  const dialog = await openDialog(page, 1);
  assert.equal(await dialog.locator("#tagGroupModalHint").textContent(), "当前分组共有 3 个标签，可修改名称、新建标签并拖动调整显示顺序。");
  const row = (id) => dialog.locator(`.tag-row[data-tag-id="${id}"]`);
  const below = async (id, onto) => {
    const box = await row(onto).boundingBox();
    await row(id).locator(".tag-row-handle").dragTo(row(onto), { targetPosition: { x: 60, y: box.height - 3 } });
  };
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/tags/reorder"));
  await below(11, 12);
  await sent;
  const reorders = () => seen.filter((r) => r.path === "/api/tags/reorder");
  assert.equal(reorders().length, 1);
  assert.deepEqual(JSON.parse(reorders()[0].body), { groupId: 1, tagIds: [12, 11, 13] });
  await below(12, 13);
  await below(11, 12);
  const final = await ids(page, "#tagList .tag-row", "data-tag-id");
  assert.deepEqual(final, [13, 12, 11]);
  assert.equal(reorders().length, 1);
  release();
  await page.waitForResponse((r) => r.url().endsWith("/api/tags/reorder") && reorders().length === 2);
  assert.equal(reorders().length, 2);
  assert.deepEqual(JSON.parse(reorders()[1].body), { groupId: 1, tagIds: final });
  // The group card shows the tags in the new order.
  const chips = await page.locator('.tag-group-card[data-group-id="1"] .tag-chip').allTextContents();
  const names = { 11: "快乐", 12: "平静", 13: "紧张" };
  assert.deepEqual(chips, final.map((id) => names[id]));
  await page.close();
});

test("with one library the copy select offers nothing and cannot be used; with two it copies", async () => {
  const single = await desktop.newPage();
  await stubTags(single, { libraries: [{ rootPath: ALPHA, displayName: "动画" }] });
  await openDesktop(single);
  const dialog = await openDialog(single, 2);
  assert.deepEqual(await dialog.locator("#tagGroupCopySelect option").allTextContents(), ["没有可复制的其他视频库"]);
  assert.equal(await dialog.locator("#tagGroupCopySelect").isDisabled(), true);
  assert.equal(await dialog.locator("#tagGroupCopyButton").isDisabled(), true);
  await single.close();

  const page = await desktop.newPage();
  const seen = await stubTags(page, { posts: { "/api/tag-groups/copy": (route) => route.fulfill({ json: {} }) } });
  await openDesktop(page);
  const twin = await openDialog(page, 2);
  await twin.locator("#tagGroupCopyButton").click();
  await page.locator("#tagFeedback-toast", { hasText: "请先选择目标视频库。" }).waitFor();
  await twin.locator("#tagGroupCopySelect").selectOption(BETA);
  await twin.locator("#tagGroupCopyButton").click();
  await page.locator("#tagFeedback-toast", { hasText: "已复制标签分组到 beta。" }).waitFor();
  assert.deepEqual(JSON.parse(seen.find((r) => r.path === "/api/tag-groups/copy").body), { groupId: 2, targetPath: BETA });
  await page.close();
});

test("deleting the open group asks first, closes the dialog and reloads", async () => {
  const page = await desktop.newPage();
  let deleted = false;
  const seen = await stubTags(page, {
    state: () => groups().filter((g) => !(deleted && g.id === 3)),
    posts: { "/api/tag-groups/delete": (route) => { deleted = true; route.fulfill({ json: { message: "已删除标签分组 人物" } }); } },
  });
  await openDesktop(page);
  const dialog = await openDialog(page, 3);
  await dialog.locator("#tagGroupDeleteButton").click();
  const confirm = page.locator(".shared-confirm-modal");
  assert.equal(await confirm.locator(".shared-confirm-title").textContent(), "确认删除标签分组");
  assert.equal(await confirm.locator(".shared-confirm-lead").textContent(), "确定要删除标签分组“人物”吗？");
  await confirm.locator(".shared-confirm-submit").click();
  await dialog.waitFor({ state: "hidden" });
  await page.locator('.tag-group-card[data-group-id="3"]').waitFor({ state: "detached" });
  assert.deepEqual(JSON.parse(seen.find((r) => r.path === "/api/tag-groups/delete").body), { groupId: 3 });
  await page.close();
});

test("empty names are refused on the page without a request", async () => {
  const page = await desktop.newPage();
  const seen = await stubTags(page);
  await openDesktop(page);
  const toast = page.locator("#tagFeedback-toast");
  const cases = [
    { act: () => page.locator("#tagGroupCreateButton").click(), want: "请先输入标签分组名称。" },
    { act: async () => { await openDialog(page, 1); await page.locator("#tagGroupRenameInput").fill("  "); await page.locator("#tagGroupRenameButton").click(); },
      want: "请先输入标签分组名称。", focus: "tagGroupRenameInput" },
    { act: () => page.locator("#tagNameInput").press("Enter"), want: "请先输入标签名称。", focus: "tagNameInput" },
    { act: async () => { await page.locator('.tag-row[data-tag-id="11"] .tag-row-input').fill(""); await page.locator('.tag-row[data-tag-id="11"] .tag-row-save').click(); },
      want: "请先输入标签名称。" },
  ];
  for (const c of cases) {
    await page.evaluate(() => window.SelvaneFeedback.apply(document.getElementById("tagFeedback"), ""));
    await c.act();
    await toast.filter({ hasText: c.want }).waitFor();
    assert.equal(await toast.getAttribute("data-variant"), "warning", c.want);
    if (c.focus) assert.equal(await page.evaluate(() => document.activeElement.id), c.focus);
  }
  assert.deepEqual(seen, []);
  await page.close();
});

test("on the phone a touch that moves 11 px starts no drag, one held still does and saves the order", async () => {
  const page = await isolatedPage(phone);
  const seen = await stubTags(page);
  await page.clock.install();
  await page.goto(`${servers.base}/m/tags.html?libraryPath=${encodeURIComponent(ALPHA)}`);
  await page.locator(".tag-group-card").nth(2).waitFor();
  await screenshot(page, "tags-phone");
  const press = (id, moves) => page.evaluate(([id, moves]) => {
    const handle = document.querySelector(`.tag-group-card[data-group-id="${id}"] .tag-group-handle`);
    const box = handle.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const init = { pointerId: 9, pointerType: "touch", isPrimary: true, bubbles: true, cancelable: true };
    handle.dispatchEvent(new PointerEvent("pointerdown", { ...init, clientX: x, clientY: y }));
    for (const [dx, dy] of moves) window.dispatchEvent(new PointerEvent("pointermove", { ...init, clientX: x + dx, clientY: y + dy }));
  }, [id, moves]);
  const dragging = () => page.locator(".tag-group-card.is-dragging").count();
  const up = () => page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 9, pointerType: "touch", bubbles: true })));

  await press(3, [[11, 0]]);
  await page.clock.runFor(300);
  assert.equal(await dragging(), 0);
  await up();

  await press(3, [[0, 4]]);
  await page.clock.runFor(260);
  assert.equal(await dragging(), 1);
  // Up to the upper half of the first card, then release.
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/tag-groups/reorder"));
  await page.evaluate(() => {
    const first = document.querySelector('.tag-group-card[data-group-id="1"]').getBoundingClientRect();
    const init = { pointerId: 9, pointerType: "touch", isPrimary: true, bubbles: true, cancelable: true, clientX: first.left + 20, clientY: first.top + 4 };
    window.dispatchEvent(new PointerEvent("pointermove", init));
    window.dispatchEvent(new PointerEvent("pointerup", init));
  });
  await page.waitForFunction(() => document.querySelectorAll(".tag-group-card.is-dragging").length === 0);
  assert.deepEqual(await ids(page, ".tag-group-card", "data-group-id"), [3, 1, 2]);
  await sent;
  const reorders = seen.filter((r) => r.path === "/api/tag-groups/reorder");
  assert.equal(reorders.length, 1);
  assert.deepEqual(JSON.parse(reorders[0].body), { path: ALPHA, groupIds: [3, 1, 2] });
  await page.close();
});

test("the phone page reopens the library chosen last time and keeps tag changes in the dialog", async () => {
  const page = await phone.newPage();
  const asked = captureRequests(page, (url) => url.pathname === "/api/tags/state");
  const seen = await stubTags(page, { posts: {
    "/api/tags": (route) => route.fulfill({ status: 201, json: { message: "已创建标签 <b>新</b>", tag: { id: 99, groupId: 3, name: "<b>新</b>", sortIndex: 2 } } }),
  } });
  await page.goto(`${servers.base}/m/tags.html?libraryPath=${encodeURIComponent(BETA)}`);
  await page.locator(".tag-group-card").first().waitFor();
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.mobile.selectedLibraryPath")), BETA);
  await page.goto(`${servers.base}/m/tags.html`);
  await page.locator(".tag-group-card").first().waitFor();
  assert.equal(new URLSearchParams(asked.at(-1).search).get("libraryPath"), BETA);
  assert.equal(new URL(page.url()).searchParams.get("libraryPath"), BETA);

  const dialog = await openDialog(page, 3);
  const loads = asked.length;
  await dialog.locator("#tagNameInput").fill("<b>新</b>");
  await dialog.locator("#tagCreateButton").click();
  await dialog.locator('.tag-row[data-tag-id="99"]').waitFor();
  assert.equal(await dialog.locator('.tag-row[data-tag-id="99"] .tag-row-input').inputValue(), "<b>新</b>");
  assert.deepEqual(await page.locator('.tag-group-card[data-group-id="3"] .tag-chip').allTextContents(), ["主角", "<b>新</b>"]);
  assert.equal(await page.locator(".tag-group-card b, #tagList b").count(), 0);
  assert.equal(asked.length, loads);
  assert.deepEqual(JSON.parse(seen.find((r) => r.path === "/api/tags").body), { groupId: 3, name: "<b>新</b>" });
  await screenshot(page, "tags-phone-dialog");
  await page.close();
});

test("against the server: create a group and a tag, rename the tag; hostile names stay text", async () => {
  const folder = path.join(servers.root, "libs", "tagged");
  mkdirSync(folder, { recursive: true });
  await addLibrary(desktop, servers, folder);
  const page = await desktop.newPage();
  await page.goto(`${servers.base}/tags.html?libraryPath=${encodeURIComponent(folder)}`);
  await page.locator("#tagLibraryTitle", { hasText: "tagged 的标签分组" }).waitFor();
  const hostile = `<img src=x onerror="window.__pwned=1">`;
  await page.locator("#tagGroupNameInput").fill(hostile);
  await page.locator("#tagGroupCreateButton").click();
  const card = page.locator(".tag-group-card").first();
  await card.waitFor();
  assert.equal(await card.locator(".tag-group-name").textContent(), hostile);
  await card.locator(".tag-group-settings").click();
  await page.locator("#tagNameInput").fill("夜景");
  await page.locator("#tagNameInput").press("Enter");
  const row = page.locator("#tagList .tag-row").first();
  await row.waitFor();
  await row.locator(".tag-row-input").fill("白天");
  await row.locator(".tag-row-input").press("Enter");
  await page.locator("#tagFeedback-toast", { hasText: "已更新标签为 白天" }).waitFor();
  const state = await call(servers.base, "GET", `/api/tags/state?libraryPath=${encodeURIComponent(folder)}`, undefined, { Cookie: cookie });
  assert.equal(state.status, 200, state.text);
  const group = state.json.tagGroups.find((g) => g.name === hostile);
  assert.deepEqual(group.tags.map((t) => t.name), ["白天"]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});
