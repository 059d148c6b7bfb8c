// The shared page modules in the browser, each on a small page of the
// test's own that loads the server's real scripts: feedback and toasts
// (with a fake clock, so no test waits on real time), the confirm dialog,
// the general operations and the player context.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, fixturePage, screenshot, expectConsoleError } from "./harness.mjs";

let servers;
let browser;
let context;

const MODULES = ["dom_builders.js", "modal_state.js", "feedback.js", "confirm_dialog.js", "web_shared.js", "player_context.js"];

// The base stylesheets need a session: the context is signed in.
function modulesPage() {
  const scripts = MODULES.map((m) => `<script src="/${m}"></script>`).join("");
  return (
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">' +
    '<link rel="stylesheet" href="/styles-base.css"></head>' +
    `<body><main class="page"><div class="feedback shell-feedback" id="pageFeedback" aria-live="polite"></div>` +
    '<p class="feedback" id="inline"></p><button id="opener">打开</button></main>' +
    scripts +
    "</body></html>"
  );
}

async function openModules(pathname = "/__test/modules.html", { clock = false } = {}) {
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await fixturePage(page, servers, pathname, modulesPage());
  await page.goto(servers.base + pathname);
  await page.waitForFunction(() => window.SelvanePlayerContext && window.SelvaneConfirmDialog);
  // The fake clock runs at the real pace until it is paused.
  if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return page;
}

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  const user = await servers.register();
  await login(context, servers, user);
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("feedback variants follow the text unless the caller names them", async () => {
  const page = await openModules();
  const cases = [
    { text: "删除视频库失败。", requested: undefined, want: "error" },
    { text: "请先选择视频库", requested: undefined, want: "warning" },
    { text: "已移除不属于当前视频库的已选视频。", requested: undefined, want: "warning" },
    { text: "已更新视频库缩略图。", requested: undefined, want: "success" },
    { text: "正在加载", requested: undefined, want: "info" },
    { text: "点击保存后生效", requested: undefined, want: "warning" },
    { text: "随便说说", requested: undefined, want: "info" },
    { text: "保存失败", requested: true, want: "error" },
    { text: "已保存", requested: true, want: "error" },
    { text: "请先选择视频库", requested: true, want: "warning" },
    { text: "保存失败", requested: " WARNING ", want: "warning" },
    { text: "已保存", requested: "nonsense", want: "success" },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ text, requested }) => {
      const node = document.getElementById("inline");
      window.SelvaneFeedback.apply(node, text, requested);
      return { variant: node.getAttribute("data-variant"), cls: node.className, text: node.textContent };
    }, c);
    assert.equal(got.variant, c.want, `${c.text} / ${c.requested}`);
    assert.equal(got.cls, `feedback ${c.want}`, c.text);
    assert.equal(got.text, c.text);
  }
  await page.close();
});

test("toasts leave after their variant's time, restart on the same text and clear on a click", async () => {
  const page = await openModules("/__test/toasts.html", { clock: true });
  const show = (text, variant) =>
    page.evaluate(([t, v]) => window.SelvaneFeedback.create(document.getElementById("pageFeedback"))(t, v), [text, variant]);
  const toast = page.locator("#pageFeedback-toast");
  const visible = async () => (await toast.getAttribute("class")).includes("is-toast-visible");

  const durations = [
    { text: "已保存", variant: undefined, ms: 2400 },
    { text: "保存失败", variant: undefined, ms: 5200 },
    { text: "正在加载", variant: undefined, ms: 2800 },
    { text: "请先选择视频库", variant: undefined, ms: 3600 },
  ];
  for (const c of durations) {
    await show(c.text, c.variant);
    assert.equal(await page.locator("#pageFeedback-toast .shell-feedback-text").textContent(), c.text);
    await page.clock.runFor(c.ms - 1);
    assert.equal(await visible(), true, `${c.text} left early`);
    await page.clock.runFor(2);
    assert.equal(await visible(), false, `${c.text} stayed`);
  }
  assert.equal(await page.getAttribute("#pageFeedback", "data-toast-ready"), "1");
  assert.equal(await page.getAttribute("#pageFeedback", "aria-hidden"), "true");
  assert.equal(await page.locator("#pageFeedback").textContent(), "");

  await show("已保存");
  await page.clock.runFor(2000);
  await show("已保存");
  await page.clock.runFor(2000);
  assert.equal(await visible(), true, "the same text did not restart the time");
  assert.equal(await page.locator(".shell-feedback-text").count(), 1);
  await page.clock.runFor(401);
  assert.equal(await visible(), false);

  await show("保存失败");
  await page.locator("#pageFeedback-toast .shell-feedback-close").click();
  assert.equal(await visible(), false);
  await show("保存失败");
  await toast.click();
  assert.equal(await visible(), false);
  await show("保存失败");
  await show("");
  assert.equal(await visible(), false);
  assert.equal(await toast.textContent(), "");

  await show('<img src=x onerror="window.__injected=1">已保存');
  assert.equal(await page.locator("body img").count(), 0);
  await screenshot(page, "toast");
  await page.close();
});

