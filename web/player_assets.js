// The A-B range of the player and the state of the three asset buttons.
// The range loops playback and is the input of GIFs (at most 8 s) and clips
// (at most 60 s); captures, GIFs and clips are refused in the page when the
// same whole-second bucket is already saved, by the shared player rules the
// phone player uses too, before any request.
"use strict";
// The keyboard shortcuts clear the whole range.
/* exported clearAbLoop */

var abLoopStartSecond = null;
var abLoopEndSecond = null;
var abLoopEnabled = false;
var captureSaving = false;
var gifRunning = false;
var clipRunning = false;

// Keys of the shortcut bindings; the bindings themselves live with the
// keyboard shortcuts when those are loaded.
var ASSET_SHORTCUT_DEFAULTS = { capture: "T", abLoopSetStart: "A", abLoopSetEnd: "B", abLoopClear: "C" };

function assetShortcutKey(action) {
  var key = callPlayerHook("getPlayerShortcutKey", action);
  return textOf(key) || ASSET_SHORTCUT_DEFAULTS[action] || "";
}

// Lists of the video record, kept sorted.
function frameSecond(frame) {
  return finiteNumber(frame && frame.captureSecond, 0);
}

function sortPlayerFrames(frames) {
  return playerRules.sortFrames(frames);
}

function sortPlayerRanges(list) {
  return playerRules.sortRanges(list);
}

// Without frames, the video's thumbnails serve as slots 1, 2, ... at 0 s.
function preparePlayerVideoAssets(video) {
  if (!video) return video;
  var frames = Array.isArray(video.playerFrames) ? video.playerFrames.slice() : [];
  if (!frames.length && Array.isArray(video.thumbnailUrls)) {
    frames = video.thumbnailUrls.map(function (url, index) {
      return { kind: "thumbnail", url: url, previewUrl: "", captureSecond: 0, slot: index + 1 };
    });
  }
  video.playerFrames = sortPlayerFrames(frames);
  video.playerGifs = sortPlayerRanges(video.playerGifs);
  video.playerClips = sortPlayerRanges(video.playerClips);
  return video;
}

function playerCaptureFrames() {
  return ((currentVideo && currentVideo.playerFrames) || []).filter(function (f) {
    return f.kind === "capture";
  });
}

// A-B range.
function currentShownSecond() {
  return timelineScrubbing ? timelineScrubValue : finiteNumber(playerVideo.currentTime, 0);
}

function syncAbLoopEnabled() {
  abLoopEnabled = abLoopStartSecond !== null && abLoopEndSecond !== null && abLoopEndSecond > abLoopStartSecond;
}

function setAbStartFromCurrentPoint() {
  var duration = knownDuration();
  if (duration <= 0) return;
  abLoopStartSecond = Math.min(duration, Math.max(0, finiteNumber(playerVideo.currentTime, 0)));
  if (abLoopEndSecond !== null && abLoopEndSecond <= abLoopStartSecond) abLoopEndSecond = null;
  syncAbLoopEnabled();
  renderAbLoopState();
}

function setAbEndFromCurrentPoint() {
  var duration = knownDuration();
  if (duration <= 0) return;
  var now = Math.min(duration, Math.max(0, finiteNumber(playerVideo.currentTime, 0)));
  if (abLoopStartSecond === null) {
    setFeedback("请先设置 A 点，再设置 B 点。", true);
    return;
  }
  if (now <= abLoopStartSecond) {
    setFeedback("B 点必须在 A 点之后。", true);
    return;
  }
  abLoopEndSecond = now;
  syncAbLoopEnabled();
  setFeedback("");
  renderAbLoopState();
}

function clearLastAbPoint() {
  if (abLoopEndSecond !== null) abLoopEndSecond = null;
  else abLoopStartSecond = null;
  syncAbLoopEnabled();
  renderAbLoopState();
}

