// The multi-player page's shared state. Its scripts are plain scripts that
// share page-level names like the player's: this one holds the elements,
// the slot table, the state of the four slots, the page address and the
// per-library slot codes in local storage, the shared key bindings, the A-B
// state of each slot and the history dialog. The page sends no playback
// heartbeats; each video put on the wall counts one join on the server.
"use strict";
/* exported MULTI_SEEK_STEP_SECONDS, SWAP_AUTO_HIDE_MS, multiCaptureSaving, multiHoveredSlot */

var MP = window.SelvaneDomBuilders;
if (!MP) console.error("multi_player_core.js: SelvaneDomBuilders is missing");
MP.requireModules("multi_player_core.js", [
  "SelvaneWebShared", "SelvaneFeedback", "SelvaneModalState", "SelvanePlayerContext", "SelvaneLibraryVisibility",
  "SelvanePageAddress", "SelvanePlayerRules",
]);
var mpShared = window.SelvaneWebShared;
var mpText = MP.text;
var mpEl = MP.el;
var mpButton = MP.button;
var mpById = MP.byId;

var multiPlayerHeading = mpById("multiPlayerHeading");
var multiPlayerWall = mpById("multiPlayerWall");
var multiPlayerToolbar = mpById("multiPlayerToolbar");
var multiPlayAllButton = mpById("multiPlayAllButton");
var multiPauseAllButton = mpById("multiPauseAllButton");
var multiRestartAllButton = mpById("multiRestartAllButton");
var multiBackAllButton = mpById("multiBackAllButton");
var multiForwardAllButton = mpById("multiForwardAllButton");
var multiClearAllButton = mpById("multiClearAllButton");
var multiHistoryButton = mpById("multiHistoryButton");
var multiMaximizeButton = mpById("multiMaximizeButton");
var multiPickerModal = mpById("multiPickerModal");
var multiPickerTitle = mpById("multiPickerTitle");
var multiPickerHint = mpById("multiPickerHint");
var multiPickerClearButton = mpById("multiPickerClearButton");
var multiPickerCloseButton = mpById("multiPickerCloseButton");
var multiPickerSearchForm = mpById("multiPickerSearchForm");
var multiPickerSearchInput = mpById("multiPickerSearchInput");
var multiPickerTagFilters = mpById("multiPickerTagFilters");
var multiPickerList = mpById("multiPickerList");
var multiPickerPagination = mpById("multiPickerPagination");
var multiHistoryModal = mpById("multiHistoryModal");
var multiHistoryCount = mpById("multiHistoryCount");
var multiHistoryCloseButton = mpById("multiHistoryCloseButton");
var multiHistorySummary = mpById("multiHistorySummary");
var multiHistoryList = mpById("multiHistoryList");
var multiHistoryPagination = mpById("multiHistoryPagination");

var setMultiFeedback = window.SelvaneFeedback.create(mpById("multiPlayerFeedback"));

var MULTI_SEEK_STEP_SECONDS = 5;
var SWAP_AUTO_HIDE_MS = 3000;
var MULTI_STORAGE_PREFIX = "selvane-multi-player-library:";
var MULTI_STORAGE_OPTIONS = { prefix: MULTI_STORAGE_PREFIX, limit: 4 };

// Slot order is also the order of every search for a free slot.
var MULTI_SLOTS = [
  { key: "top", label: "左上", swaps: [["→", "right"], ["↓", "left"], ["↘", "bottom"]] },
  { key: "right", label: "右上", swaps: [["←", "top"], ["↓", "bottom"], ["↙", "left"]] },
  { key: "left", label: "左下", swaps: [["→", "bottom"], ["↑", "top"], ["↗", "right"]] },
  { key: "bottom", label: "右下", swaps: [["←", "left"], ["↑", "right"], ["↖", "top"]] },
];
var MULTI_SLOT_KEYS = MULTI_SLOTS.map(function (slot) {
  return slot.key;
});

var MULTI_DEFAULT_BINDINGS = mpShared.defaultShortcutKeys([
  "playPause", "restartPlayback", "seekBackwardShort", "seekForwardShort", "seekBackwardLong", "seekForwardLong",
  "capture", "abLoopSetStart", "abLoopSetEnd", "abLoopClear",
]);

var multiLibraryPath = "";
var multiLibraries = [];
var multiSlotsLibrary = null;
var multiUrlNamedSlots = false;
var multiUrlSlotCodes = {};
var multiSlotCodes = { top: "", right: "", left: "", bottom: "" };
var multiSlotVideos = { top: null, right: null, left: null, bottom: null };
var multiCapturedStates = {};
var multiAbStates = {};
var multiHoveredSlot = "";
var multiCaptureSaving = false;
var multiBindings = Object.assign({}, MULTI_DEFAULT_BINDINGS);
var multiPicker = {
  slot: "", query: "", page: 1, totalPages: 1, totalCount: 0, videos: [], tagGroups: [], filters: {}, pendingTagIds: [],
};
var multiHistory = { page: 1, totalPages: 1, totalCount: 0, totalJoinCount: 0, entries: [] };

