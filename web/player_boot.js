// Loads the video of the page URL and starts the page: binds every control,
// listens for scrolling, resizing, full screen, visibility, unloading and
// history navigation, and calls loadPlayer(). A load id guards overlapping
// loads: the reply of an older load is dropped, so in-place switches and
// going back in the history always show the newest video.
"use strict";

function readRequestedStartSecond() {
  var t = Number(new URLSearchParams(window.location.search).get("t"));
  return isFinite(t) && t >= 0 ? t : 0;
}

function contextMinFaceCount(context) {
  var value = context && context.params ? context.params.minFaceCount : undefined;
  if (Array.isArray(value)) value = value[0];
  var n = Number(value);
  if (value === undefined || value === null || value === "" || !isFinite(n) || n <= 0) return 0;
  return Math.max(1, Math.floor(n));
}

function loadPlayer() {
  var loadId = ++playerLoadRequestId;
  syncBackToListLink();
  requestedStartSecond = readRequestedStartSecond();
  playerEntryContext = window.SelvanePlayerContext.readContextFromSearch(window.location.search);
  var code = textOf(new URLSearchParams(window.location.search).get("code"));
  if (!code) {
    setFeedback("缺少视频编号，暂时无法打开播放器页面。", true);
    return Promise.resolve();
  }
  var query = new URLSearchParams();
  query.set("code", code);
  query.set("includePersons", "0");
  var minFaceCount = contextMinFaceCount(playerEntryContext);
  if (minFaceCount > 0) query.set("minFaceCount", String(minFaceCount));
  return fetchJSONOrFail("/api/videos/detail?" + query.toString(), {}, "加载播放器失败：")
    .then(function (data) {
      if (loadId !== playerLoadRequestId) return undefined;
      if (!data || !data.video) throw new Error("没有找到对应的视频信息。");
      return renderPlayer(
        data.video,
        data.library || null,
        Array.isArray(data.visibleTagGroups) ? data.visibleTagGroups : [],
        data.likeCount || 0,
        data.playbackHistory || null,
        Array.isArray(data.videoPersons) ? data.videoPersons : [],
        loadId
      );
    })
    .catch(function (err) {
      if (loadId !== playerLoadRequestId) return;
      setFeedback(failureMessage(err, "播放器加载失败。"), true);
    });
}

function stopPlayerStatePolls() {
  stopPlaybackStatePoll();
  stopSubtitleStatePoll();
  stopClipStatePoll();
}

function renderPlayer(video, library, visibleTagGroups, likeCount, playbackHistory, videoPersons, loadId) {
  var thisLoad = loadId === undefined ? playerLoadRequestId : loadId;
  syncPlayerVideoName(video);

  // Leaving the previous video: what it played is reported before the switch.
  if (currentVideoCode && currentVideoCode !== textOf(video.uniqueCode)) {
    savePlaybackPosition(true);
    queuePlaybackHeartbeatFlush("pause", false);
  }

  currentVideoCode = textOf(video.uniqueCode);
  currentVideo = preparePlayerVideoAssets(video);
  var likes = Math.floor(Number(likeCount));
  currentVideoLikeCount = isFinite(likes) && likes > 0 ? likes : 0;
  currentVideoPersons = normalizeVideoPersons(videoPersons);
  currentPlaybackHistory = playbackHistory || null;
  currentLibrary = library || null;
  currentVisibleTagGroups = visibleTagGroups || [];
  adoptEntryListModeFromLibrary(currentLibrary);

  thumbnailOverlayVisible = readThumbnailOverlayVisible();
  applyThumbnailOverlayVisible();
  syncLibraryVisibilityParam();

  currentPlaybackQuality = "original";
  currentPlaybackState = null;
  currentSubtitleState = null;
  currentClipState = null;
  playbackErrorFlag = false;
  playbackInterruptedFlag = false;
  playbackUnsupportedFlag = false;
  playbackPictureMissing = false;
  playbackRecoveryAttempts = 0;
  pendingLowSwitch = false;
  playerSeekBadge.classList.add("hidden");
  stopPlayerStatePolls();
  lastSavedPositionSecond = -1;
  var stored = Number(readStorage(POSITION_KEY_PREFIX + currentVideoCode));
  pendingResumeSecond = requestedStartSecond > 0 ? requestedStartSecond : isFinite(stored) && stored > 0 ? stored : 0;
  floatingPlayerDismissed = readFloatingDismissed();
  floatingPlayerLayoutState = readFloatingLayout();
  floatingRememberedInlineHeight = 0;
  timelineScrubbing = false;
  positionSavingEnabled = false;
  playerFloatingRestoreButton.classList.add("hidden");
  resetPlaybackHeartbeatState();
  pageVoteState = "idle";
  resetPlayerPeopleState();
  resetPlayerActionState();
  resetPlayerAssetState();

  renderAssetButtons();
  renderVoteButtons();
  renderMultiPlayerButtonState();
  renderPlaybackControls();
  renderPersonsLoading();
  renderMetadata(currentVideo, currentLibrary);
  loadPlayerEntryList();
  renderPlayerAssetLists(currentVideo);
  renderLibraryTagGroups(currentVideo, currentVisibleTagGroups);
  renderAbLoopState();
  renderSubtitlePanel();
  setFloatingPlayerActive(false);
  floatingMetricsDirty = true;
  resetOverlayHoverActivation();
  syncBackToListLink();

  return primeSessionToken()
    .then(function () {
      if (thisLoad !== playerLoadRequestId) return null;
      return refreshPlaybackState();
    })
    .then(function () {
      if (thisLoad !== playerLoadRequestId) return null;
      return refreshSubtitleState();
    })
    .then(function () {
      if (thisLoad !== playerLoadRequestId) return null;
      return refreshClipState(false);
    })
    .then(function () {
      if (thisLoad !== playerLoadRequestId) return;
      loadCurrentVideoPersons();
      loadInitialVideoSource();
      scheduleFloatingPlayerUpdate();
    });
}

