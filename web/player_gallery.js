// The video's pictures on the page: the scan thumbnails in the strip over
// the video (with the cover choice), and the captures, GIFs and clips in the
// three collapsible sections of the assets panel. Every card jumps to its
// time; GIFs animate and clips play only under the pointer, so a long list
// costs little until it is looked at.
"use strict";

// The user's open or closed choice per section, for the page's life.
var assetSectionChoice = { capture: null, gif: null, clip: null };
var clipPreviewObserver = null;

function assetVersion(video, record) {
  return textOf(video && video.updatedAt) || textOf(record && record.createdAt);
}

function frameImage(src, alt) {
  var img = document.createElement("img");
  img.loading = "lazy";
  img.decoding = "async";
  img.setAttribute("fetchpriority", "low");
  img.alt = alt;
  if (src) img.src = src;
  return img;
}

function jumpToAssetSecond(second, message, scroll) {
  seekVideoToSecond(second);
  if (scroll) scrollToPlayerStage();
  setFeedback(message);
}

function emptyListNode(text) {
  return el("p", "player-asset-empty muted", text);
}

function isCoverFrame(video, frame) {
  return frame.kind === "thumbnail" && finiteNumber(frame.slot, 0) > 0 && finiteNumber(frame.slot, 0) === finiteNumber(video.coverThumbnailSlot, 0);
}

function frameCard(video, frame, index) {
  var isCapture = frame.kind === "capture";
  var kindWord = isCapture ? "截图" : "缩略图";
  var time = formatDuration(frameSecond(frame));
  var card = el("div", "player-frame-card" + (isCapture ? " is-capture" : ""));
  var jump = makeButton("player-frame-jump");
  jump.title = "跳转到" + kindWord + "时间点 " + time;
  var src = safeAssetUrl(appendVersion(textOf(frame.previewUrl) || textOf(frame.url), assetVersion(video, frame)));
  jump.appendChild(frameImage(src, (textOf(video.fileName) || video.uniqueCode) + " " + kindWord + " " + (index + 1)));
  var badge = kindWord;
  if (isCoverFrame(video, frame)) badge = finiteNumber(video.manualCoverThumbnailSlot, 0) > 0 ? "手动封面" : "自动封面";
  jump.appendChild(el("span", "player-frame-badge" + (badge !== kindWord ? " is-cover" : ""), badge));
  jump.appendChild(el("span", "player-frame-time", time));
  jump.addEventListener("click", function () {
    jumpToAssetSecond(frameSecond(frame), "已跳转到" + kindWord + "时间点：" + time, isCapture);
  });
  card.appendChild(jump);
  if (isCapture) {
    var remove = makeButton("player-asset-delete", "×");
    remove.title = "删除截图";
    remove.setAttribute("aria-label", "删除截图");
    remove.addEventListener("click", function () {
      deletePlayerAsset("capture", frame, "截图", remove);
    });
    card.appendChild(remove);
  } else {
    var coverAction = coverActionFor(video, frame);
    if (coverAction) card.appendChild(coverAction);
  }
  return card;
}

function coverActionFor(video, frame) {
  var slot = finiteNumber(frame.slot, 0);
  if (slot <= 0) return null;
  var action;
  if (!isCoverFrame(video, frame)) {
    action = makeButton("player-cover-button", "封面");
    action.title = "将缩略图 " + slot + " 设为封面";
    action.addEventListener("click", function () {
      updateVideoCover(frame, false, action);
    });
  } else if (finiteNumber(video.manualCoverThumbnailSlot, 0) > 0) {
    action = makeButton("player-cover-button", "自动");
    action.title = "恢复自动封面选择";
    action.addEventListener("click", function () {
      updateVideoCover(frame, true, action);
    });
  }
  return action || null;
}

function renderThumbnails(video) {
  playerThumbnailStrip.replaceChildren();
  var frames = ((video && video.playerFrames) || []).filter(function (f) {
    return f.kind !== "capture";
  });
  if (!frames.length) {
    playerThumbnailStrip.appendChild(el("p", "player-asset-empty", "当前视频还没有可用缩略图。"));
    return;
  }
  frames.forEach(function (frame, index) {
    playerThumbnailStrip.appendChild(frameCard(video, frame, index));
  });
}

function setAssetSectionOpen(kind, section, list, count) {
  var open = assetSectionChoice[kind] === null ? count > 0 : assetSectionChoice[kind];
  list.classList.toggle("hidden", !open);
  section.querySelector(".player-asset-head").setAttribute("aria-expanded", open ? "true" : "false");
  section.classList.toggle("is-open", open);
}

