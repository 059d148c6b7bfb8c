// The four players of the multi-player page: drawing a slot, keeping each
// video's time, volume and rate across clears, swaps and new assignments,
// copy and swap, the slot controls that show under the pointer, the A-B
// loop of each slot, the keys that act on the slot under the mouse, and the
// capture of that slot's frame.
"use strict";

var multiSlotNodes = {};
var multiControlTimers = {};
var multiPointerInside = {};

// Elements that keep their own keys (and the video, which gives up focus).
var MULTI_KEY_IGNORED_TARGETS =
  "button, a, input, textarea, select, summary, label, [contenteditable]:not([contenteditable='false']), [role='button']";

function slotVideo(key) {
  return multiSlotNodes[key] && multiSlotNodes[key].video;
}

function slotDuration(key) {
  var d = Number(slotVideo(key) && slotVideo(key).duration);
  return isFinite(d) && d > 0 ? d : 0;
}

function startPlaying(video) {
  var started = video.play();
  if (started && typeof started.catch === "function") started.catch(function () {});
}

// Before any change of the slots the state of every playing element is
// kept, so that a video that stays (or moves) goes on where it was.
function captureSlotStates() {
  MULTI_SLOT_KEYS.forEach(function (key) {
    var video = slotVideo(key);
    var code = video && video.getAttribute("data-code");
    if (!code) return;
    multiCapturedStates[key] = {
      code: code, currentTime: Number(video.currentTime) || 0, paused: video.paused || video.ended,
      muted: video.muted, volume: video.volume, playbackRate: video.playbackRate,
    };
  });
}

function restoreCapturedState(key, video, code) {
  var state = multiCapturedStates[key];
  if (!state || state.code !== code) {
    delete multiCapturedStates[key];
    video.autoplay = true;
    return;
  }
  video.muted = state.muted;
  video.volume = state.volume;
  video.playbackRate = state.playbackRate;
  video.defaultPlaybackRate = state.playbackRate;
  video.autoplay = !state.paused;
  var seek = function () {
    var duration = Number(video.duration);
    var target = isFinite(duration) && duration > 0 ? Math.min(state.currentTime, Math.max(0, duration - 0.1)) : state.currentTime;
    video.currentTime = Math.max(0, target);
    if (!state.paused) startPlaying(video);
  };
  video.addEventListener("loadedmetadata", seek, { once: true });
}

function emptySlotVideo(video) {
  video.pause();
  video.classList.add("hidden");
  if (video.getAttribute("data-code") || video.getAttribute("src")) {
    video.removeAttribute("src");
    video.removeAttribute("poster");
    video.removeAttribute("data-code");
    video.load();
  }
}

function swapTitle(target) {
  return "与" + slotLabel(target) + "视频交换";
}