function clearAbLoop() {
  abLoopStartSecond = null;
  abLoopEndSecond = null;
  abLoopEnabled = false;
  renderAbLoopState();
}

function outsideAbLoop(second) {
  return abLoopEnabled && (second < abLoopStartSecond || second >= abLoopEndSecond);
}

// Seeks of the page land at A when they would leave the loop.
function applyLoopRangeToSeekTarget(target) {
  return outsideAbLoop(target) ? abLoopStartSecond : target;
}

function keepPlaybackInsideAbLoop() {
  if (!outsideAbLoop(finiteNumber(playerVideo.currentTime, 0))) return;
  var paused = playerVideo.paused || playerVideo.ended;
  playerVideo.currentTime = abLoopStartSecond;
  if (paused) {
    var started = playerVideo.play();
    if (started && typeof started.catch === "function") started.catch(function () {});
  }
}

function previewLoopRangeEnd() {
  renderAbLoopState();
}

function abStartTitle() {
  return "将当前时间设为 A 点（快捷键 " + assetShortcutKey("abLoopSetStart") + "）";
}

function abEndTitle() {
  return "将当前时间设为 B 点（快捷键 " + assetShortcutKey("abLoopSetEnd") + "）";
}

function renderAbLoopState() {
  var duration = knownDuration();
  var a = abLoopStartSecond;
  var b = abLoopEndSecond;
  var shown = currentShownSecond();
  playerAbStartButton.textContent = a !== null ? "A " + formatCompactDuration(a) : "A --:--";
  playerAbStartButton.title =
    a !== null ? abStartTitle() + "；当前 A 点 " + formatDuration(a) + "（" + formatDurationChinese(a) + "）" : abStartTitle() + "；当前未设置 A 点";
  if (b !== null) {
    playerAbEndButton.textContent = "B " + formatCompactDuration(b);
    playerAbEndButton.title = abEndTitle() + "；当前 B 点 " + formatDuration(b) + "（" + formatDurationChinese(b) + "）";
  } else if (a !== null && shown > a) {
    playerAbEndButton.textContent = "B +" + formatCompactDuration(shown - a);
    playerAbEndButton.title = abEndTitle() + "；当前预览区间 " + formatCompactDuration(shown - a) + "（" + formatDurationChinese(shown - a) + "）";
  } else {
    playerAbEndButton.textContent = "B --:--";
    playerAbEndButton.title = abEndTitle() + "；当前未设置 B 点";
  }
  playerAbStartButton.disabled = duration <= 0;
  playerAbEndButton.disabled = duration <= 0;
  playerAbClearButton.disabled = duration <= 0 || (a === null && b === null);
  playerAbClearButton.title = "清除 A / B 点（快捷键 " + assetShortcutKey("abLoopClear") + "）";
  playerAbClearButton.setAttribute("aria-label", playerAbClearButton.title);
  playerAbStartButton.classList.toggle("is-set", a !== null);
  playerAbEndButton.classList.toggle("is-set", b !== null);

  if (abLoopEnabled) {
    playerAbStatus.textContent = "A-B 循环已启用：" + formatDuration(a) + " -> " + formatDuration(b) + "，共 " + formatDurationChinese(b - a);
  } else if (a !== null) {
    playerAbStatus.textContent = "A 点已设置，请继续拖动进度条并设置 B 点。";
  } else if (b !== null) {
    playerAbStatus.textContent = "B 点已设置，请继续拖动进度条并设置 A 点。";
  } else {
    playerAbStatus.textContent = "尚未启用 A-B 循环。";
  }
  renderTimelineRangeLayer();
  renderGIFButtonState();
  renderClipButtonState();
}

function placeMarker(marker, second, duration) {
  var show = second !== null && duration > 0;
  marker.classList.toggle("hidden", !show);
  if (show) marker.style.left = Math.min(100, Math.max(0, (second / duration) * 100)).toFixed(3) + "%";
}

