// Navigation of the phone player: reading the page address, loading a video
// (detail and playback state together), switching to another video or
// another start second without leaving the page, and back and forward.
// A load replaces the per-video state as a whole only once both replies are
// in, so a failed load leaves the previous video's state in place.
"use strict";

var playerLoadSerial = 0;

function readPlayerLocation(href) {
  var url = new URL(href || window.location.href, window.location.href);
  var q = url.searchParams;
  var rawStart = q.get("t");
  var start = Number(rawStart);
  return {
    url: url,
    code: textOf(q.get("code")) || textOf(q.get("videoCode")),
    startSecond: rawStart !== null && isFinite(start) && start >= 0 ? start : 0,
    quality: textOf(q.get("quality")).toLowerCase() === "low" ? "low" : "original",
    libraryPath: textOf(q.get("libraryPath")),
    hidden: textOf(q.get("libraryVisibility")).toLowerCase() === "hidden",
    ctx: playerContextModule.readContextFromSearch(q),
    hints: {
      from: textOf(q.get("from")).toLowerCase(),
      page: textOf(q.get("page")),
      category: textOf(q.get("category")),
      detailCategory: textOf(q.get("detailCategory")),
      detailPage: textOf(q.get("detailPage")),
      q: textOf(q.get("q")),
    },
  };
}

function pathQueryHash(url) {
  return url.pathname + url.search + url.hash;
}

function currentPathQueryHash() {
  return window.location.pathname + window.location.search + window.location.hash;
}

// minFaceCount of a context: its first value when it is a number above 0.
function minFaceCountOf(context) {
  var value = context && context.params ? context.params.minFaceCount : undefined;
  if (Array.isArray(value)) value = value[0];
  var n = finiteNumber(value, 0);
  return n > 0 ? Math.max(1, Math.floor(n)) : 0;
}

// The page address's ctx comes first, then the context the page keeps.
function currentMinFaceCount() {
  var fromUrl = playerContextModule.readContextFromSearch(window.location.search);
  return minFaceCountOf(fromUrl || playerState.context);
}

function stopVideoElement() {
  playerVideo.pause();
  playerVideo.removeAttribute("src");
  playerVideo.load();
  playerVideo.removeAttribute("poster");
}

function writePlayerHistory(url, mode) {
  if (mode === "none") return;
  var next = pathQueryHash(url);
  if (next === currentPathQueryHash()) return;
  if (mode === "replace") window.history.replaceState(null, "", next);
  else window.history.pushState(null, "", next);
}

function restoreScroll(y) {
  window.scrollTo(0, y);
  window.requestAnimationFrame(function () {
    window.scrollTo(0, y);
  });
}

// options: history "push" (default), "replace" or "none"; keepScroll.
function loadPlayerState(target, options) {
  var opts = options || {};
  var loc = readPlayerLocation(target);
  if (!loc.code) return Promise.reject(new Error(MISSING_CODE_TEXT));
  var scrollY = window.scrollY;
  var serial = ++playerLoadSerial;
  if (loc.code !== playerState.code) stopVideoElement();
  var detailQuery = new URLSearchParams();
  detailQuery.set("code", loc.code);
  detailQuery.set("includePersons", "0");
  var minFaces = minFaceCountOf(loc.ctx);
  if (minFaces) detailQuery.set("minFaceCount", String(minFaces));
  return Promise.all([
    getPlayerJSON("/api/videos/detail?" + detailQuery.toString()),
    getPlayerJSON("/api/videos/playback/state?code=" + encodeURIComponent(loc.code)),
  ]).then(function (replies) {
    if (serial !== playerLoadSerial) return undefined;
    var detail = replies[0] || {};
    if (!detail.video) throw new Error("没有找到对应的视频。");
    writePlayerHistory(loc.url, opts.history);
    var state = resetPlayerRuntimeState();
    state.code = loc.code;
    state.libraryPath = loc.libraryPath;
    state.startSecond = loc.startSecond;
    state.video = detail.video;
    state.library = detail.library || null;
    state.context = loc.ctx || buildContextFromHints(loc, state);
    state.visibleTagGroups = Array.isArray(detail.visibleTagGroups) ? detail.visibleTagGroups : [];
    state.playbackHistory = detail.playbackHistory || null;
    state.playback = normalizePlaybackState(replies[1]);
    var likes = Number(detail.likeCount);
    state.likeCount = isFinite(likes) && likes > 0 ? Math.floor(likes) : 0;
    state.resumeSecond = preferredResumeSecond(loc.code, loc.startSecond);
    state.subtitleChoice = textOf(readStorage(SUBTITLE_KEY_PREFIX + loc.code));
    if (!playerFirstLoadDone && !playerListModeTaken) playerListDisplayMode = normalizeListMode(state.library && state.library.thumbnailMode);
    playerFirstLoadDone = true;
    renderPlayerPage();
    loadCurrentVideoPersons();
    return loadPlayerEntryList().then(function () {
      if (serial !== playerLoadSerial) return;
      startPlayback(loc.quality);
      loadSubtitleState().catch(function (err) {
        setFeedback(failureMessage(err, "加载字幕状态失败。"), true);
      });
      loadClipState().catch(function (err) {
        setFeedback(failureMessage(err, "加载短视频状态失败。"), true);
      });
      if (opts.keepScroll) restoreScroll(scrollY);
    });
  });
}

