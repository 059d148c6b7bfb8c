// The persons pages. Job states cannot be made here without the face
// runtime, so most cases stub the persons routes in the page: mixed persons
// left out, a negative person id in the address (desktop opens the running
// person, the phone ignores it), a merge through the search box, the job
// buttons while a scan runs, the minimum read from the address, and the
// phone's text for a reload that fails without a reason. The last case
// seeds persons and faces into the server's library.db and opens them on
// both pages end to end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServers, launchBrowser, newContext, login, call, screenshot, makeVideo, addLibrary } from "./harness.mjs";

let servers;
let browser;
let desktop;
let phone;
let samplePicture;

const LIB = "/srv/videos/alpha";
const LIBRARIES = [{ rootPath: LIB, displayName: "动画" }];

function person(id, fields = {}) {
  return { id, libraryPath: LIB, autoLabel: `人物 ${id}`, label: `人物 ${id}`, faceCount: 10 + id, videoCount: 3, avgQuality: 0.6,
    manualCoverLocked: false, updatedAt: "2026-12-01T10:00:00Z", ...fields };
}

function stateReply(fields = {}) {
  return {
    status: { running: false, taskKind: "persons", libraryPath: LIB, message: "" },
    aiReadiness: { face: { ready: true, blocking: false, message: "" } },
    selectedLibraryPath: LIB, personSort: "videos", personSortDirection: "desc", minFaceCount: 2, personPage: 1, personPageSize: 24,
    personTotalCount: 2, personTotalPages: 1, libraries: LIBRARIES, persons: [person(1), person(2)], ...fields,
  };
}

function face(id, fields = {}) {
  return { id, cropUrl: `/thumbnails/faces/x/${id}.jpg`, videoCode: "VID-0000000000A1", videoName: "a.mp4", currentPath: `${LIB}/a.mp4`,
    thumbnailSlot: 3, sampleTimeSeconds: 3.456, detectionScore: 0.9, qualityScore: 0.7, updatedAt: "2026-12-01T10:00:00Z", ...fields };
}

// Stubs the persons routes. `routes` maps a path to a function of the
// request's query and body; the reply's seen lists every call.
async function stubPersons(page, routes) {
  const seen = [];
  const origin = new URL(servers.base).origin;
  // Face crops and covers are one small real picture.
  await page.route((url) => url.origin === origin && url.pathname.startsWith("/thumbnails/"), (route) =>
    route.fulfill({ status: 200, contentType: "image/jpeg", body: samplePicture }));
  await page.route((url) => url.origin === origin && routes[url.pathname] !== undefined, (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const body = request.method() === "POST" ? JSON.parse(request.postData() || "{}") : null;
    seen.push({ path: url.pathname, query: url.searchParams, body });
    return route.fulfill({ json: routes[url.pathname](url.searchParams, body) });
  });
  return seen;
}

