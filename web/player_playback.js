// Playback engine of the player page: loading a source into the video
// element, the choice between the original file and the 360p copy (with its
// generation and progress), recognising sources the browser cannot play and
// one automatic recovery after a mid-stream failure, the custom control bar,
// the per-video position memory, and the playback heartbeats. Heartbeats go
// out one at a time through a promise chain, so they never pile up; hiding
// the page sends what is left by one beacon.
"use strict";
/* exported seekVideoToPercent */

var playbackSourceUrl = "";
var playbackErrorFlag = false;
var playbackInterruptedFlag = false;
var playbackUnsupportedFlag = false;
// The original loaded but shows no picture although it has one (a codec
// the browser plays only the sound of): kept for the whole video.
var playbackPictureMissing = false;
var playbackStartedFlag = false;
var playbackRecoveryAttempts = 0;
var pendingLowSwitch = false;
var playbackStatePollTimer = 0;
var playbackRate = 1;
var firstSourceLoaded = false;
var sourceLoadSerial = 0;
var timelineScrubbing = false;
var timelineScrubValue = 0;

var lastSavedPositionSecond = -1;
var pendingResumeSecond = 0;
var positionSavingEnabled = false;
var positionSaveTimer = 0;

var heartbeatPendingSeconds = 0;
var heartbeatLastObservation = null;
var heartbeatChain = Promise.resolve();
var heartbeatTerminalDone = false;
var heartbeatPendingSessionStart = false;
var heartbeatSessionStarted = false;
var heartbeatTimer = 0;

var HEARTBEAT_ROUTE = "/api/videos/playback-heartbeat";

function normalizePlaybackOption(raw, quality) {
  var o = raw && typeof raw === "object" ? raw : {};
  var status = textOf(o.status).toLowerCase();
  return {
    quality: quality,
    label: textOf(o.label) || (quality === "low" ? "360p" : "原片"),
    status: ["generating", "ready", "failed"].indexOf(status) >= 0 ? status : "missing",
    ready: o.ready === true,
    url: textOf(o.url),
    codecName: textOf(o.codecName),
    codecTag: textOf(o.codecTag),
    needsFastStart: o.needsFastStart === true,
    width: finiteNumber(o.width, 0),
    height: finiteNumber(o.height, 0),
    videoBitRate: finiteNumber(o.videoBitRate, 0),
    audioBitRate: finiteNumber(o.audioBitRate, 0),
    progressCurrent: finiteNumber(o.progressCurrent, 0),
    progressTotal: finiteNumber(o.progressTotal, 0),
    message: textOf(o.message),
    error: textOf(o.error),
    updatedAt: textOf(o.updatedAt),
  };
}

function normalizePlaybackState(raw) {
  var data = raw && typeof raw === "object" ? raw : {};
  return { original: normalizePlaybackOption(data.original, "original"), low: normalizePlaybackOption(data.low, "low") };
}

function originalCodecUnsupported() {
  var original = currentPlaybackState && currentPlaybackState.original;
  if (!original) return false;
  return original.codecName.toLowerCase() === "mpeg4" || original.codecTag.toLowerCase() === "mp4v";
}

// The compatibility flow: the browser cannot play the original.
function hasUnsupportedOriginalPlayback() {
  return playbackErrorFlag || playbackPictureMissing || originalCodecUnsupported();
}

function detectMissingPicture() {
  if (currentPlaybackQuality !== "original" || playbackPictureMissing) return;
  var original = currentPlaybackState && currentPlaybackState.original;
  if (!playerRules.pictureMissing(original, playerVideo)) return;
  playbackPictureMissing = true;
  recomputeUnsupportedFlag();
  renderPlaybackPanel();
  renderCaptureButtonState();
}

function isPassThroughLow() {
  var s = currentPlaybackState;
  return Boolean(s && s.low.ready && s.low.url && s.low.url === s.original.url);
}

function isLowReady() {
  var low = currentPlaybackState && currentPlaybackState.low;
  return Boolean(low && low.ready && low.status === "ready" && low.url && !isPassThroughLow());
}

function isLowReadyIncludingPassThrough() {
  var low = currentPlaybackState && currentPlaybackState.low;
  return Boolean(low && low.ready && low.status === "ready" && low.url);
}

function isLowUnavailable() {
  var original = currentPlaybackState && currentPlaybackState.original;
  return Boolean(original && !hasUnsupportedOriginalPlayback() && original.height > 0 && original.height <= PLAYBACK_LOW_TARGET_HEIGHT);
}

function isForcedGenerationAllowed() {
  return hasUnsupportedOriginalPlayback() && isPassThroughLow();
}

function recomputeUnsupportedFlag() {
  playbackUnsupportedFlag = hasUnsupportedOriginalPlayback();
}

