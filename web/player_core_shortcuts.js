// The player's keyboard shortcuts: fourteen actions with a key each, kept
// per user by the server so that every browser and the multi-player page
// use the same keys, plus the fixed digit jumps (0-9 to a tenth of the
// video, G cycling through them). The shortcut dialog shows the keys and
// takes a new key for one action at a time; a key that is fixed or already
// bound is refused, so a saved map never binds one key twice. An older map
// kept in this browser is moved to the server once and then removed.
"use strict";
// Hooks the page calls by name through callPlayerHook.
/* exported startPlayerShortcuts, getPlayerShortcutKey, renderPlayerShortcutDialog, restorePlayerShortcutDefaults,
   stopPlayerShortcutCapture, isPlayerShortcutCaptureRunning */

var DEFAULT_PLAYER_SHORTCUT_BINDINGS = [
  { action: "playPause", key: "Space", label: "播放 / 暂停" },
  { action: "restartPlayback", key: "R", label: "从头开始播放" },
  { action: "seekBackwardShort", key: "Left", label: "后退 5 秒" },
  { action: "seekForwardShort", key: "Right", label: "前进 5 秒" },
  { action: "seekBackwardLong", key: "D", label: "后退 10 秒" },
  { action: "seekForwardLong", key: "F", label: "前进 10 秒" },
  { action: "volumeUp", key: "Up", label: "增大音量" },
  { action: "volumeDown", key: "Down", label: "减小音量" },
  { action: "muteToggle", key: "M", label: "静音 / 取消静音" },
  { action: "fullscreenToggle", key: "E", label: "全屏 / 退出全屏" },
  { action: "capture", key: "T", label: "截图" },
  { action: "abLoopSetStart", key: "A", label: "设置 A 点" },
  { action: "abLoopSetEnd", key: "B", label: "设置 B 点" },
  { action: "abLoopClear", key: "C", label: "清除" },
];
var PLAYER_SEEK_PERCENT_KEYS = ["0", "1", "2", "3", "4", "5", "6", "7", "8", "9"];
var PLAYER_SEEK_CYCLE_KEY = "G";
var PLAYER_SHORTCUT_ROWS = [
  { text: "播放 / 暂停", actions: ["playPause"] },
  { text: "从头开始播放", actions: ["restartPlayback"] },
  { text: "后退 / 前进 5 秒", actions: ["seekBackwardShort", "seekForwardShort"] },
  { text: "后退 / 前进 10 秒", actions: ["seekBackwardLong", "seekForwardLong"] },
  { text: "增大 / 减小音量", actions: ["volumeUp", "volumeDown"] },
  { text: "静音 / 取消静音", actions: ["muteToggle"] },
  { text: "全屏 / 退出全屏", actions: ["fullscreenToggle"] },
  { text: "跳转到视频 0% - 90% 位置；按 G 在 0-9 间循环", fixed: ["0-9", PLAYER_SEEK_CYCLE_KEY] },
  { text: "暂停当前播放并截图保存", actions: ["capture"] },
  { text: "A 点 / B 点 / 清除", actions: ["abLoopSetStart", "abLoopSetEnd", "abLoopClear"] },
];
var LEGACY_PLAYER_SHORTCUTS_KEY = "selvane-player-shortcuts:v1";
var SEEK_BADGE_MS = 900;
var SHORTCUT_IGNORED_TARGETS = "button, a, input, textarea, select, [contenteditable]:not([contenteditable='false'])";

var playerShortcutBindings = defaultPlayerShortcutMap();
var playerShortcutSaveVersion = 0;
var playerShortcutCaptureAction = "";
var percentCycleIndex = 0;
var percentCycleVideoCode = "";
var seekBadgeTimer = 0;

var playerShortcutRows = byId("playerShortcutRows");
var playerShortcutModalHint = byId("playerShortcutModalHint");

function defaultPlayerShortcutMap() {
  var map = {};
  DEFAULT_PLAYER_SHORTCUT_BINDINGS.forEach(function (entry) {
    map[entry.action] = entry.key;
  });
  return map;
}

