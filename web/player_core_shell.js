// The video shell around the player: its overlays (title, control bar,
// thumbnail strip) that show on real pointer movement and hide after a
// pause, the focus clean-up that keeps keyboard use working after mouse use,
// the floating mini player that follows the page once the inline player is
// scrolled away, and the FFmpeg download banner.
"use strict";
/* exported hidePlayerOverlaysUntilPointerMove */

var overlayHideTimer = 0;
var overlayPointerInside = false;
var overlayHoverArmed = false;
var overlayLastPointer = null;
var floatingMetricsDirty = true;
var floatingMetrics = { inlineHeight: 0, inlineBottom: 0, topOffset: 12 };
var floatingUpdateScheduled = false;
var floatingContainer = null;
var floatingRememberedInlineHeight = 0;
var floatingDrag = null;
var ffmpegBannerTimer = 0;

function shellHasFocus() {
  return playerVideoShell.contains(document.activeElement) && document.activeElement !== playerVideoShell;
}

function isFullscreenActive() {
  return Boolean(document.fullscreenElement);
}

function setOverlaysVisible(visible) {
  var allowed = visible && (!floatingPlayerActive || isFullscreenActive());
  playerVideoShell.classList.toggle("overlays-visible", allowed);
}

function clearOverlayTimer() {
  if (overlayHideTimer) window.clearTimeout(overlayHideTimer);
  overlayHideTimer = 0;
}

function showPlayerOverlays(withTimer) {
  setOverlaysVisible(true);
  clearOverlayTimer();
  if (withTimer === false) return;
  overlayHideTimer = window.setTimeout(function () {
    overlayHideTimer = 0;
    if (!shellHasFocus()) setOverlaysVisible(false);
  }, OVERLAY_HIDE_DELAY_MS);
}

function hidePlayerOverlays() {
  clearOverlayTimer();
  setOverlaysVisible(false);
}

// A pointer that rests over the shell while a new video loads does not count
// until it has left and come back.
function resetOverlayHoverActivation() {
  overlayHoverArmed = false;
  overlayLastPointer = null;
  hidePlayerOverlays();
}

function hidePlayerOverlaysUntilPointerMove() {
  hidePlayerOverlays();
}

function onShellPointerEnter(event) {
  overlayPointerInside = true;
  overlayHoverArmed = true;
  overlayLastPointer = { x: event.clientX, y: event.clientY };
}

function onShellPointerMove(event) {
  overlayPointerInside = true;
  var last = overlayLastPointer;
  overlayLastPointer = { x: event.clientX, y: event.clientY };
  if (last && last.x === event.clientX && last.y === event.clientY) return;
  if (!last) return;
  if (overlayHoverArmed) showPlayerOverlays(true);
}

function onShellPointerLeave() {
  overlayPointerInside = false;
  overlayLastPointer = null;
  overlayHoverArmed = false;
  hidePlayerOverlays();
}

function startThumbnailOverlayActivityRelay() {
  ["pointerdown", "click", "input", "change"].forEach(function (type) {
    playerControls.addEventListener(type, function () {
      showPlayerOverlays(true);
    });
  });
}

function onShellFocusIn() {
  showPlayerOverlays(false);
}

function onShellFocusOut() {
  window.setTimeout(function () {
    if (shellHasFocus()) return;
    if (overlayPointerInside && overlayHoverArmed) showPlayerOverlays(true);
    else hidePlayerOverlays();
  }, 0);
}

// After mouse use the focus goes back to the page, so that the keyboard
// shortcuts keep working; text fields keep it.
function clearPlayerPointerFocus(element) {
  var node = element || document.activeElement;
  if (!node || node === document.body || typeof node.blur !== "function") return;
  var tag = (node.tagName || "").toLowerCase();
  if (node.isContentEditable || tag === "textarea" || tag === "select") return;
  if (tag === "input" && textOf(node.type).toLowerCase() !== "range") return;
  node.blur();
}

function bindPointerFocusCleanup() {
  document.addEventListener("pointerdown", function () {
    window.setTimeout(function () {
      // A dialog that a press opened keeps the focus it gave itself.
      var active = document.activeElement;
      if (active && active.closest && active.closest(".browser-modal")) return;
      clearPlayerPointerFocus(active);
    }, 0);
  });
  document.addEventListener("click", function () {
    window.setTimeout(function () {
      if (document.activeElement === playerVideo) playerVideo.blur();
    }, 0);
  });
}

