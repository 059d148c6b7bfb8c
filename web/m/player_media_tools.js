// The tools under the phone player's video: likes and dislikes, the
// library's multi-player queue, the A-B points with captures, GIFs and
// clips, the tag selects, the thumbnail strip and the strips of saved
// captures, GIFs and clips. Limits, second buckets, capture file names,
// asset order, the clip job state and the vote rule come from
// SelvanePlayerRules, so the phone refuses and makes exactly what the
// desktop player does. Everything here belongs to one video and is
// replaced by each video load.
"use strict";

var mediaToolsState = newMediaToolsState();

function newMediaToolsState() {
  return {
    abStart: null,
    abEnd: null,
    abLoop: false,
    vote: "idle",
    voteRunning: false,
    captureBusy: false,
    gifBusy: false,
    clipBusy: false,
    clipPollTimer: 0,
    panelsFor: null,
  };
}

function resetMediaToolsState() {
  stopClipPolling();
  mediaToolsState = newMediaToolsState();
}

function currentFileName() {
  var video = playerState.video || {};
  return textOf(video.fileName) || playerState.code;
}

// A button that still takes taps while not ready, so a tap can say why.
function setSoftDisabled(node, disabled) {
  node.setAttribute("aria-disabled", disabled ? "true" : "false");
  node.classList.toggle("is-disabled", disabled);
}

// Drawing: the per-video panels are built once per video, the buttons on
// every change of time or state.
function renderMediaTools() {
  var hasVideo = Boolean(playerState.video);
  playerVoteRow.classList.toggle("hidden", !hasVideo);
  playerAbRow.classList.toggle("hidden", !hasVideo);
  playerAssetStrips.classList.toggle("hidden", !hasVideo);
  if (mediaToolsState.panelsFor !== playerState.video) {
    mediaToolsState.panelsFor = playerState.video;
    renderTagSelects();
    renderThumbnailStrip();
    renderAssetStrips();
  }
  renderVoteButtons();
  renderMultiPlayerButtons();
  renderAbButtons();
  renderCaptureButton();
  syncThumbnailHighlight();
}

// Votes.
function renderVoteButtons() {
  var s = mediaToolsState;
  var hasVideo = Boolean(playerState.code && playerState.video);
  var count = playerState.likeCount;
  var locked = "当前页面已经操作过，刷新后可再点一次";
  var likeTitle = s.vote === "locked" ? locked : s.vote === "disliked" ? "撤回本页刚刚的点踩" : "给当前视频点赞";
  var dislikeTitle = s.vote === "locked" ? locked : s.vote === "liked" ? "撤回本页刚刚的点赞" : count > 0 ? "给当前视频点踩" : "当前点赞数等于 0 不能踩";
  var likeDisabled = !hasVideo || s.voteRunning || !playerRules.voteAllowed(s.vote, true, count);
  playerVoteLikeButton.disabled = likeDisabled;
  playerVoteLikeButton.title = likeTitle;
  playerLikeButton.disabled = likeDisabled;
  playerLikeButton.title = likeTitle;
  playerVoteDislikeButton.disabled = !hasVideo || s.voteRunning || !playerRules.voteAllowed(s.vote, false, count);
  playerVoteDislikeButton.title = dislikeTitle;
  playerVoteCount.textContent = Number(count).toLocaleString("zh-CN");
  playerVoteRow.setAttribute("data-vote-state", s.vote);
}