// Loading a source.
function loadVideoSource(url, video, posterUrl, resumeSecond, shouldAutoplay) {
  var authorized = buildAuthorizedVideoSourceURL(url);
  var resume = Number(resumeSecond);
  resume = isFinite(resume) && resume > 0 ? resume : 0;
  var serial = ++sourceLoadSerial;
  resetVideoRotation();
  playbackSourceUrl = authorized;
  pendingResumeSecond = resume;
  positionSavingEnabled = false;
  resetPlaybackHeartbeatState();
  playbackErrorFlag = false;
  playbackInterruptedFlag = false;
  recomputeUnsupportedFlag();
  if (currentPlaybackQuality === "original") playbackStartedFlag = resume > 0;
  renderPlaybackControls();

  var hadSource = firstSourceLoaded;
  firstSourceLoaded = true;
  playerVideo.autoplay = Boolean(shouldAutoplay);
  if (!hadSource) playerVideo.muted = true;
  playerVideo.defaultPlaybackRate = playbackRate;
  playerVideo.playbackRate = playbackRate;
  playerVideoShell.style.aspectRatio = String(16 / 9);
  playerVideo.pause();
  playerVideo.src = authorized;
  if (posterUrl) playerVideo.poster = posterUrl;
  else playerVideo.removeAttribute("poster");
  playerVideo.load();

  playerVideo.addEventListener(
    "loadedmetadata",
    function () {
      if (serial !== sourceLoadSerial) return;
      detectMissingPicture();
      playerVideo.playbackRate = playbackRate;
      syncPlayerAspectRatio();
      callPlayerHook("invalidateFloatingPlayerMetricsAndUpdate");
      var duration = playerVideo.duration;
      var start = 0;
      if (resume > 0) start = resume;
      else if (requestedStartSecond > 0) start = requestedStartSecond;
      else start = readStoredPosition(duration);
      requestedStartSecond = 0;
      if (isFinite(duration) && duration > 0) start = Math.min(start, duration - PLAYBACK_END_MARGIN_SECONDS);
      pendingResumeSecond = start > 0 ? start : 0;
      if (start > 0) playerVideo.currentTime = start;
      renderPlaybackControls();
      // With preload "metadata" the element stops after the metadata, so
      // playback is asked for here to make it load on.
      if (shouldAutoplay) startAutoplay(serial);
    },
    { once: true }
  );
  playerVideo.addEventListener(
    "canplay",
    function () {
      if (serial !== sourceLoadSerial) return;
      playbackErrorFlag = false;
      playbackInterruptedFlag = false;
      recomputeUnsupportedFlag();
      renderPlaybackPanel();
      if (shouldAutoplay) {
        if (pendingResumeSecond > 0 && Math.abs(playerVideo.currentTime - pendingResumeSecond) > 0.5) {
          playerVideo.currentTime = pendingResumeSecond;
        }
        startAutoplay(serial);
      }
      pendingResumeSecond = 0;
      positionSavingEnabled = true;
    },
    { once: true }
  );

  playerStreamLink.href = authorized;
  playerStreamNote.classList.toggle("hidden", !authorized);
}

function startAutoplay(serial) {
  if (!playerVideo.paused || unsupportedOverlayShown()) return;
  var started = playerVideo.play();
  if (!started || typeof started.then !== "function") return;
  started.then(
    function () {
      if (serial === sourceLoadSerial) setFeedback("");
    },
    function (err) {
      if (err && err.name === "AbortError") return;
      if (serial === sourceLoadSerial && playerVideo.paused) setFeedback("浏览器阻止了自动播放，按空格即可立即开始播放。", true);
    }
  );
}

function readStoredPosition(duration) {
  if (!currentVideoCode) return 0;
  var stored = Number(readStorage(POSITION_KEY_PREFIX + currentVideoCode));
  if (!isFinite(stored) || stored <= 0) return 0;
  if (isFinite(duration) && duration > 0 && stored >= duration - PLAYBACK_END_MARGIN_SECONDS) {
    removeStorage(POSITION_KEY_PREFIX + currentVideoCode);
    return 0;
  }
  return stored;
}

// The first source of a video: the original, whatever the URL's quality says.
function loadInitialVideoSource() {
  var original = currentPlaybackState && currentPlaybackState.original;
  var url = (original && original.url) || "/api/videos/source?code=" + encodeURIComponent(currentVideoCode);
  loadVideoSource(url, currentVideo, currentPosterUrl(), pendingResumeSecond, true);
}

// Quality.
function switchPlaybackQuality(quality) {
  var target = quality === "low" ? "low" : "original";
  if (target === "original") pendingLowSwitch = false;
  var statePromise = currentPlaybackState ? Promise.resolve(currentPlaybackState) : refreshPlaybackState();
  return statePromise.then(function () {
    if (!currentPlaybackState) return;
    var option = currentPlaybackState[target];
    if (!option.url) {
      setFeedback("当前播放源暂时不可用。", true);
      return;
    }
    if (target === "low" && !isLowReadyIncludingPassThrough()) {
      setFeedback(option.message || "尚未生成 360p。", true);
      return;
    }
    var position = finiteNumber(playerVideo.currentTime, 0);
    var autoplay = !playerVideo.paused && !playerVideo.ended;
    if (target === "original") {
      playbackRecoveryAttempts = 0;
      playbackInterruptedFlag = false;
    }
    currentPlaybackQuality = target;
    renderPlaybackPanel();
    loadVideoSource(option.url, currentVideo, currentPosterUrl(), position, autoplay);
  });
}