function buildSlot(slot) {
  var key = slot.key;
  var node = mpEl("div", "multi-player-slot");
  node.setAttribute("data-slot", key);
  var frame = mpEl("div", "multi-player-frame");
  var video = mpEl("video", "multi-player-video hidden");
  video.controls = true;
  video.muted = true;
  video.playsInline = true;
  video.preload = "metadata";
  video.tabIndex = -1;
  video.setAttribute("controlslist", "nodownload noremoteplayback noplaybackrate");
  video.setAttribute("disablepictureinpicture", "");
  video.setAttribute("disableremoteplayback", "");
  ["focus", "click", "pointerup", "touchend"].forEach(function (type) {
    video.addEventListener(type, function () {
      window.setTimeout(function () {
        video.blur();
      }, 0);
    });
  });
  ["timeupdate", "play", "seeked", "ended"].forEach(function (type) {
    video.addEventListener(type, function () {
      keepSlotInsideLoop(key);
    });
  });
  ["loadedmetadata", "durationchange", "emptied"].forEach(function (type) {
    video.addEventListener(type, function () {
      renderSlotAb(key);
    });
  });
  frame.appendChild(video);
  var placeholder = mpEl("div", "multi-player-placeholder");
  placeholder.appendChild(mpEl("strong", "", slot.label));
  placeholder.appendChild(mpEl("span", "muted", "点击 + 选择视频"));
  frame.appendChild(placeholder);

  var controls = mpEl("div", "multi-player-slot-controls");
  var picker = mpButton("multi-player-slot-button multi-player-picker-button", "+");
  picker.addEventListener("click", function () {
    onSlotPickerButton(key);
  });
  var copy = mpButton("multi-player-slot-button multi-player-copy-button", "复制");
  copy.addEventListener("click", function () {
    copySlot(key);
  });
  controls.appendChild(picker);
  controls.appendChild(copy);
  var swaps = slot.swaps.map(function (pair) {
    var swap = mpButton("multi-player-slot-button multi-player-swap-button", pair[0]);
    swap.title = swapTitle(pair[1]);
    swap.setAttribute("aria-label", swapTitle(pair[1]));
    swap.setAttribute("data-target", pair[1]);
    swap.addEventListener("click", function () {
      swapSlots(key, pair[1]);
    });
    controls.appendChild(swap);
    return swap;
  });
  frame.appendChild(controls);

  var titleLine = mpEl("div", "multi-player-slot-title hidden");
  var titleLink = mpEl("a");
  titleLink.target = "_blank";
  titleLink.rel = "noopener";
  titleLine.appendChild(titleLink);
  frame.appendChild(titleLine);

  var ab = mpEl("div", "multi-player-ab hidden");
  var abStart = mpButton("multi-player-ab-button", "A --:--");
  var abEnd = mpButton("multi-player-ab-button", "B --:--");
  var abClear = mpButton("multi-player-ab-button", "清除");
  var abStatus = mpEl("span", "multi-player-ab-status");
  abStart.addEventListener("click", function () {
    setSlotAbStart(key);
  });
  abEnd.addEventListener("click", function () {
    setSlotAbEnd(key);
  });
  abClear.addEventListener("click", function () {
    clearSlotAb(key);
  });
  [abStart, abEnd, abClear, abStatus].forEach(function (child) {
    ab.appendChild(child);
  });
  frame.appendChild(ab);
  node.appendChild(frame);

  bindSlotControlVisibility(key, node);
  multiSlotNodes[key] = {
    node: node, video: video, placeholder: placeholder, picker: picker, copy: copy, swaps: swaps,
    titleLine: titleLine, titleLink: titleLink, ab: ab, abStart: abStart, abEnd: abEnd, abClear: abClear, abStatus: abStatus,
  };
  return node;
}

function buildSlots() {
  multiPlayerWall.textContent = "";
  MULTI_SLOTS.forEach(function (slot) {
    multiPlayerWall.appendChild(buildSlot(slot));
  });
}

// Controls show under the pointer and leave 3 s after its last move; focus
// inside keeps them.
function showSlotControls(key, withTimer) {
  multiHoveredSlot = key;
  MULTI_SLOT_KEYS.forEach(function (other) {
    if (other !== key) hideSlotControls(other);
  });
  multiSlotNodes[key].node.classList.add("controls-visible");
  window.clearTimeout(multiControlTimers[key]);
  if (withTimer && !multiSlotNodes[key].node.contains(document.activeElement)) {
    multiControlTimers[key] = window.setTimeout(function () {
      hideSlotControls(key);
    }, SWAP_AUTO_HIDE_MS);
  }
}

function hideSlotControls(key) {
  window.clearTimeout(multiControlTimers[key]);
  multiSlotNodes[key].node.classList.remove("controls-visible");
}

