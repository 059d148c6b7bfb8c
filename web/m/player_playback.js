// Playback of the phone player: the original file or the 360p copy (with
// its generation and a 3 s poll while it is made), the resume memory per
// video, jumps within the video, the toolbar controls and the playback
// heartbeats. Heartbeats measure played time with the desktop player's
// rule; at most one heartbeat request is in flight: a flush asked for
// meanwhile adds its seconds and goes out once the running one is done.
"use strict";

function normalizePlaybackOption(raw, quality) {
  var o = raw && typeof raw === "object" ? raw : {};
  return {
    quality: quality,
    label: textOf(o.label) || (quality === "low" ? "360p" : "原片"),
    status: textOf(o.status).toLowerCase(),
    ready: o.ready === true,
    url: textOf(o.url),
    codecName: textOf(o.codecName),
    codecTag: textOf(o.codecTag),
    message: textOf(o.message),
    error: textOf(o.error),
    width: finiteNumber(o.width, 0),
    height: finiteNumber(o.height, 0),
    progressCurrent: finiteNumber(o.progressCurrent, 0),
    progressTotal: finiteNumber(o.progressTotal, 0),
  };
}

function normalizePlaybackState(raw) {
  var data = raw && typeof raw === "object" ? raw : {};
  return { original: normalizePlaybackOption(data.original, "original"), low: normalizePlaybackOption(data.low, "low") };
}

function playbackOptions() {
  return playerState.playback || normalizePlaybackState(null);
}

function originalUnsupported() {
  var original = playbackOptions().original;
  return playerState.originalFailed || playerState.pictureMissing || original.codecName.toLowerCase() === "mpeg4" || original.codecTag.toLowerCase() === "mp4v";
}

function lowIsPassThrough() {
  var p = playbackOptions();
  return Boolean(p.low.ready && p.low.url && p.low.url === p.original.url);
}

function forcingAllowed() {
  return originalUnsupported() && lowIsPassThrough();
}

function lowUnavailable() {
  var height = playbackOptions().original.height;
  return !originalUnsupported() && height >= 1 && height <= PLAYBACK_LOW_TARGET_HEIGHT;
}

function lowReadyWithUrl() {
  var low = playbackOptions().low;
  return Boolean(low.ready && low.url);
}

function lowProgressPercent(low) {
  return low.progressTotal > 0 ? Math.round((low.progressCurrent / low.progressTotal) * 100) : null;
}

function lowChipText() {
  var low = playbackOptions().low;
  var compat = originalUnsupported();
  if (forcingAllowed()) return "生成兼容版";
  if (lowReadyWithUrl()) return compat ? "兼容版" : low.label || "360p";
  if (low.status === "generating") {
    var percent = lowProgressPercent(low);
    if (compat) return percent !== null ? "兼容版 " + percent + "%" : "兼容版生成中";
    return percent !== null ? "360p " + percent + "%" : "360p 生成中";
  }
  if (low.status === "failed") return compat ? "兼容版失败" : "360p 失败";
  return compat ? "生成兼容版" : "360p 未就绪";
}

function renderPlaybackState() {
  var p = playbackOptions();
  var unavailable = lowUnavailable();
  if (playerState.quality === "low" && (unavailable || !lowReadyWithUrl())) playerState.quality = "original";
  playerOriginalChip.textContent = p.original.height > 0 ? "原片 " + p.original.height + "p" : p.original.label || "原片";
  playerOriginalChip.disabled = !p.original.url;
  playerOriginalChip.classList.toggle("is-active", Boolean(playerState.code) && playerState.quality === "original");
  playerLowChip.classList.toggle("hidden", unavailable || !playerState.code);
  playerLowChip.classList.toggle("is-active", playerState.quality === "low");
  if (!playerState.lowRequestRunning) {
    playerLowChip.textContent = lowChipText();
    playerLowChip.disabled = unavailable || p.low.status === "generating" || !playerState.code;
  }
}

function stopLowPoll() {
  if (playerState.lowPollTimer) window.clearTimeout(playerState.lowPollTimer);
  playerState.lowPollTimer = 0;
}

function scheduleLowPoll() {
  stopLowPoll();
  var state = playerState;
  state.lowPollTimer = window.setTimeout(function () {
    state.lowPollTimer = 0;
    getPlayerJSON("/api/videos/playback/state?code=" + encodeURIComponent(state.code)).then(
      function (data) {
        if (state !== playerState) return;
        state.playback = normalizePlaybackState(data);
        renderPlaybackState();
        if (state.playback.low.status === "generating") scheduleLowPoll();
      },
      function (err) {
        if (state !== playerState) return;
        setFeedback(failureMessage(err, "刷新 360p 状态失败。"), true);
      }
    );
  }, LOW_POLL_MS);
}

