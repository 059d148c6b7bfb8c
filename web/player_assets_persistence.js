// The page's copy of the video's saved assets: new captures, GIFs and clips
// join the sorted lists, and deleting one asks the shared confirm dialog,
// asks the server to remove the row and its files, and drops the card
// without reloading the page.
"use strict";

var ASSET_LABELS = { capture: "截图", gif: "GIF", clip: "短视频" };

function addPlayerAsset(assetType, record) {
  if (!currentVideo || !record) return;
  if (assetType === "capture") {
    currentVideo.playerFrames = sortPlayerFrames((currentVideo.playerFrames || []).concat([record]));
    renderCaptures(currentVideo);
    renderCaptureButtonState();
  } else if (assetType === "gif") {
    currentVideo.playerGifs = sortPlayerRanges((currentVideo.playerGifs || []).concat([record]));
    renderGIFs(currentVideo);
    renderGIFButtonState();
  } else if (assetType === "clip") {
    currentVideo.playerClips = sortPlayerRanges((currentVideo.playerClips || []).concat([record]));
    renderClips(currentVideo);
    renderClipButtonState();
  }
}

function removePlayerAsset(assetType, asset) {
  if (!currentVideo) return;
  var other = function (item) {
    return !sameAssetUrl(item.url, asset.url);
  };
  if (assetType === "capture") {
    currentVideo.playerFrames = (currentVideo.playerFrames || []).filter(function (frame) {
      return frame.kind !== "capture" || other(frame);
    });
    renderCaptures(currentVideo);
  } else if (assetType === "gif") {
    currentVideo.playerGifs = (currentVideo.playerGifs || []).filter(other);
    renderGIFs(currentVideo);
  } else {
    currentVideo.playerClips = (currentVideo.playerClips || []).filter(other);
    renderClips(currentVideo);
  }
  renderAssetButtons();
}

function assetTimeText(assetType, asset) {
  if (assetType === "capture") return formatDuration(asset.captureSecond);
  return formatDuration(asset.startSecond) + " - " + formatDuration(asset.endSecond);
}

function deletePlayerAsset(assetType, asset, assetLabel, button) {
  var label = assetLabel || ASSET_LABELS[assetType] || "资源";
  var time = assetTimeText(assetType, asset);
  var suffix = time ? "（" + time + "）" : "";
  var code = currentVideoCode;
  return window.SelvaneConfirmDialog.show({
    title: "确认删除" + label,
    lead: "确认删除这个" + label + suffix + "吗？",
    body: label + "删除后无法恢复。再次确认删除" + label + suffix + "？",
    name: time ? label + "时间点 " + time : label,
    confirmLabel: "继续删除",
    cancelLabel: "我再想想",
    tone: "danger",
  }).then(function (confirmed) {
    if (!confirmed || code !== currentVideoCode) return;
    if (button) button.disabled = true;
    return postPlayerJSON("/api/videos/asset/delete", { videoCode: code, assetType: assetType, url: asset.url })
      .then(function () {
        if (code !== currentVideoCode) return;
        removePlayerAsset(assetType, asset);
        var what = assetType === "capture" ? formatDuration(asset.captureSecond) : formatDuration(asset.startSecond) + " -> " + formatDuration(asset.endSecond);
        setFeedback("已删除" + label + "：" + what);
      })
      .catch(function (err) {
        setFeedback(failureMessage(err, "删除" + label + "失败。"), true);
      })
      .then(function () {
        if (button) button.disabled = false;
      });
  });
}