function bindSlotControlVisibility(key, node) {
  ["mouseenter", "pointerdown", "pointermove"].forEach(function (type) {
    node.addEventListener(type, function () {
      multiPointerInside[key] = true;
      showSlotControls(key, true);
    });
  });
  node.addEventListener("mouseleave", function () {
    multiPointerInside[key] = false;
    if (!node.contains(document.activeElement)) hideSlotControls(key);
  });
  node.addEventListener("focusin", function () {
    showSlotControls(key, false);
  });
  node.addEventListener("focusout", function (event) {
    if (node.contains(event.relatedTarget)) return;
    if (multiPointerInside[key]) showSlotControls(key, true);
    else hideSlotControls(key);
  });
  node.addEventListener("pointerup", function (event) {
    var pressed = event.target.closest && event.target.closest("button");
    if (pressed) {
      window.setTimeout(function () {
        pressed.blur();
      }, 0);
    }
  });
}

function drawSlot(key) {
  var parts = multiSlotNodes[key];
  var code = multiSlotCodes[key];
  var video = multiSlotVideos[key];
  parts.swaps.forEach(function (swap) {
    swap.disabled = !code && !slotHasCode(swap.getAttribute("data-target"));
  });
  parts.node.classList.toggle("is-empty", !code);
  if (!code) {
    parts.picker.textContent = "+";
    parts.picker.title = "选择视频";
    parts.picker.setAttribute("aria-label", "选择视频");
    parts.copy.classList.add("hidden");
    parts.titleLine.classList.add("hidden");
    parts.placeholder.classList.remove("hidden");
    parts.ab.classList.add("hidden");
    emptySlotVideo(parts.video);
    return;
  }
  parts.picker.textContent = "×";
  parts.picker.title = "清除当前视频";
  parts.picker.setAttribute("aria-label", "清除当前视频");
  var freeSlot = firstEmptySlot(key);
  parts.copy.classList.remove("hidden");
  parts.copy.disabled = !freeSlot;
  parts.copy.title = freeSlot ? "复制当前视频" : "没有空闲位置可复制";
  var name = mpText(video && video.fileName);
  parts.titleLine.classList.toggle("hidden", !name);
  parts.titleLink.textContent = name;
  parts.titleLink.href = multiPlayerLink(code);
  parts.titleLink.setAttribute("aria-label", "在新页面打开 " + name);
  parts.placeholder.classList.add("hidden");
  parts.ab.classList.remove("hidden");
  var element = parts.video;
  element.classList.remove("hidden");
  var poster = posterOf(video, mpText(video && video.updatedAt));
  if (element.getAttribute("data-code") !== code) {
    element.pause();
    element.setAttribute("data-code", code);
    restoreCapturedState(key, element, code);
    element.src = mpShared.buildAuthorizedVideoSourceURL("/api/videos/source?code=" + encodeURIComponent(code));
    if (poster) element.poster = poster;
    else element.removeAttribute("poster");
    element.load();
  } else if (poster) {
    element.poster = poster;
  }
  renderSlotAb(key);
}

function drawToolbar() {
  var filled = anySlotFilled();
  [multiPlayAllButton, multiPauseAllButton, multiRestartAllButton, multiBackAllButton, multiForwardAllButton, multiClearAllButton].forEach(
    function (node) {
      node.disabled = !filled;
    }
  );
  multiHistoryButton.disabled = !multiLibraryPath;
  multiHistoryButton.title = multiLibraryPath ? "查看当前视频库的多视频播放历史" : "请先选择一个视频库";
}

function drawSlots() {
  MULTI_SLOT_KEYS.forEach(drawSlot);
  drawToolbar();
}

function firstEmptySlot(except) {
  for (var i = 0; i < MULTI_SLOT_KEYS.length; i += 1) {
    var key = MULTI_SLOT_KEYS[i];
    if (key !== except && !multiSlotCodes[key]) return key;
  }
  return "";
}

function countJoin(code, name) {
  return fetch("/api/videos/multi-player/join", {
    method: "POST", cache: "no-store", credentials: "same-origin",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ videoCode: code }),
  })
    .then(function (response) {
      if (response.ok) return;
      return window.SelvaneJsonRequests.readJSON(response).then(function (data) {
        throw new Error(mpText(data && data.error) || "请求失败");
      });
    })
    .catch(function (err) {
      setMultiFeedback("已加入“" + name + "”，但统计写入失败：" + (mpText(err && err.message) || "请求失败"), true);
    });
}