function generateLowPlayback() {
  if (!currentVideoCode) return Promise.resolve();
  pendingLowSwitch = true;
  var code = currentVideoCode;
  return fetchJSONOrFail(
    "/api/videos/playback/low",
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ videoCode: code, forceGenerate: isForcedGenerationAllowed() }) },
    "生成 360p 失败："
  )
    .then(function (data) {
      if (code !== currentVideoCode) return;
      var message = textOf(data && data.message);
      var statePromise;
      if (data && data.state) {
        currentPlaybackState = normalizePlaybackState(data.state);
        recomputeUnsupportedFlag();
        renderPlaybackPanel();
        statePromise = Promise.resolve();
      } else {
        statePromise = refreshPlaybackState();
      }
      return statePromise.then(function () {
        if (isLowReadyIncludingPassThrough() && !isForcedGenerationAllowed()) {
          pendingLowSwitch = false;
          return switchPlaybackQuality("low").then(function () {
            setFeedback(message || "360p 已可用，已切换到 360p 播放。");
          });
        }
        if (currentPlaybackState && currentPlaybackState.low.status === "generating") schedulePlaybackStatePoll();
        setFeedback(message || "已开始在后台生成 360p。");
      });
    })
    .catch(function (err) {
      pendingLowSwitch = false;
      setFeedback(failureMessage(err, "生成 360p 失败。"), true);
    });
}

function stopPlaybackStatePoll() {
  if (playbackStatePollTimer) window.clearTimeout(playbackStatePollTimer);
  playbackStatePollTimer = 0;
}

function schedulePlaybackStatePoll() {
  stopPlaybackStatePoll();
  playbackStatePollTimer = window.setTimeout(function () {
    playbackStatePollTimer = 0;
    refreshPlaybackState().then(
      function () {
        if (pendingLowSwitch && isLowReadyIncludingPassThrough() && !isForcedGenerationAllowed()) {
          pendingLowSwitch = false;
          switchPlaybackQuality("low").then(function () {
            setFeedback("已生成 360p，已切换到 360p 播放。");
          });
        }
      },
      function (err) {
        stopPlaybackStatePoll();
        setFeedback(failureMessage(err, "刷新播放状态失败。"), true);
      }
    );
  }, PLAYBACK_STATE_POLL_MS);
}

function refreshPlaybackState() {
  if (!currentVideoCode) {
    currentPlaybackState = null;
    renderPlaybackPanel();
    return Promise.resolve(null);
  }
  var code = currentVideoCode;
  return fetchJSONOrFail("/api/videos/playback/state?code=" + encodeURIComponent(code), {}, "加载播放状态失败：").then(function (data) {
    if (code !== currentVideoCode) return currentPlaybackState;
    currentPlaybackState = normalizePlaybackState(data);
    recomputeUnsupportedFlag();
    renderPlaybackPanel();
    if (currentPlaybackState.low.status === "generating") schedulePlaybackStatePoll();
    else stopPlaybackStatePoll();
    return currentPlaybackState;
  });
}

// Quality panel and the unsupported overlay.
function interruptionText() {
  return isLowReady()
    ? "原片播放中断，可能是文件时间戳或浏览器兼容性问题，可以切换到已生成的 360p 播放源。"
    : "原片播放中断，可能是文件时间戳或浏览器兼容性问题，可尝试生成兼容的 360p 播放源。";
}

function fastStartText() {
  return isLowReady()
    ? "检测到该 MP4 的索引位于文件尾部，网页播放可能启动较慢或失败，建议优化源文件为 faststart MP4，或切换到已生成的 360p 兼容播放源。"
    : "检测到该 MP4 的索引位于文件尾部，网页播放可能启动较慢或失败，建议优化源文件为 faststart MP4，也可先生成 360p 兼容播放源。";
}

function lowButtonModel() {
  var low = currentPlaybackState.low;
  var compat = hasUnsupportedOriginalPlayback();
  var playingLow = currentPlaybackQuality === "low";
  if (isForcedGenerationAllowed()) return { text: "生成兼容版", title: "当前原片编码不兼容，生成兼容播放源", disabled: false };
  if (isLowReadyIncludingPassThrough()) {
    var title = compat
      ? playingLow ? "当前正在播放兼容版" : "切换到兼容版播放"
      : playingLow ? "当前正在播放 360p" : "切换到 360p 播放";
    return { text: compat ? "兼容版" : "已生成360p", title: title, disabled: false };
  }
  if (low.status === "generating") {
    return compat
      ? { text: "生成中兼容版", title: "兼容版正在生成中", disabled: true }
      : { text: "生成中360p", title: "360p 正在生成中", disabled: true };
  }
  if (low.status === "failed") {
    return compat
      ? { text: "重试兼容版", title: low.error || "重新生成兼容播放源", disabled: false }
      : { text: "重试生成360p", title: low.error || "重新生成 360p 视频", disabled: false };
  }
  return { text: "生成360p", title: "生成 360p 视频", disabled: false };
}

