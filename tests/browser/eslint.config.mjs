// The lint of the browser client (make lint): every script in web/ and web/m/
// is a classic browser script, so an undeclared name, a name declared twice
// or an accidental global is an error, and each shared module and helper has
// one home. It runs from the repository root with this folder's pinned
// packages: tests/browser/node_modules/.bin/eslint -c tests/browser/eslint.config.mjs web
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as espree from "espree";
import globals from "globals";
import selvanePlugin from "./web_lint_rules.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Every window.Selvane* module and the one file that defines it. A new
// module is added here (and to the page guide in docs/architecture.md).
const modules = {
  SelvaneAssetList: "web/asset_list.js",  SelvaneCategoryPages: "web/category_pages.js",
  SelvaneConfirmDialog: "web/confirm_dialog.js",
  SelvaneDomBuilders: "web/dom_builders.js",
  SelvaneFeedback: "web/feedback.js",
  SelvaneFolderTree: "web/folder_tree.js",
  SelvaneHistoryPages: "web/history_pages.js",
  SelvaneJsonRequests: "web/json_requests.js",
  SelvaneLibraryActions: "web/shared_nav_base.js",
  SelvaneLibraryJobPage: "web/library_job_page.js",
  SelvaneLibrarySidebar: "web/library_sidebar.js",
  SelvaneLibrarySidebarCore: "web/library_sidebar_core.js",
  SelvaneLibrarySidebarDetail: "web/library_sidebar_detail.js",
  SelvaneLibrarySidebarList: "web/library_sidebar_list.js",
  SelvaneLibrarySidebarShared: "web/library_sidebar_shared.js",
  SelvaneLibraryVisibility: "web/library_visibility.js",
  SelvaneLikedVideoList: "web/liked_video_list.js",
  SelvaneMobileDock: "web/m/mobile_dock_core.js",
  SelvaneMobileDockOrderModal: "web/m/mobile_dock_modal.js",
  SelvaneMobileLibraryBar: "web/m/mobile_library_bar.js",
  SelvaneMobileListPage: "web/m/mobile_list_page.js",
  SelvaneMobileThumbnailCarousel: "web/m/mobile_thumbnail_carousel.js",
  SelvaneModalState: "web/modal_state.js",
  SelvanePageAddress: "web/page_address.js",
  SelvanePersonsCore: "web/persons_core.js",
  SelvanePlayerContext: "web/player_context.js",
  SelvanePlayerRules: "web/player_rules.js",
  SelvaneQuickPlayer: "web/quick_player.js",
  SelvaneSession: "web/session_client.js",
  SelvaneSharedNav: "web/shared_nav_main.js",
  SelvaneSharedNavBase: "web/shared_nav_base.js",
  SelvaneSharedNavMain: "web/shared_nav_main.js",
  SelvaneSharedNavPicker: "web/shared_nav_picker.js",
  SelvaneSubtitleCues: "web/subtitle_cues.js",
  SelvaneTagManager: "web/tag_manager.js",
  SelvaneVideoListQuery: "web/video_list_query.js",
  SelvaneWebShared: "web/web_shared.js",
};

// Helpers the pages share, by the name a copy would have, with their home.
// A script other than the home that declares a function of such a name
// fails the lint (a page may still alias one: var text = D.text).
function helpersOf(module, home, names) {
  return Object.fromEntries(names.map((name) => [name, { name: `${module}.${name}`, home }]));
}

const sharedHelpers = {
  ...helpersOf("SelvaneDomBuilders", "web/dom_builders.js",
    ["text", "number", "count", "lastSegment", "twoDigits", "byId", "el", "button", "fillPager", "requireModules"]),
  // Names the pages gave their copies of a shared helper.
  textOf: { name: "SelvaneDomBuilders.text", home: "web/dom_builders.js" },
  pad: { name: "SelvaneDomBuilders.twoDigits", home: "web/dom_builders.js" },
  pad2: { name: "SelvaneDomBuilders.twoDigits", home: "web/dom_builders.js" },
  num: { name: "SelvaneDomBuilders.number", home: "web/dom_builders.js" },
  ...helpersOf("SelvaneWebShared", "web/web_shared.js", ["readStorage", "writeStorage", "removeStorage", "appendVersion", "localUrl"]),
  ...helpersOf("SelvaneJsonRequests", "web/json_requests.js", ["readJSON", "failureText", "sendJSON", "getJSON", "postJSON"]),
  ...helpersOf("SelvaneLibraryVisibility", "web/library_visibility.js",
    ["isHidden", "selectedLibraryKey", "readSelectedLibraryPath", "writeSelectedLibraryPath", "appendSearchParams"]),
  ...helpersOf("SelvanePlayerContext", "web/player_context.js", ["firstParam", "copyParams"]),
  ...helpersOf("SelvanePageAddress", "web/page_address.js", ["replaceSearch"]),
};