function clearSlot(key) {
  captureSlotStates();
  multiSlotCodes[key] = "";
  multiSlotVideos[key] = null;
  delete multiCapturedStates[key];
  delete multiAbStates[key];
  storeSlotCodes();
  drawSlots();
  rewriteMultiAddress();
  setMultiFeedback("已清空" + slotLabel(key) + "位置。");
}

function clearAllSlots() {
  MULTI_SLOT_KEYS.forEach(function (key) {
    var video = slotVideo(key);
    if (video) video.pause();
    multiSlotCodes[key] = "";
    multiSlotVideos[key] = null;
  });
  multiCapturedStates = {};
  multiAbStates = {};
  storeSlotCodes();
  drawSlots();
  rewriteMultiAddress();
  setMultiFeedback("已清空四个播放位置。");
}

// A new video in a slot starts fresh; unless copies are allowed it leaves
// every other slot first.
function assignVideoToSlot(key, video, allowCopy) {
  var code = mpText(video && video.uniqueCode);
  if (!code) return;
  captureSlotStates();
  if (!allowCopy) {
    MULTI_SLOT_KEYS.forEach(function (other) {
      if (other === key || multiSlotCodes[other] !== code) return;
      multiSlotCodes[other] = "";
      multiSlotVideos[other] = null;
      delete multiCapturedStates[other];
      delete multiAbStates[other];
    });
  }
  multiSlotCodes[key] = code;
  multiSlotVideos[key] = video;
  delete multiCapturedStates[key];
  delete multiAbStates[key];
  storeSlotCodes();
  countJoin(code, videoName(video, code));
  drawSlots();
}

function copySlot(key) {
  var code = multiSlotCodes[key];
  if (!code) {
    setMultiFeedback("当前没有可复制的视频。", true);
    return;
  }
  var target = firstEmptySlot(key);
  if (!target) {
    setMultiFeedback("当前 4 个播放位置都已占满，没有空闲位置可复制。", true);
    return;
  }
  var video = multiSlotVideos[key];
  assignVideoToSlot(target, video || { uniqueCode: code }, true);
  rewriteMultiAddress();
  setMultiFeedback("已将“" + videoName(video, code) + "”复制到" + slotLabel(target) + "位置。");
}

function swapSlots(a, b) {
  if (!multiSlotCodes[a] && !multiSlotCodes[b]) return;
  captureSlotStates();
  [multiSlotCodes, multiSlotVideos, multiCapturedStates, multiAbStates].forEach(function (map) {
    var held = map[a];
    if (map[b] === undefined) delete map[a];
    else map[a] = map[b];
    if (held === undefined) delete map[b];
    else map[b] = held;
  });
  storeSlotCodes();
  drawSlots();
  rewriteMultiAddress();
  setMultiFeedback("已交换" + slotLabel(a) + "和" + slotLabel(b) + "位置。");
}

// A-B loop of one slot.
function renderSlotAb(key) {
  var parts = multiSlotNodes[key];
  var state = multiAbStates[key];
  var duration = slotDuration(key);
  var a = state ? state.startSecond : null;
  var b = state ? state.endSecond : null;
  parts.abStart.textContent = "A " + (a === null ? "--:--" : formatAbTime(a));
  parts.abEnd.textContent = "B " + (b === null ? "--:--" : formatAbTime(b));
  parts.abStart.title = "将当前时间设为 A 点（快捷键 " + multiBindings.abLoopSetStart + "）";
  parts.abEnd.title = "将当前时间设为 B 点（快捷键 " + multiBindings.abLoopSetEnd + "）";
  parts.abClear.title = "清除当前播放器的 A-B 循环（快捷键 " + multiBindings.abLoopClear + "）";
  parts.abStart.disabled = duration <= 0;
  parts.abEnd.disabled = duration <= 0 || a === null;
  parts.abClear.disabled = !state;
  var mode = !multiSlotCodes[key] ? "empty" : !state ? "idle" : state.enabled ? "enabled" : "partial";
  parts.ab.setAttribute("data-state", mode);
  if (duration <= 0) parts.abStatus.textContent = "视频元数据加载后即可设置 A-B 循环。";
  else if (state && state.enabled) parts.abStatus.textContent = "循环 " + formatAbTime(a) + " -> " + formatAbTime(b);
  else if (a !== null) parts.abStatus.textContent = "已设 A 点，请设置 B 点。";
  else parts.abStatus.textContent = "未设置 A-B 循环。";
}

