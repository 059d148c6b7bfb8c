// The session client in a real browser against the real server: one
// restore for many expired calls, one way to the login page, the same
// request sent again after a restore, and the upgrade banner.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startServers, launchBrowser, newContext, login, captureRequests, fixturePage, visit, screenshot, expectConsoleError,
} from "./harness.mjs";

let servers;
let browser;

before(async () => {
  servers = await startServers();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

async function signedInPage(options = {}) {
  const context = await newContext(browser, options);
  const user = await servers.register();
  await login(context, servers, user);
  const page = await context.newPage();
  await page.goto(servers.base + "/");
  await page.evaluate(() => window.SelvaneSession.primeSessionToken());
  return { context, page, user };
}

function countPath(requests, pathname) {
  return requests.filter((r) => r.path === pathname).length;
}

test("parallel calls after the cookie expired share one restore and all succeed", async () => {
  const { context, page } = await signedInPage();
  expectConsoleError(page, "status of 401");
  const requests = captureRequests(page);
  await context.clearCookies();
  const statuses = await page.evaluate(() =>
    Promise.all([1, 2, 3, 4, 5].map(() => fetch("/api/settings/state").then((r) => r.status)))
  );
  assert.deepEqual(statuses, [200, 200, 200, 200, 200]);
  assert.equal(countPath(requests, "/api/session/restore"), 1);
  assert.equal(countPath(requests, "/api/settings/state"), 10);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.deepEqual(context.offHost, []);
  await context.close();
});

test("a failed restore sends the page to the login page once", async () => {
  const { context, page } = await signedInPage();
  expectConsoleError(page, "status of 401");
  const requests = captureRequests(page);
  const loginLoads = [];
  page.on("request", (r) => {
    if (r.isNavigationRequest() && new URL(r.url()).pathname === "/login.html") loginLoads.push(r.url());
  });
  await context.clearCookies();
  await page.evaluate(() => {
    window.localStorage.setItem("selvane.sessionToken", "not-a-session");
    for (let i = 0; i < 5; i += 1) fetch("/api/settings/state");
  });
  await page.waitForURL((url) => url.pathname === "/login.html");
  await page.locator("#loginForm").waitFor({ state: "visible" });
  assert.equal(countPath(requests, "/api/session/restore"), 1);
  assert.deepEqual(loginLoads, [servers.base + "/login.html?next=%2F"]);
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.sessionToken")), null);
  await context.close();
});

test("a JSON POST answered 401 is sent again with the same body after the restore", async () => {
  const { context, page } = await signedInPage();
  expectConsoleError(page, "status of 401");
  const requests = captureRequests(page, (url) => url.pathname === "/api/settings/state");
  await context.clearCookies();
  const body = JSON.stringify({ playerShortcutBindings: { togglePlay: "K" } });
  const reply = await page.evaluate(async (text) => {
    const r = await fetch("/api/settings/state", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: text,
    });
    return { status: r.status, data: await r.json() };
  }, body);
  assert.equal(reply.status, 200);
  assert.deepEqual(
    requests.map((r) => [r.method, r.body]),
    [["POST", body], ["POST", body]]
  );
  await context.close();
});

test("calls the wrapper must leave alone are sent once", async () => {
  const { context, page } = await signedInPage();
  expectConsoleError(page, "status of 401");
  const otherOrigin = servers.centerBase + "/api/probe";
  await page.route("**/api/probe*", (route) =>
    route.fulfill({ status: 401, headers: { "Access-Control-Allow-Origin": "*" }, body: "{}" })
  );
  await page.route("**/api/session", (route) => route.fulfill({ status: 401, body: "{}" }));
  const cases = [
    { name: "credentials omit", url: "/api/probe-omit", init: { credentials: "omit" } },
    { name: "another origin", url: otherOrigin, init: {} },
    { name: "a session path", url: "/api/session", init: {} },
    { name: "not an API path", url: "/probe.html", init: {} },
  ];
  await page.route("**/probe.html", (route) => route.fulfill({ status: 401, body: "" }));
  for (const c of cases) {
    const requests = captureRequests(page);
    await page.evaluate(({ url, init }) => fetch(url, init).then((r) => r.status).catch(() => 0), c);
    const target = new URL(c.url, servers.base);
    const sent = requests.filter((r) => r.path === target.pathname && r.method === "GET");
    assert.equal(sent.length, 1, c.name);
    assert.equal(countPath(requests, "/api/session/restore"), 0, c.name);
  }
  assert.equal(new URL(page.url()).pathname, "/");
  await context.close();
});

test("a mobile page sends the user to the mobile login stub with the way back", async () => {
  const context = await newContext(browser, { phone: true });
  const page = await context.newPage();
  expectConsoleError(page, "status of 401");
  await fixturePage(
    page,
    servers,
    "/m/folders.html",
    '<!doctype html><html lang="zh-CN"><body><script src="/session_client.js"></script></body></html>'
  );
  const navigations = [];
  page.on("request", (r) => {
    if (r.isNavigationRequest()) navigations.push(r.url().slice(servers.base.length));
  });
  await page.goto(servers.base + "/m/folders.html?path=x");
  await page.evaluate(() => {
    fetch("/api/settings/state");
  });
  await page.waitForURL((url) => url.pathname === "/login.html");
  await page.locator("#loginForm").waitFor({ state: "visible" });
  const next = "?next=%2Fm%2Ffolders.html%3Fpath%3Dx";
  assert.deepEqual(navigations, ["/m/folders.html?path=x", "/m/login.html" + next, "/login.html" + next]);
  await screenshot(page, "login-from-mobile");
  await context.close();
});

function upgradeSession(user, upgradeInfo) {
  return { authenticated: true, userId: 1, username: user.username, sessionToken: "t", upgradeInfo };
}

test("a dismissed notice stays away in the tab until it changes; a forced one cannot be dismissed", async () => {
  const { context, page, user } = await signedInPage();
  let notice = {
    type: "recommended",
    force: false,
    currentVersion: "1.10.1",
    message: '<img src=x onerror="window.__injected=1">',
    latestRelease: { version: "1.11.0", releasedAt: "2026-12-01", summary: "更快的扫描。" },
  };
  await page.route("**/api/session", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(upgradeSession(user, notice)) })
  );
  await visit(page, servers.base + "/", "home-upgrade-banner");
  const banner = page.locator(".selvane-upgrade-banner");
  await banner.waitFor();
  assert.equal(await banner.locator(".selvane-upgrade-banner__message").textContent(), notice.message);
  assert.equal(await banner.locator("img").count(), 0);
  assert.equal(
    await banner.locator(".selvane-upgrade-banner__meta").textContent(),
    "当前 v1.10.1 · 最新 v1.11.0 · 发布日期 2026-12-01 · 更快的扫描。"
  );
  await banner.getByRole("button", { name: "稍后再说" }).click();
  assert.equal(await banner.count(), 0);

  await page.reload();
  await page.evaluate(() => window.SelvaneSession.primeSessionToken());
  assert.equal(await page.locator(".selvane-upgrade-banner").count(), 0, "dismissed notice came back");

  notice = { ...notice, latestRelease: { ...notice.latestRelease, version: "1.12.0" } };
  await page.reload();
  await page.locator(".selvane-upgrade-banner").waitFor();
  assert.equal(await page.locator(".selvane-upgrade-banner__title").textContent(), "v1.12.0");

  notice = { ...notice, force: true, message: "" };
  await page.reload();
  await page.locator(".selvane-upgrade-banner--force").waitFor();
  assert.equal(await page.getByRole("button", { name: "稍后再说" }).count(), 0);
  assert.equal(await page.locator(".selvane-upgrade-banner__badge").textContent(), "必须升级");
  assert.equal(await page.locator(".selvane-upgrade-banner__message").textContent(), "当前版本已停用，请立即升级。");
  await screenshot(page, "home-forced-upgrade");
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await context.close();
});