function shortcutActionLabel(action) {
  for (var i = 0; i < DEFAULT_PLAYER_SHORTCUT_BINDINGS.length; i += 1) {
    if (DEFAULT_PLAYER_SHORTCUT_BINDINGS[i].action === action) return DEFAULT_PLAYER_SHORTCUT_BINDINGS[i].label;
  }
  return "快捷键";
}

function isFixedShortcutKey(key) {
  return key === PLAYER_SEEK_CYCLE_KEY || PLAYER_SEEK_PERCENT_KEYS.indexOf(key) >= 0;
}

// Any map the page receives: valid, unfixed and unshared labels are kept,
// every other action keeps its default. When a default is itself taken the
// key is shared, and the earlier action in table order wins on a press.
function normalizePlayerShortcutBindingsObject(source) {
  var map = defaultPlayerShortcutMap();
  var taken = {};
  var given = source && typeof source === "object" ? source : {};
  DEFAULT_PLAYER_SHORTCUT_BINDINGS.forEach(function (entry) {
    var wanted = normalizeShortcutKeyLabel(given[entry.action]);
    var chosen = wanted && !isFixedShortcutKey(wanted) && !taken[wanted] ? wanted : entry.key;
    if (!taken[chosen]) taken[chosen] = entry.action;
    map[entry.action] = chosen;
  });
  return map;
}

function sameShortcutMap(a, b) {
  return DEFAULT_PLAYER_SHORTCUT_BINDINGS.every(function (entry) {
    return a[entry.action] === b[entry.action];
  });
}

function getPlayerShortcutKey(action) {
  return playerShortcutBindings[action] || defaultPlayerShortcutMap()[action] || "";
}

function shortcutActionForKey(key) {
  for (var i = 0; i < DEFAULT_PLAYER_SHORTCUT_BINDINGS.length; i += 1) {
    var action = DEFAULT_PLAYER_SHORTCUT_BINDINGS[i].action;
    if (playerShortcutBindings[action] === key) return action;
  }
  return "";
}

function applyPlayerShortcutBindings(nextBindings) {
  playerShortcutBindings = normalizePlayerShortcutBindingsObject(nextBindings);
  renderShortcutBoundLabels();
  renderShortcutList();
}

// The titles of the controls that name their key; the A-B chips and the
// capture button take theirs from getPlayerShortcutKey when they redraw.
function renderShortcutBoundLabels() {
  renderCaptureButtonState();
  renderAbLoopState();
  renderCustomPlaybackControls();
}

function readLegacyShortcutMap() {
  var raw = readStorage(LEGACY_PLAYER_SHORTCUTS_KEY);
  if (!raw) return null;
  try {
    var parsed = JSON.parse(raw);
    return parsed && typeof parsed === "object" ? normalizePlayerShortcutBindingsObject(parsed) : null;
  } catch (err) {
    return null;
  }
}

function requestShortcutSettings(init, fallback) {
  return fetch("/api/settings/state", Object.assign({ cache: "no-store", credentials: "same-origin" }, init || {})).then(
    function (response) {
      return response
        .json()
        .catch(function () {
          return {};
        })
        .then(function (data) {
          if (!response.ok) throw new Error(textOf(data && data.error) || fallback);
          return data || {};
        });
    }
  );
}

function postShortcutSettings(map, fallback) {
  return requestShortcutSettings(
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ playerShortcutBindings: map }) },
    fallback
  );
}

function initializePlayerShortcutBindings() {
  var legacy = readLegacyShortcutMap();
  var browserMap = legacy || defaultPlayerShortcutMap();
  return requestShortcutSettings(null, "加载播放器快捷键失败")
    .then(function (data) {
      var serverMap = normalizePlayerShortcutBindingsObject(data.playerShortcutBindings);
      var defaults = defaultPlayerShortcutMap();
      if (sameShortcutMap(serverMap, defaults) && !sameShortcutMap(browserMap, defaults)) {
        return postShortcutSettings(browserMap, "加载播放器快捷键失败").then(function (saved) {
          applyPlayerShortcutBindings(saved.playerShortcutBindings);
          removeStorage(LEGACY_PLAYER_SHORTCUTS_KEY);
        });
      }
      applyPlayerShortcutBindings(serverMap);
      removeStorage(LEGACY_PLAYER_SHORTCUTS_KEY);
      return undefined;
    })
    .catch(function (err) {
      applyPlayerShortcutBindings(browserMap);
      setFeedback(failureMessage(err, "加载服务端播放器快捷键失败，已使用当前浏览器中的快捷键配置。"), true);
    });
}