function qualityStatusText() {
  var s = currentPlaybackState;
  if (!s) return "默认播放原片。";
  if (playbackInterruptedFlag) return interruptionText();
  // An original the browser cannot show is held back by its codec, not by
  // where the file keeps its index: the codec text comes first.
  if (isForcedGenerationAllowed()) return "当前浏览器不支持原片编码，可生成兼容播放源。";
  if (hasUnsupportedOriginalPlayback() && isLowReady()) return "当前原片在浏览器里无法直接播放，可切换到已生成的兼容播放源。";
  if (s.original.needsFastStart) {
    if (isLowReady()) return fastStartText();
    if (s.low.status === "generating") {
      return "检测到该 MP4 的索引位于文件尾部，网页播放可能启动较慢或失败；当前正在后台生成 360p 兼容播放源，也建议优化源文件为 faststart MP4。";
    }
    if (isLowUnavailable()) {
      return "检测到该 MP4 的索引位于文件尾部，网页播放可能启动较慢或失败；当前分辨率已低于 360p，建议直接优化源文件为 faststart MP4。";
    }
    return fastStartText();
  }
  if (isLowUnavailable()) return "原片分辨率已低于 360p，无需生成 360p。";
  var label = s.low.label || "360p 播放源";
  if (s.low.status === "ready") {
    return currentPlaybackQuality === "low" ? "当前正在播放" + label + "。" : s.low.message || label + "已就绪，可随时切换。";
  }
  if (s.low.status === "generating") return "后台正在生成 360p 播放源，原片播放不受影响。";
  if (s.low.status === "failed") return s.low.error || "生成 360p 失败，可重新发起生成。";
  return s.low.message || "当前只有原片可播放，可按需生成 360p。";
}

function renderPlaybackPanel() {
  var s = currentPlaybackState;
  var original = s ? s.original : null;
  playerOriginalButton.textContent = original && original.height > 0 ? "原片 " + original.height + "p" : "原片";
  playerOriginalButton.classList.toggle("is-active", currentPlaybackQuality === "original");
  playerOriginalButton.disabled = !(original && original.url);
  playerOriginalButton.title = original && original.needsFastStart ? "检测到该 MP4 的索引位于文件尾部，建议优化源文件为 faststart MP4。" : "";

  var model = null;
  if (!s || isLowUnavailable()) {
    playerLowButton.classList.add("hidden");
    playerLowButton.disabled = true;
    playerLowButton.title = "";
  } else {
    model = lowButtonModel();
    playerLowButton.classList.remove("hidden");
    playerLowButton.textContent = model.text;
    playerLowButton.title = model.title;
    playerLowButton.disabled = model.disabled;
  }
  playerLowButton.classList.toggle("is-active", currentPlaybackQuality === "low");
  playerLowButton.classList.toggle("is-ready", Boolean(s) && isLowReadyIncludingPassThrough() && !isForcedGenerationAllowed());
  playerLowButton.classList.toggle("is-generating", Boolean(s) && s.low.status === "generating");

  var generating = Boolean(s) && s.low.status === "generating";
  playerQualityProgress.classList.toggle("hidden", !generating);
  if (generating) {
    var current = s.low.progressCurrent;
    var total = s.low.progressTotal;
    var percent = total > 0 ? Math.min(100, Math.max(0, Math.round((current / total) * 100))) : 0;
    playerQualityBar.style.width = percent + "%";
    playerQualityProgressText.textContent = "360p 生成进度 " + percent + "%（" + current + "/" + (total > 0 ? total : 100) + "）";
  }
  playerQualityStatus.textContent = qualityStatusText();
  renderUnsupportedOverlay();
}

function unsupportedOverlayShown() {
  return Boolean(currentVideoCode) && currentPlaybackQuality === "original" &&
    (playbackUnsupportedFlag || playbackInterruptedFlag || Boolean(currentPlaybackState && hasUnsupportedOriginalPlayback()));
}