// The session client is the one script the login page can load before
// anyone is signed in (the server lets no other script through then), so it
// runs alone and keeps its own trim and JSON-body helpers.
const standaloneScripts = ["web/session_client.js"];

// Texts (storage keys) spelled in one file only.
const sharedTexts = {
  "selvane.mobile.selectedLibraryPath": "web/library_visibility.js",
  "selvane.mobile.hiddenSelectedLibraryPath": "web/library_visibility.js",
};

// Pages whose scripts share page-level names by design (the two players and
// the multi-player page: their scripts declare the page's state and
// functions at their top level).
// Each such script may read what the others of its page declare and nothing
// else; the names are read from the files themselves, so a misspelt shared
// name is still undefined, and one declared in two scripts is a redeclaration.
const sharedStatePages = ["web/player.html", "web/m/player.html", "web/multi-player.html"];

function readFile(file) {
  return fs.readFileSync(path.join(repoRoot, file), "utf8");
}

function parseScript(file) {
  return espree.parse(readFile(file), { ecmaVersion: "latest", sourceType: "script" });
}

function topLevelNames(file) {
  const names = [];
  for (const node of parseScript(file).body) {
    if (node.type === "FunctionDeclaration" || node.type === "ClassDeclaration") names.push(node.id.name);
    if (node.type === "VariableDeclaration") {
      for (const decl of node.declarations) if (decl.id.type === "Identifier") names.push(decl.id.name);
    }
  }
  return names;
}

function identifiersIn(file) {
  const tokens = espree.tokenize(readFile(file), { ecmaVersion: "latest" });
  return new Set(tokens.filter((token) => token.type === "Identifier").map((token) => token.value));
}

// The page's own scripts in load order that declare names at their top level.
function sharedStateScripts(page) {
  const scripts = [];
  for (const match of readFile(page).matchAll(/<script\s+src="([^"?]+)/g)) {
    const src = match[1];
    const file = src.startsWith("/") ? "web" + src : path.posix.join(path.posix.dirname(page), src);
    if (fs.existsSync(path.join(repoRoot, file)) && topLevelNames(file).length) scripts.push(file);
  }
  return scripts;
}

function sharedStateConfigs(page) {
  const group = sharedStateScripts(page);
  const declared = new Map(group.map((file) => [file, topLevelNames(file)]));
  const mentioned = new Map(group.map((file) => [file, identifiersIn(file)]));
  return group.map((file) => {
    const shared = {};
    const usedElsewhere = new Set();
    for (const other of group) {
      if (other === file) continue;
      for (const name of declared.get(other)) shared[name] = "writable";
      for (const name of declared.get(file)) if (mentioned.get(other).has(name)) usedElsewhere.add(name);
    }
    return {
      files: [file],
      languageOptions: { globals: shared },
      rules: {
        "no-implicit-globals": "off",
        // A top-level name that no other script of the page mentions must be
        // used in its own file (or listed in an "exported" comment).
        "selvane/used-by-other-scripts": ["error", [...usedElsewhere]],
      },
    };
  });
}

// The desktop player's hook names, as player_core.js lists them.
function playerHooks() {
  const list = readFile("web/player_core.js").match(/var PLAYER_HOOKS = \[([^\]]*)\]/);
  if (!list) throw new Error("web/player_core.js has no PLAYER_HOOKS list");
  return [...list[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
}

export default [
  {
    basePath: repoRoot,
    files: ["web/**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser },
    },
    plugins: { selvane: selvanePlugin },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "no-undef": "error",
      "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }],
      "no-redeclare": ["error", { builtinGlobals: true }],
      "no-implicit-globals": ["error", { lexicalBindings: true }],
      "no-shadow-restricted-names": "error",
      "no-dupe-keys": "error",
      "no-unreachable": "error",
      "selvane/module-home": ["error", { modules, root: repoRoot }],
      "selvane/shared-helper-home": ["error", { helpers: sharedHelpers, standalone: standaloneScripts, root: repoRoot }],
      "selvane/shared-text-home": ["error", { texts: sharedTexts, root: repoRoot }],
      "selvane/player-hook": ["error", { hooks: playerHooks() }],
    },
  },
  ...sharedStatePages.flatMap(sharedStateConfigs).map((config) => ({ basePath: repoRoot, ...config })),
];