function voteCurrentVideo(like) {
  var s = mediaToolsState;
  var state = playerState;
  if (!state.code || !state.video || s.voteRunning) return Promise.resolve();
  if (!like && state.likeCount <= 0 && playerRules.voteAllowed(s.vote, false, 1)) {
    setFeedback("当前点赞数等于 0，暂时不能点踩。");
    return Promise.resolve();
  }
  if (!playerRules.voteAllowed(s.vote, like, state.likeCount)) return Promise.resolve();
  var before = s.vote;
  var name = currentFileName();
  s.voteRunning = true;
  renderVoteButtons();
  return postPlayerJSON("/api/videos/like", { videoCode: state.code, delta: like ? 1 : -1 })
    .then(function (data) {
      if (state !== playerState) return;
      var count = Math.floor(Number(data && data.likeCount));
      state.likeCount = isFinite(count) && count > 0 ? count : 0;
      s.vote = playerRules.nextVoteState(before, like);
      if (like) setFeedback(before === "disliked" ? "已撤回“" + name + "”本页刚刚的点踩。" : "已为“" + name + "”点赞。");
      else setFeedback(before === "liked" ? "已撤回“" + name + "”本页刚刚的点赞。" : "已为“" + name + "”点踩。");
    })
    .catch(function (err) {
      if (state === playerState) setFeedback(failureMessage(err, like ? "点赞失败。" : "点踩失败。"));
    })
    .then(function () {
      s.voteRunning = false;
      if (state === playerState) renderVoteButtons();
    });
}

// Multi-player queue of the video's library.
var MULTI_PLAYER_OPTIONS = { prefix: MULTI_PLAYER_KEY_PREFIX, limit: MULTI_PLAYER_SLOTS, unique: true };

function multiPlayerLibraryPath() {
  var library = playerState.library || {};
  return textOf(library.rootPath) || textOf(playerState.video && playerState.video.libraryPath);
}

function multiPlayerQueue() {
  return playerShared.loadStoredCodeList(multiPlayerLibraryPath(), MULTI_PLAYER_OPTIONS);
}

function renderMultiPlayerButtons() {
  var root = multiPlayerLibraryPath();
  var enabled = Boolean(playerState.code) && Boolean(root);
  var queue = root ? multiPlayerQueue() : [];
  var used = queue.filter(Boolean).length;
  var queued = enabled && queue.indexOf(playerState.code) >= 0;
  playerMultiButton.disabled = !enabled;
  playerMultiCountButton.disabled = !enabled;
  playerMultiCountButton.textContent = String(used);
  playerMultiCountButton.title = "打开多视频播放页面，当前队列 " + used + "/4";
  playerMultiCountButton.setAttribute("aria-label", playerMultiCountButton.title);
  playerMultiButton.setAttribute("data-state", queued ? "list" : "add");
  playerMultiButton.title = queued
    ? "当前视频已加入多视频播放，当前队列 " + used + "/4，点击打开播放列表"
    : "加入当前视频库的多视频播放，当前队列 " + used + "/4";
}

function openMultiPlayerPage() {
  var query = new URLSearchParams();
  query.set("libraryPath", multiPlayerLibraryPath());
  if (playerHiddenMode) query.set("libraryVisibility", "hidden");
  window.location.href = "./multi-player.html?" + query.toString();
}

function onMultiPlayerButton() {
  var code = playerState.code;
  if (code && playerMultiButton.getAttribute("data-state") === "list") {
    openMultiPlayerPage();
    return;
  }
  if (!code || !playerState.video) {
    setFeedback("当前视频还没有加载完成。", true);
    return;
  }
  var root = multiPlayerLibraryPath();
  if (!root) {
    setFeedback("当前视频还没有所属视频库，暂时无法加入多视频播放。", true);
    return;
  }
  var queue = multiPlayerQueue();
  var free = queue.indexOf("");
  if (free < 0) {
    setFeedback("当前视频库的多视频播放最多只能保留 4 个视频，请先到多视频播放页手动清除一个。", true);
    return;
  }
  var name = currentFileName();
  queue[free] = code;
  playerShared.saveStoredCodeList(root, queue, MULTI_PLAYER_OPTIONS);
  renderMultiPlayerButtons();
  var used = multiPlayerQueue().filter(Boolean).length;
  setFeedback("已将“" + name + "”加入当前视频库的多视频播放（" + used + "/4），再次点击按钮可进入多视频播放页。");
  postPlayerJSON("/api/videos/multi-player/join", { videoCode: code }).catch(function (err) {
    setFeedback("已将“" + name + "”加入多视频播放，但统计写入失败：" + failureMessage(err, "请求失败"), true);
  });
}