function renderTimelineRangeLayer() {
  var duration = knownDuration();
  placeMarker(playerAbStartMarker, abLoopStartSecond, duration);
  placeMarker(playerAbEndMarker, abLoopEndSecond, duration);
  var show = abLoopEnabled && duration > 0;
  playerTimelineRange.classList.toggle("hidden", !show);
  if (show) {
    playerTimelineRange.style.left = ((abLoopStartSecond / duration) * 100).toFixed(3) + "%";
    playerTimelineRange.style.width = (((abLoopEndSecond - abLoopStartSecond) / duration) * 100).toFixed(3) + "%";
  }
}

// Asset buttons.
function captureExistsAt(second) {
  return Boolean(playerRules.findCaptureAt(currentVideo && currentVideo.playerFrames, second));
}

function rangeExists(list, start, end) {
  return Boolean(playerRules.findRange(list, start, end));
}

function captureSourceUnusable() {
  return (currentPlaybackQuality === "original" && hasUnsupportedOriginalPlayback()) || Boolean(playerVideo.error);
}

function capturePictureReady() {
  return playerVideo.readyState >= 2 && playerVideo.videoWidth > 0 && playerVideo.videoHeight > 0;
}

function renderCaptureButtonState() {
  var ready =
    Boolean(currentVideoCode) && !captureSaving && !captureSourceUnusable() && capturePictureReady() &&
    !captureExistsAt(playerRules.captureSecond(playerVideo.currentTime));
  playerCaptureButton.disabled = !ready;
  playerCaptureButton.title = "暂停当前播放并截图保存（快捷键 " + assetShortcutKey("capture") + "）";
}

function rangeReady(limit, list) {
  return Boolean(currentVideoCode) && abLoopEnabled && playerRules.rangeReady(abLoopStartSecond, abLoopEndSecond, limit, list);
}

function gifReady() {
  return rangeReady(MAX_GIF_DURATION_SECONDS, currentVideo && currentVideo.playerGifs);
}

function clipReady() {
  return rangeReady(MAX_CLIP_DURATION_SECONDS, currentVideo && currentVideo.playerClips);
}

function renderGIFButtonState() {
  playerGifButton.disabled = gifRunning || !gifReady();
}

function clipJobActive() {
  return playerRules.clipJobActive(currentClipState);
}

function renderClipButtonState() {
  if (clipRunning || clipJobActive()) {
    playerClipButton.textContent = "短视频生成中";
    playerClipButton.title = textOf(currentClipState && currentClipState.job.message) || "后台正在生成短视频。";
    playerClipButton.disabled = true;
    return;
  }
  playerClipButton.textContent = "短视频";
  playerClipButton.title = "根据 A-B 点生成短视频";
  playerClipButton.disabled = !clipReady();
}

function renderAssetButtons() {
  renderCaptureButtonState();
  renderGIFButtonState();
  renderClipButtonState();
}

function resetPlayerAssetState() {
  abLoopStartSecond = null;
  abLoopEndSecond = null;
  abLoopEnabled = false;
  stopClipStatePoll();
  currentClipState = null;
}

function bindPlayerAssetControls() {
  playerAbStartButton.addEventListener("click", setAbStartFromCurrentPoint);
  playerAbEndButton.addEventListener("click", setAbEndFromCurrentPoint);
  playerAbClearButton.addEventListener("click", clearLastAbPoint);
  playerCaptureButton.addEventListener("click", captureCurrentFrame);
  playerGifButton.addEventListener("click", generateGIF);
  playerClipButton.addEventListener("click", generateClip);
  playerVideo.addEventListener("timeupdate", function () {
    keepPlaybackInsideAbLoop();
    renderAbLoopState();
    renderCaptureButtonState();
  });
  ["loadeddata", "seeked", "pause", "play", "emptied", "durationchange", "error"].forEach(function (type) {
    playerVideo.addEventListener(type, function () {
      renderAbLoopState();
      renderCaptureButtonState();
    });
  });
}