function slotLabel(key) {
  for (var i = 0; i < MULTI_SLOTS.length; i += 1) if (MULTI_SLOTS[i].key === key) return MULTI_SLOTS[i].label;
  return "当前";
}

function slotHasCode(key) {
  return Boolean(multiSlotCodes[key]);
}

function anySlotFilled() {
  return MULTI_SLOT_KEYS.some(slotHasCode);
}

function videoName(video, code) {
  return mpText(video && video.fileName) || mpText(code) || "未命名视频";
}

function libraryDisplayName() {
  var found = null;
  multiLibraries.forEach(function (library) {
    if (mpText(library && library.rootPath) === multiLibraryPath) found = library;
  });
  return mpShared.getLibraryDisplayName(found || multiLibraryPath);
}

// Server-made addresses go into src and href only when they stay on this
// origin.
function sameOriginPath(value) {
  var raw = mpText(value);
  if (!raw) return "";
  try {
    var url = new URL(raw, window.location.href);
    return url.origin === window.location.origin ? url.pathname + url.search + url.hash : "";
  } catch (err) {
    return "";
  }
}

function posterOf(video, version) {
  var urls = Array.isArray(video && video.thumbnailUrls) ? video.thumbnailUrls : [];
  var raw = sameOriginPath(mpShared.resolveProxiedAssetURL(mpText(video && video.coverThumbnailUrl) || mpText(video && video.thumbnailUrl) || mpText(urls[0])));
  return raw ? mpShared.appendVersion(raw, version) : "";
}

function formatMultiDuration(seconds) {
  var value = Math.round(Number(seconds));
  if (!isFinite(value) || value <= 0) return "未知";
  var h = Math.floor(value / 3600);
  var m = Math.floor((value % 3600) / 60);
  var s = value % 60;
  var pad = MP.twoDigits;
  return (h > 0 ? pad(h) + ":" : "") + pad(m) + ":" + pad(s);
}

// Minutes and seconds (hours from one hour on), and the tenth when set.
function formatAbTime(seconds) {
  var value = Number(seconds);
  if (!isFinite(value) || value < 0) return "--:--";
  var tenths = Math.round(value * 10);
  var whole = Math.floor(tenths / 10);
  var tenth = tenths % 10;
  var pad = MP.twoDigits;
  var h = Math.floor(whole / 3600);
  var out = (h > 0 ? pad(h) + ":" : "") + pad(Math.floor((whole % 3600) / 60)) + ":" + pad(whole % 60);
  return tenth ? out + "." + tenth : out;
}

// The page address: the library, each filled slot's code and, while the
// picker is open, its slot, query, page and tag filters.
function multiPageQuery(withPicker) {
  var query = new URLSearchParams();
  window.SelvaneLibraryVisibility.appendSearchParams(query);
  if (multiLibraryPath) query.set("libraryPath", multiLibraryPath);
  MULTI_SLOT_KEYS.forEach(function (key) {
    if (multiSlotCodes[key]) query.set(key, multiSlotCodes[key]);
  });
  if (withPicker && multiPicker.slot) {
    query.set("pickerSlot", multiPicker.slot);
    if (multiPicker.query) query.set("pickerQ", multiPicker.query);
    if (multiPicker.page > 1) query.set("pickerPage", String(multiPicker.page));
    Object.keys(multiPicker.filters).forEach(function (group) {
      query.append("pickerTagId", String(multiPicker.filters[group]));
    });
  }
  return query;
}

function rewriteMultiAddress() {
  window.SelvanePageAddress.replaceSearch(multiPageQuery(true).toString());
}

function multiPlayerLink(code) {
  var pickerOpen = Boolean(multiPicker.slot) && window.SelvaneModalState && isMultiDialogOpen(multiPickerModal);
  return window.SelvanePlayerContext.buildPlayerUrl({
    videoCode: code,
    context: {
      route: "/multi-player.html",
      source: pickerOpen ? "multi-player-picker" : "multi-player",
      params: window.SelvanePlayerContext.paramsFromSearchParams(multiPageQuery(pickerOpen)),
    },
  });
}

function isMultiDialogOpen(node) {
  return node.getAttribute("aria-hidden") === "false";
}

function setMultiDialogOpen(node, open) {
  window.SelvaneModalState.setVisible(node, open);
}

function storedSlotCodes(libraryPath) {
  return mpShared.loadStoredCodeList(libraryPath, MULTI_STORAGE_OPTIONS);
}