function renderUnsupportedOverlay() {
  var s = currentPlaybackState;
  var show = unsupportedOverlayShown();
  playerUnsupportedOverlay.classList.toggle("hidden", !show);
  if (!show) return;
  // Only the sound could play under the overlay; pausing also keeps the
  // element from starting by itself.
  playerVideo.pause();
  var message;
  if (playbackInterruptedFlag) message = interruptionText();
  // A missing picture is the codec, wherever the file keeps its index.
  else if (s && s.original.needsFastStart && !playbackPictureMissing) message = fastStartText();
  else if (isLowReady()) message = "当前原片在浏览器里无法直接播放，可以切换到已生成的兼容播放源。";
  else message = "当前浏览器不支持该视频格式，可尝试生成兼容播放源。";
  playerUnsupportedText.textContent = message;
  var hidden = playerLowButton.classList.contains("hidden");
  playerUnsupportedButton.classList.toggle("hidden", hidden);
  playerUnsupportedButton.textContent = playerLowButton.textContent;
  playerUnsupportedButton.disabled = playerLowButton.disabled;
  playerUnsupportedButton.title = playerLowButton.title;
}

function onLowButtonClick() {
  if (!currentPlaybackState || isLowUnavailable()) return;
  if (!isForcedGenerationAllowed() && isLowReadyIncludingPassThrough()) {
    switchPlaybackQuality("low");
    return;
  }
  generateLowPlayback();
}

// Media errors.
function explainMediaError(url) {
  return fetch(url, { method: "HEAD", cache: "no-store", credentials: "same-origin" })
    .then(function (response) {
      if (response.status === 401) return "当前登录已失效，请刷新页面后重新登录。";
      if (response.status === 404) return "当前视频文件已经不可用，暂时无法播放。";
      return "";
    })
    .catch(function () {
      return "";
    });
}

function onVideoError() {
  if (!playbackSourceUrl || !playerVideo.error) return;
  var serial = sourceLoadSerial;
  var currentTime = finiteNumber(playerVideo.currentTime, 0);
  var midStream = currentPlaybackQuality === "original" && !playerVideo.ended && (playbackStartedFlag || currentTime > 1);
  explainMediaError(playbackSourceUrl).then(function (explanation) {
    if (serial !== sourceLoadSerial) return;
    var original = currentPlaybackState && currentPlaybackState.original;
    var originalUrl = original && original.url;
    if (midStream && !explanation && originalUrl && playbackRecoveryAttempts < MAX_ORIGINAL_PLAYBACK_RECOVERY_ATTEMPTS) {
      playbackRecoveryAttempts += 1;
      setFeedback("原片播放中断，正在尝试恢复播放…", true);
      loadVideoSource(originalUrl, currentVideo, currentPosterUrl(), currentTime, true);
      return;
    }
    // An explained failure (no session, file gone) is no codec problem, so
    // it does not lead into the compatibility flow.
    playbackInterruptedFlag = midStream;
    playbackErrorFlag = !midStream && !explanation;
    playbackUnsupportedFlag = !midStream && !explanation;
    setFeedback(explanation || (midStream ? interruptionText() : "当前浏览器可能不支持这个视频编码，或原始文件已经不可用。"), true);
    renderPlaybackPanel();
    renderCaptureButtonState();
    renderCustomPlaybackControls();
    callPlayerHook("scheduleFloatingPlayerUpdate");
  });
}

// Control bar.
function videoHasSource() {
  return Boolean(playbackSourceUrl);
}

function knownDuration() {
  var d = playerVideo.duration;
  return isFinite(d) && d > 0 ? d : 0;
}

function bufferedEnd(current) {
  var ranges = playerVideo.buffered;
  if (!ranges || !ranges.length) return 0;
  for (var i = 0; i < ranges.length; i += 1) {
    if (ranges.start(i) <= current && current <= ranges.end(i)) return ranges.end(i);
  }
  return ranges.end(ranges.length - 1);
}

function renderCustomPlaybackControls() {
  var hasSource = videoHasSource();
  var duration = knownDuration();
  var current = timelineScrubbing ? timelineScrubValue : finiteNumber(playerVideo.currentTime, 0);
  playerCurrentTime.textContent = formatPlaybackClock(current);
  playerDuration.textContent = formatPlaybackClock(duration);
  playerTimeline.disabled = duration <= 0;
  playerTimeline.max = String(duration);
  if (!timelineScrubbing) playerTimeline.value = String(Math.min(current, duration));
  var played = duration > 0 ? (current / duration) * 100 : 0;
  var buffered = duration > 0 ? Math.max(played, (bufferedEnd(current) / duration) * 100) : 0;
  playerTimeline.style.setProperty("--played", played.toFixed(2) + "%");
  playerTimeline.style.setProperty("--buffered", Math.min(100, buffered).toFixed(2) + "%");
  renderTimelineRangeLayer();

  var paused = !hasSource || playerVideo.paused || playerVideo.ended;
  playerPlayButton.textContent = paused ? "播放" : "暂停";
  playerPlayButton.disabled = !hasSource;
  [playerBackButton, playerForwardButton, playerRestartButton].forEach(function (b) {
    b.disabled = duration <= 0;
  });
  [playerRotateLeftButton, playerRotateRightButton, playerMirrorButton, playerThumbnailToggleButton, playerRateButton, playerMuteButton, playerVolume, playerFullscreenButton].forEach(function (b) {
    b.disabled = !hasSource;
  });
  playerMirrorButton.textContent = videoMirrored ? "取消左右镜像" : "左右镜像";
  playerRateButton.textContent = playbackRate + "x";
  playerRateButton.title = "切换倍速播放（当前 " + playbackRate + " 倍速）";
  var muted = playerVideo.muted || playerVideo.volume === 0;
  playerMuteButton.textContent = muted ? "取消静音" : "静音";
  playerVolume.value = String(playerVideo.muted ? 0 : playerVideo.volume);
  playerFullscreenButton.textContent = isFullscreenActive() ? "退出全屏" : "全屏";
  playerFullscreenButton.title =
    playerFullscreenButton.textContent + "（快捷键 " + (callPlayerHook("getPlayerShortcutKey", "fullscreenToggle") || "E") + "）";
}

