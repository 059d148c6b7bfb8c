// The lint of the browser client catches what it is there for: each case is
// a script as it would stand in web/ and the rule that must reject it, at
// the line it names.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const eslint = new ESLint({ cwd: root, overrideConfigFile: path.join(here, "eslint.config.mjs") });

async function lint(file, source) {
  const [result] = await eslint.lintText(source, { filePath: path.join(root, file) });
  return result.messages.map((m) => ({ rule: m.ruleId, line: m.line }));
}

const page = (body) => `(function () {\n  "use strict";\n${body}\n})();\n`;

const cases = [
  { name: "an undeclared global", file: "web/case.js", source: page("  setFeedbak(1);"), rule: "no-undef", line: 3 },
  { name: "a name declared twice", file: "web/case.js", source: page("  var a = 1;\n  var a = 2;\n  window.x = a;"), rule: "no-redeclare", line: 4 },
  { name: "a top-level declaration", file: "web/case.js", source: "var stray = 1;\nwindow.x = stray;\n", rule: "no-implicit-globals", line: 1 },
  { name: "an unused variable", file: "web/case.js", source: page("  var unused = 1;"), rule: "no-unused-vars", line: 3 },
  { name: "a misspelt module", file: "web/case.js", source: page("  window.SelvaneFeedbak.create(null);"), rule: "selvane/module-home", line: 3 },
  {
    name: "a misspelt required module", file: "web/case.js",
    source: page('  window.SelvaneDomBuilders.requireModules("case.js", ["SelvaneJsonRequest"]);'), rule: "selvane/module-home", line: 3,
  },
  { name: "a module defined outside its home", file: "web/m/case.js", source: page("  window.SelvaneDomBuilders = {};"), rule: "selvane/module-home", line: 3 },
  {
    name: "a copy of a shared helper", file: "web/case.js",
    source: page("  function text(value) { return String(value).trim(); }\n  window.x = text;"), rule: "selvane/shared-helper-home", line: 3,
  },
  {
    name: "a copy of a shared helper under a name the copies had", file: "web/case.js",
    source: page("  function pad(n) { return n < 10 ? \"0\" + n : String(n); }\n  window.x = pad;"), rule: "selvane/shared-helper-home", line: 3,
  },
  {
    name: "a selected-library key spelled outside its home", file: "web/m/case.js",
    source: page('  window.localStorage.getItem("selvane.mobile.selectedLibraryPath");'), rule: "selvane/shared-text-home", line: 3,
  },
  {
    name: "a misspelt name the player scripts share", file: "web/player_boot.js",
    source: '"use strict";\nrenderPlayr();\n', rule: "no-undef", line: 2,
  },
  {
    name: "a player name declared by a second player script", file: "web/player_boot.js",
    source: '"use strict";\nfunction callPlayerHook() {}\ncallPlayerHook();\n', rule: "no-redeclare", line: 2,
  },
  {
    name: "a call of a hook the player does not list", file: "web/player_boot.js",
    source: '"use strict";\ncallPlayerHook("getPlayerShortcutKeys", "capture");\n', rule: "selvane/player-hook", line: 2,
  },
];

for (const c of cases) {
  test(`the lint rejects ${c.name}`, async () => {
    const found = await lint(c.file, c.source);
    assert.ok(found.some((m) => m.rule === c.rule && m.line === c.line), JSON.stringify(found));
  });
}

test("the lint accepts a page that aliases the shared helpers and reads the player's shared names", async () => {
  assert.deepEqual(await lint("web/case.js", page(
    '  var D = window.SelvaneDomBuilders;\n  if (!D) return console.error("case.js: SelvaneDomBuilders is missing");\n' +
    '  var text = D.text;\n  window.SelvaneDomBuilders.byId("x").textContent = text(" a ");'
  )), []);
  assert.deepEqual(await lint("web/player_boot.js", '"use strict";\n/* exported later */\nfunction later() { return byId("playerVideo"); }\n'), []);
  assert.deepEqual(await lint("web/player_boot.js", '"use strict";\ncallPlayerHook("getPlayerShortcutKey", "capture");\n'), []);
});
