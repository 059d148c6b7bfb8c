// The three generators of the player: a capture of the current frame
// (uploaded as a PNG at the picture's own size), a GIF of the A-B range
// (made before the server answers) and a clip of the range (a background
// job the page follows by polling its state). One request of each kind runs
// at a time; their flags disable the buttons.
"use strict";

var clipStatePollTimer = 0;

function canvasToPngBlob(canvas) {
  return new Promise(function (resolve, reject) {
    try {
      canvas.toBlob(function (blob) {
        if (blob) resolve(blob);
        else reject(new Error("生成截图文件失败。"));
      }, "image/png");
    } catch (err) {
      // A picture from another origin taints the canvas.
      reject(new Error(err && err.name === "SecurityError" ? "当前视频流不允许直接截图。" : "生成截图文件失败。"));
    }
  });
}

function captureRefusal() {
  if (!currentVideoCode || !currentVideo) return "当前还没有可截图的视频。";
  if (captureSaving) return "正在保存截图，请稍后。";
  if (captureSourceUnusable()) return "当前浏览器暂时无法解码这个视频，不能直接截图，可先生成 360p 后再试。";
  if (!capturePictureReady()) return "视频画面尚未准备好，暂时无法截图。";
  var second = playerRules.captureSecond(playerVideo.currentTime);
  if (captureExistsAt(second)) return "当前时间点已截图：" + formatDuration(second);
  return "";
}

function captureCurrentFrame() {
  var refusal = captureRefusal();
  if (refusal) {
    setFeedback(refusal, true);
    return Promise.resolve();
  }
  clearPlayerPointerFocus(playerCaptureButton);
  hidePlayerOverlaysUntilPointerMove();
  captureSaving = true;
  renderCaptureButtonState();
  var video = currentVideo;
  var code = currentVideoCode;
  playerVideo.pause();
  var second = finiteNumber(playerVideo.currentTime, 0);
  var width = Math.round(playerVideo.videoWidth);
  var height = Math.round(playerVideo.videoHeight);
  return Promise.resolve()
    .then(function () {
      if (!(width > 0 && height > 0)) throw new Error("视频画面尚未准备好，暂时无法截图。");
      var canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      var context = canvas.getContext("2d");
      if (!context) throw new Error("当前浏览器暂不支持截图。");
      try {
        context.drawImage(playerVideo, 0, 0, width, height);
      } catch (err) {
        throw new Error("当前视频流不允许直接截图。");
      }
      return canvasToPngBlob(canvas);
    })
    .then(function (blob) {
      var form = new FormData();
      form.append("videoCode", code);
      form.append("captureSecond", String(second));
      form.append("width", String(width));
      form.append("height", String(height));
      form.append("capture", blob, playerRules.captureUploadFileName(video.fileName, code, second, new Date()));
      return postForm("/api/videos/capture", form);
    })
    .then(function (data) {
      var capture = data && data.capture;
      if (!capture || !textOf(capture.url)) throw new Error("截图已保存，但返回结果不完整。");
      if (code !== currentVideoCode) return;
      addPlayerAsset("capture", Object.assign({ kind: "capture", captureSecond: playerRules.captureSecond(second) }, capture));
      setFeedback("已暂停并保存截图到 server：" + formatDuration(playerRules.captureSecond(second)));
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "截图失败。"), true);
    })
    .then(function () {
      captureSaving = false;
      renderCaptureButtonState();
    });
}

function rangeText(start, end) {
  return formatDuration(start) + " -> " + formatDuration(end);
}