function renderPlaybackControls() {
  renderPlaybackPanel();
  renderCustomPlaybackControls();
}

function togglePlayback() {
  if (!videoHasSource()) return;
  if (playerVideo.paused || playerVideo.ended) {
    var started = playerVideo.play();
    if (started && typeof started.catch === "function") {
      started.catch(function () {
        setFeedback("当前视频暂时无法开始播放。", true);
      });
    }
  } else {
    playerVideo.pause();
  }
}

function seekVideoToSecond(second) {
  var duration = knownDuration();
  if (duration <= 0) return;
  var target = Math.min(duration, Math.max(0, finiteNumber(second, 0)));
  playerVideo.currentTime = applyLoopRangeToSeekTarget(target);
  renderCustomPlaybackControls();
}

function seekVideoBy(seconds) {
  seekVideoToSecond(finiteNumber(playerVideo.currentTime, 0) + finiteNumber(seconds, 0));
}

function seekVideoToPercent(percent) {
  var duration = knownDuration();
  if (duration <= 0) return;
  seekVideoToSecond(duration * Math.min(1, Math.max(0, finiteNumber(percent, 0))));
}

function restartPlaybackFromBeginning(startPlayback) {
  seekVideoToSecond(0);
  if (!startPlayback) return;
  var started = playerVideo.play();
  if (started && typeof started.catch === "function") {
    started.catch(function () {
      setFeedback("当前视频暂时无法从头开始播放。", true);
    });
  }
}

function setVideoVolume(nextVolume) {
  var volume = Math.min(1, Math.max(0, finiteNumber(nextVolume, 0)));
  playerVideo.volume = volume;
  playerVideo.muted = volume === 0;
  renderCustomPlaybackControls();
}

function toggleMute() {
  if (playerVideo.muted && playerVideo.volume === 0) {
    playerVideo.volume = 0.6;
    playerVideo.muted = false;
  } else {
    playerVideo.muted = !playerVideo.muted;
  }
  renderCustomPlaybackControls();
}

function toggleFullscreen() {
  var action = document.fullscreenElement ? document.exitFullscreen() : playerVideoShell.requestFullscreen();
  if (action && typeof action.catch === "function") {
    action.catch(function () {
      setFeedback("当前环境暂时无法切换全屏。", true);
    });
  }
}

function snapPlaybackRate(rate) {
  if (!isFinite(rate)) return 1;
  var best = PLAYBACK_RATE_OPTIONS[0];
  PLAYBACK_RATE_OPTIONS.forEach(function (option) {
    if (Math.abs(option - rate) < Math.abs(best - rate)) best = option;
  });
  return best;
}

function cyclePlaybackRate() {
  var index = PLAYBACK_RATE_OPTIONS.indexOf(playbackRate);
  playbackRate = PLAYBACK_RATE_OPTIONS[(index + 1) % PLAYBACK_RATE_OPTIONS.length];
  playerVideo.defaultPlaybackRate = playbackRate;
  playerVideo.playbackRate = playbackRate;
  renderCustomPlaybackControls();
  setFeedback("已切换为 " + playbackRate + " 倍速播放。");
}

function onRateChange() {
  var snapped = snapPlaybackRate(playerVideo.playbackRate);
  playbackRate = snapped;
  if (playerVideo.playbackRate !== snapped) playerVideo.playbackRate = snapped;
  renderCustomPlaybackControls();
}

// Position memory.
function savePlaybackPosition(force) {
  if (!positionSavingEnabled || !currentVideoCode) return;
  var current = playerVideo.currentTime;
  if (!isFinite(current)) return;
  var second = Math.floor(current);
  if (!force && (second === lastSavedPositionSecond || (second > 0 && second % RESUME_SAVE_INTERVAL_SECONDS === 1))) return;
  var key = POSITION_KEY_PREFIX + currentVideoCode;
  var duration = knownDuration();
  if (duration > 0 && second >= Math.floor(duration) - PLAYBACK_END_MARGIN_SECONDS) {
    removeStorage(key);
    lastSavedPositionSecond = -1;
    return;
  }
  if (second <= 0) {
    if (force && lastSavedPositionSecond > 0) {
      removeStorage(key);
      lastSavedPositionSecond = 0;
    }
    return;
  }
  writeStorage(key, String(second));
  lastSavedPositionSecond = second;
}

