// The catalogue of library actions and the pure rules of the top navigation:
// id and order normalisation, action URLs, the active-action test, search
// matching, the navigation user cache, scrolling a list to its top and the
// guard against the browser's horizontal back/forward swipe. The bar, the
// library sidebar and the mobile dock all read the same catalogue from here,
// so an action is added in one place.
(function () {
  "use strict";
  if (window.SelvaneSharedNavBase) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneSharedNavBase: SelvaneDomBuilders is missing");
  var text = D.text;

  var NAV_USER_KEY = "selvane.navUser";

  function action(id, label, pathname, extraSearch, searchAliases, detailButtonClassName) {
    return Object.freeze({
      id: id,
      label: label,
      pathname: pathname,
      extraSearch: extraSearch ? Object.freeze(extraSearch) : null,
      searchAliases: Object.freeze(searchAliases),
      detailButtonClassName: detailButtonClassName || "",
    });
  }

  var LIBRARY_ACTIONS = Object.freeze([
    action("tagGroupsButton", "标签分组", "/tags.html", null, ["biaoqianfenzu", "bqfz", "tag", "tags"]),
    action("personLibraryButton", "人脸分类", "/persons.html", null,
      ["renlianfenlei", "rlfl", "face", "faces", "person", "persons"]),
    action("categoriesButton", "视频分组", "/categories.html", null, ["shipinfenzu", "spfz", "category", "categories"]),
    action("folderViewButton", "文件夹展示", "/folders.html", null, ["wenjianjiazhanshi", "wjjzs", "folder", "folders"]),
    action("libraryThumbnailsButton", "缩略图列表", "/library-thumbnails.html", null,
      ["suoluetuliebiao", "sltlb", "thumbnail", "thumbnails", "thumb"]),
    action("captureAssetsButton", "截图", "/assets.html", { kind: "capture" },
      ["jietu", "jt", "capture", "captures", "screenshot", "screenshots"]),
    action("gifAssetsButton", "GIF", "/assets.html", { kind: "gif" }, ["dongtu"]),
    action("clipAssetsButton", "短视频", "/assets.html", { kind: "clip" },
      ["duanshipin", "dsp", "clip", "clips", "shortvideo", "shortvideos"]),
    action("playbackCacheButton", "360p视频", "/playback-cache.html", null,
      ["360pshipin", "huancun", "hc", "cache", "playbackcache"]),
    action("subtitleJobsButton", "视频字幕", "/subtitles.html", null,
      ["shipinzimu", "spzm", "subtitle", "subtitles", "caption", "captions"]),
    action("libraryTasksButton", "当前任务", "/library-tasks.html", null,
      ["dangqianrenwu", "dqrw", "task", "tasks", "job", "jobs"]),
    action("autoScanButton", "自动扫描", "/library-auto-scan.html", null, ["zidongsaomiao", "zdsm", "autoscan", "scan"]),
    action("duplicateVideosButton", "重复视频", "/duplicate-videos.html", null,
      ["chongfushipin", "cfsp", "duplicate", "duplicates"]),
    action("mergeVideosButton", "合并短视频", "/merge-videos.html", null, ["hebingduanshipin", "hbdsp", "merge", "merges"]),
    action("recycleBinButton", "回收站", "/recycle-bin.html", null, ["huishouzhan", "hsz", "recycle", "trash", "bin"]),
    action("playbackHistoryButton", "播放历史", "/history.html", null, ["bofanglishi", "bfls", "history"]),
    action("likedVideosButton", "点赞视频", "/liked-videos.html", null,
      ["dianzanshipin", "dzsp", "like", "likes", "liked", "favorite", "favorites"]),
    action("multiPlayerButton", "多视频播放", "/multi-player.html", null,
      ["duoshipinbofang", "dspbf", "multiplayer", "multi", "player", "splitview"], "multi-player-launch-button"),
  ]);

  var LIBRARY_ACTION_IDS = Object.freeze(LIBRARY_ACTIONS.map(function (a) { return a.id; }));
  var LIBRARY_ACTION_MAP = Object.freeze(LIBRARY_ACTIONS.reduce(function (map, a) {
    map[a.id] = a;
    return map;
  }, {}));
  var LEGACY_ACTION_ID_MAP = Object.freeze({ personLibrary2Button: "personLibraryButton" });
  var DEFAULT_LINKS = Object.freeze([
    Object.freeze({ key: "home", href: "/", label: "首页" }),
    Object.freeze({ key: "model-manager", href: "/model-manager.html", label: "模型管理" }),
  ]);

  if (!D.requireModules("SelvaneSharedNavBase", ["SelvaneLibraryVisibility", "SelvaneWebShared"])) return;
  var visibility = window.SelvaneLibraryVisibility;

  function getLibraryVisibilityMode() {
    return visibility.getMode();
  }

  function appendLibraryVisibilitySearchParam(query) {
    return visibility.appendSearchParams(query);
  }

  function normalizeActionIds(ids) {
    var out = [];
    (Array.isArray(ids) ? ids : []).forEach(function (entry) {
      var id = text(entry);
      if (Object.prototype.hasOwnProperty.call(LEGACY_ACTION_ID_MAP, id)) id = LEGACY_ACTION_ID_MAP[id];
      if (!id || !Object.prototype.hasOwnProperty.call(LIBRARY_ACTION_MAP, id) || out.indexOf(id) >= 0) return;
      out.push(id);
    });
    return out;
  }

  function normalizeActionOrder(ids) {
    var out = normalizeActionIds(ids);
    LIBRARY_ACTION_IDS.forEach(function (id) {
      if (out.indexOf(id) < 0) out.push(id);
    });
    return out;
  }

  function invertQuickActionSelection(selectedIds, order) {
    var selected = normalizeActionIds(selectedIds);
    return normalizeActionOrder(order).filter(function (id) {
      return selected.indexOf(id) < 0;
    });
  }

  function buildUrl(pathname, libraryPath, extraSearch) {
    var query = new URLSearchParams();
    appendLibraryVisibilitySearchParam(query);
    var library = text(libraryPath);
    if (library) query.set("libraryPath", library);
    if (extraSearch && typeof extraSearch === "object") {
      Object.keys(extraSearch).forEach(function (key) {
        var value = extraSearch[key];
        if (value === undefined || value === null || value === "") return;
        query.set(key, String(value));
      });
    }
    var search = query.toString();
    return pathname + (search ? "?" + search : "");
  }

  function getActionUrl(actionOrId, libraryPath) {
    var a = typeof actionOrId === "string" ? LIBRARY_ACTION_MAP[actionOrId] : actionOrId;
    if (!a) return "";
    return buildUrl(a.pathname, libraryPath, a.extraSearch);
  }

  function isActive(actionOrId, libraryPath) {
    var a = typeof actionOrId === "string" ? LIBRARY_ACTION_MAP[actionOrId] : actionOrId;
    if (!a || window.location.pathname !== a.pathname) return false;
    var query = new URLSearchParams(window.location.search);
    if (text(query.get("libraryPath")) !== text(libraryPath)) return false;
    var extra = a.extraSearch || {};
    return Object.keys(extra).every(function (key) {
      return query.get(key) === String(extra[key]);
    });
  }

  function normalizeActionSearchValue(value) {
    return text(value).toLowerCase();
  }

  function compactActionSearchValue(value) {
    return normalizeActionSearchValue(value).replace(/[\s./_-]+/g, "");
  }

  function getActionRouteText(a) {
    var route = String(a.pathname || "").replace(/\.html$/, "").replace(/^\//, "");
    return route || "首页";
  }

  function getActionSearchText(a, routeText) {
    var route = routeText === undefined ? getActionRouteText(a) : routeText;
    return [a.label, route].concat(a.searchAliases || []).join(" ");
  }

  function actionMatchesQuery(a, query, routeText) {
    var needle = normalizeActionSearchValue(query);
    if (!needle) return true;
    var haystack = getActionSearchText(a, routeText);
    if (normalizeActionSearchValue(haystack).indexOf(needle) >= 0) return true;
    var compactNeedle = compactActionSearchValue(needle);
    return Boolean(compactNeedle) && compactActionSearchValue(haystack).indexOf(compactNeedle) >= 0;
  }

  function emptyNavUser() {
    return { username: "" };
  }

  function normalizeNavUser(value) {
    var record = value && typeof value === "object" ? value : {};
    return { username: text(record.username) };
  }

  function loadCachedNavUser() {
    try {
      var raw = window.localStorage.getItem(NAV_USER_KEY);
      return raw ? normalizeNavUser(JSON.parse(raw)) : emptyNavUser();
    } catch (err) {
      return emptyNavUser();
    }
  }

  function clearCachedNavUser() {
    try {
      window.localStorage.removeItem(NAV_USER_KEY);
    } catch (err) {
      // Storage is optional.
    }
  }

  function storeCachedNavUser(value) {
    var user = normalizeNavUser(value);
    if (!user.username) {
      clearCachedNavUser();
      return user;
    }
    try {
      window.localStorage.setItem(NAV_USER_KEY, JSON.stringify(user));
    } catch (err) {
      // Storage is optional.
    }
    return user;
  }

  function normalizeHomeLinkOverride(value) {
    var record = value && typeof value === "object" ? value : {};
    var href = text(record.href);
    var label = text(record.label);
    if (!href && !label) return null;
    return { href: href, label: label };
  }

  function getLibraryDisplayName(library) {
    return window.SelvaneWebShared.getLibraryDisplayName(library);
  }

  function getLibraryPathFromLocation() {
    try {
      return text(new URLSearchParams(window.location.search).get("libraryPath"));
    } catch (err) {
      return "";
    }
  }

  function resolveElement(target) {
    if (!target) return null;
    if (typeof target === "string") return document.querySelector(target);
    return target.nodeType === 1 ? target : null;
  }

  function scrollsVertically(node) {
    var overflow = window.getComputedStyle(node).overflowY;
    return (overflow === "auto" || overflow === "scroll" || overflow === "overlay") &&
      node.scrollHeight - node.clientHeight > 1;
  }

  function getScrollableAncestor(node) {
    for (var current = node; current && current !== document.body && current !== document.documentElement;
      current = current.parentElement) {
      if (scrollsVertically(current)) return current;
    }
    return null;
  }

  function getStickyNavHeight() {
    var variable = parseFloat(window.getComputedStyle(document.documentElement).getPropertyValue("--sticky-nav-height"));
    if (variable > 0) return variable;
    var stuck = document.querySelector(".nav-actions.is-stuck");
    return stuck ? stuck.getBoundingClientRect().height : 0;
  }

  function scrollToListTop(target, options) {
    var node = resolveElement(target);
    if (!node) return false;
    var offset = Number(options && options.offset) || 0;
    var scroller = getScrollableAncestor(node);
    if (scroller) {
      scroller.scrollTo({ top: 0, left: scroller.scrollLeft, behavior: "auto" });
      return true;
    }
    var top = node.getBoundingClientRect().top + window.scrollY - getStickyNavHeight() - offset;
    window.scrollTo({ top: Math.max(0, Math.floor(top)), left: window.scrollX, behavior: "auto" });
    return true;
  }

  function canElementConsumeHorizontalWheel(node, deltaX) {
    if (!node || node.nodeType !== 1) return false;
    var overflow = window.getComputedStyle(node).overflowX;
    var range = node.scrollWidth - node.clientWidth;
    var scrollable = overflow === "auto" || overflow === "scroll" || overflow === "overlay";
    if (node === document.scrollingElement) scrollable = overflow !== "hidden" && overflow !== "clip";
    if (!scrollable || range <= 1) return false;
    return deltaX < 0 ? node.scrollLeft > 0 : node.scrollLeft < range - 1;
  }

  function shouldPreventHorizontalHistoryGesture(event) {
    if (!event || event.defaultPrevented || event.ctrlKey || event.metaKey) return false;
    var dx = Number(event.deltaX) || 0;
    var dy = Number(event.deltaY) || 0;
    if (Math.abs(dx) <= Math.abs(dy) || Math.abs(dx) < 4) return false;
    var target = event.target && event.target.nodeType === 1 ? event.target : null;
    if (target && target.closest && target.closest('input[type="range"]')) return true;
    for (var node = target; node; node = node.parentElement) {
      if (canElementConsumeHorizontalWheel(node, dx)) return false;
    }
    return !canElementConsumeHorizontalWheel(document.scrollingElement, dx);
  }

  function bindHistoryGestureGuard() {
    if (window.__selvaneHistoryGestureGuardBound) return;
    window.__selvaneHistoryGestureGuardBound = true;
    window.addEventListener("wheel", function (event) {
      if (shouldPreventHorizontalHistoryGesture(event)) event.preventDefault();
    }, { capture: true, passive: false });
  }

  window.SelvaneLibraryActions = Object.freeze({
    actions: LIBRARY_ACTIONS.slice(),
    actionIds: LIBRARY_ACTION_IDS.slice(),
    actionMap: LIBRARY_ACTION_MAP,
    buildUrl: buildUrl,
    isActive: isActive,
  });

  window.SelvaneSharedNavBase = Object.freeze({
    DEFAULT_LINKS: DEFAULT_LINKS,
    LIBRARY_ACTIONS: LIBRARY_ACTIONS,
    LIBRARY_ACTION_MAP: LIBRARY_ACTION_MAP,
    LIBRARY_ACTION_IDS: LIBRARY_ACTION_IDS,
    LEGACY_ACTION_ID_MAP: LEGACY_ACTION_ID_MAP,
    getLibraryVisibilityMode: getLibraryVisibilityMode,
    appendLibraryVisibilitySearchParam: appendLibraryVisibilitySearchParam,
    resolveElement: resolveElement,
    getScrollableAncestor: getScrollableAncestor,
    getStickyNavHeight: getStickyNavHeight,
    scrollToListTop: scrollToListTop,
    emptyNavUser: emptyNavUser,
    normalizeNavUser: normalizeNavUser,
    loadCachedNavUser: loadCachedNavUser,
    storeCachedNavUser: storeCachedNavUser,
    clearCachedNavUser: clearCachedNavUser,
    normalizeHomeLinkOverride: normalizeHomeLinkOverride,
    getLibraryDisplayName: getLibraryDisplayName,
    getLibraryPathFromLocation: getLibraryPathFromLocation,
    canElementConsumeHorizontalWheel: canElementConsumeHorizontalWheel,
    shouldPreventHorizontalHistoryGesture: shouldPreventHorizontalHistoryGesture,
    bindHistoryGestureGuard: bindHistoryGestureGuard,
    normalizeActionIds: normalizeActionIds,
    normalizeActionOrder: normalizeActionOrder,
    invertQuickActionSelection: invertQuickActionSelection,
    getActionUrl: getActionUrl,
    getActionRouteText: getActionRouteText,
    normalizeActionSearchValue: normalizeActionSearchValue,
    compactActionSearchValue: compactActionSearchValue,
    getActionSearchText: getActionSearchText,
    actionMatchesQuery: actionMatchesQuery,
    isActionActive: isActive,
  });
})();