test("a second confirm dialog answers the first with no; an empty choice can only be cancelled", async () => {
  const page = await openModules("/__test/confirm.html");
  await page.evaluate(() => {
    window.__first = window.SelvaneConfirmDialog.show({
      title: "删除视频库",
      name: "<img src=x onerror=alert(1)>",
      path: "D:\\Videos\\<b>Anime</b>",
    });
  });
  await page.locator(".shared-confirm-modal[aria-hidden=false]").waitFor();
  assert.equal(await page.locator(".shared-confirm-name").textContent(), "<img src=x onerror=alert(1)>");
  assert.equal(await page.locator(".shared-confirm-modal img, .shared-confirm-modal b").count(), 0);
  assert.equal(await page.locator(".shared-confirm-badge").textContent(), "危险操作");
  assert.equal(await page.evaluate(() => document.body.classList.contains("modal-open")), true);
  await screenshot(page, "confirm-dialog");

  await page.evaluate(() => {
    window.__second = window.SelvaneConfirmDialog.show({ tone: "info", confirmLabel: "好的" });
  });
  assert.equal(await page.evaluate(() => window.__first), false);
  assert.equal(await page.locator(".shared-confirm-badge").textContent(), "请确认");
  await page.click(".shared-confirm-submit");
  assert.equal(await page.evaluate(() => window.__second), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains("modal-open")), false);

  const escaped = page.evaluate(() => window.SelvaneConfirmDialog.show({}));
  await page.locator(".shared-confirm-modal[aria-hidden=false]").waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await escaped, false);

  const empty = page.evaluate(() => window.SelvaneConfirmDialog.choose({ choices: [] }));
  await page.locator(".shared-confirm-modal[aria-hidden=false]").waitFor();
  assert.equal(await page.isDisabled(".shared-confirm-select"), true);
  await page.click(".shared-confirm-submit");
  assert.equal(await page.locator(".shared-confirm-modal[aria-hidden=false]").count(), 1, "submit closed an empty choice");
  await page.click(".browser-modal-backdrop", { position: { x: 5, y: 5 } });
  assert.equal(await empty, "");

  const chosen = page.evaluate(() =>
    window.SelvaneConfirmDialog.choose({ choices: [{ value: " a " }, { value: "b", label: "乙" }, {}], value: "b" })
  );
  await page.locator(".shared-confirm-modal[aria-hidden=false]").waitFor();
  assert.deepEqual(
    await page.locator(".shared-confirm-select option").allTextContents(),
    ["a", "乙", "选项 3"]
  );
  await page.click(".shared-confirm-submit");
  assert.equal(await chosen, "b");
  await page.close();
});

