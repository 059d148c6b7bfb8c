// Browser test harness: the real servers on loopback ports, Debian's
// chromium through playwright-core, and nothing that leaves this machine.
// A page's tests go in one file, <page>.test.mjs beside this one (desktop
// and phone views together); run.sh runs every such file side by side
// against one chromium, and `run.sh <build> <file>` runs one. A file imports:
//
//   startServers()             selvane-center and selvane with temporary data
//                              folders, once per file in before();
//                              servers.register() gives a test a fresh user
//   launchBrowser()            the run's one chromium (a file run by itself
//                              launches its own); close() in after() only
//                              disconnects the file
//   newContext(browser, {phone: true})  a fresh context at the phone's size
//                              and agent (desktop 1440x900 without it); any
//                              request to another host is aborted and listed
//                              in context.offHost
//   login(context, servers, user)  signs a context in as the login page does
//   isolatedPage(context)      a page in a context of its own, made and signed
//                              in like the given one: for a test that fakes the
//                              clock (page.clock holds every page of its context,
//                              so a clock faked in a shared context stops the
//                              timers of the tests that follow; the harness
//                              refuses that)
//   page.route(...), fixturePage(page, servers, path, html)  stubbed replies,
//                              and a page of the test's own on the server
//   stubThumbnailImages(contextOrPage)  pictures for the /thumbnails/fake/...
//                              addresses that stubbed replies name
//   captureRequests(page)      what a page sent
//   fulfillRange(route, file)  a stubbed video reply that answers byte ranges
//   visit(page, url, name), screenshot(page, name)  photos at 1440x900 and
//                              390x844 into SELVANE_SCREENSHOT_DIR, to be
//                              looked at (none without it, or under CI=true);
//                              screenshot(page, name, {kind: size}) at others
//   makeVideo(file, seconds), addLibrary(context, servers, folder)  real videos
//   expectConsoleError(pageOrContext, /pattern/)  an error the test expects
//
// Nothing fails silently: every test of a file that imports this module
// fails when one of its pages logged an error (console.error, or a resource
// that failed to load, such as a stubbed 500) or threw, unless the test
// declared that error with expectConsoleError().
//
// Keeping the suite fast: reuse the file's servers and register users
// rather than starting servers; run layouts, states and errors on stubbed
// replies, with one real end-to-end case per page; make videos as few,
// small and short as shows the point (a scan runs FFmpeg a dozen times per
// video); wait for conditions, never for fixed times. Timers (heartbeats,
// polls, 3 s refreshes, toasts) run on a faked clock in an isolatedPage(),
// paused before the page opens and moved with runFor(). Tests that share no
// context or user may run side by side in describe(name, {concurrency: true}).
import { afterEach, after } from "node:test";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync, readFileSync, copyFileSync, renameSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumOptions } from "./chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const binDir = process.env.SELVANE_BIN_DIR || path.join(repoRoot, "build");
export const screenshotDir = process.env.SELVANE_SCREENSHOT_DIR || "";
// Hang guards, not measurements: far above the usual time on a busy machine.
const STARTUP_LIMIT_MS = 60000;
const SCAN_LIMIT_MS = 300000;

export const viewports = {
  desktop: { width: 1440, height: 900 },
  phone: { width: 390, height: 844 },
};
export const phoneAgent =
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(probe, what, proc) {
  const deadline = Date.now() + STARTUP_LIMIT_MS;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`${what} exited with ${proc.exitCode}`);
    try {
      if (await probe()) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error(`${what} did not answer`);
}

// One call straight to a loopback port; node's fetch uses no proxy.
export async function call(base, method, pathname, body, headers = {}) {
  const init = { method, headers: { ...headers }, redirect: "manual" };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers["Content-Type"] = "application/json";
  }
  const response = await fetch(base + pathname, init);
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return { status: response.status, headers: response.headers, text, json };
}

function spawnLogged(binary, args, env, logPath) {
  const proc = spawn(binary, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  const chunks = [];
  proc.stderr.on("data", (c) => chunks.push(c));
  proc.on("exit", () => writeFileSync(logPath, Buffer.concat(chunks)));
  return proc;
}

async function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const done = new Promise((r) => proc.once("exit", r));
  proc.kill("SIGTERM");
  const killer = setTimeout(() => proc.kill("SIGKILL"), STARTUP_LIMIT_MS);
  await done;
  clearTimeout(killer);
}

