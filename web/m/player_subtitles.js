// The subtitle row of the phone player: the video's subtitle job (generate,
// progress, a 1.5 s poll while it runs) and its tracks. The track choice per
// video lives in local storage under SUBTITLE_KEY_PREFIX ("off" or a track
// kind; the automatic choice is no key); only the chosen track is attached
// to the video element.
"use strict";

var subtitlePollTimer = 0;
var SUBTITLE_KIND_ORDER = ["chinese", "source", "english"];

function stopSubtitlePolling() {
  if (subtitlePollTimer) window.clearTimeout(subtitlePollTimer);
  subtitlePollTimer = 0;
}

function resetSubtitleState() {
  stopSubtitlePolling();
  removeGeneratedTracks();
  playerSubtitleTracks.textContent = "";
}

function subtitleJob() {
  var state = playerState.subtitleState;
  var job = state && state.job && typeof state.job === "object" ? state.job : {};
  var status = textOf(job.status).toLowerCase() || "missing";
  var message = textOf(job.message) || (state ? "" : "当前视频还没有生成字幕。");
  return { status: status, message: message, progressCurrent: finiteNumber(job.progressCurrent, 0), progressTotal: finiteNumber(job.progressTotal, 0) };
}

function subtitleReadiness() {
  var state = playerState.subtitleState;
  var r = state && state.aiReadiness && state.aiReadiness.subtitle;
  return { blocked: Boolean(r) && r.ready === false, message: textOf(r && r.message) };
}

function subtitleTracks() {
  var state = playerState.subtitleState;
  return (state && Array.isArray(state.tracks) ? state.tracks : []).filter(function (t) {
    return t && textOf(t.url);
  });
}

function trackOfKind(kind) {
  return subtitleTracks().filter(function (t) {
    return textOf(t.kind) === kind;
  })[0] || null;
}

// The stored choice when it still fits, else the first of the preferred
// kinds, else the first track.
function resolveSubtitleChoice() {
  var tracks = subtitleTracks();
  var stored = playerState.subtitleChoice;
  if (!tracks.length || stored === "off") return "off";
  if (stored && trackOfKind(stored)) return stored;
  var preferred = SUBTITLE_KIND_ORDER.filter(trackOfKind)[0];
  return preferred || textOf(tracks[0].kind);
}

function chooseSubtitle(choice) {
  var code = playerState.code;
  if (!code) return;
  playerState.subtitleChoice = choice === "auto" ? "" : choice;
  if (choice === "auto") removeStorage(SUBTITLE_KEY_PREFIX + code);
  else writeStorage(SUBTITLE_KEY_PREFIX + code, choice);
  renderSubtitleRow();
}

function removeGeneratedTracks() {
  Array.prototype.forEach.call(playerVideo.querySelectorAll("track[data-generated]"), function (node) {
    node.remove();
  });
}

function applySubtitleTrack(resolved) {
  var track = resolved !== "off" ? trackOfKind(resolved) : null;
  var src = track ? stampAssetUrl(track.url, textOf(track.updatedAt)) : "";
  var attached = playerVideo.querySelectorAll("track[data-generated]");
  // Redrawing the row keeps an attached track that is still the choice.
  if (src && attached.length === 1 && attached[0].getAttribute("src") === src) return;
  removeGeneratedTracks();
  if (!src) return;
  var node = document.createElement("track");
  node.kind = "subtitles";
  node.label = textOf(track.label) || "字幕";
  node.srclang = textOf(track.language) || "zh";
  node.default = true;
  node.setAttribute("data-generated", textOf(track.kind));
  node.setAttribute("src", src);
  playerVideo.appendChild(node);
  window.setTimeout(function () {
    Array.prototype.forEach.call(playerVideo.querySelectorAll("track[data-generated]"), function (each) {
      each.track.mode = each.getAttribute("data-generated") === resolved ? "showing" : "disabled";
    });
  }, 0);
}