function renderAllSlotAb() {
  MULTI_SLOT_KEYS.forEach(renderSlotAb);
}

function setSlotAbStart(key) {
  var duration = slotDuration(key);
  if (duration <= 0) {
    setMultiFeedback("当前播放器还没有加载完成，暂时不能设置 A 点。", true);
    return;
  }
  var previous = multiAbStates[key] || {};
  setAbState(key, { startSecond: slotVideo(key).currentTime, endSecond: previous.endSecond }, duration);
  renderSlotAb(key);
  setMultiFeedback("已为" + slotLabel(key) + "设置 A 点：" + formatAbTime(multiAbStates[key].startSecond) + "。");
}

function setSlotAbEnd(key) {
  var duration = slotDuration(key);
  if (duration <= 0) {
    setMultiFeedback("当前播放器还没有加载完成，暂时不能设置 B 点。", true);
    return;
  }
  var state = multiAbStates[key];
  if (!state || state.startSecond === null) {
    setMultiFeedback("请先设置 A 点，再设置 B 点。", true);
    return;
  }
  var end = Math.round(Number(slotVideo(key).currentTime) * 10) / 10;
  if (end <= state.startSecond) {
    setMultiFeedback("B 点必须在 A 点之后。", true);
    return;
  }
  setAbState(key, { startSecond: state.startSecond, endSecond: end }, duration);
  renderSlotAb(key);
  var now = multiAbStates[key];
  setMultiFeedback("已为" + slotLabel(key) + "设置 A-B 循环：" + formatAbTime(now.startSecond) + " -> " + formatAbTime(now.endSecond) + "。");
}

function clearSlotAb(key) {
  if (!multiAbStates[key]) return;
  delete multiAbStates[key];
  renderSlotAb(key);
  setMultiFeedback("已清除" + slotLabel(key) + "的 A-B 循环。");
}

function keepSlotInsideLoop(key) {
  var state = multiAbStates[key];
  var video = slotVideo(key);
  if (!state || !state.enabled || !video) return;
  var now = Number(video.currentTime) || 0;
  if (now >= state.startSecond && now < state.endSecond) return;
  var stopped = video.paused || video.ended;
  video.currentTime = state.startSecond;
  if (stopped) startPlaying(video);
}

// Seeking one player; while the duration is unknown only forward is free.
function seekSlotBy(key, seconds) {
  var video = slotVideo(key);
  var duration = slotDuration(key);
  var target = (Number(video.currentTime) || 0) + seconds;
  target = duration > 0 ? Math.min(duration, Math.max(0, target)) : Math.max(0, target);
  video.currentTime = target;
}

function restartSlot(key) {
  var video = slotVideo(key);
  video.currentTime = 0;
  startPlaying(video);
}

function playingSlots() {
  return MULTI_SLOT_KEYS.filter(function (key) {
    return slotHasCode(key) && slotVideo(key) && slotVideo(key).getAttribute("data-code");
  });
}

// Capture of the slot under the mouse, as on the player.
function canvasPng(canvas) {
  return new Promise(function (resolve, reject) {
    canvas.toBlob(function (blob) {
      if (blob) resolve(blob);
      else reject(new Error("截图失败。"));
    }, "image/png");
  });
}