function storeSlotCodes() {
  if (!multiLibraryPath) return;
  mpShared.saveStoredCodeList(
    multiLibraryPath,
    MULTI_SLOT_KEYS.map(function (key) {
      return multiSlotCodes[key];
    }),
    MULTI_STORAGE_OPTIONS
  );
}

// Stored lists of libraries the user no longer has are dropped.
function removeStaleSlotStorage() {
  var known = {};
  multiLibraries.forEach(function (library) {
    known[mpText(library && library.rootPath)] = true;
  });
  try {
    var stale = [];
    for (var i = 0; i < window.localStorage.length; i += 1) {
      var key = window.localStorage.key(i);
      if (key && key.indexOf(MULTI_STORAGE_PREFIX) === 0 && !known[key.slice(MULTI_STORAGE_PREFIX.length)]) stale.push(key);
    }
    stale.forEach(function (key) {
      window.localStorage.removeItem(key);
    });
  } catch (err) {
    // Storage is optional.
  }
}

// The user's keys for the ten actions this page knows; the digits and G
// are free here. A failed read keeps the defaults.
function normalizeMultiBindings(source) {
  var map = Object.assign({}, MULTI_DEFAULT_BINDINGS);
  var taken = {};
  var given = source && typeof source === "object" ? source : {};
  Object.keys(MULTI_DEFAULT_BINDINGS).forEach(function (action) {
    var wanted = mpShared.normalizeShortcutKeyLabel(given[action]);
    var chosen = wanted && !taken[wanted] ? wanted : MULTI_DEFAULT_BINDINGS[action];
    if (!taken[chosen]) taken[chosen] = action;
    map[action] = chosen;
  });
  return map;
}

function loadMultiBindings(onApplied) {
  return fetch("/api/settings/state", { cache: "no-store", credentials: "same-origin" })
    .then(function (response) {
      return response.ok ? response.json() : {};
    })
    .catch(function () {
      return {};
    })
    .then(function (data) {
      multiBindings = normalizeMultiBindings(data && data.playerShortcutBindings);
      onApplied();
    });
}

function multiActionForKey(key) {
  var actions = Object.keys(MULTI_DEFAULT_BINDINGS);
  for (var i = 0; i < actions.length; i += 1) if (multiBindings[actions[i]] === key) return actions[i];
  return "";
}

// A-B state per slot, in tenths of a second; a state without points is
// removed and a B at or before A is dropped.
function normalizeAbState(state, duration) {
  if (!state) return null;
  var clamp = function (value) {
    if (value === null || value === undefined || !isFinite(Number(value))) return null;
    var v = Math.max(0, Math.round(Number(value) * 10) / 10);
    return duration > 0 ? Math.min(v, Math.round(duration * 10) / 10) : v;
  };
  var a = clamp(state.startSecond);
  var b = clamp(state.endSecond);
  if (a !== null && b !== null && b <= a) b = null;
  if (a === null && b === null) return null;
  return { startSecond: a, endSecond: b, enabled: a !== null && b !== null };
}

function setAbState(key, state, duration) {
  var next = normalizeAbState(state, duration);
  if (next) multiAbStates[key] = next;
  else delete multiAbStates[key];
}

// History dialog.
function historyQuery(page) {
  var query = new URLSearchParams();
  window.SelvaneLibraryVisibility.appendSearchParams(query);
  if (multiLibraryPath) query.set("libraryPath", multiLibraryPath);
  if (page > 1) query.set("page", String(page));
  return query;
}

function fetchHistoryPage(page) {
  return fetch("/api/multi-player/history/state?" + historyQuery(page).toString(), { cache: "no-store", credentials: "same-origin" }).then(
    function (response) {
      return window.SelvaneJsonRequests.readJSON(response).then(function (data) {
        if (!response.ok) throw new Error(mpText(data && data.error) || "加载多视频播放历史失败：" + response.status);
        return data;
      });
    }
  );
}

function applyHistoryReply(data) {
  multiHistory.entries = Array.isArray(data.entries) ? data.entries : [];
  multiHistory.page = Math.max(1, Number(data.page) || 1);
  multiHistory.totalPages = Math.max(1, Number(data.totalPages) || 1);
  multiHistory.totalCount = Math.max(0, Number(data.totalCount) || 0);
  multiHistory.totalJoinCount = Math.max(0, Number(data.totalJoinCount) || 0);
  renderHistory();
}

