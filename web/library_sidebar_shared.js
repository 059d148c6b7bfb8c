// What the parts of the library sidebar share: texts and sizes as the
// sidebar prints them, the JSON and cover-upload requests (whose failures
// carry the server's own error text), small element builders, the action
// URL rules and the remembered scroll position per visibility mode.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebarShared) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibrarySidebarShared: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneLibrarySidebarShared", [
    "SelvaneJsonRequests", "SelvaneLibraryVisibility", "SelvaneSharedNavBase", "SelvaneLibraryActions",
  ])) return;
  var text = D.text;
  var el = D.el;
  var button = D.button;
  var readJSON = window.SelvaneJsonRequests.readJSON;

  var SCROLL_KEY = "selvane.librarySidebarScroll";
  var NEAR_BOTTOM_PX = 24;

  function getVisibilityMode() {
    return window.SelvaneLibraryVisibility.getMode();
  }

  function getDisplayName(library) {
    return window.SelvaneSharedNavBase.getLibraryDisplayName(library);
  }

  function formatSize(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit += 1;
    }
    var digits = unit === 0 || n >= 100 ? 0 : n >= 10 ? 1 : 2;
    return n.toFixed(digits) + " " + units[unit];
  }

  var countFormat = new Intl.NumberFormat("zh-CN");
  function formatCount(value) {
    var n = Number(value);
    return countFormat.format(isFinite(n) ? n : 0);
  }

  function formatDateTime(value, fallback) {
    var raw = text(value);
    if (!raw) return fallback;
    var date = new Date(raw);
    if (isNaN(date.getTime()) || date.getTime() <= 0 || date.getUTCFullYear() <= 1) return fallback;
    return date.toLocaleString("zh-CN", { hour12: false });
  }

  function hasScanned(library) {
    return formatDateTime(library && library.lastScannedAt, "") !== "";
  }

  function coverUrl(library) {
    var url = text(library && library.thumbnailUrl);
    if (!url || (library && library.thumbnailCustomized)) return url;
    var version = text(library.lastScannedAt) || text(library.updatedAt);
    if (window.SelvaneWebShared) return window.SelvaneWebShared.appendVersion(url, version);
    if (!version) return url;
    return url + (url.indexOf("?") >= 0 ? "&" : "?") + "v=" + encodeURIComponent(version);
  }

  function post(path, body) {
    return window.SelvaneJsonRequests.postJSON(path, body, "请求失败");
  }

  async function uploadThumbnail(path, file) {
    var form = new FormData();
    form.append("path", path);
    form.append("thumbnail", file);
    var response = await fetch("/api/libraries/thumbnail", { method: "POST", body: form });
    var data = await readJSON(response);
    if (!response.ok) throw new Error(text(data && data.error) || "上传视频库缩略图失败");
    return data || {};
  }

  // The action catalogue comes from the navigation base.
  function getActions() {
    return window.SelvaneLibraryActions.actions;
  }

  function getActionIds() {
    return getActions().map(function (a) { return a.id; });
  }

  function normalizeOrder(ids) {
    var known = getActionIds();
    var out = [];
    (Array.isArray(ids) ? ids : []).forEach(function (entry) {
      var id = text(entry);
      if (id === "personLibrary2Button") id = "personLibraryButton";
      if (!id || known.indexOf(id) < 0 || out.indexOf(id) >= 0) return;
      out.push(id);
    });
    known.forEach(function (id) {
      if (out.indexOf(id) < 0) out.push(id);
    });
    return out;
  }

  function buildActionUrl(action, libraryPath) {
    if (window.SelvaneLibraryActions) {
      return window.SelvaneLibraryActions.buildUrl(action.pathname, libraryPath, action.extraSearch);
    }
    var query = new URLSearchParams();
    if (getVisibilityMode() === "hidden") query.set("libraryVisibility", "hidden");
    if (text(libraryPath)) query.set("libraryPath", text(libraryPath));
    Object.keys(action.extraSearch || {}).forEach(function (key) {
      var value = action.extraSearch[key];
      if (value !== undefined && value !== null && value !== "") query.set(key, String(value));
    });
    var search = query.toString();
    return action.pathname + (search ? "?" + search : "");
  }

  function isActionActive(action, libraryPath) {
    if (window.SelvaneLibraryActions) return window.SelvaneLibraryActions.isActive(action, libraryPath);
    return false;
  }

  function readScrollStore() {
    try {
      var raw = window.sessionStorage.getItem(SCROLL_KEY);
      var store = raw ? JSON.parse(raw) : {};
      return store && typeof store === "object" ? store : {};
    } catch (err) {
      return {};
    }
  }

  function loadScrollState(mode) {
    var record = readScrollStore()[mode];
    if (!record || typeof record !== "object") return null;
    return { scrollTop: Math.max(0, Number(record.scrollTop) || 0), nearBottom: record.nearBottom === true };
  }

  function storeScrollState(mode, state) {
    try {
      var store = readScrollStore();
      if (state) store[mode] = { scrollTop: state.scrollTop, nearBottom: state.nearBottom };
      else delete store[mode];
      if (Object.keys(store).length) window.sessionStorage.setItem(SCROLL_KEY, JSON.stringify(store));
      else window.sessionStorage.removeItem(SCROLL_KEY);
    } catch (err) {
      // Storage is optional.
    }
  }

  function readScroll(node) {
    var range = Math.max(0, node.scrollHeight - node.clientHeight);
    var top = Math.min(range, Math.max(0, node.scrollTop));
    return { scrollTop: Math.round(top), nearBottom: range > 0 && range - top <= NEAR_BOTTOM_PX };
  }

  function applyScroll(node, state) {
    if (!node || !state) return;
    var range = Math.max(0, node.scrollHeight - node.clientHeight);
    node.scrollTop = state.nearBottom ? range : Math.min(range, Math.max(0, state.scrollTop));
  }

  function modalVisible(node) {
    return Boolean(node) && node.getAttribute("aria-hidden") === "false";
  }

  function setModalVisible(node, visible) {
    if (window.SelvaneModalState) window.SelvaneModalState.setVisible(node, visible);
    else {
      node.classList.toggle("hidden", !visible);
      node.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  window.SelvaneLibrarySidebarShared = Object.freeze({
    text: text,
    el: el,
    button: button,
    getVisibilityMode: getVisibilityMode,
    getDisplayName: getDisplayName,
    formatSize: formatSize,
    formatCount: formatCount,
    formatDateTime: formatDateTime,
    hasScanned: hasScanned,
    coverUrl: coverUrl,
    postJSON: post,
    uploadThumbnail: uploadThumbnail,
    getActions: getActions,
    getActionIds: getActionIds,
    normalizeOrder: normalizeOrder,
    buildActionUrl: buildActionUrl,
    isActionActive: isActionActive,
    loadScrollState: loadScrollState,
    storeScrollState: storeScrollState,
    readScroll: readScroll,
    applyScroll: applyScroll,
    modalVisible: modalVisible,
    setModalVisible: setModalVisible,
  });
})();