function startPositionSaveLoop() {
  if (positionSaveTimer) return;
  positionSaveTimer = window.setInterval(function () {
    savePlaybackPosition(false);
  }, POSITION_SAVE_TIMER_MS);
}

function onPlaybackEnded() {
  if (currentVideoCode) removeStorage(POSITION_KEY_PREFIX + currentVideoCode);
  lastSavedPositionSecond = -1;
  pendingResumeSecond = 0;
}

// Heartbeats.
function takeHeartbeatObservation() {
  heartbeatLastObservation = { wall: Date.now(), position: finiteNumber(playerVideo.currentTime, 0) };
}

function collectPlaybackSeconds() {
  var last = heartbeatLastObservation;
  takeHeartbeatObservation();
  if (!last) return 0;
  return window.SelvanePlayerRules.measurePlayedSeconds(last, heartbeatLastObservation, playerVideo.playbackRate);
}

function resetPlaybackHeartbeatState() {
  stopHeartbeatTimer();
  heartbeatPendingSeconds = 0;
  heartbeatLastObservation = null;
  heartbeatTerminalDone = false;
  heartbeatPendingSessionStart = false;
  heartbeatSessionStarted = false;
}

function startHeartbeatTimer() {
  stopHeartbeatTimer();
  takeHeartbeatObservation();
  heartbeatTimer = window.setInterval(function () {
    if (playerVideo.paused || playerVideo.ended) return;
    queuePlaybackHeartbeatFlush("interval", false);
  }, PLAYBACK_HEARTBEAT_INTERVAL_MS);
}

function stopHeartbeatTimer() {
  if (heartbeatTimer) window.clearInterval(heartbeatTimer);
  heartbeatTimer = 0;
}

function isTerminalReason(reason) {
  return reason === "hidden" || reason === "beforeunload";
}

// Collects the watched seconds into a body now, so that what a video played
// is reported for that video even when the send waits behind another one.
function preparePlaybackHeartbeat(reason) {
  if (!currentVideoCode || !videoHasSource()) return null;
  var terminal = isTerminalReason(reason);
  if (terminal && heartbeatTerminalDone) return null;
  heartbeatPendingSeconds = Math.round((heartbeatPendingSeconds + collectPlaybackSeconds()) * 100) / 100;
  if (!(heartbeatPendingSeconds > 0)) {
    if (terminal) heartbeatTerminalDone = true;
    return null;
  }
  if (reason === "interval" && heartbeatPendingSeconds < PLAYBACK_HEARTBEAT_MIN_INTERVAL_SECONDS) return null;
  var body = {
    videoCode: currentVideoCode,
    playedSeconds: heartbeatPendingSeconds,
    positionSeconds: Math.round(finiteNumber(playerVideo.currentTime, 0) * 100) / 100,
    playSessionStart: heartbeatPendingSessionStart,
  };
  // The seconds travel with the body; a failed send gives them back.
  heartbeatPendingSeconds = 0;
  heartbeatPendingSessionStart = false;
  if (terminal) heartbeatTerminalDone = true;
  return { body: body, serial: sourceLoadSerial, terminal: terminal };
}

function markHeartbeatDelivered() {
  heartbeatSessionStarted = true;
  takeHeartbeatObservation();
}

function returnUndeliveredHeartbeat(prepared) {
  if (prepared.serial !== sourceLoadSerial) return;
  heartbeatPendingSeconds = Math.round((heartbeatPendingSeconds + prepared.body.playedSeconds) * 100) / 100;
  if (prepared.body.playSessionStart) heartbeatPendingSessionStart = true;
  if (prepared.terminal) heartbeatTerminalDone = false;
}

function sendPlaybackHeartbeat(prepared) {
  var controller = typeof AbortController === "function" ? new AbortController() : null;
  var timeout = controller ? window.setTimeout(function () { controller.abort(); }, PLAYBACK_HEARTBEAT_TIMEOUT_MS) : 0;
  return fetchJSONOrFail(
    HEARTBEAT_ROUTE,
    { method: "POST", keepalive: true, headers: { "Content-Type": "application/json" }, body: JSON.stringify(prepared.body), signal: controller ? controller.signal : undefined },
    "播放心跳上报失败："
  )
    .then(function (data) {
      // A "busy" reply counts as delivered too: those seconds are not sent again.
      if (prepared.serial !== sourceLoadSerial) return;
      heartbeatSessionStarted = true;
      if (data && data.playbackHistory && prepared.body.videoCode === currentVideoCode) {
        currentPlaybackHistory = data.playbackHistory;
        renderPlayerMetadata();
      }
    })
    .catch(function (err) {
      returnUndeliveredHeartbeat(prepared);
      if (window.console) window.console.warn(failureMessage(err, "播放心跳上报失败。"));
    })
    .finally(function () {
      if (timeout) window.clearTimeout(timeout);
    });
}