function captureSlotFrame(key) {
  if (!key || !slotHasCode(key)) {
    setMultiFeedback("请先把鼠标移到某个播放器上，再按 T 截图。", true);
    return Promise.resolve();
  }
  if (multiCaptureSaving) return Promise.resolve();
  var video = slotVideo(key);
  var code = multiSlotCodes[key];
  var width = Math.round(video.videoWidth);
  var height = Math.round(video.videoHeight);
  if (!code || !(width > 0 && height > 0)) {
    setMultiFeedback("视频画面尚未准备好，暂时无法截图。", true);
    return Promise.resolve();
  }
  multiCaptureSaving = true;
  video.pause();
  var second = Number(video.currentTime) || 0;
  var record = multiSlotVideos[key];
  var rules = window.SelvanePlayerRules;
  var fileName = mpText(record && record.fileName);
  if (rules.captureFileBaseName(fileName, code) === rules.captureFileBaseName("", "")) fileName = code;
  return Promise.resolve()
    .then(function () {
      var canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      var context = canvas.getContext("2d");
      if (!context) throw new Error("当前浏览器暂不支持截图。");
      try {
        context.drawImage(video, 0, 0, width, height);
      } catch (err) {
        throw new Error("当前视频流不允许直接截图。");
      }
      return canvasPng(canvas);
    })
    .then(function (blob) {
      var form = new FormData();
      form.append("videoCode", code);
      form.append("captureSecond", String(second));
      form.append("width", String(width));
      form.append("height", String(height));
      form.append("capture", blob, rules.captureUploadFileName(fileName, code, second, new Date()));
      return fetch("/api/videos/capture", { method: "POST", body: form, cache: "no-store", credentials: "same-origin" });
    })
    .then(function (response) {
      if (response.ok) return;
      return window.SelvaneJsonRequests.readJSON(response).then(function (data) {
        throw new Error(mpText(data && data.error) || "请求失败");
      });
    })
    .then(function () {
      setMultiFeedback("已暂停并保存" + slotLabel(key) + "截图：" + formatAbTime(second) + "。");
    })
    .catch(function (err) {
      setMultiFeedback(mpText(err && err.message) || "截图失败。", true);
    })
    .then(function () {
      multiCaptureSaving = false;
    });
}

// Keys act on the slot under the mouse, by the user's shared bindings.
function handleMultiPlayerKeydown(event) {
  if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  if (isMultiDialogOpen(multiPickerModal)) return;
  var target = event.target;
  if (target && target.closest && target.closest(MULTI_KEY_IGNORED_TARGETS)) return;
  var action = multiActionForKey(mpShared.normalizeShortcutKeyLabel(event.key));
  if (!action) return;
  var key = multiHoveredSlot;
  if (action === "capture") {
    event.preventDefault();
    captureSlotFrame(slotHasCode(key) ? key : "");
    return;
  }
  if (!key || !slotHasCode(key)) return;
  event.preventDefault();
  var video = slotVideo(key);
  switch (action) {
    case "restartPlayback":
      return restartSlot(key);
    case "seekBackwardShort":
      return seekSlotBy(key, -MULTI_SEEK_STEP_SECONDS);
    case "seekForwardShort":
      return seekSlotBy(key, MULTI_SEEK_STEP_SECONDS);
    case "seekBackwardLong":
      return seekSlotBy(key, -2 * MULTI_SEEK_STEP_SECONDS);
    case "seekForwardLong":
      return seekSlotBy(key, 2 * MULTI_SEEK_STEP_SECONDS);
    case "playPause":
      if (video.paused || video.ended) startPlaying(video);
      else video.pause();
      return undefined;
    case "abLoopSetStart":
      return setSlotAbStart(key);
    case "abLoopSetEnd":
      return setSlotAbEnd(key);
    case "abLoopClear":
      return clearSlotAb(key);
    default:
      return undefined;
  }
}