// Overlapping saves: only the newest one's answer (or failure) is applied.
function persistPlayerShortcutBindings(previousBindings, successMessage) {
  playerShortcutSaveVersion += 1;
  var version = playerShortcutSaveVersion;
  return postShortcutSettings(playerShortcutBindings, "保存播放器快捷键失败。")
    .then(function (data) {
      if (version !== playerShortcutSaveVersion) return;
      applyPlayerShortcutBindings(data.playerShortcutBindings);
      removeStorage(LEGACY_PLAYER_SHORTCUTS_KEY);
      setFeedback(successMessage);
    })
    .catch(function (err) {
      if (version !== playerShortcutSaveVersion) return;
      applyPlayerShortcutBindings(previousBindings);
      setFeedback(failureMessage(err, "保存播放器快捷键失败。"), true);
    });
}

function resetPlayerShortcutBindingsToDefaults() {
  var previous = Object.assign({}, playerShortcutBindings);
  playerShortcutCaptureAction = "";
  applyPlayerShortcutBindings(defaultPlayerShortcutMap());
  return persistPlayerShortcutBindings(previous, "已恢复默认播放器快捷键。");
}

function restorePlayerShortcutDefaults() {
  return resetPlayerShortcutBindingsToDefaults();
}

// Binds a key to an action unless it is fixed or another action's; the
// refusal is the returned text.
function updateShortcutBinding(slot, nextKey) {
  var key = normalizeShortcutKeyLabel(nextKey);
  if (!key) return "";
  if (isFixedShortcutKey(key)) return "快捷键 " + key + " 已用于固定跳转功能。";
  var owner = shortcutActionForKey(key);
  if (owner && owner !== slot) return "快捷键 " + key + " 已用于“" + shortcutActionLabel(owner) + "”。";
  var previous = Object.assign({}, playerShortcutBindings);
  var next = Object.assign({}, playerShortcutBindings);
  next[slot] = key;
  playerShortcutCaptureAction = "";
  applyPlayerShortcutBindings(next);
  persistPlayerShortcutBindings(previous, "已将“" + shortcutActionLabel(slot) + "”改为 " + key + "。");
  return "";
}

function handleShortcutCaptureKeydown(event) {
  event.preventDefault();
  event.stopPropagation();
  if (event.key === "Escape") {
    stopPlayerShortcutCapture();
    return;
  }
  var key = normalizeShortcutKeyLabel(event.key);
  if (!key) return;
  var refusal = updateShortcutBinding(playerShortcutCaptureAction, key);
  if (refusal) setFeedback(refusal, true);
}

function isPlayerShortcutCaptureRunning() {
  return Boolean(playerShortcutCaptureAction);
}

function stopPlayerShortcutCapture() {
  if (!playerShortcutCaptureAction) return;
  playerShortcutCaptureAction = "";
  renderShortcutList();
}

function toggleShortcutCapture(action) {
  playerShortcutCaptureAction = playerShortcutCaptureAction === action ? "" : action;
  renderShortcutList();
}

function renderShortcutHint() {
  playerShortcutModalHint.textContent = playerShortcutCaptureAction
    ? "正在修改“" + shortcutActionLabel(playerShortcutCaptureAction) + "”，请按下一个新按键。按 Esc 取消。"
    : "点击右侧快捷键即可修改，按 Esc 取消修改；数字 0-9 与 G 循环跳转保持固定。";
}

function shortcutKeyButton(action) {
  var capturing = playerShortcutCaptureAction === action;
  var node = makeButton("player-shortcut-key", capturing ? "按下按键" : getPlayerShortcutKey(action));
  node.setAttribute("data-action", action);
  node.setAttribute("aria-pressed", capturing ? "true" : "false");
  node.title = "点击修改：" + shortcutActionLabel(action);
  node.addEventListener("click", function () {
    toggleShortcutCapture(action);
    var again = playerShortcutRows.querySelector('[data-action="' + action + '"]');
    if (again) again.focus();
  });
  return node;
}