function flushPlaybackHeartbeat(reason, useBeacon) {
  var prepared = preparePlaybackHeartbeat(reason);
  if (!prepared) return Promise.resolve();
  if (useBeacon && navigator.sendBeacon) {
    var accepted = false;
    try {
      accepted = navigator.sendBeacon(HEARTBEAT_ROUTE, new Blob([JSON.stringify(prepared.body)], { type: "application/json" }));
    } catch (err) {
      accepted = false;
    }
    if (accepted) {
      markHeartbeatDelivered();
      return Promise.resolve();
    }
  }
  return chainPlaybackHeartbeat(function () {
    return sendPlaybackHeartbeat(prepared);
  });
}

// Sends run one after another, whatever the outcome of the previous one, so
// at most one heartbeat request is in flight.
function chainPlaybackHeartbeat(step) {
  heartbeatChain = heartbeatChain.then(step, step);
  return heartbeatChain;
}

function queuePlaybackHeartbeatFlush(reason, useBeacon) {
  return flushPlaybackHeartbeat(reason, Boolean(useBeacon));
}

function onPlaybackPlaying() {
  if (currentPlaybackQuality === "original" && playerVideo.currentTime > 0.5) playbackStartedFlag = true;
  heartbeatTerminalDone = false;
  if (!heartbeatSessionStarted) heartbeatPendingSessionStart = true;
  startHeartbeatTimer();
  renderCustomPlaybackControls();
}

function bindPlaybackEvents() {
  playerVideo.addEventListener("play", onPlaybackPlaying);
  playerVideo.addEventListener("pause", function () {
    stopHeartbeatTimer();
    if (!playerVideo.ended) queuePlaybackHeartbeatFlush("pause", false);
    savePlaybackPosition(true);
    renderCustomPlaybackControls();
  });
  playerVideo.addEventListener("ended", function () {
    stopHeartbeatTimer();
    queuePlaybackHeartbeatFlush("ended", false);
    onPlaybackEnded();
    renderCustomPlaybackControls();
  });
  playerVideo.addEventListener("seeking", function () {
    queuePlaybackHeartbeatFlush("seek", false);
  });
  playerVideo.addEventListener("seeked", function () {
    takeHeartbeatObservation();
    renderCustomPlaybackControls();
  });
  playerVideo.addEventListener("ratechange", function () {
    queuePlaybackHeartbeatFlush("ratechange", false);
    onRateChange();
  });
  playerVideo.addEventListener("timeupdate", function () {
    if (currentPlaybackQuality === "original" && playerVideo.currentTime > 0.5 && !playerVideo.paused) playbackStartedFlag = true;
    savePlaybackPosition(false);
    renderCustomPlaybackControls();
  });
  ["durationchange", "progress", "volumechange", "loadeddata", "emptied"].forEach(function (type) {
    playerVideo.addEventListener(type, renderCustomPlaybackControls);
  });
  playerVideo.addEventListener("error", onVideoError);
  playerVideo.addEventListener("click", togglePlayback);

  playerPlayButton.addEventListener("click", togglePlayback);
  playerBackButton.addEventListener("click", function () {
    seekVideoBy(-LONG_SEEK_STEP_SECONDS);
  });
  playerForwardButton.addEventListener("click", function () {
    seekVideoBy(LONG_SEEK_STEP_SECONDS);
  });
  playerRestartButton.addEventListener("click", function () {
    restartPlaybackFromBeginning(false);
  });
  playerRotateLeftButton.addEventListener("click", function () {
    rotateVideo(-1);
  });
  playerRotateRightButton.addEventListener("click", function () {
    rotateVideo(1);
  });
  playerMirrorButton.addEventListener("click", toggleVideoMirror);
  playerThumbnailToggleButton.addEventListener("click", toggleThumbnailOverlay);
  playerRateButton.addEventListener("click", cyclePlaybackRate);
  playerMuteButton.addEventListener("click", toggleMute);
  playerVolume.addEventListener("input", function () {
    setVideoVolume(playerVolume.value);
  });
  playerFullscreenButton.addEventListener("click", toggleFullscreen);
  playerTimeline.addEventListener("input", function () {
    timelineScrubbing = true;
    timelineScrubValue = finiteNumber(playerTimeline.value, 0);
    previewLoopRangeEnd(timelineScrubValue);
    renderCustomPlaybackControls();
  });
  playerTimeline.addEventListener("change", function () {
    timelineScrubbing = false;
    seekVideoToSecond(finiteNumber(playerTimeline.value, 0));
  });
  playerOriginalButton.addEventListener("click", function () {
    switchPlaybackQuality("original");
  });
  playerLowButton.addEventListener("click", onLowButtonClick);
  playerUnsupportedButton.addEventListener("click", function () {
    playerLowButton.click();
  });
}