function onLowChipTap() {
  if (!playerState.code || lowUnavailable()) return;
  if (lowReadyWithUrl() && !forcingAllowed()) {
    switchPlaybackSource("low");
    return;
  }
  if (playbackOptions().low.status === "generating") return;
  var state = playerState;
  var force = forcingAllowed();
  var compat = originalUnsupported();
  state.lowRequestRunning = true;
  playerLowChip.disabled = true;
  playerLowChip.textContent = "正在提交…";
  postPlayerJSON("/api/videos/playback/low", { videoCode: state.code, forceGenerate: force })
    .then(function (data) {
      if (state !== playerState) return;
      state.lowRequestRunning = false;
      if (data && data.state) state.playback = normalizePlaybackState(data.state);
      setFeedback(textOf(data && data.message) || (compat ? "已开始生成兼容版。" : "已开始处理 360p。"));
      renderPlaybackState();
      scheduleLowPoll();
    })
    .catch(function (err) {
      if (state !== playerState) return;
      state.lowRequestRunning = false;
      setFeedback(failureMessage(err, compat ? "生成兼容版失败。" : "生成 360p 失败。"), true);
      renderPlaybackState();
    });
}

// The first source of a video: the copy only when it was asked for and
// can be had, else the original.
function startPlayback(askedQuality) {
  var low = playbackOptions().low;
  var useLow = askedQuality === "low" && (low.ready || Boolean(low.url));
  loadPlaybackSource(useLow ? "low" : "original", { byChip: false, autoplay: true });
}

function switchPlaybackSource(quality) {
  if (!playerState.code) return;
  var playing = !playerVideo.paused && !playerVideo.ended;
  loadPlaybackSource(quality, { byChip: true, autoplay: playing });
}

function loadPlaybackSource(quality, options) {
  var state = playerState;
  var option = playbackOptions()[quality];
  var url = option.url || "/api/videos/source?code=" + encodeURIComponent(state.code) + (quality === "low" ? "&quality=low" : "");
  var keep = options.byChip ? finiteNumber(playerVideo.currentTime, 0) : state.resumeSecond;
  if (keep > 0) {
    state.pendingSwitchSecond = keep;
    state.resumeSecond = keep;
    saveResumePosition(keep);
  }
  if (quality === "low") state.originalFailed = false;
  state.quality = quality;
  var source = safeLocalUrl(playerShared.buildAuthorizedVideoSourceURL(url));
  playerVideo.autoplay = Boolean(options.autoplay);
  playerVideo.setAttribute("src", source);
  playerVideo.load();
  if (options.autoplay) {
    var started = playerVideo.play();
    if (started && typeof started.catch === "function") {
      started.catch(function () {
        // The browser may refuse autoplay; the play button is there.
      });
    }
  }
  resetHeartbeatBaseline(state.heartbeat);
  renderPlaybackState();
  renderPlaybackControls();
}

function knownDuration() {
  var d = playerVideo.duration;
  return isFinite(d) && d > 0 ? d : 0;
}

function clampToEnd(second) {
  var d = knownDuration();
  return d > 0 ? Math.min(second, Math.max(0, d - END_MARGIN_SECONDS)) : second;
}

// Resume memory.
function storedResumeSecond(code) {
  return finiteNumber(readStorage(RESUME_KEY_PREFIX + code), 0);
}

function preferredResumeSecond(code, startSecond) {
  if (startSecond > 0) return startSecond;
  var stored = storedResumeSecond(code);
  return stored > RESUME_MIN_STORED_SECONDS ? stored : 0;
}

function saveResumePosition(second) {
  var code = playerState.code;
  var value = finiteNumber(second, 0);
  if (!code || !(value > RESUME_MIN_STORED_SECONDS)) return;
  writeStorage(RESUME_KEY_PREFIX + code, String(Math.round(value * 100) / 100));
}

function applyResumeSecond() {
  var state = playerState;
  if (state.resumeApplied || !(state.resumeSecond > 0)) return;
  var fromAddress = state.startSecond > 0;
  if (!fromAddress && state.resumeSecond <= RESUME_MIN_STORED_SECONDS) return;
  var target = clampToEnd(state.resumeSecond);
  if (target === 0 && !fromAddress) return;
  state.resumeApplied = true;
  playerVideo.currentTime = target;
}

// An original whose video codec the browser lacks may load without an error
// and play its sound under the poster. It is paused and counts as unsupported,
// so the copy chip offers the compatible copy at any height.
function detectMissingPicture() {
  var state = playerState;
  if (state.quality !== "original" || state.pictureMissing) return;
  if (!playerRules.pictureMissing(playbackOptions().original, playerVideo)) return;
  state.pictureMissing = true;
  playerVideo.pause();
  renderPlaybackState();
  setFeedback(SOURCE_FAILED_TEXT, true);
}