function renderPlayerPage() {
  var video = playerState.video || {};
  var name = textOf(video.fileName) || "未命名视频";
  playerTitle.textContent = name;
  playerPath.textContent = textOf(video.currentPath);
  var thumbs = Array.isArray(video.thumbnailUrls) ? video.thumbnailUrls : [];
  var poster = safeLocalUrl(textOf(video.coverThumbnailUrl) || textOf(thumbs[0]));
  if (poster) playerVideo.setAttribute("poster", poster);
  else playerVideo.removeAttribute("poster");
  [playerBackButton, playerPlayButton, playerForwardButton].forEach(function (b) {
    b.disabled = false;
  });
  renderPlaybackState();
  renderPlaybackControls();
  renderMediaTools();
  renderSubtitleRow();
  recalculateDockedPlayerMetrics();
}

// A click the page takes over: a plain left click on a link of this page.
function shouldHandleInPlace(link, event) {
  if (!link || event.defaultPrevented || event.button !== 0) return false;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return false;
  var target = textOf(link.getAttribute("target"));
  if (target && target !== "_self") return false;
  var url;
  try {
    url = new URL(link.href, window.location.href);
  } catch (err) {
    return false;
  }
  return url.origin === window.location.origin && url.pathname === window.location.pathname;
}

function navigatePlayerInPlace(href) {
  var target = new URL(href, window.location.href);
  if (pathQueryHash(target) === currentPathQueryHash()) return Promise.resolve();
  var loc = readPlayerLocation(target.href);
  if (loc.code && loc.code === playerState.code) {
    window.history.replaceState(null, "", pathQueryHash(target));
    var list = playerState.listState;
    var previousList = list ? list.source + "#" + list.page : "";
    playerState.libraryPath = loc.libraryPath;
    playerState.startSecond = loc.startSecond;
    playerState.context = loc.ctx || buildContextFromHints(loc, playerState);
    seekVideoToSecond(loc.startSecond, { noScroll: true });
    // The list is drawn again, and only asked for again when it is another list or page.
    if (playerState.context.source + "#" + requestedListPage(playerState.context) === previousList) renderPlayerEntryList(list);
    else loadPlayerEntryList();
    return Promise.resolve();
  }
  return flushPlaybackHeartbeat("navigate")
    .catch(function () {
      // The switch goes on; unsent seconds belong to the video left behind.
    })
    .then(function () {
      return loadPlayerState(target.href, { history: "replace", keepScroll: true });
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "切换视频失败。"), true);
    });
}

function handlePlayerLinkClick(event) {
  var link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
  if (!shouldHandleInPlace(link, event)) return;
  event.preventDefault();
  closePersonSheet(false);
  navigatePlayerInPlace(link.href);
}

function handlePlayerPopState() {
  var loc = readPlayerLocation(window.location.href);
  if (!loc.code) return;
  if (loc.code === playerState.code && loc.libraryPath === playerState.libraryPath && loc.startSecond === playerState.startSecond) return;
  loadPlayerState(window.location.href, { history: "none", keepScroll: true }).catch(function (err) {
    setFeedback(failureMessage(err, "加载视频失败。"), true);
  });
}