var DOUBLE_CLICK_EXEMPT = "a, button, input, textarea, select, label, [contenteditable], #playerControls, #playerFloatingActions";

function onShellDoubleClick(event) {
  var target = event.target;
  if (target.closest && target.closest(DOUBLE_CLICK_EXEMPT)) return;
  if (!floatingPlayerActive && target.closest && target.closest("#playerTitleOverlay, #playerThumbnailStrip")) return;
  callPlayerHook("toggleFullscreen");
}

// Floating mini player.
function scrollToPlayerStage() {
  var top = playerStage.getBoundingClientRect().top + window.scrollY - stuckNavOffset();
  window.scrollTo({ top: Math.max(0, top), behavior: "smooth" });
}

function stuckNavOffset() {
  var bar = document.querySelector(".nav-actions.is-stuck");
  return bar ? Math.ceil(bar.getBoundingClientRect().height) + 12 : 12;
}

function computeFloatingMetrics() {
  var ratio = displayedAspectRatio();
  var anchorWidth = playerVideoAnchor.getBoundingClientRect().width;
  var shellHeight = floatingPlayerActive ? 0 : playerVideoShell.getBoundingClientRect().height;
  var placeholderHeight = playerFloatingPlaceholder.classList.contains("hidden") ? 0 : playerFloatingPlaceholder.getBoundingClientRect().height;
  var inlineHeight = Math.max(floatingRememberedInlineHeight, shellHeight, placeholderHeight, ratio > 0 ? anchorWidth / ratio : 0, 180);
  if (!floatingPlayerActive) floatingRememberedInlineHeight = shellHeight || floatingRememberedInlineHeight;
  var anchorTop = playerVideoAnchor.getBoundingClientRect().top + window.scrollY;
  floatingMetrics = { inlineHeight: inlineHeight, inlineBottom: anchorTop + inlineHeight, topOffset: stuckNavOffset() };
  floatingMetricsDirty = false;
}

function invalidateFloatingPlayerMetricsAndUpdate() {
  floatingMetricsDirty = true;
  scheduleFloatingPlayerUpdate();
}

function scheduleFloatingPlayerUpdate() {
  if (floatingUpdateScheduled) return;
  floatingUpdateScheduled = true;
  window.requestAnimationFrame(function () {
    floatingUpdateScheduled = false;
    updateFloatingPlayer();
  });
}

function inlinePlayerOutOfView() {
  if (floatingMetricsDirty) computeFloatingMetrics();
  var edge = floatingPlayerActive ? floatingMetrics.inlineBottom - 24 : floatingMetrics.inlineBottom + 24;
  return window.scrollY + floatingMetrics.topOffset >= edge;
}

function updateFloatingPlayer() {
  if (isFullscreenActive()) {
    floatingDrag = null;
    playerFloatingRestoreButton.classList.add("hidden");
    return;
  }
  var outOfView = inlinePlayerOutOfView();
  var loaded = Boolean(currentVideoCode) && hasLoadedSource();
  setFloatingPlayerActive(outOfView && loaded && !floatingPlayerDismissed);
  playerFloatingRestoreButton.classList.toggle("hidden", !(outOfView && floatingPlayerDismissed && loaded));
}

function ensureFloatingContainer() {
  if (floatingContainer && floatingContainer.isConnected) return floatingContainer;
  floatingContainer = document.createElement("div");
  floatingContainer.className = "player-floating-container";
  document.body.appendChild(floatingContainer);
  return floatingContainer;
}