function onLoadedMetadata() {
  var state = playerState;
  detectMissingPicture();
  if (state.pendingSwitchSecond > 0) {
    var second = clampToEnd(state.pendingSwitchSecond);
    state.pendingSwitchSecond = 0;
    state.resumeApplied = true;
    playerVideo.currentTime = second;
  } else {
    applyResumeSecond();
  }
  renderPlaybackControls();
  syncThumbnailHighlight();
  renderMediaTools();
  renderSubtitleRow();
  recalculateDockedPlayerMetrics();
}

// Jumping within the current video.
function seekVideoToSecond(second, options) {
  var opts = options || {};
  var d = knownDuration();
  var target = Math.max(0, finiteNumber(second, 0));
  if (d > 0) target = Math.min(target, d);
  playerState.resumeSecond = target;
  if (playerVideo.readyState >= 1) playerVideo.currentTime = target;
  else playerState.pendingSwitchSecond = target;
  saveResumePosition(target);
  syncThumbnailHighlight();
  if (!opts.noScroll) window.scrollTo({ top: 0, behavior: "smooth" });
}

// Toolbar.
function renderPlaybackControls() {
  var hasSource = Boolean(playerVideo.getAttribute("src"));
  var paused = !hasSource || playerVideo.paused || playerVideo.ended;
  var label = paused ? "播放" : "暂停";
  setToolIcon(playerPlayButton, paused ? "play" : "pause");
  playerPlayButton.title = label;
  playerPlayButton.setAttribute("aria-label", label);
}

function togglePlayback() {
  if (!playerVideo.getAttribute("src")) return;
  if (playerVideo.paused || playerVideo.ended) {
    var started = playerVideo.play();
    if (started && typeof started.catch === "function") {
      started.catch(function (err) {
        setFeedback(failureMessage(err, "开始播放失败。"), true);
      });
    }
  } else {
    playerVideo.pause();
  }
}

function seekBy(seconds) {
  if (!playerVideo.getAttribute("src")) return;
  var next = finiteNumber(playerVideo.currentTime, 0) + seconds;
  var d = knownDuration();
  playerVideo.currentTime = d > 0 ? Math.min(d, Math.max(0, next)) : Math.max(0, next);
}

// Heartbeats.
function heartbeatObservation() {
  return { wall: Date.now(), position: finiteNumber(playerVideo.currentTime, 0) };
}

function resetHeartbeatBaseline(hb) {
  hb.baseline = heartbeatObservation();
}

function measureHeartbeatSeconds(hb) {
  var last = hb.baseline;
  var now = heartbeatObservation();
  hb.baseline = now;
  if (!last) return 0;
  return playerRules.measurePlayedSeconds(last, now, playerVideo.playbackRate);
}

function round2(n) {
  return Math.round(n * 100) / 100;
}

function stopHeartbeatTimer(hb) {
  if (hb.timer) window.clearInterval(hb.timer);
  hb.timer = 0;
}

function startHeartbeatTimer(hb) {
  if (hb.timer) return;
  hb.timer = window.setInterval(function () {
    flushPlaybackHeartbeat("interval");
  }, HEARTBEAT_INTERVAL_MS);
}

function isTerminalReason(reason) {
  return reason === "hidden" || reason === "pagehide";
}

function markHeartbeatDelivered(hb) {
  hb.sessionStarted = true;
  hb.sessionStarting = false;
  resetHeartbeatBaseline(hb);
}

// followUp: a flush that waited behind a running request; it leaves the
// interval timer alone, since playback may have gone on meanwhile.
function flushPlaybackHeartbeat(reason, followUp) {
  var state = playerState;
  var hb = state.heartbeat;
  var code = state.code;
  var terminal = isTerminalReason(reason);
  if (!code) return Promise.resolve();
  if (terminal && hb.terminalDone) return Promise.resolve();
  if (reason !== "interval" && !followUp) stopHeartbeatTimer(hb);
  hb.pending = round2(hb.pending + measureHeartbeatSeconds(hb));
  if (!(hb.pending > 0)) {
    if (terminal) hb.terminalDone = true;
    return Promise.resolve();
  }
  if (reason === "interval" && hb.pending < HEARTBEAT_MIN_INTERVAL_SECONDS) return Promise.resolve();
  if (terminal) hb.terminalDone = true;
  var body = {
    videoCode: code,
    playedSeconds: hb.pending,
    positionSeconds: round2(finiteNumber(playerVideo.currentTime, 0)),
    playSessionStart: hb.sessionStarting,
  };
  if (terminal && navigator.sendBeacon) {
    var queued = false;
    try {
      queued = navigator.sendBeacon(HEARTBEAT_ROUTE, new Blob([JSON.stringify(body)], { type: "application/json" }));
    } catch (err) {
      queued = false;
    }
    if (queued) {
      hb.pending = 0;
      markHeartbeatDelivered(hb);
      return Promise.resolve();
    }
  }
  if (heartbeatInFlight) {
    // One request at a time: the seconds wait in pending for the next one.
    heartbeatFollowUp = { reason: reason, state: state };
    return heartbeatInFlight;
  }
  return sendHeartbeatRequest(reason, state, body);
}