function openHistoryDialog() {
  multiHistory = { page: 1, totalPages: 1, totalCount: 0, totalJoinCount: 0, entries: [] };
  setMultiDialogOpen(multiHistoryModal, true);
  multiHistoryCloseButton.focus();
  multiHistoryCount.textContent = "0";
  multiHistoryPagination.classList.add("hidden");
  multiHistoryList.textContent = "";
  if (!multiLibraryPath) {
    multiHistorySummary.textContent = "请选择一个视频库后查看多视频播放历史。";
    multiHistoryList.appendChild(mpEl("p", "muted", "请选择一个视频库后查看多视频播放历史。"));
    return Promise.resolve();
  }
  multiHistorySummary.textContent = "正在加载多视频播放历史。";
  return fetchHistoryPage(1)
    .then(applyHistoryReply)
    .catch(function (err) {
      var message = mpText(err && err.message) || "加载多视频播放历史失败。";
      multiHistorySummary.textContent = message;
      setMultiFeedback(message, true);
    });
}

function closeHistoryDialog() {
  setMultiDialogOpen(multiHistoryModal, false);
  multiHistoryButton.focus({ preventScroll: true });
}

function changeHistoryPage(delta) {
  var previous = multiHistory.page;
  var next = previous + delta;
  if (next < 1 || next > multiHistory.totalPages) return Promise.resolve();
  multiHistory.page = next;
  return fetchHistoryPage(next)
    .then(applyHistoryReply)
    .catch(function () {
      multiHistory.page = previous;
      setMultiFeedback(delta < 0 ? "加载上一页历史失败。" : "加载下一页历史失败。", true);
    });
}

function historyEntryCard(entry) {
  var code = mpText(entry.uniqueCode);
  var href = multiPlayerLink(code);
  var card = mpEl("article", "multi-player-card");
  var thumb = mpEl("a", "multi-player-card-thumb");
  thumb.href = href;
  thumb.target = "_blank";
  thumb.rel = "noopener";
  var poster = posterOf(entry, mpText(entry.updatedAt) || mpText(entry.lastJoinedAt));
  if (poster) {
    var img = mpEl("img");
    img.src = poster;
    img.alt = "";
    img.loading = "lazy";
    thumb.appendChild(img);
  } else {
    thumb.appendChild(mpEl("span", "muted", "暂无缩略图"));
  }
  card.appendChild(thumb);
  var body = mpEl("div", "multi-player-card-body");
  var title = mpEl("a", "multi-player-card-title", videoName(entry, code));
  title.href = href;
  title.target = "_blank";
  title.rel = "noopener";
  body.appendChild(title);
  body.appendChild(mpEl("p", "multi-player-card-meta", [
    "加入 " + (Number(entry.joinCount) || 0) + " 次", "最近加入 " + mpShared.formatDate(entry.lastJoinedAt),
    "首次加入 " + mpShared.formatDate(entry.firstJoinedAt),
  ].join("  ·  ")));
  body.appendChild(mpEl("p", "multi-player-card-meta", [
    "视频时长 " + formatMultiDuration(entry.durationSeconds), "文件大小 " + mpShared.formatBytes(entry.fileSize),
    "码率 " + mpShared.formatBitRate(entry.bitRate), "内容更新 " + mpShared.formatDate(entry.updatedAt),
  ].join("  ·  ")));
  body.appendChild(mpEl("p", "multi-player-card-path muted", mpText(entry.currentPath)));
  card.appendChild(body);
  return card;
}

function renderHistory() {
  multiHistoryCount.textContent = String(multiHistory.totalCount);
  multiHistorySummary.textContent = libraryDisplayName() + " 已记录 " + multiHistory.totalCount + " 个视频的多视频播放历史，累计加入 " +
    multiHistory.totalJoinCount + " 次。按最近加入时间倒序显示。";
  multiHistoryList.textContent = "";
  if (!multiHistory.entries.length) {
    multiHistoryList.appendChild(mpEl("p", "muted", "这个视频库还没有多视频播放历史。加入过多视频播放后，这里会自动出现记录。"));
  }
  multiHistory.entries.forEach(function (entry) {
    multiHistoryList.appendChild(historyEntryCard(entry));
  });
  renderPagination(multiHistoryPagination, multiHistory.page, multiHistory.totalPages, multiHistory.entries.length > 0,
    "  ·  共 " + multiHistory.totalCount + " 条记录", changeHistoryPage);
}

// Shared by the picker and the history: hidden with at most one page.
function renderPagination(node, page, pages, shown, suffix, change) {
  node.textContent = "";
  var visible = shown && pages > 1;
  node.classList.toggle("hidden", !visible);
  if (!visible) return;
  var prev = mpButton("ghost-button", "上一页");
  prev.disabled = page <= 1;
  prev.addEventListener("click", function () {
    change(-1);
  });
  var next = mpButton("ghost-button", "下一页");
  next.disabled = page >= pages;
  next.addEventListener("click", function () {
    change(1);
  });
  node.appendChild(prev);
  node.appendChild(mpEl("span", "player-entry-page", "第 " + page + " 页 / 共 " + pages + " 页" + suffix));
  node.appendChild(next);
}