// The local account service and one selvane that points at it.
export async function startServers() {
  for (const name of ["selvane", "selvane-center"]) {
    if (!existsSync(path.join(binDir, name))) throw new Error(`no ${name} binary in ${binDir} (set SELVANE_BIN_DIR)`);
  }
  const root = mkdtempSync(path.join(tmpdir(), "selvane-browser-"));
  const centerPort = await freePort();
  const center = spawnLogged(
    path.join(binDir, "selvane-center"),
    ["-host", "127.0.0.1", "-port", String(centerPort), "-data", path.join(root, "center")],
    process.env,
    path.join(root, "center-stderr.txt")
  );
  const centerBase = `http://127.0.0.1:${centerPort}`;
  await waitFor(async () => (await call(centerBase, "GET", "/api/version/latest")).status === 200, "selvane-center", center);

  const stubBin = path.join(root, "stub-bin");
  mkdirSync(stubBin, { recursive: true });
  writeFileSync(path.join(stubBin, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("SELVANE_")));
  for (const k of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) delete env[k];
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_CONFIG_HOME: path.join(root, "xdg"),
    SELVANE_DATA_DIR: path.join(root, "data"),
    SELVANE_CENTER_BASE_URL: centerBase,
    PATH: `${stubBin}:${process.env.PATH || "/usr/bin:/bin"}`,
  });
  const port = await freePort();
  const server = spawnLogged(
    path.join(binDir, "selvane"),
    ["-host", "127.0.0.1", "-port", String(port), "-no-auto-open-browser"],
    env,
    path.join(root, "selvane-stderr.txt")
  );
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await call(base, "GET", "/healthz")).status === 200, "selvane", server);
  await call(base, "GET", "/api/info"); // waits until start-up is over

  let userSerial = 0;
  return {
    root,
    base,
    port,
    centerBase,
    cookieName: `selvane_session_${port}`,
    // Registers a fresh user through the server; returns {username, password}.
    async register(username, password = "secret-pass-1") {
      const name = username || `web${process.pid}x${Date.now().toString(36)}x${++userSerial}`;
      const r = await call(base, "POST", "/api/register", { username: name, password, passwordConfirm: password });
      if (r.status !== 200) throw new Error(`register ${name}: ${r.status} ${r.text}`);
      return { username: r.json.username || name, password };
    },
    async stop() {
      await stopProcess(server);
      await stopProcess(center);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Headless chromium. Under run.sh every file shares the one browser it
// started (SELVANE_BROWSER_WS): close() then only disconnects this file and
// drops its contexts. A file run on its own launches a browser of its own.
export async function launchBrowser() {
  const endpoint = process.env.SELVANE_BROWSER_WS;
  if (endpoint) return chromium.connect(endpoint, { timeout: STARTUP_LIMIT_MS });
  return chromium.launch(chromiumOptions());
}

// Any address whose host is not 127.0.0.1. Routes given as a RegExp are
// matched by playwright next to the browser, so the requests a guard lets
// pass never make the round trip to the test file's process.
const OFF_HOST = /^(?![a-z][a-z0-9+.-]*:\/\/127\.0\.0\.1(?::\d+)?(?:[/?#]|$))/i;
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A context with a guard: requests to any host but 127.0.0.1 are aborted
// and listed in context.offHost, which every test expects to stay empty.
// The errors its pages log or throw fail the running test (see below).
// How each context was made and signed in, for isolatedPage().
const contextOrigins = new WeakMap(); // context -> {browser, options, servers, user}

export async function newContext(browser, options = {}) {
  const { phone, ...rest } = options;
  const context = await browser.newContext({
    viewport: phone ? viewports.phone : viewports.desktop,
    userAgent: phone ? phoneAgent : undefined,
    locale: "zh-CN",
    ...rest,
  });
  watchErrors(context);
  // Playwright's 30 s for a load or a wait is a hang guard; a busy machine
  // gets twice that.
  context.setDefaultTimeout(60000);
  context.setDefaultNavigationTimeout(60000);
  context.offHost = [];
  contextOrigins.set(context, { browser, options });
  guardClock(context);
  await context.route(
    OFF_HOST,
    (route) => {
      context.offHost.push(route.request().url());
      return route.abort("blockedbyclient");
    }
  );
  return context;
}

// A faked clock holds every page of its context, later ones too: it may be
// installed only in a context that has had one page, and a page opened
// there after that page closed is reported.
function guardClock(context) {
  let pagesSeen = 0;
  let ownerClosed = false;
  context.on("page", (page) => {
    pagesSeen += 1;
    if (ownerClosed) {
      unexpectedErrors.push(`a page opened in a context whose clock an earlier test faked: ${page.url()} (use isolatedPage())`);
    }
  });
  const install = context.clock.install.bind(context.clock);
  context.clock.install = async (...args) => {
    const pages = context.pages();
    if (pagesSeen > 1 || pages.length !== 1) {
      throw new Error("page.clock fakes the clock of every page in the context: install it on a page from isolatedPage()");
    }
    pages[0].on("close", () => { ownerClosed = true; });
    return install(...args);
  };
}

// A page in a fresh context made with the same options as `context` and
// signed in as the same user; closing the page closes its context.
export async function isolatedPage(context) {
  const origin = contextOrigins.get(context);
  if (!origin) throw new Error("isolatedPage needs a context made through newContext()");
  const own = await newContext(origin.browser, origin.options);
  if (origin.servers) await login(own, origin.servers, origin.user);
  own.offHost = context.offHost; // one list for the file's after() check
  const page = await own.newPage();
  page.on("close", () => { own.close().catch(() => {}); });
  return page;
}

// Page errors not yet reported, from every context of this file.
const unexpectedErrors = [];
const expectations = new WeakMap(); // context or page -> [{pattern, seen}]

function matchExpected(owner, text) {
  for (const e of expectations.get(owner) || []) {
    if (typeof e.pattern === "string" ? text.includes(e.pattern) : e.pattern.test(text)) {
      e.seen.push(text);
      return true;
    }
  }
  return false;
}

function watchErrors(context) {
  expectations.set(context, []);
  const record = (page, kind, text, source) => {
    const full = source ? `${text} (${source})` : text;
    if (matchExpected(page, full) || matchExpected(context, full)) return;
    unexpectedErrors.push(`${kind} on ${page.url()}: ${full}`);
  };
  context.on("page", (page) => {
    page.on("console", (message) => {
      // A failed request names the address it asked for as its location.
      if (message.type() === "error") record(page, "console error", message.text(), message.location().url);
    });
    page.on("pageerror", (error) => record(page, "uncaught", `${error.name}: ${error.message}`));
  });
}

// Declares that a page (for as long as it is open), or every page of a
// context (for as long as the context is open), may log or throw an error
// whose text matches `pattern` (a RegExp, or a string to find in it).
// Console errors match on their text followed by the address in brackets
// ("Failed to load resource: the server responded with a status of 500
// (Internal Server Error) (http://127.0.0.1:.../api/...)" for a failed
// request), uncaught ones on "Name: message". Returns the list of matching texts, which grows as
// they come, so a test can also assert that the error came. Declare on
// the page when the context is shared with other tests.
export function expectConsoleError(target, pattern) {
  const isPage = typeof target.context === "function";
  if (!expectations.has(isPage ? target.context() : target)) {
    throw new Error("expectConsoleError needs a page or context made through newContext()");
  }
  if (!expectations.has(target)) expectations.set(target, []);
  const entry = { pattern, seen: [] };
  expectations.get(target).push(entry);
  return entry.seen;
}

// Fails with the errors logged since the last check, which counts them as
// reported.
function failOnPageErrors() {
  const errors = unexpectedErrors.splice(0);
  if (errors.length === 0) return;
  throw new Error(
    `the page logged or threw ${errors.length} error(s) the test did not declare with expectConsoleError():\n  ` +
      errors.join("\n  ")
  );
}

// Tests running side by side share this list: an error is reported by the
// first of them to end, with the page's address to tell whose it was.
afterEach(failOnPageErrors);
after(failOnPageErrors);

// Signs a context in through the account routes: the session cookie and
// the stored token, as the login page leaves them.
export async function login(context, servers, user) {
  const origin = contextOrigins.get(context);
  if (origin) Object.assign(origin, { servers, user });
  const r = await call(servers.base, "POST", "/api/login", { username: user.username, password: user.password });
  if (r.status !== 200) throw new Error(`login ${user.username}: ${r.status} ${r.text}`);
  const token = r.json.sessionToken;
  await context.addCookies([{ name: servers.cookieName, value: token, url: servers.base }]);
  await context.addInitScript(
    ([key, value]) => {
      // about:blank, where a new tab starts, has no storage of its own.
      if (window.location.protocol !== "http:") return;
      if (!window.sessionStorage.getItem("selvane.test.tokenSeeded")) {
        window.sessionStorage.setItem("selvane.test.tokenSeeded", "1");
        window.localStorage.setItem(key, value);
      }
    },
    ["selvane.sessionToken", token]
  );
  return token;
}

// Stubbed replies name thumbnails under /thumbnails/fake/; this serves
// them a small grey picture, as the server would serve real ones, so that
// the pages load them without errors.
const GREY_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAABAAAAAJCAIAAAC0SDtlAAAAFElEQVR42mPomDCDJMQwqmFQaAAAUnjzAfNEvocAAAAASUVORK5CYII=",
  "base64"
);
export async function stubThumbnailImages(target) {
  await target.route(
    /^[a-z]+:\/\/[^/?#]+\/thumbnails\/fake\//i,
    (route) => route.fulfill({ status: 200, contentType: "image/png", body: GREY_PNG })
  );
}

// Records the requests a page sends to the server: method, path and body.
export function captureRequests(page, filter = () => true) {
  const seen = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (!filter(url, request)) return;
    seen.push({ method: request.method(), path: url.pathname, search: url.search, body: request.postData() });
  });
  return seen;
}

// Serves a small page of the test's own at a path of the server's origin,
// so that the real scripts of the server run on it.
export async function fixturePage(page, servers, pathname, html) {
  const origin = new URL(servers.base).origin;
  await page.route(new RegExp(`^${escapeRegExp(origin + pathname)}(?:[?#]|$)`), (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html })
  );
}

function safeName(name) {
  return name.replace(/[^a-zA-Z0-9_.-]+/g, "-");
}

// Opens a page and photographs it at the desktop and the phone size.
export async function visit(page, url, name) {
  const response = await page.goto(url);
  await page.waitForLoadState("load");
  await screenshot(page, name);
  return response;
}

// Photos are for a person to look at: taken only when asked for with
// SELVANE_SCREENSHOT_DIR (never under CI=true), so make test spends no CPU
// time on them.
const takePhotos = Boolean(process.env.SELVANE_SCREENSHOT_DIR) && process.env.CI !== "true";

export async function screenshot(page, name, sizes = viewports) {
  if (!takePhotos) return;
  mkdirSync(screenshotDir, { recursive: true });
  const before = page.viewportSize();
  for (const [kind, size] of Object.entries(sizes)) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(screenshotDir, `${safeName(name)}-${kind}.png`), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
}

// Serves a video file to a stubbed route with byte ranges: the media
// element seeks only in a source that answers them.
export function fulfillRange(route, file) {
  const bytes = readFileSync(file);
  const match = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range || "");
  const headers = { "Accept-Ranges": "bytes" };
  if (!match) return route.fulfill({ status: 200, contentType: "video/mp4", headers, body: bytes });
  const start = Number(match[1]);
  const end = match[2] ? Math.min(Number(match[2]), bytes.length - 1) : bytes.length - 1;
  headers["Content-Range"] = `bytes ${start}-${end}/${bytes.length}`;
  return route.fulfill({ status: 206, contentType: "video/mp4", headers, body: bytes.subarray(start, end + 1) });
}

// A short test video made with FFmpeg.
// The same arguments give the same bytes, so each video is encoded once per
// run (suite.mjs names the run's folder) and copied: an FFmpeg start costs
// more than the tiny video itself.
let videoCache = process.env.SELVANE_VIDEO_CACHE || "";
if (!videoCache) {
  videoCache = mkdtempSync(path.join(tmpdir(), "selvane-browser-videos-"));
  after(() => rmSync(videoCache, { recursive: true, force: true }));
}

function encodeOnce(file, key, args) {
  mkdirSync(path.dirname(file), { recursive: true });
  const cached = path.join(videoCache, `${key}${path.extname(file) || ".mp4"}`);
  if (!existsSync(cached)) {
    const partial = `${cached}.${process.pid}${path.extname(cached)}`;
    const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args, partial]);
    if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
    renameSync(partial, cached);
  }
  copyFileSync(cached, file);
  return file;
}

