// Runs the browser test files with node's test runner against one chromium
// for the whole run: each file connects to it (SELVANE_BROWSER_WS) and
// makes its own contexts, so no file pays for a browser start. Files run
// side by side, SELVANE_BROWSER_JOBS at once (default: the CPUs this
// process may use, at least 3 and at most 4: part of a file's time is spent
// waiting on its servers, timers and videos playing, which another file's
// work fills).
//
//   node suite.mjs [file.test.mjs ...]    (no names: every *.test.mjs here)
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumOptions } from "./chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const files = process.argv.slice(2);
if (files.length === 0) {
  files.push(...readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => `./${f}`));
}
// More than four files at once only queue up in the one browser.
const jobs = Number(process.env.SELVANE_BROWSER_JOBS) || Math.min(4, Math.max(3, os.availableParallelism()));

// Test videos made once for the whole run (harness.mjs makeVideo).
const videoCache = mkdtempSync(path.join(os.tmpdir(), "selvane-browser-videos-"));
// Reached only from this machine, at a path with a random part.
const server = await chromium.launchServer({ ...chromiumOptions(), host: "127.0.0.1" });
const child = spawn(
  process.execPath,
  // --test-timeout is a hang guard for one test, far above any test's time;
  // file_times.mjs lists each file's time after the run.
  [
    "--test", `--test-concurrency=${jobs}`, "--test-timeout=600000",
    "--test-reporter=tap", "--test-reporter-destination=stdout",
    "--test-reporter=./file_times.mjs", "--test-reporter-destination=stderr",
    ...files,
  ],
  { cwd: here, stdio: "inherit", env: { ...process.env, SELVANE_BROWSER_WS: server.wsEndpoint(), SELVANE_VIDEO_CACHE: videoCache } }
);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => child.kill(signal));
const code = await new Promise((resolve) => child.on("exit", (c, signal) => resolve(c ?? (signal ? 1 : 0))));
await server.close();
rmSync(videoCache, { recursive: true, force: true });
process.exit(code);