// A-B points.
function elementDuration() {
  var d = playerVideo.duration;
  return isFinite(d) && d > 0 ? d : 0;
}

function videoPlayable() {
  return elementDuration() > 0 || finiteNumber(playerState.video && playerState.video.durationSeconds, 0) > 0;
}

function abCurrentSecond() {
  return Math.min(elementDuration(), Math.max(0, finiteNumber(playerVideo.currentTime, 0)));
}

function rangeLabel(start, end) {
  return formatDuration(start) + " -> " + formatDuration(end);
}

function renderAbButtons() {
  var s = mediaToolsState;
  var playable = Boolean(playerState.video) && videoPlayable();
  var now = finiteNumber(playerVideo.currentTime, 0);
  playerAbStartButton.textContent = s.abStart !== null ? "A 点 " + formatDuration(s.abStart) : "A 点 --:--";
  if (s.abEnd !== null) playerAbEndButton.textContent = "B 点 " + formatDuration(s.abEnd);
  else if (s.abStart !== null && now > s.abStart) playerAbEndButton.textContent = "B 点 +" + formatDuration(now - s.abStart);
  else playerAbEndButton.textContent = "B 点 --:--";
  playerAbStartButton.disabled = !playable;
  playerAbEndButton.disabled = !playable;
  var hasRange = s.abStart !== null || s.abEnd !== null;
  playerAbClearButton.disabled = !hasRange || !playable;
  playerAbClearButton.classList.toggle("is-danger", hasRange);
  playerAbStartButton.classList.toggle("is-active", s.abStart !== null);
  playerAbEndButton.classList.toggle("is-active", s.abEnd !== null);
  renderGifButton();
  renderClipButton();
}

function setAbStart() {
  var s = mediaToolsState;
  if (!(elementDuration() > 0)) return;
  s.abStart = abCurrentSecond();
  if (s.abEnd !== null && s.abEnd <= s.abStart) s.abEnd = null;
  s.abLoop = s.abEnd !== null;
  setFeedback("已设置 A 点：" + formatDuration(s.abStart));
  renderAbButtons();
}

function setAbEnd() {
  var s = mediaToolsState;
  if (!(elementDuration() > 0)) return;
  if (s.abStart === null) {
    setFeedback("请先设置 A 点，再设置 B 点。");
    return;
  }
  var now = abCurrentSecond();
  if (now <= s.abStart) {
    setFeedback("B 点必须在 A 点之后。");
    return;
  }
  s.abEnd = now;
  s.abLoop = true;
  setFeedback("已设置 B 点：" + formatDuration(s.abEnd));
  renderAbButtons();
}

function clearAbPoints() {
  var s = mediaToolsState;
  s.abStart = null;
  s.abEnd = null;
  s.abLoop = false;
  renderAbButtons();
}

// While an A-B loop is on, a time outside the range goes back to A.
function keepPlaybackInsideAbLoop() {
  var s = mediaToolsState;
  if (!s.abLoop || s.abStart === null || s.abEnd === null) return;
  var t = playerVideo.currentTime;
  if (t < s.abStart || t >= s.abEnd) playerVideo.currentTime = s.abStart;
}

// Captures.
function videoAssets() {
  return playerState.video || {};
}

function captureFrames() {
  return playerRules.sortFrames(videoAssets().playerFrames).filter(playerRules.isCaptureFrame);
}

function currentCaptureSecond() {
  return playerRules.captureSecond(playerVideo.currentTime);
}

function captureReady() {
  return (
    Boolean(playerState.video) && playerVideo.readyState >= 2 && playerVideo.videoWidth > 0 && playerVideo.videoHeight > 0 &&
    !mediaToolsState.captureBusy && !playerRules.findCaptureAt(videoAssets().playerFrames, currentCaptureSecond())
  );
}