export function makeVideo(file, seconds = 2, size = "320x180") {
  return encodeOnce(file, `${seconds}s-${size}`, [
    "-f", "lavfi", "-i", `testsrc=size=${size}:rate=25:duration=${seconds}`, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
  ]);
}

// An HEVC video with a tone: a browser without the codec may load it with no
// media error, play the sound and keep the picture at 0 x 0. Without
// `fastStart` the file keeps its index at its end.
export function makeHevcVideo(file, { seconds = 2, size = "320x240", fastStart = true } = {}) {
  return encodeOnce(file, `hevc-${seconds}s-${size}${fastStart ? "-faststart" : ""}`, [
    "-f", "lavfi", "-i", `testsrc=size=${size}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-shortest", ...(fastStart ? ["-movflags", "+faststart"] : []),
  ]);
}

// Adds a library for the signed-in context and waits for its scan to end.
export async function addLibrary(context, servers, folder) {
  const cookies = await context.cookies(servers.base);
  const cookie = cookies.find((c) => c.name === servers.cookieName);
  const headers = cookie ? { Cookie: `${cookie.name}=${cookie.value}` } : {};
  const r = await call(servers.base, "POST", "/api/libraries", { path: folder, rescanExisting: false }, headers);
  if (r.status === 404) throw new Error("the server has no library routes yet");
  if (r.status !== 202) throw new Error(`add library ${folder}: ${r.status} ${r.text}`);
  const deadline = Date.now() + SCAN_LIMIT_MS;
  while (Date.now() < deadline) {
    const s = await call(servers.base, "GET", `/api/scan-jobs?libraryPath=${encodeURIComponent(folder)}`, undefined, headers);
    // The status is the library's newest task entry: its "status" tells whether it still runs.
    const latest = s.status === 200 && s.json ? s.json.status : null;
    if (latest && !latest.running && latest.status !== "running" && latest.status !== "pending") return latest;
    await sleep(200);
  }
  throw new Error(`scan of ${folder} did not end`);
}