function generateGIF() {
  if (gifRunning) return Promise.resolve();
  var start = abLoopStartSecond;
  var end = abLoopEndSecond;
  if (!gifReady()) {
    if (abLoopEnabled && rangeExists(currentVideo && currentVideo.playerGifs, start, end)) {
      setFeedback("该时间区间的 GIF 已存在：" + rangeText(start, end), true);
    } else {
      setFeedback("请先设置 8 秒以内的 A-B 区间，再生成 GIF。", true);
    }
    return Promise.resolve();
  }
  clearPlayerPointerFocus(playerGifButton);
  gifRunning = true;
  renderGIFButtonState();
  var code = currentVideoCode;
  return postPlayerJSON("/api/videos/gif", { videoCode: code, startSecond: start, endSecond: end })
    .then(function (data) {
      var gif = data && data.gif;
      if (!gif || !textOf(gif.url)) throw new Error("GIF 已生成，但返回结果不完整。");
      if (code !== currentVideoCode) return;
      addPlayerAsset("gif", gif);
      setFeedback("已生成 GIF：" + rangeText(start, end));
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "生成 GIF 失败。"), true);
    })
    .then(function () {
      gifRunning = false;
      renderGIFButtonState();
    });
}

function generateClip() {
  if (clipRunning || clipJobActive()) return Promise.resolve();
  var start = abLoopStartSecond;
  var end = abLoopEndSecond;
  if (!clipReady()) {
    if (abLoopEnabled && rangeExists(currentVideo && currentVideo.playerClips, start, end)) {
      setFeedback("该时间区间的短视频已存在：" + rangeText(start, end), true);
    } else {
      setFeedback("请先设置 60 秒以内的 A-B 区间，再生成短视频。", true);
    }
    return Promise.resolve();
  }
  clearPlayerPointerFocus(playerClipButton);
  clipRunning = true;
  renderClipButtonState();
  var code = currentVideoCode;
  return postPlayerJSON("/api/videos/clip", { videoCode: code, startSecond: start, endSecond: end })
    .then(function (data) {
      if (code !== currentVideoCode) return;
      if (data && data.state) applyClipState(data.state, false);
      clipRunning = false;
      renderClipButtonState();
      renderClips(currentVideo);
      if (clipJobActive()) scheduleClipStatePoll();
      setFeedback(textOf(data && data.message) || "已开始在后台生成短视频：" + rangeText(start, end));
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "生成短视频失败。"), true);
    })
    .then(function () {
      clipRunning = false;
      renderClipButtonState();
    });
}

// Clip job state.
// Takes a state; a finished clip of the playing video joins the list. With
// `announce`, a job that left pending or running says how it ended.
function applyClipState(raw, announce) {
  var wasActive = clipJobActive();
  var state = playerRules.normalizeClipState(raw);
  currentClipState = state;
  if (state.clip && (!state.videoCode || state.videoCode === currentVideoCode) && currentVideo) {
    var listed = (currentVideo.playerClips || []).some(function (clip) {
      return sameAssetUrl(clip.url, state.clip.url);
    });
    if (!listed) addPlayerAsset("clip", state.clip);
  }
  if (!announce || !wasActive) return;
  if (state.job.status === "completed") {
    setFeedback(
      state.clip
        ? "已生成短视频：" + rangeText(state.clip.startSecond, state.clip.endSecond)
        : state.job.message || "短视频已生成完成。"
    );
  } else if (state.job.status === "failed") {
    setFeedback(state.job.error || state.job.message || "短视频生成失败。", true);
  }
}

function stopClipStatePoll() {
  if (clipStatePollTimer) window.clearTimeout(clipStatePollTimer);
  clipStatePollTimer = 0;
}

function scheduleClipStatePoll() {
  stopClipStatePoll();
  clipStatePollTimer = window.setTimeout(function () {
    clipStatePollTimer = 0;
    refreshClipState(true).catch(function (err) {
      stopClipStatePoll();
      setFeedback(failureMessage(err, "刷新短视频状态失败。"), true);
    });
  }, CLIP_STATE_POLL_MS);
}

function refreshClipState(announce) {
  if (!currentVideoCode) return Promise.resolve();
  var code = currentVideoCode;
  return fetchJSONOrFail("/api/videos/clip/state?code=" + encodeURIComponent(code), {}, "加载短视频状态失败：").then(function (data) {
    if (code !== currentVideoCode) return;
    applyClipState(data, announce === true);
    renderClipButtonState();
    renderClips(currentVideo);
    if (clipJobActive()) scheduleClipStatePoll();
    else stopClipStatePoll();
  });
}