function renderShortcutList() {
  renderShortcutHint();
  playerShortcutRows.textContent = "";
  PLAYER_SHORTCUT_ROWS.forEach(function (row) {
    var tr = el("tr");
    tr.appendChild(el("td", "", row.text));
    var keys = el("td", "player-shortcut-keys");
    if (row.fixed) {
      row.fixed.forEach(function (key) {
        keys.appendChild(el("kbd", "player-shortcut-fixed", key));
      });
    } else {
      row.actions.forEach(function (action) {
        keys.appendChild(shortcutKeyButton(action));
      });
    }
    tr.appendChild(keys);
    playerShortcutRows.appendChild(tr);
  });
}

function renderPlayerShortcutDialog() {
  renderShortcutBoundLabels();
  renderShortcutList();
}

function showSeekBadge(digit) {
  playerSeekBadge.textContent = digit;
  playerSeekBadge.classList.remove("hidden");
  window.clearTimeout(seekBadgeTimer);
  seekBadgeTimer = window.setTimeout(function () {
    playerSeekBadge.classList.add("hidden");
  }, SEEK_BADGE_MS);
}

// G steps through 0 %, 10 %, ... 90 % and starts at 0 % for every video.
function seekToNextCyclePercent() {
  if (percentCycleVideoCode !== currentVideoCode) {
    percentCycleVideoCode = currentVideoCode;
    percentCycleIndex = 0;
  }
  seekVideoToPercent(percentCycleIndex / 10);
  percentCycleIndex = (percentCycleIndex + 1) % 10;
}

// A button the key stands for is pressed only while it is enabled.
function pressEnabled(node) {
  if (node && !node.disabled) node.click();
}

function triggerShortcutAction(slot) {
  switch (slot) {
    case "playPause":
      return togglePlayback();
    case "restartPlayback":
      return restartPlaybackFromBeginning(true);
    case "seekBackwardShort":
      return seekVideoBy(-SEEK_STEP_SECONDS);
    case "seekForwardShort":
      return seekVideoBy(SEEK_STEP_SECONDS);
    case "seekBackwardLong":
      return seekVideoBy(-LONG_SEEK_STEP_SECONDS);
    case "seekForwardLong":
      return seekVideoBy(LONG_SEEK_STEP_SECONDS);
    case "volumeUp":
    case "volumeDown": {
      var current = finiteNumber(playerVideo.volume, 0);
      setVideoVolume(Math.round((current + (slot === "volumeUp" ? VOLUME_STEP : -VOLUME_STEP)) * 10) / 10);
      return showPlayerOverlays(true);
    }
    case "muteToggle":
      toggleMute();
      return showPlayerOverlays(true);
    case "fullscreenToggle":
      return toggleFullscreen();
    case "capture":
      return pressEnabled(playerCaptureButton);
    case "abLoopSetStart":
      return pressEnabled(playerAbStartButton);
    case "abLoopSetEnd":
      return pressEnabled(playerAbEndButton);
    case "abLoopClear":
      return pressEnabled(playerAbClearButton);
    default:
      return undefined;
  }
}

function handlePlayerShortcuts(event) {
  if (isDialogOpen(playerNameModal) || isDialogOpen(playerPersonModal)) return;
  if (isDialogOpen(playerShortcutModal)) {
    if (playerShortcutCaptureAction) handleShortcutCaptureKeydown(event);
    return;
  }
  if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  var target = event.target;
  if (target && target.closest && target.closest(SHORTCUT_IGNORED_TARGETS)) return;
  if (target && target.isContentEditable) return;
  var key = normalizeShortcutKeyLabel(event.key);
  if (!key) return;
  if (key === PLAYER_SEEK_CYCLE_KEY) {
    event.preventDefault();
    seekToNextCyclePercent();
    return;
  }
  if (PLAYER_SEEK_PERCENT_KEYS.indexOf(key) >= 0) {
    event.preventDefault();
    seekVideoToPercent(Number(key) / 10);
    showSeekBadge(key);
    return;
  }
  var action = shortcutActionForKey(key);
  if (!action) return;
  event.preventDefault();
  triggerShortcutAction(action);
}

function startPlayerShortcuts() {
  renderShortcutBoundLabels();
  renderShortcutList();
  window.addEventListener("keydown", handlePlayerShortcuts);
  return initializePlayerShortcutBindings();
}
