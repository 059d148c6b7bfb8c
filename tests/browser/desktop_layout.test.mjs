// Every desktop page the navigation reaches, at a usual window size
// (1280x800): one rule of the page's own layout read back through the
// computed style, so a stylesheet that stops applying at that width (a
// block left open swallows every rule after it into its @media) fails
// here. The 360p and merge pages get stubbed replies so that their cards
// exist; the others are read as they load for a user without libraries.
// The rule written for narrow windows, the category head's column, stays
// narrow.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, screenshot, makeVideo, stubThumbnailImages, viewports } from "./harness.mjs";

let servers;
let browser;
let context;
let sampleVideo;

const WINDOW = { width: 1280, height: 800 };
const LIB = "/srv/videos/alpha";
const LIBRARIES = [{ rootPath: LIB, displayName: "动画", videoCount: 3 }];

// Answers each listed path of the server's origin with its JSON.
async function stubJson(page, replies) {
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && replies[url.pathname] !== undefined, (route) =>
    route.fulfill({ json: replies[new URL(route.request().url()).pathname] }));
}

async function stubCacheCopy(page) {
  await stubThumbnailImages(page);
  await stubJson(page, {
    "/api/playback-cache/state": {
      selectedLibraryPath: LIB, libraries: LIBRARIES, runningJobs: [], failedJobs: [],
      readyJobs: [{ videoCode: "VID-0000000000D1", fileName: "a.mp4", currentPath: `${LIB}/a.mp4`, libraryPath: LIB, status: "ready",
        fileSize: 1536, sourceFileSize: 10240, elapsedSeconds: 60, durationSeconds: 300, finishedAt: "2026-12-01T10:06:00Z",
        updatedAt: "2026-12-01T10:06:00Z", thumbnailUrl: "/thumbnails/fake/1.jpg" }],
    },
  });
}

async function stubMergeClips(page) {
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/thumbnails/clips/"), (route) =>
    route.fulfill({ status: 200, contentType: "video/mp4", body: sampleVideo }));
  const clips = [1, 2, 3].map((n) => ({
    videoCode: `VID-00000000000${n}`, url: `/thumbnails/clips/c${n}.mp4`, fileName: `片段${n}.mp4`, libraryPath: LIB,
    startSecond: 5, endSecond: 12, durationSeconds: 7, width: 640, height: 360, createdAt: "2026-12-01T10:00:00Z",
  }));
  await stubJson(page, {
    "/api/libraries/nav-state": { libraries: LIBRARIES, selectedLibraryPath: LIB },
    "/api/merge-videos/state": { mergedVideos: [] },
    "/api/assets/state": { assets: clips },
    "/api/merge-videos/job-state": {},
  });
}

async function openMergePicker(page) {
  await page.locator("#mergeOpenPicker:not([disabled])").click();
  await page.locator(".merge-clip-card").first().waitFor();
}

const below400px = (value) => parseFloat(value) < 400;

// Each page of the navigation: the element, the property and the value
// that only the page's own rule gives it.
const PAGES = {
  "/": { selector: ".video-toolbar", property: "justify-content", value: "space-between" },
  "/hidden-libraries.html": { selector: ".library-layout", property: "grid-template-columns", value: /^320px \d/ },
  "/model-manager.html": { selector: ".model-section-link", property: "text-decoration-line", value: "none" },
  "/account.html": { selector: ".account-tile", property: "display", value: "inline-grid" },
  "/add-library.html": { selector: ".add-library-form", property: "display", value: "grid" },
  "/tags.html": { selector: ".tag-library-head", property: "padding-left", value: "16px" },
  "/persons.html": { selector: ".persons-count-chip", property: "background-color", value: "rgb(237, 242, 253)" },
  "/categories.html": { selector: ".category-wall", property: "display", value: "grid" },
  "/folders.html": { selector: ".folder-tree", property: "display", value: "grid" },
  "/library-thumbnails.html": { selector: ".thumbnail-wall", property: "display", value: "grid" },
  "/assets.html": { selector: ".asset-grid", property: "display", value: "grid" },
  "/playback-cache.html": { prepare: stubCacheCopy, query: "?taskTab=ready", selector: ".cache-ready-card", property: "padding-left", value: "12px" },
  "/subtitles.html": { selector: ".job-summary", property: "margin-top", value: "0px" },
  "/library-tasks.html": { selector: ".task-tabs", property: "display", value: "flex" },
  "/library-auto-scan.html": { selector: ".auto-scan-overview", property: "display", value: "grid" },
  "/duplicate-videos.html": { selector: ".dup-summary", property: "display", value: "grid" },
  "/merge-videos.html": { prepare: stubMergeClips, open: openMergePicker, selector: ".merge-clip-preview", property: "width", value: below400px },
  "/recycle-bin.html": { selector: ".recycle-list", property: "display", value: "grid" },
  "/history.html": { selector: ".history-toolbar", property: "display", value: "flex" },
  "/liked-videos.html": { selector: ".video-sort-bar", property: "display", value: "flex" },
  "/multi-player.html": { selector: ".multi-player-toolbar", property: "display", value: "flex" },
};

function computed(page, selector, property) {
  return page.locator(selector).first().evaluate((node, name) => getComputedStyle(node).getPropertyValue(name), property);
}

function matches(expected, actual) {
  if (typeof expected === "function") return expected(actual);
  if (expected instanceof RegExp) return expected.test(actual);
  return expected === actual;
}

before(async () => {
  sampleVideo = readFileSync(makeVideo(path.join(mkdtempSync(path.join(tmpdir(), "selvane-layout-")), "clip.mp4"), 1));
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser, { viewport: WINDOW });
  await login(context, servers, await servers.register());
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("every page the navigation reaches is laid out by its own rules at 1280x800", async () => {
  const home = await context.newPage();
  await home.goto(`${servers.base}/`);
  const reached = await home.evaluate(() => {
    const base = window.SelvaneSharedNavBase;
    return [...base.DEFAULT_LINKS.map((l) => l.href), ...base.LIBRARY_ACTIONS.map((a) => a.pathname)];
  });
  await home.close();
  // Besides its links and actions the navigation leads to the hidden
  // libraries, the account page and the add-library page.
  const pages = [...new Set([...reached, "/hidden-libraries.html", "/account.html", "/add-library.html"])].sort();
  assert.deepEqual(pages, Object.keys(PAGES).sort());

  const wrong = [];
  for (const [pathname, c] of Object.entries(PAGES)) {
    const page = await context.newPage();
    if (c.prepare) await c.prepare(page);
    await page.goto(`${servers.base}${pathname}${c.query || ""}`);
    if (c.open) await c.open(page);
    await page.locator(c.selector).first().waitFor({ state: "attached" });
    const value = await computed(page, c.selector, c.property);
    if (!matches(c.value, value)) wrong.push(`${pathname} ${c.selector} ${c.property}: ${value}`);
    await screenshot(page, `layout${pathname.replace(/\.html$/, "").replace(/^\/$/, "/home")}`, { window: WINDOW, phone: viewports.phone });
    await page.close();
  }
  assert.deepEqual(wrong, []);
});

test("the category head stacks its title and button only in a narrow window", async () => {
  const page = await context.newPage();
  await page.goto(`${servers.base}/categories.html`);
  assert.equal(await computed(page, ".category-head", "flex-direction"), "row");
  await page.setViewportSize(viewports.phone);
  assert.equal(await computed(page, ".category-head", "flex-direction"), "column");
  await page.close();
});
