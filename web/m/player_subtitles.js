// The subtitle row of the phone player. It stays hidden while the video
// has no subtitle state; the stored track choice per video is read by the
// video load (SUBTITLE_KEY_PREFIX).
"use strict";

function resetSubtitleState() {
  playerSubtitleRow.textContent = "";
}

function loadSubtitleState() {
  return Promise.resolve(null);
}

function renderSubtitleRow() {
  playerSubtitleRow.classList.toggle("hidden", !playerSubtitleRow.childElementCount);
}