function setFloatingPlayerActive(active) {
  if (active === floatingPlayerActive) {
    if (active) applyFloatingPlayerLayout();
    return;
  }
  if (active) {
    hidePlayerOverlays();
    playerFloatingPlaceholder.style.height = Math.round(floatingMetrics.inlineHeight || floatingRememberedInlineHeight || 180) + "px";
    playerFloatingPlaceholder.classList.remove("hidden");
    floatingPlayerActive = true;
    ensureFloatingContainer().appendChild(playerVideoShell);
    playerVideoShell.classList.add("is-floating");
    applyFloatingPlayerLayout();
  } else {
    floatingPlayerActive = false;
    floatingDrag = null;
    playerVideoAnchor.appendChild(playerVideoShell);
    playerVideoShell.classList.remove("is-floating");
    playerVideoShell.style.left = "";
    playerVideoShell.style.top = "";
    playerVideoShell.style.width = "";
    playerVideoShell.style.height = "";
    playerFloatingPlaceholder.classList.add("hidden");
    hidePlayerOverlays();
  }
  [playerFloatingDrag, playerFloatingResize, playerFloatingActions].forEach(function (node) {
    node.classList.toggle("hidden", !floatingPlayerActive);
  });
}

function floatingBounds(ratio) {
  var vw = window.innerWidth;
  var vh = window.innerHeight;
  var gap = vw < 520 ? 12 : 20;
  var maxWidth = Math.max(1, Math.min(720, vw - 2 * gap, (vh - 2 * gap) * ratio));
  var minWidth = Math.min(240, maxWidth);
  return { vw: vw, vh: vh, gap: gap, maxWidth: maxWidth, minWidth: minWidth };
}

function clampFloatingLayout(layout, ratio) {
  var b = floatingBounds(ratio);
  var width = Math.min(b.maxWidth, Math.max(b.minWidth, finiteNumber(layout && layout.width, 0)));
  var height = Math.round(width / ratio);
  var left = finiteNumber(layout && layout.left, b.vw - b.gap - width);
  var top = finiteNumber(layout && layout.top, b.vh - b.gap - height);
  left = Math.min(Math.max(left, b.gap), Math.max(b.gap, b.vw - b.gap - width));
  top = Math.min(Math.max(top, b.gap), Math.max(b.gap, b.vh - b.gap - height));
  return { left: Math.round(left), top: Math.round(top), width: Math.round(width), height: height };
}

function defaultFloatingLayout(ratio) {
  var b = floatingBounds(ratio);
  var width = Math.min(b.maxWidth, Math.max(b.minWidth, Math.min(360, 220 * ratio)));
  var height = Math.round(width / ratio);
  return { left: b.vw - b.gap - width, top: b.vh - b.gap - height, width: width };
}

function applyFloatingPlayerLayout() {
  if (!floatingPlayerActive) return;
  var ratio = displayedAspectRatio();
  var layout = clampFloatingLayout(floatingPlayerLayoutState || defaultFloatingLayout(ratio), ratio);
  playerVideoShell.style.left = layout.left + "px";
  playerVideoShell.style.top = layout.top + "px";
  playerVideoShell.style.width = layout.width + "px";
  playerVideoShell.style.height = layout.height + "px";
}

function readFloatingLayout() {
  try {
    var parsed = JSON.parse(readStorage(FLOATING_LAYOUT_KEY) || "null");
    if (!parsed || typeof parsed !== "object") return null;
    var layout = { left: Number(parsed.left), top: Number(parsed.top), width: Number(parsed.width) };
    if (!isFinite(layout.left) || !isFinite(layout.top) || !isFinite(layout.width) || layout.width <= 0) return null;
    return layout;
  } catch (err) {
    return null;
  }
}

function storeFloatingLayout(layout) {
  if (!layout || !isFinite(layout.left) || !isFinite(layout.top) || !isFinite(layout.width) || layout.width <= 0) {
    removeStorage(FLOATING_LAYOUT_KEY);
    return;
  }
  writeStorage(FLOATING_LAYOUT_KEY, JSON.stringify({ left: layout.left, top: layout.top, width: layout.width }));
}

function readFloatingDismissed() {
  var root = currentLibraryRootPath();
  return root ? readStorage(FLOATING_DISMISS_KEY_PREFIX + root) === "1" : false;
}

function dismissFloatingPlayer() {
  floatingPlayerDismissed = true;
  var root = currentLibraryRootPath();
  if (root) writeStorage(FLOATING_DISMISS_KEY_PREFIX + root, "1");
  updateFloatingPlayer();
}

function restoreFloatingPlayer() {
  floatingPlayerDismissed = false;
  var root = currentLibraryRootPath();
  if (root) removeStorage(FLOATING_DISMISS_KEY_PREFIX + root);
  updateFloatingPlayer();
}

