// The harness fails a test whose page logged an error or threw, unless the
// test declared it: fixtures/page_errors.mjs runs as a test file of its own
// and its results are read from its TAP report.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

test("page errors fail their own test only; declared ones pass", () => {
  const r = spawnSync(process.execPath, ["--test", "--test-reporter=tap", "fixtures/page_errors.mjs"], {
    cwd: here,
    encoding: "utf8",
    // Without this the child would report to a parent runner, not as TAP.
    env: Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "NODE_TEST_CONTEXT")),
    timeout: 600000, // a hang guard: a busy machine takes minutes
  });
  const out = r.stdout;
  const results = Object.fromEntries(
    [...out.matchAll(/^(ok|not ok) \d+ - (.+)$/gm)].map((m) => [m[2], m[1]])
  );
  assert.deepEqual(
    results,
    {
      "a page that throws": "not ok",
      "a page that logs an error": "not ok",
      "a page whose script does not load": "not ok",
      "a page whose error the test declared": "ok",
      "a declaration on one page leaves the next page's error to fail": "not ok",
      "a page without errors, after those that had them": "ok",
    },
    out
  );
  assert.match(out, /uncaught on about:blank: Error: thrown on purpose/);
  assert.match(out, /console error on about:blank: logged on purpose/);
  assert.match(out, /Failed to load resource: the server responded with a status of 404/);
  assert.notEqual(r.status, 0);
});