function renderCaptureButton() {
  var busy = mediaToolsState.captureBusy;
  var label = busy ? "截图中…" : "截图";
  playerCaptureButton.disabled = busy;
  setSoftDisabled(playerCaptureButton, !captureReady());
  playerCaptureButton.title = label;
  playerCaptureButton.setAttribute("aria-label", label);
}

function canvasPng(canvas) {
  return new Promise(function (resolve, reject) {
    try {
      canvas.toBlob(function (blob) {
        if (blob) resolve(blob);
        else reject(new Error("生成截图文件失败。"));
      }, "image/png");
    } catch (err) {
      reject(new Error(err && err.name === "SecurityError" ? "当前视频流不允许直接截图。" : "生成截图文件失败。"));
    }
  });
}

function captureCurrentFrame() {
  var state = playerState;
  var s = mediaToolsState;
  if (s.captureBusy) return Promise.resolve();
  if (!captureReady()) {
    var at = currentCaptureSecond();
    var existing = state.video ? playerRules.findCaptureAt(videoAssets().playerFrames, at) : null;
    setFeedback(existing ? "当前时间点已截图：" + formatDuration(at) : "视频画面尚未准备好，暂时无法截图。");
    return Promise.resolve();
  }
  s.captureBusy = true;
  renderCaptureButton();
  playerVideo.pause();
  var second = currentCaptureSecond();
  var width = Math.round(playerVideo.videoWidth);
  var height = Math.round(playerVideo.videoHeight);
  return Promise.resolve()
    .then(function () {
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
      return canvasPng(canvas);
    })
    .then(function (blob) {
      var form = new FormData();
      form.append("videoCode", state.code);
      form.append("captureSecond", String(second));
      form.append("width", String(width));
      form.append("height", String(height));
      form.append("capture", blob, playerRules.captureUploadFileName(state.video.fileName, state.code, second, new Date()));
      return postPlayerForm("/api/videos/capture", form);
    })
    .then(function (data) {
      var capture = data && data.capture;
      if (!capture || !textOf(capture.url)) throw new Error("截图已保存，但返回结果不完整。");
      if (state !== playerState) return;
      var frames = Array.isArray(state.video.playerFrames) ? state.video.playerFrames : [];
      state.video.playerFrames = frames.concat([Object.assign({ kind: "capture", captureSecond: second }, capture)]);
      renderAssetStrips();
      setFeedback("已暂停并保存截图：" + formatDuration(second));
    })
    .catch(function (err) {
      if (state === playerState) setFeedback(failureMessage(err, "截图失败。"));
    })
    .then(function () {
      s.captureBusy = false;
      if (state === playerState) renderCaptureButton();
    });
}

// GIFs and clips of the A-B range.
function gifReady() {
  var s = mediaToolsState;
  return Boolean(playerState.video) &&
    playerRules.rangeReady(s.abStart, s.abEnd, playerRules.MAX_GIF_DURATION_SECONDS, videoAssets().playerGifs);
}

function clipReady() {
  var s = mediaToolsState;
  return Boolean(playerState.video) &&
    playerRules.rangeReady(s.abStart, s.abEnd, playerRules.MAX_CLIP_DURATION_SECONDS, videoAssets().playerClips);
}

function clipBusy() {
  return mediaToolsState.clipBusy || playerRules.clipJobActive(playerState.clipState);
}

function renderGifButton() {
  var busy = mediaToolsState.gifBusy;
  playerGifButton.textContent = busy ? "GIF 生成中…" : "GIF";
  playerGifButton.disabled = busy;
  setSoftDisabled(playerGifButton, busy || !gifReady());
}

function renderClipButton() {
  var busy = clipBusy();
  playerClipButton.textContent = busy ? "短视频生成中…" : "短视频";
  playerClipButton.disabled = busy;
  setSoftDisabled(playerClipButton, busy || !clipReady());
}