function bindPlayerShell() {
  playerVideoShell.addEventListener("pointerenter", onShellPointerEnter);
  playerVideoShell.addEventListener("pointermove", onShellPointerMove);
  playerVideoShell.addEventListener("pointerleave", onShellPointerLeave);
  playerVideoShell.addEventListener("pointercancel", onShellPointerLeave);
  playerVideoShell.addEventListener("focusin", onShellFocusIn);
  playerVideoShell.addEventListener("focusout", onShellFocusOut);
  playerVideoShell.addEventListener("dblclick", onShellDoubleClick);
  playerTitleCloseButton.addEventListener("click", dismissPlayerTitle);
  playerTitleEditButton.addEventListener("click", openPlayerNameModal);
  startThumbnailOverlayActivityRelay();
  bindPointerFocusCleanup();
  bindFloatingPlayer();
}

function onPageHidden() {
  savePlaybackPosition(true);
  queuePlaybackHeartbeatFlush("hidden", true);
}

function bindPageLifecycle() {
  window.addEventListener("scroll", scheduleFloatingPlayerUpdate, { passive: true });
  window.addEventListener("resize", invalidateFloatingPlayerMetricsAndUpdate);
  document.addEventListener("fullscreenchange", function () {
    invalidateFloatingPlayerMetricsAndUpdate();
    renderCustomPlaybackControls();
    clearPlayerPointerFocus(document.activeElement);
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") onPageHidden();
    else heartbeatTerminalDone = false;
  });
  window.addEventListener("beforeunload", function () {
    savePlaybackPosition(true);
    queuePlaybackHeartbeatFlush("beforeunload", true);
  });
  window.addEventListener("pagehide", function () {
    stopPlayerStatePolls();
    savePlaybackPosition(true);
  });
  window.addEventListener("popstate", function () {
    loadPlayer();
  });
}

function startPlayerPage() {
  bindPlayerShell();
  bindPlaybackEvents();
  bindPlayerEntryList();
  bindPlayerAssetControls();
  bindPlayerGallery();
  bindPlayerActions();
  bindPlayerPeople();
  window.addEventListener("keydown", closeOpenPlayerDialog, true);
  thumbnailOverlayVisible = readThumbnailOverlayVisible();
  applyThumbnailOverlayVisible();
  renderPlayerEntryModes();
  callPlayerHook("startPlayerShortcuts");
  bindPageLifecycle();
  startPositionSaveLoop();
  refreshFFmpegBanner();
  syncPlayerAspectRatio();
  renderPlaybackControls();
  loadPlayer().catch(function (err) {
    setFeedback(failureMessage(err, "播放器加载失败。"), true);
  });
}

startPlayerPage();
