// The floating dock of the mobile pages: the home link, the user's chosen
// library actions for the current library and the "+" that opens the order
// sheet. It shares the server-wide quick-action lists with the desktop bar;
// every change in the sheet is saved at once, and a failed save puts the
// dock back as it was and says why.
(function () {
  "use strict";
  if (window.SelvaneMobileDock) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneMobileDock: SelvaneDomBuilders is missing");
  var text = D.text;
  if (!D.requireModules("SelvaneMobileDock", [
    "SelvaneMobileDockOrderModal", "SelvaneJsonRequests", "SelvaneLibraryVisibility", "SelvaneSession",
  ])) return;
  var sheetModule = window.SelvaneMobileDockOrderModal;
  var readJSON = window.SelvaneJsonRequests.readJSON;

  var NAV_USER_KEY = "selvane.navUser";
  var VIEWPORT_KEY = "selvane.mobileDockViewport";
  var HIDDEN_PAGE = "/m/hidden-libraries.html";

  function action(id, label, file, extraSearch, searchAliases, icon) {
    return {
      id: id, label: label, pathname: "./" + file, extraSearch: extraSearch, searchAliases: searchAliases, icon: icon,
    };
  }

  var ACTIONS = [
    action("tagGroupsButton", "标签分组", "tags.html", null, ["biaoqianfenzu", "bqfz", "tag", "tags"], "#"),
    action("personLibraryButton", "人脸分类", "persons.html", null,
      ["renlianfenlei", "rlfl", "face", "faces", "person", "persons"], "◌"),
    action("categoriesButton", "视频分组", "categories.html", null, ["shipinfenzu", "spfz", "category", "categories"], "◇"),
    action("folderViewButton", "文件夹展示", "folders.html", null, ["wenjianjiazhanshi", "wjjzs", "folder", "folders"], "▤"),
    action("libraryThumbnailsButton", "缩略图列表", "library-thumbnails.html", null,
      ["suoluetuliebiao", "sltlb", "thumbnail", "thumbnails", "thumb"], "▦"),
    action("captureAssetsButton", "截图", "assets.html", { kind: "capture" },
      ["jietu", "jt", "capture", "captures", "screenshot", "screenshots"], "□"),
    action("gifAssetsButton", "GIF", "assets.html", { kind: "gif" }, ["dongtu"], "G"),
    action("clipAssetsButton", "短视频", "assets.html", { kind: "clip" },
      ["duanshipin", "dsp", "clip", "clips", "shortvideo", "shortvideos"], "▶"),
    action("playbackCacheButton", "360p视频", "playback-cache.html", null,
      ["360pshipin", "huancun", "hc", "cache", "playbackcache"], "3"),
    action("subtitleJobsButton", "视频字幕", "subtitles.html", null,
      ["shipinzimu", "spzm", "subtitle", "subtitles", "caption", "captions"], "C"),
    action("libraryTasksButton", "当前任务", "library-tasks.html", null,
      ["dangqianrenwu", "dqrw", "task", "tasks", "job", "jobs"], "☰"),
    action("autoScanButton", "自动扫描", "library-auto-scan.html", null, ["zidongsaomiao", "zdsm", "autoscan", "scan"], "⟳"),
    action("duplicateVideosButton", "重复视频", "duplicate-videos.html", null,
      ["chongfushipin", "cfsp", "duplicate", "duplicates"], "≈"),
    action("mergeVideosButton", "合并短视频", "merge-videos.html", null, ["hebingduanshipin", "hbdsp", "merge", "merges"], "⇄"),
    action("recycleBinButton", "回收站", "recycle-bin.html", null, ["huishouzhan", "hsz", "recycle", "trash", "bin"], "⌫"),
    action("playbackHistoryButton", "播放历史", "history.html", null, ["bofanglishi", "bfls", "history"], "↺"),
    action("likedVideosButton", "点赞视频", "liked-videos.html", null,
      ["dianzanshipin", "dzsp", "like", "likes", "liked", "favorite", "favorites"], "♥"),
    action("multiPlayerButton", "多视频播放", "multi-player.html", null,
      ["duoshipinbofang", "dspbf", "multiplayer", "multi", "player", "splitview"], "◫"),
  ];
  var ACTION_IDS = ACTIONS.map(function (a) { return a.id; });
  var ACTION_MAP = ACTIONS.reduce(function (map, a) { map[a.id] = a; return map; }, {});
  var PAGE_ACTIONS = {
    "/m/history.html": "playbackHistoryButton", "/m/liked-videos.html": "likedVideosButton",
    "/m/categories.html": "categoriesButton", "/m/persons.html": "personLibraryButton",
    "/m/folders.html": "folderViewButton", "/m/library-thumbnails.html": "libraryThumbnailsButton",
    "/m/playback-cache.html": "playbackCacheButton", "/m/subtitles.html": "subtitleJobsButton",
    "/m/library-tasks.html": "libraryTasksButton", "/m/library-auto-scan.html": "autoScanButton",
    "/m/duplicate-videos.html": "duplicateVideosButton", "/m/merge-videos.html": "mergeVideosButton",
    "/m/recycle-bin.html": "recycleBinButton", "/m/tags.html": "tagGroupsButton",
    "/m/multi-player.html": "multiPlayerButton",
  };

  function escapeHTML(value) {
    return String(value === undefined || value === null ? "" : value)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }

  function pagePath() {
    return window.location.pathname || "/m/";
  }

  function isHomePage(path) {
    return path === "/m/" || path === "/m/index.html" || path === HIDDEN_PAGE;
  }

  function currentActionId() {
    var path = pagePath();
    if (path === "/m/assets.html") {
      var kind = new URLSearchParams(window.location.search).get("kind");
      if (kind === "gif") return "gifAssetsButton";
      if (kind === "clip") return "clipAssetsButton";
      return "captureAssetsButton";
    }
    return PAGE_ACTIONS[path] || "";
  }

  function visibilityMode() {
    return window.SelvaneLibraryVisibility.getMode();
  }

  function normalizeIds(ids) {
    var out = [];
    (Array.isArray(ids) ? ids : []).forEach(function (entry) {
      var id = text(entry);
      if (!id || !ACTION_MAP[id] || out.indexOf(id) >= 0) return;
      out.push(id);
    });
    return out;
  }

  function normalizeOrder(ids) {
    var out = normalizeIds(ids);
    ACTION_IDS.forEach(function (id) {
      if (out.indexOf(id) < 0) out.push(id);
    });
    return out;
  }

  function visibleInOrder(order, visible) {
    var wanted = normalizeIds(visible);
    return order.filter(function (id) { return wanted.indexOf(id) >= 0; });
  }

  function actionMatchesQuery(a, query) {
    if (window.SelvaneSharedNavBase) {
      return window.SelvaneSharedNavBase.actionMatchesQuery(a, query, a.pathname.replace(/^\.\//, "").replace(/\.html$/, ""));
    }
    var needle = text(query).toLowerCase();
    if (!needle) return true;
    var hay = [a.label, a.pathname.replace(/^\.\//, "").replace(/\.html$/, "")].concat(a.searchAliases).join(" ").toLowerCase();
    if (hay.indexOf(needle) >= 0) return true;
    var compact = function (v) { return v.replace(/[\s./_-]+/g, ""); };
    return Boolean(compact(needle)) && compact(hay).indexOf(compact(needle)) >= 0;
  }

  function readSelectedLibrary() {
    var fromQuery = text(new URLSearchParams(window.location.search).get("libraryPath"));
    if (fromQuery) return fromQuery;
    return window.SelvaneLibraryVisibility.readSelectedLibraryPath("visible");
  }

  function loadCachedUser() {
    try {
      var raw = window.localStorage.getItem(NAV_USER_KEY);
      return raw ? text(JSON.parse(raw).username) : "";
    } catch (err) {
      return "";
    }
  }

  function storeUser(name) {
    try {
      if (name) window.localStorage.setItem(NAV_USER_KEY, JSON.stringify({ username: name }));
      else window.localStorage.removeItem(NAV_USER_KEY);
    } catch (err) {
      // Storage is optional.
    }
  }

  var state = {
    libraryPath: readSelectedLibrary(),
    order: ACTION_IDS.slice(),
    visible: [],
    username: loadCachedUser(),
    saving: false,
    logoutPending: false,
  };
  var docks = [];
  var sheet = null;
  var listening = false;

  function actionUrl(a) {
    var query = new URLSearchParams();
    if (visibilityMode() === "hidden") query.set("libraryVisibility", "hidden");
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    Object.keys(a.extraSearch || {}).forEach(function (key) { query.set(key, a.extraSearch[key]); });
    var search = query.toString();
    return a.pathname + (search ? "?" + search : "");
  }

  function homeUrl() {
    var hidden = visibilityMode() === "hidden";
    var path = pagePath();
    var target;
    if (hidden) target = path === HIDDEN_PAGE ? "./" : "./hidden-libraries.html";
    else target = path === "/m/" || path === "/m/index.html" ? "./hidden-libraries.html" : "./";
    var query = new URLSearchParams();
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    var search = query.toString();
    return target + (search ? "?" + search : "");
  }

  function sameAsCurrent(href) {
    try {
      var url = new URL(href, window.location.href);
      return url.pathname + url.search + url.hash === window.location.pathname + window.location.search + window.location.hash;
    } catch (err) {
      return false;
    }
  }

  function readViewport() {
    try {
      var raw = window.sessionStorage.getItem(VIEWPORT_KEY);
      return raw ? JSON.parse(raw) : null;
    } catch (err) {
      return null;
    }
  }

  function storeViewport(group, link, inGroup, id) {
    try {
      var target = new URL(link.href, window.location.href);
      var record = { pathname: target.pathname, scrollLeft: Math.round(group.scrollLeft) };
      if (inGroup) {
        var left = Math.round(link.getBoundingClientRect().left - group.getBoundingClientRect().left);
        record.kind = "quick-action";
        record.id = id;
        record.viewportLeft = left;
        record.contentLeft = left + Math.round(group.scrollLeft);
      }
      window.sessionStorage.setItem(VIEWPORT_KEY, JSON.stringify(record));
    } catch (err) {
      // Storage is optional.
    }
  }

  function restoreViewport(group) {
    var range = Math.max(0, group.scrollWidth - group.clientWidth);
    var record = readViewport();
    if (record && record.pathname === pagePath()) {
      var link = record.id ? group.querySelector('[data-action-id="' + record.id + '"]') : null;
      var left = link && typeof record.contentLeft === "number" && typeof record.viewportLeft === "number"
        ? record.contentLeft - record.viewportLeft : Number(record.scrollLeft) || 0;
      group.scrollLeft = Math.min(range, Math.max(0, left));
      return;
    }
    var active = group.querySelector(".is-active");
    if (!active) return;
    var box = group.getBoundingClientRect();
    var rect = active.getBoundingClientRect();
    if (rect.left >= box.left && rect.right <= box.right) return;
    group.scrollLeft = Math.max(0, active.offsetLeft - (group.clientWidth - active.offsetWidth) / 2);
  }

  function drawDock(dock) {
    var hidden = visibilityMode() === "hidden";
    var current = currentActionId();
    var home = homeUrl();
    var html = '<a class="mobile-dock-link mobile-dock-home' + (isHomePage(pagePath()) ? " is-active" : "") +
      '" data-dock-key="home" href="' + escapeHTML(home) + '"><span class="mobile-dock-icon" aria-hidden="true">⌂</span>' +
      '<span class="mobile-dock-label">' + escapeHTML(hidden ? "隐藏库" : "首页") + "</span></a>" +
      '<div class="mobile-dock-group">';
    visibleInOrder(state.order, state.visible).forEach(function (id) {
      var a = ACTION_MAP[id];
      var active = id === current;
      html += '<a class="mobile-dock-link' + (active ? " is-active" : "") + '" data-action-id="' + escapeHTML(id) +
        '" href="' + escapeHTML(actionUrl(a)) + '"' + (active ? ' aria-current="page"' : "") +
        '><span class="mobile-dock-icon" aria-hidden="true">' + escapeHTML(a.icon) + '</span><span class="mobile-dock-label">' +
        escapeHTML(a.label) + "</span></a>";
    });
    html += '</div><button type="button" class="mobile-dock-plus" aria-label="配置底部导航按钮" title="配置底部导航按钮">+</button>';
    dock.innerHTML = html;
    var group = dock.querySelector(".mobile-dock-group");
    dock.querySelectorAll("a").forEach(function (link) {
      link.addEventListener("click", function (event) {
        var id = link.getAttribute("data-action-id");
        if (id && link.classList.contains("is-active")) {
          event.preventDefault();
          return;
        }
        if (!id && sameAsCurrent(link.href)) {
          event.preventDefault();
          return;
        }
        storeViewport(group, link, Boolean(id), id);
      });
    });
    dock.querySelector(".mobile-dock-plus").addEventListener("click", function () {
      sheet.open();
    });
    window.requestAnimationFrame(function () { restoreViewport(group); });
  }

  function redraw() {
    docks.forEach(drawDock);
    if (sheet && sheet.isOpen()) sheet.render();
  }

  async function refresh() {
    state.order = ACTION_IDS.slice();
    state.visible = [];
    redraw();
    var query = new URLSearchParams();
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    var search = query.toString();
    var nav = fetch("/api/libraries/nav-state" + (search ? "?" + search : ""), { cache: "no-store" }).then(function (response) {
      return readJSON(response).then(function (data) {
        if (!response.ok) throw new Error(text(data.error) || "加载导航状态失败");
        return data;
      });
    });
    var session = fetch("/api/session", { cache: "no-store", credentials: "same-origin" }).then(function (response) {
      return readJSON(response).then(function (data) { return { ok: response.ok, data: data || {} }; });
    });
    var results = await Promise.allSettled([nav, session]);
    if (results[1].status === "fulfilled") {
      var s = results[1].value;
      var name = s.ok && s.data.authenticated ? text(s.data.username) : "";
      storeUser(name);
      state.username = name;
    } else {
      state.username = loadCachedUser();
    }
    if (results[0].status === "fulfilled") {
      var data = results[0].value || {};
      state.libraryPath = text(data.selectedLibraryPath) || state.libraryPath;
      state.order = normalizeOrder(data.quickActionOrder);
      state.visible = visibleInOrder(state.order, data.quickActionIds);
    } else {
      state.order = ACTION_IDS.slice();
      state.visible = [];
    }
    redraw();
  }

  async function save(previous) {
    if (state.saving) return;
    state.saving = true;
    redraw();
    var sentIds = state.visible.slice();
    var sentOrder = state.order.slice();
    try {
      var response = await fetch("/api/libraries/quick-actions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ actionIds: sentIds, actionOrder: sentOrder }),
      });
      var data = await readJSON(response);
      if (!response.ok) throw new Error(text(data.error) || "保存底部导航按钮失败");
      state.order = normalizeOrder(Array.isArray(data.actionOrder) ? data.actionOrder : sentOrder);
      state.visible = visibleInOrder(state.order, Array.isArray(data.actionIds) ? data.actionIds : sentIds);
      state.saving = false;
      redraw();
      sheet.setFeedback("已自动保存", false);
    } catch (err) {
      state.order = previous.order;
      state.visible = previous.visible;
      state.saving = false;
      redraw();
      sheet.setFeedback(text(err && err.message) || "保存底部导航按钮失败", true);
    }
  }

  function change(mutate) {
    if (state.saving) return;
    var previous = { order: state.order.slice(), visible: state.visible.slice() };
    mutate();
    state.visible = visibleInOrder(state.order, state.visible);
    redraw();
    save(previous);
  }

  async function logout() {
    if (state.saving || state.logoutPending) return;
    if (!(await window.SelvaneSession.confirmLogout())) return;
    state.logoutPending = true;
    redraw();
    try {
      if (!window.SelvaneSession || typeof window.SelvaneSession.logout !== "function") {
        throw new Error("登录模块尚未就绪，请刷新后重试。");
      }
      var result = await window.SelvaneSession.logout();
      if (!result || !result.ok) throw new Error(text(result && result.message) || "退出登录失败，请重试。");
      storeUser("");
      window.location.href = "/m/login.html";
    } catch (err) {
      state.logoutPending = false;
      redraw();
      var message = text(err && err.message) || "退出登录失败，请重试。";
      if (window.SelvaneConfirmDialog) {
        window.SelvaneConfirmDialog.show({ title: "退出登录失败", lead: message, confirmLabel: "知道了", cancelLabel: "关闭", tone: "info" });
      } else {
        sheet.setFeedback(message, true);
      }
    }
  }

  function navigate(id) {
    var a = ACTION_MAP[id];
    if (!a) return;
    var url = actionUrl(a);
    if (sameAsCurrent(url)) {
      sheet.close();
      return;
    }
    window.location.href = url;
  }

  function ensureSheet() {
    if (sheet) return;
    sheet = sheetModule.create({
      actionMatchesQuery: actionMatchesQuery,
      escapeHTML: escapeHTML,
      getActionById: function (id) { return ACTION_MAP[id] || null; },
      getNavUser: function () { return { username: state.username }; },
      getOrderedActionIds: function () { return state.order.slice(); },
      getVisibleActionIds: function () { return state.visible.slice(); },
      isLogoutPending: function () { return state.logoutPending; },
      isSavingOrder: function () { return state.saving; },
      onClearAll: function () { change(function () { state.visible = []; }); },
      onInvert: function () {
        change(function () {
          state.visible = state.order.filter(function (id) { return state.visible.indexOf(id) < 0; });
        });
      },
      onLogout: logout,
      onNavigate: navigate,
      onReorder: function (order) {
        var next = normalizeOrder(order);
        if (next.join(",") === state.order.join(",")) return;
        change(function () { state.order = next; });
      },
      onSelectAll: function () { change(function () { state.visible = state.order.slice(); }); },
      onToggleVisibility: function (id, visible) {
        change(function () {
          var without = state.visible.filter(function (v) { return v !== id; });
          state.visible = visible ? without.concat([id]) : without;
        });
      },
      touchDragActivationDelayMs: 260,
      touchDragCancelDistancePx: 10,
    });
  }

  function init() {
    ensureSheet();
    var found = Array.prototype.slice.call(document.querySelectorAll("#mobileDock, .mobile-dock"));
    var fresh = false;
    found.forEach(function (dock) {
      if (dock.dataset.mobileDockInitialized === "1") return;
      dock.dataset.mobileDockInitialized = "1";
      docks.push(dock);
      fresh = true;
    });
    if (!listening) {
      listening = true;
      window.addEventListener("selvane:mobile-library-change", function (event) {
        state.libraryPath = text(event && event.detail && event.detail.libraryPath);
        redraw();
      });
    }
    if (fresh) refresh();
  }

  window.SelvaneMobileDock = Object.freeze({ init: init });
})();