function startFloatingDrag(kind, event) {
  if (!floatingPlayerActive || event.button !== 0) return;
  event.preventDefault();
  var ratio = displayedAspectRatio();
  var start = clampFloatingLayout(floatingPlayerLayoutState || defaultFloatingLayout(ratio), ratio);
  floatingDrag = { kind: kind, x: event.clientX, y: event.clientY, start: start, ratio: ratio };
  try {
    event.currentTarget.setPointerCapture(event.pointerId);
  } catch (err) {
    // Capture is a nicety.
  }
}

function moveFloatingDrag(event) {
  if (!floatingDrag) return;
  var d = floatingDrag;
  var dx = event.clientX - d.x;
  var dy = event.clientY - d.y;
  if (d.kind === "move") {
    floatingPlayerLayoutState = { left: d.start.left + dx, top: d.start.top + dy, width: d.start.width };
  } else {
    var b = floatingBounds(d.ratio);
    var width = d.start.width + Math.max(dx, dy * d.ratio);
    width = Math.min(width, b.vw - b.gap - d.start.left, (b.vh - b.gap - d.start.top) * d.ratio);
    width = Math.min(b.maxWidth, Math.max(b.minWidth, width));
    floatingPlayerLayoutState = { left: d.start.left, top: d.start.top, width: width };
  }
  applyFloatingPlayerLayout();
}

function endFloatingDrag() {
  if (!floatingDrag) return;
  var ratio = floatingDrag.ratio;
  floatingDrag = null;
  var layout = clampFloatingLayout(floatingPlayerLayoutState, ratio);
  floatingPlayerLayoutState = { left: layout.left, top: layout.top, width: layout.width };
  storeFloatingLayout(floatingPlayerLayoutState);
}

function bindFloatingPlayer() {
  [["move", playerFloatingDrag], ["resize", playerFloatingResize]].forEach(function (pair) {
    pair[1].addEventListener("pointerdown", function (event) {
      startFloatingDrag(pair[0], event);
    });
    pair[1].addEventListener("pointermove", moveFloatingDrag);
    pair[1].addEventListener("pointerup", endFloatingDrag);
    pair[1].addEventListener("pointercancel", endFloatingDrag);
  });
  playerFloatingBackButton.addEventListener("click", scrollToPlayerStage);
  playerFloatingDismissButton.addEventListener("click", dismissFloatingPlayer);
  playerFloatingRestoreButton.addEventListener("click", restoreFloatingPlayer);
  playerVideoShell.addEventListener(
    "wheel",
    function (event) {
      if (!floatingPlayerActive || event.ctrlKey || event.metaKey) return;
      if (Math.abs(event.deltaX) > Math.abs(event.deltaY) && Math.abs(event.deltaX) >= 4) event.preventDefault();
    },
    { passive: false }
  );
}

// FFmpeg banner: polls while the runtime downloads, stops at the first
// answer that says it does not, or at a failure.
function refreshFFmpegBanner() {
  if (ffmpegBannerTimer) window.clearTimeout(ffmpegBannerTimer);
  ffmpegBannerTimer = 0;
  return fetch("/api/ffmpeg-runtime/state", { cache: "no-store", credentials: "same-origin" })
    .then(function (response) {
      if (!response.ok) return null;
      return response.json();
    })
    .then(function (data) {
      if (!data) return;
      if (data.downloading === true) {
        var total = 0;
        (Array.isArray(data.assets) ? data.assets : []).forEach(function (asset) {
          var bytes = Number(asset && asset.archiveBytes);
          if (isFinite(bytes) && bytes > 0) total += bytes;
        });
        var size = total > 0 ? "，下载体积约 " + formatBytes(total) : "";
        ffmpegBanner.textContent = "FFmpeg 正在后台下载中" + size + "。下载完成后可生成字幕、GIF、短视频并创建 360p 播放源。";
        ffmpegBanner.classList.remove("hidden");
        ffmpegBannerTimer = window.setTimeout(refreshFFmpegBanner, FFMPEG_BANNER_POLL_MS);
      } else {
        ffmpegBanner.textContent = "";
        ffmpegBanner.classList.add("hidden");
      }
    })
    .catch(function () {
      // The banner stays as it is.
    });
}