function generateGif() {
  var state = playerState;
  var s = mediaToolsState;
  if (s.gifBusy) return Promise.resolve();
  var start = s.abStart;
  var end = s.abEnd;
  if (!gifReady()) {
    var existing = state.video && start !== null && end !== null ? playerRules.findRange(videoAssets().playerGifs, start, end) : null;
    setFeedback(existing ? "该时间区间的 GIF 已存在：" + rangeLabel(start, end) : "请先设置 8 秒以内的 A-B 区间，再生成 GIF。");
    return Promise.resolve();
  }
  s.gifBusy = true;
  renderGifButton();
  return postPlayerJSON("/api/videos/gif", { videoCode: state.code, startSecond: start, endSecond: end })
    .then(function (data) {
      var gif = data && data.gif;
      if (!gif || !textOf(gif.url)) throw new Error("GIF 已生成，但返回结果不完整。");
      if (state !== playerState) return;
      state.video.playerGifs = (Array.isArray(state.video.playerGifs) ? state.video.playerGifs : []).concat([gif]);
      renderAssetStrips();
      setFeedback("已生成 GIF：" + rangeLabel(start, end));
    })
    .catch(function (err) {
      if (state === playerState) setFeedback(failureMessage(err, "生成 GIF 失败。"));
    })
    .then(function () {
      s.gifBusy = false;
      if (state === playerState) renderGifButton();
    });
}

function generateClip() {
  var state = playerState;
  var s = mediaToolsState;
  if (clipBusy()) return Promise.resolve();
  var start = s.abStart;
  var end = s.abEnd;
  if (!clipReady()) {
    var existing = state.video && start !== null && end !== null ? playerRules.findRange(videoAssets().playerClips, start, end) : null;
    setFeedback(existing ? "该时间区间的短视频已存在：" + rangeLabel(start, end) : "请先设置 60 秒以内的 A-B 区间，再生成短视频。");
    return Promise.resolve();
  }
  s.clipBusy = true;
  renderClipButton();
  return postPlayerJSON("/api/videos/clip", { videoCode: state.code, startSecond: start, endSecond: end })
    .then(function (data) {
      if (state !== playerState) return;
      if (data && data.state) takeClipState(data.state, false);
      if (playerRules.clipJobActive(state.clipState)) scheduleClipPoll();
      setFeedback(textOf(data && data.message) || "已开始在后台生成短视频：" + rangeLabel(start, end));
    })
    .catch(function (err) {
      if (state === playerState) setFeedback(failureMessage(err, "生成短视频失败。"));
    })
    .then(function () {
      s.clipBusy = false;
      if (state === playerState) {
        renderClipButton();
        renderAssetStrips();
      }
    });
}

function urlWithoutQuery(value) {
  return textOf(value).split("?")[0];
}

// Takes a clip state; a finished clip of this video joins its list. With
// `announce`, a job that left pending or running says how it ended.
function takeClipState(raw, announce) {
  var state = playerState;
  var wasActive = playerRules.clipJobActive(state.clipState);
  var next = playerRules.normalizeClipState(raw);
  state.clipState = next;
  var clip = next.clip;
  if (clip && state.video && (!next.videoCode || next.videoCode === state.code)) {
    var clips = Array.isArray(state.video.playerClips) ? state.video.playerClips : [];
    var listed = clips.some(function (c) {
      return urlWithoutQuery(c.url) === urlWithoutQuery(clip.url);
    });
    if (!listed) {
      state.video.playerClips = clips.concat([clip]);
      renderAssetStrips();
    }
  }
  if (!announce || !wasActive) return;
  if (next.job.status === "completed") {
    setFeedback(clip ? "已生成短视频：" + rangeLabel(clip.startSecond, clip.endSecond) : next.job.message || "短视频已生成完成。");
  } else if (next.job.status === "failed") {
    setFeedback(next.job.error || next.job.message || "短视频生成失败。");
  }
}

function loadClipState(announce) {
  var state = playerState;
  if (!state.code) return Promise.resolve(null);
  return getPlayerJSON("/api/videos/clip/state?code=" + encodeURIComponent(state.code), { failurePrefix: "加载短视频状态失败：" }).then(function (data) {
    if (state !== playerState) return null;
    takeClipState(data, announce === true);
    renderClipButton();
    renderAssetStrips();
    if (playerRules.clipJobActive(state.clipState)) scheduleClipPoll();
    else stopClipPolling();
    return state.clipState;
  });
}