function sendHeartbeatRequest(reason, state, body) {
  var hb = state.heartbeat;
  hb.pending = round2(hb.pending - body.playedSeconds);
  var controller = typeof AbortController === "function" ? new AbortController() : null;
  var timeout = controller ? window.setTimeout(function () {
    controller.abort();
  }, HEARTBEAT_TIMEOUT_MS) : 0;
  var request = fetch(HEARTBEAT_ROUTE, {
    method: "POST",
    credentials: "same-origin",
    keepalive: true,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: controller ? controller.signal : undefined,
  })
    .then(function (response) {
      if (!response.ok) throw new Error("播放进度保存失败：" + response.status);
      return response.json().catch(function () {
        return null;
      });
    })
    .then(function (data) {
      if (data && data.playbackHistory && state === playerState) state.playbackHistory = data.playbackHistory;
      markHeartbeatDelivered(hb);
    })
    .catch(function (err) {
      hb.pending = round2(hb.pending + body.playedSeconds);
      if (isTerminalReason(reason)) hb.terminalDone = false;
      if (reason !== "interval" && state === playerState) setFeedback(failureMessage(err, "播放进度保存失败。"), true);
    })
    .then(function () {
      if (timeout) window.clearTimeout(timeout);
      heartbeatInFlight = null;
      var next = heartbeatFollowUp;
      heartbeatFollowUp = null;
      if (next && next.state === playerState) return flushPlaybackHeartbeat(next.reason, true);
      return undefined;
    });
  heartbeatInFlight = request;
  return request;
}

// Events of the video element and of the page.
function onVideoPlay() {
  var hb = playerState.heartbeat;
  hb.terminalDone = false;
  if (!hb.sessionStarted) hb.sessionStarting = true;
  resetHeartbeatBaseline(hb);
  startHeartbeatTimer(hb);
  renderPlaybackControls();
}

function onVideoPause() {
  flushPlaybackHeartbeat("pause");
  saveResumePosition(playerVideo.currentTime);
  renderPlaybackControls();
}

function onVideoEnded() {
  if (playerState.code) removeStorage(RESUME_KEY_PREFIX + playerState.code);
  playerState.resumeSecond = 0;
  renderPlaybackControls();
}

function onVideoTimeUpdate() {
  if (playerVideo.readyState < 1) return;
  keepPlaybackInsideAbLoop();
  var current = finiteNumber(playerVideo.currentTime, 0);
  playerState.resumeSecond = current;
  saveResumePosition(current);
  syncThumbnailHighlight();
}

function onVideoError() {
  if (!playerVideo.getAttribute("src")) return;
  playerState.originalFailed = playerState.quality === "original";
  renderPlaybackState();
  setFeedback(SOURCE_FAILED_TEXT, true);
}

function bindPlaybackEvents() {
  playerVideo.addEventListener("play", onVideoPlay);
  playerVideo.addEventListener("pause", onVideoPause);
  playerVideo.addEventListener("ended", onVideoEnded);
  playerVideo.addEventListener("timeupdate", onVideoTimeUpdate);
  playerVideo.addEventListener("loadedmetadata", onLoadedMetadata);
  playerVideo.addEventListener("error", onVideoError);
  ["playing", "emptied"].forEach(function (type) {
    playerVideo.addEventListener(type, renderPlaybackControls);
  });
  playerPlayButton.addEventListener("click", togglePlayback);
  playerBackButton.addEventListener("click", function () {
    seekBy(-SEEK_STEP_SECONDS);
  });
  playerForwardButton.addEventListener("click", function () {
    seekBy(SEEK_STEP_SECONDS);
  });
  playerOriginalChip.addEventListener("click", function () {
    switchPlaybackSource("original");
  });
  playerLowChip.addEventListener("click", onLowChipTap);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") {
      flushPlaybackHeartbeat("hidden");
      stopClipPolling();
    } else {
      playerState.heartbeat.terminalDone = false;
    }
  });
  window.addEventListener("pagehide", function () {
    flushPlaybackHeartbeat("pagehide");
    stopClipPolling();
  });
}