function renderSubtitleRow() {
  var hasVideo = Boolean(playerState.video);
  playerSubtitleRow.classList.toggle("hidden", !hasVideo);
  if (!hasVideo) return;
  var job = subtitleJob();
  var readiness = subtitleReadiness();
  var running = job.status === "running";
  playerSubtitleStatus.textContent = job.message;
  playerSubtitleStatus.classList.toggle("hidden", !job.message);
  playerSubtitleGenerateButton.disabled = readiness.blocked || running;
  playerSubtitleGenerateButton.textContent = readiness.blocked
    ? "等待 AI 就绪"
    : job.status === "completed" || job.status === "failed" ? "重新生成字幕" : "后台生成字幕";
  playerSubtitleGenerateButton.title = readiness.blocked ? readiness.message : "";
  playerSubtitleProgress.classList.toggle("hidden", !running);
  if (running) {
    var total = job.progressTotal;
    var percent = total > 0 ? Math.min(100, Math.max(0, Math.round((job.progressCurrent / total) * 100))) : 0;
    playerSubtitleBar.style.width = percent + "%";
    playerSubtitleProgressText.textContent = "字幕生成进度 " + percent + "%（" + job.progressCurrent + "/" + total + "）";
  }
  var tracks = subtitleTracks();
  var resolved = resolveSubtitleChoice();
  playerSubtitleTracks.textContent = "";
  playerSubtitleTracks.classList.toggle("hidden", !tracks.length);
  if (tracks.length) {
    var choices = [{ value: "off", label: "关闭字幕" }].concat(tracks.map(function (t) {
      return { value: textOf(t.kind), label: textOf(t.label) || "字幕" };
    }));
    choices.forEach(function (choice) {
      var b = button("mobile-player-chip", choice.label);
      var active = choice.value === resolved;
      b.classList.toggle("is-active", active);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        chooseSubtitle(choice.value);
      });
      playerSubtitleTracks.appendChild(b);
    });
  }
  applySubtitleTrack(resolved);
}

function takeSubtitleState(data) {
  playerState.subtitleState = data && typeof data === "object" ? data : null;
  renderSubtitleRow();
  if (subtitleJob().status === "running") scheduleSubtitlePoll();
  else stopSubtitlePolling();
}

function loadSubtitleState() {
  var state = playerState;
  if (!state.code) return Promise.resolve(null);
  return getPlayerJSON("/api/videos/subtitles/state?code=" + encodeURIComponent(state.code), { failurePrefix: "加载字幕状态失败：" }).then(function (data) {
    if (state !== playerState) return null;
    takeSubtitleState(data);
    return state.subtitleState;
  });
}

function scheduleSubtitlePoll() {
  stopSubtitlePolling();
  var state = playerState;
  subtitlePollTimer = window.setTimeout(function () {
    subtitlePollTimer = 0;
    if (state !== playerState) return;
    loadSubtitleState().catch(function (err) {
      stopSubtitlePolling();
      if (state === playerState) setFeedback(failureMessage(err, "刷新字幕状态失败。"));
    });
  }, SUBTITLE_POLL_MS);
}

function generateSubtitles() {
  var state = playerState;
  if (!state.code) return Promise.resolve();
  var readiness = subtitleReadiness();
  if (readiness.blocked) {
    setFeedback(readiness.message || "当前字幕生成功能尚未就绪。");
    return Promise.resolve();
  }
  playerSubtitleGenerateButton.disabled = true;
  return postPlayerJSON("/api/videos/subtitles/generate", { videoCode: state.code })
    .then(function (data) {
      if (state !== playerState) return undefined;
      var next = data && data.state ? Promise.resolve(takeSubtitleState(data.state)) : loadSubtitleState();
      return next.then(function () {
        setFeedback(textOf(data && data.message) || "已开始在后台生成字幕。");
      });
    })
    .catch(function (err) {
      if (state === playerState) setFeedback(failureMessage(err, "生成字幕失败。"));
    })
    .then(function () {
      if (state === playerState) renderSubtitleRow();
    });
}

function bindSubtitleEvents() {
  playerSubtitleGenerateButton.addEventListener("click", generateSubtitles);
}