function scheduleClipPoll() {
  stopClipPolling();
  var state = playerState;
  mediaToolsState.clipPollTimer = window.setTimeout(function () {
    mediaToolsState.clipPollTimer = 0;
    if (state !== playerState) return;
    loadClipState(true).catch(function (err) {
      stopClipPolling();
      if (state === playerState) setFeedback(failureMessage(err, "刷新短视频状态失败。"));
    });
  }, CLIP_POLL_MS);
}

function stopClipPolling() {
  if (mediaToolsState.clipPollTimer) window.clearTimeout(mediaToolsState.clipPollTimer);
  mediaToolsState.clipPollTimer = 0;
}

// The strips of saved captures, GIFs and clips.
function assetVersion(record) {
  return textOf(record && record.createdAt) || textOf(videoAssets().updatedAt);
}

function assetCard(kindLabel, timeText, media, onTap) {
  var card = button("mobile-player-asset-card");
  card.appendChild(media);
  card.appendChild(el("span", "mobile-player-asset-badge", kindLabel));
  card.appendChild(el("span", "mobile-player-asset-time", timeText));
  card.addEventListener("click", onTap);
  return card;
}

function jumpToAsset(second, message) {
  seekVideoToSecond(second);
  setFeedback(message);
}

// Thumbnails of the video with their seconds, blanks and repeats skipped.
function videoThumbnails() {
  var video = videoAssets();
  var urls = Array.isArray(video.thumbnailUrls) ? video.thumbnailUrls : [];
  var seconds = Array.isArray(video.thumbnailCaptureSeconds) ? video.thumbnailCaptureSeconds : [];
  var seen = {};
  var out = [];
  urls.forEach(function (raw, index) {
    var url = textOf(raw);
    if (!url || seen[url] || out.length >= THUMBNAIL_STRIP_LIMIT) return;
    seen[url] = true;
    var second = finiteOrNull(seconds[index]);
    out.push({ url: url, second: second !== null && second >= 0 ? second : null });
  });
  return out;
}

// A clip's poster: the thumbnail nearest its start, the first one when no
// thumbnail has a second, the cover when there are none.
function clipPoster(clip) {
  var thumbs = videoThumbnails();
  if (!thumbs.length) return textOf(videoAssets().coverThumbnailUrl);
  var start = finiteNumber(clip.startSecond, 0);
  var best = null;
  var distance = Infinity;
  thumbs.forEach(function (thumb) {
    if (thumb.second === null) return;
    var d = Math.abs(thumb.second - start);
    if (d < distance) {
      best = thumb;
      distance = d;
    }
  });
  return (best || thumbs[0]).url;
}

function fillStrip(strip, countNode, items, emptyText, makeCard) {
  strip.textContent = "";
  countNode.textContent = String(items.length);
  if (!items.length) strip.appendChild(el("p", "muted mobile-player-empty", emptyText));
  items.forEach(function (item) {
    strip.appendChild(makeCard(item));
  });
}

