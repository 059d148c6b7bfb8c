// The login, registration and account pages as a user meets them: where
// signing in leads, registration back to the login page, the change of
// password signing out other browsers, and names shown as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, visit, screenshot, expectConsoleError } from "./harness.mjs";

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

async function signInThroughForm(page, user) {
  await page.locator("#loginForm").waitFor({ state: "visible" });
  await page.fill("#loginUsername", user.username);
  await page.fill("#loginPassword", user.password);
  await page.click("#loginSubmit");
}

test("the login page shows the server version and a form", async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await visit(page, servers.base + "/login.html", "login");
  assert.equal(await page.title(), "Selvane 临时登录");
  assert.equal(await page.locator(".auth-version").textContent(), "v1.10.1");
  assert.equal(await page.isVisible("#loginChecking"), false);
  await page.check("#loginShowPassword");
  assert.equal(await page.getAttribute("#loginPassword", "type"), "text");
  assert.deepEqual(context.offHost, []);
  await context.close();
});

test("signing in goes to next only when it stays on this server", async () => {
  // The query as the address bar carries it.
  const cases = [
    { query: "next=//x", lands: "/" },
    { query: "next=/%5Cx", lands: "/" },
    { query: "next=%2F%5Cx", lands: "/" },
    { query: "next=/register.html", lands: "/" },
    { query: "next=https://example.invalid/", lands: "/" },
    { query: "next=%2Faccount.html%3Ftab%3D1", lands: "/account.html?tab=1" },
  ];
  const user = await servers.register();
  for (const c of cases) {
    const context = await newContext(browser);
    const page = await context.newPage();
    await page.goto(`${servers.base}/login.html?${c.query}`);
    await signInThroughForm(page, user);
    await page.waitForURL((url) => url.pathname !== "/login.html");
    const url = new URL(page.url());
    assert.equal(url.origin, servers.base, c.query);
    assert.equal(url.pathname + url.search, c.lands, c.query);
    assert.ok((await page.evaluate(() => window.localStorage.getItem("selvane.sessionToken"))).length > 0);
    assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.lastSuccessfulUsername")), user.username);
    await context.close();
  }
});

test("a wrong password shows the server's error and keeps the form", async () => {
  const user = await servers.register();
  const context = await newContext(browser);
  const page = await context.newPage();
  const refused = expectConsoleError(page, "status of 401");
  await page.goto(servers.base + "/login.html");
  await signInThroughForm(page, { username: user.username, password: "wrong-password" });
  await page.locator("#loginError").filter({ hasText: /\S/ }).waitFor();
  assert.equal(refused.length, 1);
  assert.equal(new URL(page.url()).pathname, "/login.html");
  assert.equal(await page.isEnabled("#loginSubmit"), true);
  await screenshot(page, "login-error");
  await context.close();
});

test("a signed-in user who opens the login page goes on without the form", async () => {
  const context = await newContext(browser);
  await login(context, servers, await servers.register());
  const page = await context.newPage();
  await page.goto(`${servers.base}/login.html?next=${encodeURIComponent("/account.html")}`);
  await page.waitForURL((url) => url.pathname === "/account.html");
  await context.close();
});

test("registration returns to the login page with the name filled in, then signs in", async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const username = `reg${Date.now().toString(36)}`;
  await visit(page, `${servers.base}/register.html?next=${encodeURIComponent("/account.html")}`, "register");
  assert.equal(await page.locator(".auth-version").textContent(), "v1.10.1");
  assert.equal(await page.getAttribute("#registerLoginLink", "href"), "/login.html?next=%2Faccount.html");
  await page.fill("#registerUsername", username);
  await page.fill("#registerPassword", "secret-pass-1");
  await page.fill("#registerPasswordConfirm", "secret-pass-1");
  await page.click("#registerSubmit");
  await page.waitForURL((url) => url.pathname === "/login.html");
  const url = new URL(page.url());
  assert.equal(url.searchParams.get("next"), "/account.html");
  assert.equal(url.searchParams.get("registered"), "1");
  await page.locator("#loginForm").waitFor({ state: "visible" });
  assert.equal(await page.locator("#loginInfo").textContent(), "注册成功，请使用新账号登录。");
  assert.equal(await page.inputValue("#loginUsername"), username);
  await screenshot(page, "login-after-registration");
  await page.fill("#loginPassword", "secret-pass-1");
  await page.click("#loginSubmit");
  await page.waitForURL((u) => u.pathname === "/account.html");
  await page.locator("#accountUsername", { hasText: username }).waitFor();
  await context.close();
});

