// The tools under the phone player's video: the vote and multi-player row,
// the A-B row, the tag selects, the thumbnail strip and the strips of
// saved captures, GIFs and clips. Their containers start hidden; this
// script keeps their per-video state and is where playback asks them to
// follow the time (the A-B loop, the thumbnail highlight) and to stop
// their polling when the page is hidden.
"use strict";

var mediaToolsState = newMediaToolsState();

function newMediaToolsState() {
  return { abStart: null, abEnd: null, abLoop: false, clipPollTimer: 0 };
}

function resetMediaToolsState() {
  stopClipPolling();
  mediaToolsState = newMediaToolsState();
}

function renderMediaTools() {
  [playerVoteRow, playerAbRow, playerTagSelects, playerThumbnailStrip, playerAssetStrips].forEach(function (node) {
    node.classList.toggle("hidden", !node.childElementCount);
  });
}

// While an A-B loop is on, a time outside the range goes back to A.
function keepPlaybackInsideAbLoop() {
  var s = mediaToolsState;
  if (!s.abLoop || s.abStart === null || s.abEnd === null) return;
  var t = playerVideo.currentTime;
  if (t < s.abStart || t >= s.abEnd) playerVideo.currentTime = s.abStart;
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

function loadClipState() {
  return Promise.resolve(null);
}

function stopClipPolling() {
  if (mediaToolsState.clipPollTimer) window.clearTimeout(mediaToolsState.clipPollTimer);
  mediaToolsState.clipPollTimer = 0;
}