function renderAssetStrips() {
  var video = videoAssets();
  var name = textOf(video.fileName) || playerState.code;
  fillStrip(playerCaptureStrip, playerCaptureCount, captureFrames(), "当前视频还没有保存截图。", function (frame) {
    var second = finiteNumber(frame.captureSecond, 0);
    var time = formatDuration(second);
    var src = stampAssetUrl(textOf(frame.previewUrl) || textOf(frame.url), assetVersion(frame));
    return assetCard("截图", time, localImage("mobile-player-asset-media", src, name + " 截图 " + time), function () {
      jumpToAsset(second, "已跳转到截图时间点：" + time);
    });
  });
  fillStrip(playerGifStrip, playerGifCount, playerRules.sortRanges(video.playerGifs), "当前视频还没有生成 GIF。", function (gif) {
    var start = finiteNumber(gif.startSecond, 0);
    var time = formatDuration(start) + " - " + formatDuration(gif.endSecond);
    var src = stampAssetUrl(gif.url, assetVersion(gif));
    return assetCard("GIF", time, localImage("mobile-player-asset-media", src, name + " GIF " + time), function () {
      jumpToAsset(start, "已跳转到 GIF 开始时间：" + formatDuration(start));
    });
  });
  var clipEmpty = playerRules.clipJobActive(playerState.clipState)
    ? textOf(playerState.clipState.job.message) || "后台正在生成短视频。"
    : "当前视频还没有生成短视频。";
  fillStrip(playerClipStrip, playerClipCount, playerRules.sortRanges(video.playerClips), clipEmpty, function (clip) {
    var start = finiteNumber(clip.startSecond, 0);
    var time = formatDuration(start) + " - " + formatDuration(clip.endSecond);
    return assetCard("短视频", time, clipPreview(clip), function () {
      jumpToAsset(start, "已跳转到短视频开始时间：" + formatDuration(start));
    });
  });
}

function clipPreview(clip) {
  var media = el("video", "mobile-player-asset-media");
  media.muted = true;
  media.defaultMuted = true;
  media.loop = true;
  media.playsInline = true;
  media.preload = "metadata";
  media.setAttribute("muted", "");
  media.setAttribute("playsinline", "");
  var poster = stampAssetUrl(clipPoster(clip), textOf(videoAssets().updatedAt));
  if (poster) media.setAttribute("poster", poster);
  media.addEventListener("loadeddata", function () {
    var started = media.play();
    if (started && typeof started.catch === "function") {
      started.catch(function () {
        // A preview the browser will not start stays on its poster.
      });
    }
  });
  var src = stampAssetUrl(clip.url, assetVersion(clip));
  if (src) media.setAttribute("src", src);
  return media;
}

// The thumbnail strip.
function renderThumbnailStrip() {
  var thumbs = videoThumbnails();
  var version = textOf(videoAssets().updatedAt);
  playerThumbnailStrip.textContent = "";
  playerThumbnailStrip.classList.toggle("hidden", !thumbs.length);
  thumbs.forEach(function (thumb, index) {
    var card = button("mobile-player-thumb");
    var time = thumb.second !== null ? formatDuration(thumb.second) : "未记录时间点";
    card.appendChild(localImage("mobile-player-thumb-media", stampAssetUrl(thumb.url, version), "缩略图 " + (index + 1)));
    card.appendChild(el("span", "mobile-player-asset-badge", String(index + 1)));
    card.appendChild(el("span", "mobile-player-asset-time", time));
    if (thumb.second !== null) card.setAttribute("data-second", String(thumb.second));
    card.addEventListener("click", function () {
      jumpToThumbnail(card, thumb.second);
    });
    playerThumbnailStrip.appendChild(card);
  });
}

function jumpToThumbnail(card, second) {
  if (second === null) return;
  var playing = !playerVideo.paused && !playerVideo.ended;
  playerState.resumeSecond = second;
  if (playerVideo.readyState >= 1) playerVideo.currentTime = second;
  else playerState.pendingSwitchSecond = second;
  saveResumePosition(second);
  Array.prototype.forEach.call(playerThumbnailStrip.children, function (node) {
    node.classList.toggle("is-current", node === card);
  });
  card.scrollIntoView({ behavior: "smooth", block: "nearest", inline: "center" });
  if (playing && playerVideo.paused) {
    var started = playerVideo.play();
    if (started && typeof started.catch === "function") started.catch(function () {});
  }
}

// The thumbnail strip's card closest to the current time is highlighted.
function syncThumbnailHighlight() {
  var cards = playerThumbnailStrip.querySelectorAll("[data-second]");
  if (!cards.length) return;
  var current = finiteNumber(playerVideo.currentTime, 0) || playerState.resumeSecond;
  var best = null;
  var distance = Infinity;
  Array.prototype.forEach.call(cards, function (card) {
    var d = Math.abs(Number(card.getAttribute("data-second")) - current);
    if (d < distance) {
      best = card;
      distance = d;
    }
    card.classList.remove("is-current");
  });
  if (best) best.classList.add("is-current");
}

