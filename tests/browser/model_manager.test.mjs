// The model manager page. Download states cannot be produced on this
// machine (no package server), so most cases stub the two state routes and
// the action routes in the page: the buttons without a configured package,
// a running download with its byte progress and refresh, the two
// confirmations before downloading an installed package, and the continue
// button of a failed job. One case reads the real server's state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServers, launchBrowser, newContext, login, visit } from "./harness.mjs";

let servers;
let browser;
let context;

const MiB = 1024 * 1024;

function ready(message = "") { return { ready: true, blocking: false, message }; }

function modelState(fields = {}) {
  return {
    runtime: { rootPath: "/data/python-runtimes/r1", pythonPath: "/data/python-runtimes/r1/venv/bin/python", installed: false, pythonExists: false,
      subtitlePython: "", titlePython: "", facePython: "" },
    modelCache: { rootPath: "/data/model-cache/m1", installed: false, manifestPath: "/data/model-cache/m1/manifest.json",
      manifestExists: false, manifest: {}, huggingFaceHome: "", huggingFaceCache: "", insightFaceHome: "" },
    readiness: { subtitle: { ready: false, blocking: true, message: "缺少 Runtime" }, title: { ready: false, blocking: false, message: "" }, face: ready() },
    packages: [
      { target: "runtime", label: "Runtime", url: "https://packages.example/runtime.zip", sha256: "ab".repeat(32), signature: "sig", expectedKeyId: "k1" },
      { target: "model_cache", label: "模型缓存", url: "https://packages.example/models.zip", sha256: "cd".repeat(32), signature: "", expectedKeyId: "" },
    ],
    publicKeyConfigured: true,
    job: { target: "", running: false, status: "idle", message: "暂无下载任务", downloadedBytes: 0, totalBytes: 0 },
    ...fields,
  };
}

function ffmpegState(fields = {}) {
  return { supported: true, platform: "linux-amd64", version: "7.1", rootPath: "/data/ffmpeg-tools", binDir: "/data/ffmpeg-tools/bin",
    ffmpegPath: "/usr/bin/ffmpeg", ffprobePath: "/usr/bin/ffprobe", installed: true, downloading: false, status: "ready",
    message: "已找到 FFmpeg", lastError: "", lastAttemptAt: "", assets: [], ...fields };
}

