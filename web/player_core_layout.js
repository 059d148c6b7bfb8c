// The player's layout state: the video box's displayed aspect ratio with
// rotation and mirror, the page and overlay title, the per-library switch of
// the thumbnail strip, and the hidden-library marker of the page URL. The
// box keeps the picture's ratio so the page does not jump when it loads.
"use strict";

function naturalAspectRatio() {
  var w = playerVideo.videoWidth;
  var h = playerVideo.videoHeight;
  if (w > 0 && h > 0) return w / h;
  return 16 / 9;
}

// The ratio the box shows: the inverse one for odd quarter turns.
function displayedAspectRatio() {
  var ratio = naturalAspectRatio();
  return videoRotationQuarterTurns % 2 === 1 ? 1 / ratio : ratio;
}

function syncPlayerAspectRatio() {
  var ratio = displayedAspectRatio();
  playerVideoShell.style.setProperty("--player-aspect-ratio", String(ratio));
  playerVideoShell.style.aspectRatio = String(ratio);
}

function applyVideoRotation() {
  var turns = ((videoRotationQuarterTurns % 4) + 4) % 4;
  videoRotationQuarterTurns = turns;
  var ratio = naturalAspectRatio();
  var scale = turns % 2 === 1 ? Math.min(ratio, 1 / ratio) : 1;
  var transform = "rotate(" + turns * 90 + "deg) scale(" + (videoMirrored ? -scale : scale) + ", " + scale + ")";
  playerVideo.style.transform = turns === 0 && !videoMirrored ? "" : transform;
  syncPlayerAspectRatio();
  if (playerMirrorButton) playerMirrorButton.textContent = videoMirrored ? "取消左右镜像" : "左右镜像";
}

function resetVideoRotation() {
  videoRotationQuarterTurns = 0;
  videoMirrored = false;
  applyVideoRotation();
}

function hasLoadedSource() {
  return Boolean(playerVideo.currentSrc || playerVideo.getAttribute("src"));
}

function rotateVideo(delta) {
  if (!hasLoadedSource()) return;
  videoRotationQuarterTurns = (((videoRotationQuarterTurns + delta) % 4) + 4) % 4;
  applyVideoRotation();
  callPlayerHook("invalidateFloatingPlayerMetricsAndUpdate");
  if (floatingPlayerActive) callPlayerHook("applyFloatingPlayerLayout");
}

function toggleVideoMirror() {
  if (!hasLoadedSource()) return;
  videoMirrored = !videoMirrored;
  applyVideoRotation();
}

function syncPlayerVideoName(video) {
  var name = textOf(video && video.fileName) || "未命名视频";
  document.title = name + " · 播放器";
  playerTitle.textContent = name;
  playerTitle.title = name;
  playerTitleOverlay.classList.toggle("is-dismissed", playerTitleDismissed);
}

function dismissPlayerTitle() {
  playerTitleDismissed = true;
  playerTitleOverlay.classList.add("is-dismissed");
}

function readThumbnailOverlayVisible() {
  var root = currentLibraryRootPath();
  if (!root) return true;
  var raw = textOf(readStorage(THUMBNAIL_OVERLAY_KEY_PREFIX + root)).toLowerCase();
  if (raw === "0" || raw === "false") return false;
  return true;
}

function applyThumbnailOverlayVisible() {
  playerVideoShell.classList.toggle("thumbnails-off", !thumbnailOverlayVisible);
  playerThumbnailToggleButton.textContent = thumbnailOverlayVisible ? "隐藏缩略图" : "显示缩略图";
}

function toggleThumbnailOverlay() {
  thumbnailOverlayVisible = !thumbnailOverlayVisible;
  var root = currentLibraryRootPath();
  if (root) writeStorage(THUMBNAIL_OVERLAY_KEY_PREFIX + root, thumbnailOverlayVisible ? "1" : "0");
  applyThumbnailOverlayVisible();
}

function urlSaysHiddenLibrary() {
  var params = new URLSearchParams(window.location.search);
  return textOf(params.get("libraryVisibility")).toLowerCase() === "hidden";
}

function isHiddenLibraryPage() {
  return Boolean(currentLibrary && currentLibrary.isHidden) || urlSaysHiddenLibrary();
}

// A hidden library's page carries libraryVisibility=hidden so every link the
// shell builds from the URL stays in hidden mode; the player only adds it.
function syncLibraryVisibilityParam() {
  var hidden = isHiddenLibraryPage();
  document.body.setAttribute("data-library-visibility", hidden ? "hidden" : "visible");
  if (!hidden) return;
  var url = new URL(window.location.href);
  if (textOf(url.searchParams.get("libraryVisibility")).toLowerCase() === "hidden") return;
  url.searchParams.set("libraryVisibility", "hidden");
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}