function renderCaptures(video) {
  var frames = playerCaptureFrames();
  playerCaptureList.replaceChildren();
  playerCaptureCount.textContent = String(frames.length);
  if (!frames.length) playerCaptureList.appendChild(emptyListNode("当前视频还没有保存截图。"));
  frames.forEach(function (frame, index) {
    playerCaptureList.appendChild(frameCard(video, frame, index));
  });
  setAssetSectionOpen("capture", playerCaptureSection, playerCaptureList, frames.length);
}

// A GIF's still preview: its address without query, ".gif" made ".jpg".
function gifStillUrl(gif, video) {
  var base = textOf(gif.url).split("?")[0].replace(/\.gif$/i, ".jpg");
  return appendVersion(base, textOf(gif.createdAt) || textOf(video && video.updatedAt));
}

function rangeCardShell(kindWord, start, end) {
  var card = el("div", "player-frame-card player-range-card");
  var jump = makeButton("player-frame-jump");
  var startText = formatDuration(start);
  jump.title = "跳转到" + kindWord + "开始时间 " + startText;
  return { card: card, jump: jump, startText: startText, timeText: startText + " - " + formatDuration(end) };
}

function finishRangeCard(shell, assetType, asset, kindWord, label, media) {
  shell.jump.appendChild(media);
  shell.jump.appendChild(el("span", "player-frame-badge", label));
  shell.jump.appendChild(el("span", "player-frame-time", shell.timeText));
  shell.jump.addEventListener("click", function () {
    jumpToAssetSecond(finiteNumber(asset.startSecond, 0), "已跳转到" + kindWord + "开始时间：" + shell.startText, true);
  });
  shell.card.appendChild(shell.jump);
  var remove = makeButton("player-asset-delete", "×");
  remove.title = "删除" + label;
  remove.setAttribute("aria-label", "删除" + label);
  remove.addEventListener("click", function () {
    deletePlayerAsset(assetType, asset, label, remove);
  });
  shell.card.appendChild(remove);
  return shell.card;
}

function gifCard(video, gif) {
  var shell = rangeCardShell(" GIF ", gif.startSecond, gif.endSecond);
  var still = safeAssetUrl(gifStillUrl(gif, video));
  var animated = safeAssetUrl(appendVersion(textOf(gif.url), textOf(gif.createdAt) || textOf(video && video.updatedAt)));
  var img = frameImage(still || animated, (textOf(video.fileName) || video.uniqueCode) + " GIF");
  var stillFailed = false;
  img.addEventListener("error", function () {
    if (img.getAttribute("src") === still && animated) {
      stillFailed = true;
      img.src = animated;
    }
  });
  shell.card.addEventListener("pointerenter", function () {
    if (animated) img.src = animated;
  });
  shell.card.addEventListener("pointerleave", function () {
    if (!stillFailed && still) img.src = still;
  });
  return finishRangeCard(shell, "gif", gif, " GIF ", "GIF", img);
}

function renderGIFs(video) {
  var gifs = (video && video.playerGifs) || [];
  playerGifList.replaceChildren();
  playerGifCount.textContent = String(gifs.length);
  if (!gifs.length) playerGifList.appendChild(emptyListNode("当前视频还没有生成 GIF。"));
  gifs.forEach(function (gif) {
    playerGifList.appendChild(gifCard(video, gif));
  });
  setAssetSectionOpen("gif", playerGifSection, playerGifList, gifs.length);
}

// The poster of a clip: the frame nearest to its start; frames without a
// positive second count as second n for the n-th frame.
function clipPosterUrl(video, clip) {
  var frames = (video && video.playerFrames) || [];
  var start = finiteNumber(clip.startSecond, 0);
  var best = null;
  var bestDistance = Infinity;
  frames.forEach(function (frame, index) {
    var second = frameSecond(frame) > 0 ? frameSecond(frame) : index + 1;
    var distance = Math.abs(second - start);
    if (distance < bestDistance) {
      best = frame;
      bestDistance = distance;
    }
  });
  if (!best) return "";
  return safeAssetUrl(appendVersion(textOf(best.previewUrl) || textOf(best.url), assetVersion(video, best)));
}

function rewindPreview(preview) {
  preview.pause();
  try {
    preview.currentTime = 0;
  } catch (err) {
    // A preview without a source has nothing to rewind.
  }
}