test("sizes, bit rates, key labels, library names and version queries", async () => {
  const page = await openModules();
  const cases = [
    ["formatBytes", [1023], "1023 B"],
    ["formatBytes", [1536], "1.5 KB"],
    ["formatBytes", [10240], "10 KB"],
    ["formatBytes", [5 * 1024 * 1024], "5.0 MB"],
    ["formatBytes", [12 * 1024 ** 3], "12 GB"],
    ["formatBytes", [0], "0 B"],
    ["formatBytes", ["x"], "0 B"],
    ["formatBitRate", [0], "码率未知"],
    ["formatBitRate", [2500000], "2.50 Mbps"],
    ["formatBitRate", [12345678], "12.3 Mbps"],
    ["formatBitRate", [800000], "800 Kbps"],
    ["normalizeShortcutKeyLabel", [" "], "Space"],
    ["normalizeShortcutKeyLabel", ["ArrowLeft"], "Left"],
    ["normalizeShortcutKeyLabel", ["k"], "K"],
    ["normalizeShortcutKeyLabel", ["7"], "7"],
    ["normalizeShortcutKeyLabel", ["Enter"], ""],
    ["getLibraryDisplayName", [{ rootPath: "D:\\Videos\\Anime\\" }], "Anime"],
    ["getLibraryDisplayName", [{ displayName: " 动画 ", rootPath: "/v/a" }], "动画"],
    ["getLibraryDisplayName", [""], "未命名视频库"],
    ["appendVersion", ["/a.css", "20260424-2"], "/a.css?v=20260424-2"],
    ["appendVersion", ["/a.css?x=1", "a b"], "/a.css?x=1&v=a%20b"],
    ["appendVersion", ["/a.css", ""], "/a.css"],
    ["formatDate", [""], "未知时间"],
    ["formatDate", ["not a date"], "未知时间"],
  ];
  for (const [fn, args, want] of cases) {
    const got = await page.evaluate(([f, a]) => window.SelvaneWebShared[f](...a), [fn, args]);
    assert.equal(got, want, `${fn}(${JSON.stringify(args)})`);
  }
  const stored = await page.evaluate(() => {
    const shared = window.SelvaneWebShared;
    shared.saveStoredCodeList("/v/a", ["A", " ", "A"], { prefix: "selvane.test.", limit: 4 });
    const kept = window.localStorage.getItem("selvane.test./v/a");
    shared.saveStoredCodeList("/v/a", [" ", ""], { prefix: "selvane.test.", limit: 4 });
    return { kept, removed: window.localStorage.getItem("selvane.test./v/a") };
  });
  assert.deepEqual(stored, { kept: JSON.stringify(["A", "", "A", ""]), removed: null });
  const source = await page.evaluate(() => {
    window.localStorage.setItem("selvane.sessionToken", "tok");
    const shared = window.SelvaneWebShared;
    return [
      shared.buildAuthorizedVideoSourceURL("/api/videos/source?code=VID-1"),
      shared.buildAuthorizedVideoSourceURL("/api/videos/source?code=VID-1&sessionToken=x"),
      shared.buildAuthorizedVideoSourceURL("/thumbnails/a.jpg"),
    ];
  });
  assert.deepEqual(source, [
    "/api/videos/source?code=VID-1&sessionToken=tok",
    "/api/videos/source?code=VID-1&sessionToken=x",
    "/thumbnails/a.jpg",
  ]);
  await page.close();
});

test("asset addresses under the relay prefix", async () => {
  const page = await openModules("/e/node-1/page.html");
  const got = await page.evaluate((other) => {
    const f = window.SelvaneWebShared.resolveProxiedAssetURL;
    return [f("/thumbnails/a.jpg"), f("/e/node-1/thumbnails/a.jpg"), f(other), f("")];
  }, "http://127.0.0.2:9/x.jpg");
  assert.deepEqual(got, ["/e/node-1/thumbnails/a.jpg", "/e/node-1/thumbnails/a.jpg", "http://127.0.0.2:9/x.jpg", ""]);
  await page.close();
});