test("a registration the server refuses shows its error", async () => {
  const taken = await servers.register();
  const context = await newContext(browser);
  const page = await context.newPage();
  const refused = expectConsoleError(page, "status of 409");
  await page.goto(servers.base + "/register.html");
  await page.fill("#registerUsername", taken.username);
  await page.fill("#registerPassword", "secret-pass-1");
  await page.fill("#registerPasswordConfirm", "secret-pass-1");
  await page.click("#registerSubmit");
  await page.locator("#registerError").filter({ hasText: /\S/ }).waitFor();
  assert.equal(refused.length, 1);
  assert.equal(new URL(page.url()).pathname, "/register.html");
  await context.close();
});

test("changing the password signs this and every other browser of the user out", async () => {
  const user = await servers.register();
  const mine = await newContext(browser);
  const other = await newContext(browser);
  await login(mine, servers, user);
  await login(other, servers, user);
  const otherPage = await other.newPage();
  await otherPage.goto(servers.base + "/account.html");
  await otherPage.locator("#accountUsername", { hasText: user.username }).waitFor();

  const page = await mine.newPage();
  await visit(page, servers.base + "/account.html", "account");
  await page.locator("#accountUsername", { hasText: user.username }).waitFor();
  // The page goes to the login page a moment after the success; its clock
  // stands still until the checks below are done, however busy the machine.
  await page.clock.install();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.fill('input[name="oldPassword"]', user.password);
  await page.fill('input[name="newPassword"]', "secret-pass-2");
  await page.fill('input[name="newPasswordConfirm"]', "secret-pass-2");
  await page.click("#accountPasswordSubmit");
  await page.locator("#accountPasswordMessage[data-variant=success]").waitFor();
  assert.equal(await page.isDisabled("#accountPasswordSubmit"), true);
  assert.equal(await page.evaluate(() => window.localStorage.getItem("selvane.sessionToken")), null);
  await page.clock.runFor(10000);
  await page.waitForURL((url) => url.pathname === "/login.html");

  // The other browser's session has ended: its call and the restore are refused.
  expectConsoleError(otherPage, "status of 401");
  await otherPage.evaluate(() => {
    fetch("/api/settings/state");
  });
  await otherPage.waitForURL((url) => url.pathname === "/login.html");
  assert.equal(new URL(otherPage.url()).searchParams.get("next"), "/account.html");
  await mine.close();
  await other.close();
});

test("signing out from the account page ends the session", async () => {
  const context = await newContext(browser);
  await login(context, servers, await servers.register());
  const page = await context.newPage();
  await page.goto(servers.base + "/account.html");
  await page.click("#accountLogout");
  await page.waitForURL((url) => url.pathname === "/login.html");
  const state = await page.evaluate(() => fetch("/api/session").then((r) => r.json()));
  assert.equal(state.authenticated, false);
  await context.close();
});

test("a user name with markup shows as text", async () => {
  const user = await servers.register("<img src=x onerror=alert(1)>");
  const context = await newContext(browser);
  await login(context, servers, user);
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(servers.base + "/account.html");
  await page.locator("#accountUsername", { hasText: user.username }).waitFor();
  assert.equal(await page.locator("#accountUsername img").count(), 0);
  assert.deepEqual(dialogs, []);
  await context.close();
});

test("on a phone the login stub forwards and signing in returns to the mobile page", async () => {
  const user = await servers.register();
  const context = await newContext(browser, { phone: true });
  const page = await context.newPage();
  await page.goto(servers.base + "/m/login.html?next=%2Fm%2F");
  await page.waitForURL((url) => url.pathname === "/login.html");
  assert.equal(new URL(page.url()).search, "?next=%2Fm%2F");
  await signInThroughForm(page, user);
  await page.waitForURL((url) => url.pathname === "/m/");
  await visit(page, servers.base + "/m/account.html", "mobile-account");
  await page.locator("#accountUsername", { hasText: user.username }).waitFor();
  assert.equal(await page.title(), "Selvane Mobile / 用户主页");
  await context.close();
});