function ensureClipPreviewObserver() {
  if (clipPreviewObserver || typeof IntersectionObserver !== "function") return clipPreviewObserver;
  clipPreviewObserver = new IntersectionObserver(
    function (entries) {
      entries.forEach(function (entry) {
        if (!entry.isIntersecting) rewindPreview(entry.target);
      });
    },
    { rootMargin: "160px 0px 160px 0px" }
  );
  return clipPreviewObserver;
}

function clipCard(video, clip) {
  var shell = rangeCardShell("短视频", clip.startSecond, clip.endSecond);
  var preview = document.createElement("video");
  preview.className = "player-clip-preview";
  preview.muted = true;
  preview.loop = true;
  preview.playsInline = true;
  preview.preload = "none";
  preview.setAttribute("controlslist", "nodownload noremoteplayback");
  preview.disablePictureInPicture = true;
  preview.disableRemotePlayback = true;
  var poster = clipPosterUrl(video, clip);
  if (poster) preview.poster = poster;
  var source = safeAssetUrl(appendVersion(textOf(clip.url), textOf(clip.createdAt) || textOf(video && video.updatedAt)));
  function start() {
    if (!source) return;
    if (!preview.getAttribute("src")) preview.src = source;
    try {
      preview.currentTime = 0;
    } catch (err) {
      // Not loaded yet: it starts at 0 anyway.
    }
    var playing = preview.play();
    if (playing && typeof playing.catch === "function") playing.catch(function () {});
  }
  function stop() {
    rewindPreview(preview);
  }
  shell.card.addEventListener("pointerenter", start);
  shell.card.addEventListener("focusin", start);
  shell.card.addEventListener("pointerleave", stop);
  shell.card.addEventListener("focusout", stop);
  var observer = ensureClipPreviewObserver();
  if (observer) observer.observe(preview);
  return finishRangeCard(shell, "clip", clip, "短视频", "短视频", preview);
}

function renderClips(video) {
  var clips = (video && video.playerClips) || [];
  if (clipPreviewObserver) clipPreviewObserver.disconnect();
  playerClipList.replaceChildren();
  playerClipCount.textContent = String(clips.length);
  if (!clips.length) {
    var text = clipJobActive() ? textOf(currentClipState.job.message) || "后台正在生成短视频。" : "当前视频还没有生成短视频。";
    playerClipList.appendChild(emptyListNode(text));
  }
  clips.forEach(function (clip) {
    playerClipList.appendChild(clipCard(video, clip));
  });
  setAssetSectionOpen("clip", playerClipSection, playerClipList, clips.length);
}

function renderPlayerAssetLists(video) {
  renderThumbnails(video);
  renderCaptures(video);
  renderGIFs(video);
  renderClips(video);
}

function toggleAssetSection(kind, list) {
  assetSectionChoice[kind] = list.classList.contains("hidden");
  renderPlayerAssetLists(currentVideo);
}

// Cover choice on the thumbnail cards.
function updateVideoCover(frame, useAuto, button) {
  if (!currentVideoCode) return Promise.resolve();
  var code = currentVideoCode;
  if (button) button.disabled = true;
  return postPlayerJSON("/api/videos/cover", { videoCode: code, slot: finiteNumber(frame.slot, 0), useAuto: Boolean(useAuto) })
    .then(function (data) {
      if (code !== currentVideoCode) return;
      if (data && data.video) {
        var next = data.video;
        ["playerFrames", "playerGifs", "playerClips"].forEach(function (key) {
          if (!Array.isArray(next[key])) next[key] = currentVideo[key];
        });
        currentVideo = preparePlayerVideoAssets(next);
      }
      renderThumbnails(currentVideo);
      var poster = safeAssetUrl(currentPosterUrl());
      if (poster) playerVideo.poster = poster;
      setFeedback(textOf(data && data.message) || (useAuto ? "已恢复自动封面。" : "已更新视频封面。"));
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "请求失败"), true);
    })
    .then(function () {
      if (button && button.isConnected) button.disabled = false;
    });
}

function bindPlayerGallery() {
  [
    ["capture", playerCaptureSection, playerCaptureList],
    ["gif", playerGifSection, playerGifList],
    ["clip", playerClipSection, playerClipList],
  ].forEach(function (entry) {
    entry[1].querySelector(".player-asset-head").addEventListener("click", function () {
      toggleAssetSection(entry[0], entry[2]);
    });
  });
}