// Tag selects of the library's visible groups.
function assignedTagOf(groupId) {
  var tags = Array.isArray(videoAssets().assignedTags) ? videoAssets().assignedTags : [];
  return tags.filter(function (t) {
    return Number(t.groupId) === Number(groupId);
  })[0] || null;
}

function renderTagSelects() {
  var groups = playerState.visibleTagGroups || [];
  playerTagSelects.textContent = "";
  playerTagSelects.classList.toggle("hidden", !groups.length);
  groups.forEach(function (group) {
    var row = el("label", "mobile-player-tag-row");
    var name = textOf(group.name) || "未命名标签组";
    row.appendChild(el("span", "mobile-player-tag-name", name));
    var select = document.createElement("select");
    select.className = "mobile-player-tag-select";
    select.setAttribute("aria-label", name);
    select.appendChild(new Option("未设置", ""));
    (Array.isArray(group.tags) ? group.tags : []).forEach(function (tag) {
      select.appendChild(new Option(textOf(tag.name), String(tag.id)));
    });
    var assigned = assignedTagOf(group.id);
    select.value = assigned ? String(assigned.tagId) : "";
    select.classList.toggle("has-tag", select.value !== "");
    select.addEventListener("change", function () {
      changeVideoTag(group, select);
    });
    row.appendChild(select);
    playerTagSelects.appendChild(row);
  });
}

function changeVideoTag(group, select) {
  var state = playerState;
  if (!state.video) return Promise.resolve();
  var previous = assignedTagOf(group.id);
  var value = select.value;
  var tagId = Number(value);
  select.disabled = true;
  var request = value === ""
    ? postPlayerJSON("/api/video-tags/clear", { videoCode: state.code, groupId: group.id })
    : postPlayerJSON("/api/video-tags", { videoCode: state.code, tagId: tagId });
  return request
    .then(function () {
      if (state !== playerState) return;
      var kept = (Array.isArray(state.video.assignedTags) ? state.video.assignedTags : []).filter(function (t) {
        return Number(t.groupId) !== Number(group.id);
      });
      if (value !== "") {
        var tag = (group.tags || []).filter(function (t) {
          return Number(t.id) === tagId;
        })[0];
        kept.push({ groupId: group.id, groupName: group.name, tagId: tagId, tagName: tag ? tag.name : "" });
      }
      state.video.assignedTags = kept;
      select.classList.toggle("has-tag", value !== "");
      setFeedback("");
    })
    .catch(function (err) {
      select.value = previous ? String(previous.tagId) : "";
      setFeedback(failureMessage(err, "更新视频标签失败。"), true);
    })
    .then(function () {
      select.disabled = false;
    });
}

function bindMediaToolEvents() {
  playerVoteLikeButton.addEventListener("click", function () {
    voteCurrentVideo(true);
  });
  playerLikeButton.addEventListener("click", function () {
    voteCurrentVideo(true);
  });
  playerVoteDislikeButton.addEventListener("click", function () {
    voteCurrentVideo(false);
  });
  playerMultiButton.addEventListener("click", onMultiPlayerButton);
  playerMultiCountButton.addEventListener("click", function () {
    if (playerState.code && multiPlayerLibraryPath()) openMultiPlayerPage();
  });
  playerAbStartButton.addEventListener("click", setAbStart);
  playerAbEndButton.addEventListener("click", setAbEnd);
  playerAbClearButton.addEventListener("click", clearAbPoints);
  playerGifButton.addEventListener("click", generateGif);
  playerClipButton.addEventListener("click", generateClip);
  playerCaptureButton.addEventListener("click", captureCurrentFrame);
  ["timeupdate", "seeked", "loadeddata", "pause", "play", "emptied", "durationchange"].forEach(function (type) {
    playerVideo.addEventListener(type, function () {
      renderAbButtons();
      renderCaptureButton();
    });
  });
}