// `states` is a function of the number of state requests so far.
async function stubModels(page, states, replies = {}) {
  const seen = { posts: [], states: 0 };
  const origin = new URL(servers.base).origin;
  await page.route((url) => url.origin === origin && (url.pathname.startsWith("/api/model-manager/") || url.pathname === "/api/ffmpeg-runtime/state"),
    (route) => {
      const request = route.request();
      const pathname = new URL(request.url()).pathname;
      if (pathname === "/api/model-manager/state") {
        seen.states += 1;
        return route.fulfill({ json: states(seen.states) });
      }
      if (pathname === "/api/ffmpeg-runtime/state") return route.fulfill({ json: ffmpegState() });
      seen.posts.push({ path: pathname, body: request.postData() });
      const reply = replies[pathname] || { message: "已开始" };
      return route.fulfill({ status: reply.status || 202, json: reply.body || reply });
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
  servers = await startServers();
  browser = await launchBrowser();
  context = await newContext(browser);
  await login(context, servers, await servers.register());
});

after(async () => {
  if (context) assert.deepEqual(context.offHost, []);
  if (browser) await browser.close();
  if (servers) await servers.stop();
});

test("without a runtime package its button is disabled and says so; the model cache one stays usable", async () => {
  const page = await context.newPage();
  const errors = watchConsole(page);
  await stubModels(page, () => modelState({ packages: [modelState().packages[1], { target: "runtime", url: "https://x.example/r.zip", sha256: "" }] }));
  await page.goto(`${servers.base}/model-manager.html`);
  const runtime = page.locator("#modelRuntimeButton");
  await runtime.filter({ hasText: "当前平台未配置 Runtime 包" }).waitFor();
  assert.equal(await runtime.isDisabled(), true);
  assert.equal(await page.locator("#modelCacheButton").textContent(), "下载并安装模型缓存");
  assert.equal(await page.locator("#modelCacheButton").isDisabled(), false);
  assert.equal(await page.locator("#modelRuntimeChip").textContent(), "missing");
  const rows = await page.locator("#modelRuntimeRows .model-row").evaluateAll((r) => r.map((x) => [x.children[0].textContent, x.children[1].textContent]));
  assert.deepEqual(rows.slice(7), [["字幕功能", "阻塞 · 缺少 Runtime"], ["标题语义分组", "降级"], ["人脸分类", "就绪"]]);
  const manifest = await page.locator("#modelCacheRows .model-row", { hasText: "manifest 内容" }).locator("dd").textContent();
  assert.equal(manifest, "-");
  assert.equal(await page.locator("#modelRefreshButton").textContent(), "刷新状态");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a running download shows 512 MB of 1.0 GB at 50.0%, disables both downloads and refreshes until it stops", async () => {
  const running = { target: "runtime", running: true, status: "downloading", message: "正在下载", downloadedBytes: 512 * MiB,
    totalBytes: 1024 * MiB, stageLabel: "下载", stageIndex: 1, stageCount: 4, stageProgress: 50, overallProgress: 30,
    startedAt: "2026-12-01T10:00:00Z" };
  const page = await context.newPage();
  const errors = watchConsole(page);
  const seen = await stubModels(page, (n) => modelState({ job: n < 3 ? running : { ...running, running: false, status: "succeeded", message: "安装完成" } }));
  await page.clock.install();
  await page.goto(`${servers.base}/model-manager.html`);
  const progress = page.locator("#modelJobProgress");
  await progress.filter({ hasText: "下载 50.0%" }).waitFor();
  assert.equal(await progress.textContent(), "下载 50.0% · 512 MB / 1.0 GB · 总进度 30.0% · 第 1/4 阶段：下载 50.0%");
  assert.ok((await page.locator("#modelJobMessage").textContent()).startsWith("下载对象：Runtime · 正在下载 开始："));
  assert.equal(await page.locator("#modelRuntimeButton").isDisabled(), true);
  assert.equal(await page.locator("#modelCacheButton").isDisabled(), true);
  assert.equal(await page.locator("#modelCancelButton").isDisabled(), false);
  // Fake time moves in steps of 500 ms until the third state has been drawn.
  const chip = page.locator("#modelJobChip");
  for (let i = 0; i < 200 && (await chip.textContent()) !== "succeeded"; i += 1) await page.clock.runFor(500);
  assert.equal(await chip.textContent(), "succeeded");
  assert.equal(await page.locator("#modelCancelButton").isDisabled(), true);
  assert.equal(seen.states, 3);
  await page.clock.runFor(20000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(seen.states, 3);
  assert.deepEqual(errors, []);
  await page.close();
});

test("downloading an installed package asks twice; a no at the second question sends nothing", async () => {
  const installed = modelState({ runtime: { ...modelState().runtime, installed: true, pythonExists: true } });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const seen = await stubModels(page, () => installed, { "/api/model-manager/download": { message: "已开始下载并安装 runtime 包" } });
  await page.goto(`${servers.base}/model-manager.html`);
  await page.locator("#modelRuntimeChip", { hasText: "ready" }).waitFor();
  const dialog = page.locator(".shared-confirm-modal");
  await page.locator("#modelRuntimeButton").click();
  await dialog.locator(".shared-confirm-title", { hasText: "确认重新下载 Runtime" }).waitFor();
  assert.equal(await dialog.locator(".shared-confirm-lead").textContent(), "当前 Runtime 已安装，确定要重新下载吗？");
  await dialog.getByRole("button", { name: "继续重下" }).click();
  await dialog.locator(".shared-confirm-title", { hasText: "最后确认重新下载 Runtime" }).waitFor();
  await dialog.locator(".shared-confirm-cancel").click();
  await dialog.locator(".shared-confirm-title").waitFor({ state: "hidden" });

  await page.locator("#modelRuntimeButton").click();
  await dialog.getByRole("button", { name: "继续重下" }).click();
  await dialog.locator(".shared-confirm-title", { hasText: "最后确认重新下载 Runtime" }).waitFor();
  await dialog.getByRole("button", { name: "确认重下" }).click();
  await page.locator("#modelFeedback", { hasText: "已开始下载并安装 runtime 包" }).waitFor();
  // One post: the first attempt, stopped at the second question, sent nothing.
  assert.deepEqual(seen.posts, [{ path: "/api/model-manager/download", body: JSON.stringify({ target: "runtime" }) }]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("after a failed model cache download the second button continues the job with the retry route", async () => {
  const failed = modelState({ job: { target: "model_cache", running: false, status: "failed", message: "下载失败", error: "connection reset",
    downloadedBytes: 10, totalBytes: 100, overallProgress: 5 } });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const seen = await stubModels(page, () => failed, { "/api/model-manager/retry": { message: "已开始继续任务，将优先复用已有下载包" } });
  await page.goto(`${servers.base}/model-manager.html`);
  const second = page.locator("#modelRefreshButton");
  await second.filter({ hasText: "继续任务" }).waitFor();
  assert.ok((await page.locator("#modelJobMessage").textContent()).startsWith("下载对象：模型缓存 · 下载失败（错误：connection reset）"));
  const shown = [];
  await page.exposeFunction("noteFeedback", (t) => shown.push(t));
  await page.evaluate(() => new MutationObserver(() => window.noteFeedback(document.getElementById("modelFeedback").textContent))
    .observe(document.getElementById("modelFeedback"), { childList: true, characterData: true, subtree: true }));
  await second.click();
  await page.locator("#modelFeedback", { hasText: "已开始继续任务" }).waitFor();
  assert.ok(shown.includes("检测到未完成任务，正在复用已有压缩包继续；请确认已释放足够磁盘空间。"), shown.join(" | "));
  assert.deepEqual(seen.posts.map((p) => p.path), ["/api/model-manager/retry"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the page draws the real server's state", async () => {
  const page = await context.newPage();
  const errors = watchConsole(page);
  await visit(page, `${servers.base}/model-manager.html`, "model-manager");
  await page.locator("#modelRuntimeRows .model-row").first().waitFor();
  assert.equal(await page.locator("#modelJobChip").textContent(), "idle");
  assert.equal(await page.locator("#modelCancelButton").isDisabled(), true);
  assert.ok((await page.locator("#modelPackages").textContent()).length > 0);
  assert.deepEqual(errors, []);
  await page.close();
});