function watchConsole(page) {
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

before(async () => {
  const sample = path.join(mkdtempSync(path.join(tmpdir(), "selvane-persons-sample-")), "face.jpg");
  jpeg(sample, "green");
  samplePicture = readFileSync(sample);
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

test("persons flagged mixed are never drawn, on either page", async () => {
  const reply = () => stateReply({ persons: [person(1), person(7, { isMixed: true, label: "混合" }), person(2)] });
  for (const [context, url] of [[desktop, "/persons.html"], [phone, "/m/persons.html"]]) {
    const page = await context.newPage();
    const errors = watchConsole(page);
    await stubPersons(page, { "/api/persons/state": reply });
    await page.goto(servers.base + url);
    const cards = page.locator("[data-person-id]");
    await cards.first().waitFor();
    assert.deepEqual(await cards.evaluateAll((n) => n.map((x) => x.getAttribute("data-person-id"))), ["1", "2"]);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test("personId=-5 in the address opens the running person on the desktop; the phone ignores it", async () => {
  const running = person(-5, { label: "运行中 5" });
  const routes = {
    "/api/persons/state": () => stateReply({ persons: [person(1), running], status: { running: true, taskKind: "persons", libraryPath: LIB, message: "人脸分类中" } }),
    "/api/persons/detail": (q) => ({ person: Number(q.get("personId")) === -5 ? running : person(1), faces: [face(1), face(2, { sampleTimeSeconds: 1 })], videoTotalCount: 1 }),
  };
  const page = await desktop.newPage();
  const errors = watchConsole(page);
  const seen = await stubPersons(page, routes);
  await page.goto(`${servers.base}/persons.html?libraryPath=${encodeURIComponent(LIB)}&personId=-5`);
  await page.locator("#personTitle", { hasText: "运行中 5（运行中预览）" }).waitFor();
  const detail = seen.find((s) => s.path === "/api/persons/detail");
  assert.deepEqual([detail.query.get("personId"), detail.query.get("libraryPath"), detail.query.get("page"), detail.query.get("pageSize")],
    ["-5", LIB, "1", "12"]);
  assert.equal(await page.locator("#personName").isDisabled(), true);
  assert.equal(await page.locator("#personName").getAttribute("placeholder"), "运行中预览暂不支持命名，等待任务完成后再保存");
  assert.deepEqual(await page.locator(".person-face-button").allTextContents(), ["运行中不可锁定", "运行中不可锁定"]);
  // Faces of one video in sample order; each opens the player at its time.
  assert.deepEqual(await page.locator(".person-face figcaption").allTextContents(), ["抽帧 0:01", "抽帧 0:03"]);
  const href = await page.locator(".person-face-link").nth(1).getAttribute("href");
  assert.ok(href.startsWith("/player.html?code=VID-0000000000A1&t=3.46&ctx="), href);
  assert.equal(new URL(page.url()).searchParams.get("personId"), "-5");
  await screenshot(page, "persons-detail-running");
  await page.keyboard.press("Escape");
  await page.waitForURL((u) => !u.searchParams.has("personId"));
  assert.deepEqual(errors, []);
  await page.close();

  const mobile = await phone.newPage();
  const mobileErrors = watchConsole(mobile);
  const mobileSeen = await stubPersons(mobile, routes);
  await mobile.goto(`${servers.base}/m/persons.html?libraryPath=${encodeURIComponent(LIB)}&personId=-5`);
  await mobile.locator("[data-person-id='-5']").waitFor();
  assert.equal(mobileSeen.filter((s) => s.path === "/api/persons/detail").length, 0);
  assert.equal(await mobile.locator("#personModal").getAttribute("aria-hidden"), "true");
  assert.equal(new URL(mobile.url()).searchParams.get("personId"), null);
  assert.deepEqual(mobileErrors, []);
  await mobile.close();
});

test("a merge through the search box removes the source from the list and reloads the target", async () => {
  let merged = false;
  const page = await desktop.newPage();
  const errors = watchConsole(page);
  const seen = await stubPersons(page, {
    "/api/persons/state": () => stateReply(merged ? { persons: [person(1, { faceCount: 23 })], personTotalCount: 1 } : {}),
    "/api/persons/detail": () => ({ person: person(1, merged ? { faceCount: 23 } : {}), faces: [face(1)], videoTotalCount: 1 }),
    "/api/persons/search": (q) => ({ keyword: q.get("keyword"), totalCount: 1, limit: 50, results: [{ id: 2, autoLabel: "人物 2", label: "人物 2", faceCount: 12 }] }),
    "/api/persons/merge": () => {
      merged = true;
      return { message: "已合并人物" };
    },
  });
  await page.goto(`${servers.base}/persons.html?libraryPath=${encodeURIComponent(LIB)}`);
  await page.locator("[data-person-id='1']").click();
  await page.locator("#personTitle", { hasText: "人物 1" }).waitFor();
  assert.equal(await page.locator("#personMergeHint").textContent(), "输入关键词搜索全库人物。");
  await page.locator("#personMergeInput").fill("人物\u200B 2");
  await page.locator("#personMergeHint", { hasText: "匹配到 1 个结果" }).waitFor();
  const search = seen.filter((s) => s.path === "/api/persons/search");
  assert.equal(search.length, 1, "one search after the typing pause");
  assert.deepEqual([search[0].query.get("keyword"), search[0].query.get("personId"), search[0].query.get("limit")], ["人物 2", "1", "50"]);
  await page.locator(".person-merge-result", { hasText: "人物 2 · 12 张头像" }).click();
  assert.equal(await page.locator("#personMergeHint").textContent(), "已选择：人物 2（ID 2）");
  const detailsBefore = seen.filter((s) => s.path === "/api/persons/detail").length;
  await page.locator("#personMergeButton").click();
  await page.locator("[data-person-id='2']").waitFor({ state: "detached" });
  const post = seen.find((s) => s.path === "/api/persons/merge");
  assert.deepEqual(post.body, { targetPersonId: 1, sourcePersonIds: [2], libraryPath: LIB });
  await page.locator("#personStats", { hasText: "23 张" }).waitFor();
  assert.ok(seen.filter((s) => s.path === "/api/persons/detail").length > detailsBefore);
  assert.equal(await page.locator("#personMergeInput").inputValue(), "");
  assert.deepEqual(errors, []);
  await page.close();
});

test("while a scan runs the rebuild button reads 正在重建... even when AI is not ready, and pause is enabled", async () => {
  const cases = [
    { status: { running: true, taskKind: "persons", taskMode: "video", libraryPath: LIB, message: "扫描中", progressCurrent: 2, progressTotal: 8 },
      face: { ready: false, blocking: true, message: "缺少人脸模型" }, rebuild: "正在重建...", rebuildOff: true, pauseOff: false, resumeOff: true },
    { status: { running: false, taskKind: "persons", libraryPath: LIB, message: "人脸分类已暂停" },
      face: { ready: false, blocking: true, message: "缺少人脸模型" }, rebuild: "等待 AI 就绪", rebuildOff: true, pauseOff: true, resumeOff: false },
    { status: { running: false, taskKind: "persons", libraryPath: LIB, message: "人脸分类重建失败", error: "database is locked" },
      face: { ready: true }, rebuild: "按视频抽帧重建", rebuildOff: false, pauseOff: true, resumeOff: false },
    { status: { running: false, taskKind: "persons", libraryPath: LIB, message: "人脸分类重建失败", error: "boom" },
      face: { ready: true }, rebuild: "按视频抽帧重建", rebuildOff: false, pauseOff: true, resumeOff: true },
  ];
  for (const [context, url] of [[desktop, "/persons.html"], [phone, "/m/persons.html"]]) {
    for (const c of cases) {
      const page = await context.newPage();
      const errors = watchConsole(page);
      await stubPersons(page, { "/api/persons/state": () => stateReply({ status: c.status, aiReadiness: { face: c.face } }) });
      await page.goto(`${servers.base}${url}?libraryPath=${encodeURIComponent(LIB)}`);
      await page.locator("[data-person-id='1']").waitFor();
      const rebuild = page.locator("#personsRebuild");
      assert.equal(await rebuild.textContent(), c.rebuild, `${url} ${c.status.message}`);
      assert.equal(await rebuild.isDisabled(), c.rebuildOff);
      assert.equal(await page.locator("#personsPause").isDisabled(), c.pauseOff, `${url} pause ${c.status.message}`);
      assert.equal(await page.locator("#personsResume").isDisabled(), c.resumeOff, `${url} resume ${c.status.message}`);
      if (c.rebuild === "等待 AI 就绪") assert.equal(await rebuild.getAttribute("title"), "缺少人脸模型");
      if (c.status.running) {
        const summary = await page.locator("#personsSummary").textContent();
        assert.ok(summary.startsWith(url.startsWith("/m/") ? "扫描中 · 进度 2/8。当前结果会边跑边刷新。" : "扫描中。结果会边跑边显示，当前列表是运行中预览。"), summary);
        await screenshot(page, `persons-running${url.startsWith("/m/") ? "-phone" : ""}`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  }
});

test("minFaceCount=0 in the address becomes 2, in the request and the address; the pause asks first", async () => {
  const page = await desktop.newPage();
  const errors = watchConsole(page);
  const seen = await stubPersons(page, {
    "/api/persons/state": (q) => stateReply({ minFaceCount: Number(q.get("minFaceCount")) || 2,
      status: { running: true, taskKind: "persons", libraryPath: LIB, message: "运行中" } }),
    "/api/libraries/persons/pause": () => ({ message: "动画 的人脸分类将在当前视频完成后暂停" }),
  });
  await page.goto(`${servers.base}/persons.html?libraryPath=${encodeURIComponent(LIB)}&minFaceCount=0`);
  await page.locator("[data-person-id='1']").waitFor();
  assert.equal(seen[0].query.get("minFaceCount"), "2");
  assert.equal(new URL(page.url()).searchParams.get("minFaceCount"), "2");
  assert.equal(await page.locator("#personsMinFaces").inputValue(), "2");
  await page.locator("#personsPause").click();
  const dialog = page.locator(".shared-confirm-modal");
  await dialog.locator(".shared-confirm-lead", { hasText: "确认要暂停 动画 的人脸分类吗？" }).waitFor();
  await dialog.locator(".shared-confirm-submit").click();
  await page.locator("body > .shell-feedback", { hasText: "将在当前视频完成后暂停" }).waitFor();
  assert.deepEqual(seen.find((s) => s.path === "/api/libraries/persons/pause").body, { path: LIB });
  assert.deepEqual(errors, []);
  await page.close();

  const mobile = await phone.newPage();
  const mobileSeen = await stubPersons(mobile, { "/api/persons/state": () => stateReply() });
  await mobile.goto(`${servers.base}/m/persons.html?libraryPath=${encodeURIComponent(LIB)}&minFaceCount=0`);
  await mobile.locator("[data-person-id='1']").waitFor();
  assert.equal(mobileSeen[0].query.get("minFaceCount"), "2");
  assert.equal(new URL(mobile.url()).searchParams.get("minFaceCount"), "2");
  await mobile.close();
});

test("on the phone a reload of the persons that fails without a reason says 加载人脸分类失败。", async () => {
  const mobile = await phone.newPage();
  await stubPersons(mobile, {
    "/api/persons/state": () => stateReply(),
    "/api/persons/detail": () => ({ person: person(1), faces: [face(1)], videoTotalCount: 1 }),
    "/api/persons/name": () => ({ message: "已更新人物名称" }),
  });
  await mobile.goto(`${servers.base}/m/persons.html?libraryPath=${encodeURIComponent(LIB)}`);
  await mobile.locator("[data-person-id='1']").click();
  await mobile.locator("#personTitle", { hasText: "人物 1" }).waitFor();
  // The reload after the rename fails with an error that carries no text.
  await mobile.evaluate(() => {
    const through = window.fetch;
    window.fetch = (input, init) => (String(input).includes("/api/persons/state") ? Promise.reject(new Error("")) : through(input, init));
  });
  await mobile.locator("#personName").fill("主角");
  await mobile.locator("#personNameSave").click();
  await mobile.locator(".shell-feedback", { hasText: "加载人脸分类失败。" }).waitFor();
  await mobile.close();
});

function sqlite(db, sql) {
  const r = spawnSync("sqlite3", ["-cmd", ".timeout 10000", db, sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

function jpeg(file, color) {
  mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `color=c=${color}:s=96x96:d=1`,
    "-frames:v", "1", file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${file}: ${r.stderr}`);
}

test("end to end: persons seeded in the database show with their covers and open their videos", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "selvane-persons-"));
  makeVideo(path.join(folder, "a.mp4"), 3);
  const owner = await servers.register();
  const context = await newContext(browser);
  await login(context, servers, owner);
  await addLibrary(context, servers, folder);
  const cookie = (await context.cookies(servers.base)).find((c) => c.name === servers.cookieName);
  const listed = await call(servers.base, "GET", `/api/library?libraryPath=${encodeURIComponent(folder)}`, undefined,
    { Cookie: `${cookie.name}=${cookie.value}` });
  const code = listed.json.videos[0].uniqueCode;
  const data = path.join(servers.root, "data");
  const db = path.join(data, "library.db");
  const stamp = "2026-12-01T10:00:00Z";
  const q = (s) => `'${String(s).replace(/'/g, "''")}'`;
  const ids = [];
  for (const [n, name, color] of [[1, "小明", "red"], [2, "", "blue"]]) {
    const crop = `faces/e2e/${n}.jpg`;
    jpeg(path.join(data, "thumbnails", crop), color);
    ids.push(Number(sqlite(db, `INSERT INTO persons (library_path, person_key, display_name, auto_label, cover_face_path, face_count, video_count,
      avg_quality, created_at, updated_at) VALUES (${q(folder)}, 'person_${n}', ${q(name)}, '人物 ${n}', ${q(crop)}, 2, 1, 0.8, ${q(stamp)}, ${q(stamp)});
      SELECT last_insert_rowid();`)));
    for (const t of [0.5, 1.5]) {
      sqlite(db, `INSERT INTO faces (person_id, library_path, video_unique_code, sample_time_seconds, face_index, crop_path, quality_score,
        created_at, updated_at) VALUES (${ids.at(-1)}, ${q(folder)}, ${q(code)}, ${t}, ${n}, ${q(crop)}, 0.8, ${q(stamp)}, ${q(stamp)})`);
    }
  }

  const page = await context.newPage();
  const errors = watchConsole(page);
  await page.goto(`${servers.base}/persons.html?libraryPath=${encodeURIComponent(folder)}`);
  const cards = page.locator(".person-card");
  await cards.nth(1).waitFor();
  assert.deepEqual((await page.locator(".person-card-name").allTextContents()).sort(), ["人物 2", "小明"]);
  await page.waitForFunction(() => [...document.querySelectorAll(".person-card img")].every((i) => i.complete && i.naturalWidth === 96));
  await screenshot(page, "persons-end-to-end");
  await page.locator(`[data-person-id='${ids[0]}']`).click();
  await page.locator("#personTitle", { hasText: "小明" }).waitFor();
  assert.equal(await page.locator("#personName").inputValue(), "小明");
  const links = page.locator(".person-face-link");
  assert.equal(await links.count(), 2);
  const href = await links.first().getAttribute("href");
  assert.ok(href.startsWith(`/player.html?code=${code}&t=0.5&ctx=`), href);
  await screenshot(page, "persons-end-to-end-detail");
  assert.equal(await links.first().getAttribute("target"), "_blank");
  const ctx = JSON.parse(Buffer.from(new URL(href, servers.base).searchParams.get("ctx"), "base64url").toString("utf8"));
  assert.deepEqual(ctx, { v: 1, source: "person-faces", route: "/persons.html",
    params: { libraryPath: folder, personId: String(ids[0]), minFaceCount: "2" } });
  assert.deepEqual(errors, []);
  await page.close();

  const phoneContext = await newContext(browser, { phone: true, hasTouch: true, isMobile: true });
  await login(phoneContext, servers, owner);
  const mobile = await phoneContext.newPage();
  const mobileErrors = watchConsole(mobile);
  await mobile.goto(`${servers.base}/m/persons.html?libraryPath=${encodeURIComponent(folder)}`);
  await mobile.locator(`[data-person-id='${ids[1]}']`).waitFor();
  assert.equal(await mobile.locator("#personsCount").textContent(), "2 人");
  await mobile.locator(`[data-person-id='${ids[1]}']`).click();
  await mobile.locator("#personTitle", { hasText: "人物 2" }).waitFor();
  const options = await mobile.locator("#personMergeSelect option").allTextContents();
  assert.deepEqual(options, ["选择另一个人物并合并到当前人物", "小明 · 2 张头像"]);
  const mobileHref = await mobile.locator(".person-face-link").first().getAttribute("href");
  assert.ok(mobileHref.startsWith(`./player.html?code=${code}&t=0.5&ctx=`), mobileHref);
  await screenshot(mobile, "persons-end-to-end-phone");
  assert.deepEqual(mobileErrors, []);
  for (const c of [context, phoneContext]) {
    assert.deepEqual(c.offHost, []);
    await c.close();
  }
});