test("the player context round-trips and normalises its params", async () => {
  const page = await openModules();
  const got = await page.evaluate(() => {
    const ctx = window.SelvanePlayerContext;
    const encoded = ctx.encodeContext({
      source: "library",
      route: "index.html",
      params: { page: 2, all: true, none: null, tags: ["1", "", 2], " ": "x", name: "动画 / 新番" },
    });
    const blank = new URL(ctx.buildPlayerUrl({ code: "ABC" }), location.origin);
    return {
      encoded,
      decoded: ctx.decodeContext(encoded),
      blank: ctx.decodeContext(blank.searchParams.get("ctx")),
      bad: [ctx.decodeContext("%%%"), ctx.decodeContext(btoa("[1]")), ctx.decodeContext("  ")],
      versionIgnored: ctx.decodeContext(btoa(JSON.stringify({ v: 7, route: "/x" }))).v,
      route: ctx.buildRouteUrl(ctx.decodeContext(encoded)),
      fromSearch: ctx.paramsFromSearchParams("?a=1&b=2&a=3"),
    };
  });
  assert.match(got.encoded, /^[A-Za-z0-9_-]+$/);
  assert.deepEqual(got.decoded, {
    v: 1,
    source: "library",
    route: "/index.html",
    params: { page: "2", all: "1", tags: ["1", "2"], name: "动画 / 新番" },
  });
  assert.deepEqual(got.blank, { v: 1, source: "unknown", route: "/", params: {} });
  assert.deepEqual(got.bad, [null, null, null]);
  assert.equal(got.versionIgnored, 1);
  assert.equal(got.route, "/index.html?page=2&all=1&tags=1&tags=2&name=%E5%8A%A8%E7%94%BB+%2F+%E6%96%B0%E7%95%AA");
  assert.deepEqual(got.fromSearch, { a: ["1", "3"], b: "2" });

  const starts = [
    { start: 0, t: "0" },
    { start: 12.5, t: "12.5" },
    { start: -1, t: null },
    { start: "", t: null },
    { start: "abc", t: null },
    { start: undefined, t: null },
  ];
  for (const c of starts) {
    const url = await page.evaluate(
      (s) => window.SelvanePlayerContext.buildPlayerUrl({ videoCode: " ABC ", startSeconds: s, quality: " low " }),
      c.start
    );
    const parsed = new URL(url, servers.base);
    assert.equal(parsed.pathname, "/player.html");
    assert.equal(parsed.searchParams.get("t"), c.t, `start ${c.start}`);
    assert.deepEqual([...parsed.searchParams.keys()], ["code", ...(c.t === null ? [] : ["t"]), "quality", "ctx"]);
    assert.equal(parsed.searchParams.get("code"), "ABC");
  }
  await page.close();
});

test("a module whose dependencies are missing says which on the console and defines nothing", async () => {
  const cases = [
    { scripts: ["json_requests.js"], global: "SelvaneJsonRequests", errors: ["SelvaneJsonRequests: SelvaneDomBuilders is missing"] },
    {
      scripts: ["dom_builders.js", "tag_manager.js"], global: "SelvaneTagManager",
      errors: ["SelvaneTagManager: SelvaneJsonRequests is missing", "SelvaneTagManager: SelvanePageAddress is missing"],
    },
    {
      scripts: ["dom_builders.js", "json_requests.js", "library_sidebar_shared.js"], global: "SelvaneLibrarySidebarShared",
      errors: ["SelvaneLibrarySidebarShared: SelvaneLibraryVisibility is missing", "SelvaneLibrarySidebarShared: SelvaneSharedNavBase is missing",
        "SelvaneLibrarySidebarShared: SelvaneLibraryActions is missing"],
    },
  ];
  for (const [i, c] of cases.entries()) {
    const page = await context.newPage();
    const errors = expectConsoleError(page, /is missing/);
    const pathname = `/__test/missing-${i}.html`;
    await fixturePage(page, servers, pathname, '<!doctype html><html lang="zh-CN"><body>' +
      c.scripts.map((s) => `<script src="/${s}"></script>`).join("") + "</body></html>");
    await page.goto(servers.base + pathname);
    assert.equal(await page.evaluate((name) => typeof window[name], c.global), "undefined", c.global);
    for (const want of c.errors) assert.ok(errors.some((e) => e.startsWith(want)), `${want} in ${JSON.stringify(errors)}`);
    await page.close();
  }
});

test("the phone pages' selected library is kept per visibility mode and a blank path removes it", async () => {
  const page = await context.newPage();
  const pathname = "/__test/visibility.html";
  await fixturePage(page, servers, pathname, '<!doctype html><html lang="zh-CN"><body><script src="/library_visibility.js"></script></body></html>');
  for (const [search, hidden] of [["", false], ["?libraryVisibility=%20HIDDEN%20", true]]) {
    await page.goto(servers.base + pathname + search);
    const got = await page.evaluate(() => {
      const v = window.SelvaneLibraryVisibility;
      localStorage.clear();
      v.writeSelectedLibraryPath(" /videos/a ");
      const stored = { visible: localStorage.getItem("selvane.mobile.selectedLibraryPath"), hidden: localStorage.getItem("selvane.mobile.hiddenSelectedLibraryPath") };
      const read = v.readSelectedLibraryPath();
      v.writeSelectedLibraryPath("  ");
      return { hidden: v.isHidden(), stored, read, left: localStorage.length };
    });
    assert.equal(got.hidden, hidden);
    assert.deepEqual(got.stored, hidden ? { visible: null, hidden: "/videos/a" } : { visible: "/videos/a", hidden: null });
    assert.equal(got.read, "/videos/a");
    assert.equal(got.left, 0);
  }
  await page.close();
});
