// What the user does with the playing video besides watching it: the
// metadata cards, the library's tag selectors, like and dislike, renaming,
// the multi-player queue, the subtitle panel with its bilingual overlay,
// and opening the shortcut dialog. Names, tags and cue texts reach the page
// as text only.
"use strict";

var voteRequestRunning = false;
var subtitleSelection = "auto";
var bilingualCues = null;
var subtitleStatePollTimer = 0;
var subtitleTrackElement = null;
var renameSaving = false;

// Metadata cards.
function metaCard(label, value, wide) {
  var card = el("div", "player-meta-card" + (wide ? " is-wide" : ""));
  card.appendChild(el("span", "player-meta-label muted", label));
  if (value instanceof Node) card.appendChild(value);
  else card.appendChild(el("span", "player-meta-value", value));
  return card;
}

function renderMetadata(video, library) {
  playerMetadata.replaceChildren();
  if (!video) return;
  var history = currentPlaybackHistory || {};
  var lastScan = textOf(video.lastSeenAt) || textOf(video.updatedAt);
  var tags = el("div", "player-meta-tags");
  var assigned = Array.isArray(video.assignedTags) ? video.assignedTags : [];
  if (!assigned.length) tags.appendChild(el("span", "player-meta-value muted", "暂未分配标签"));
  assigned.forEach(function (tag) {
    tags.appendChild(el("span", "player-tag-chip", textOf(tag.groupName) + "：" + textOf(tag.tagName)));
  });
  [
    metaCard("所属视频库", getLibraryDisplayName(library || textOf(video.libraryPath))),
    metaCard("视频编号", textOf(video.uniqueCode)),
    metaCard("视频时长", formatDuration(video.durationSeconds)),
    metaCard("文件大小", formatBytes(video.fileSize)),
    metaCard("码率", formatBitRate(video.bitRate)),
    metaCard("内容更新", formatDate(video.updatedAt)),
    metaCard("最近扫描", formatDate(lastScan)),
    metaCard("最近播放", textOf(history.lastPlayedAt) ? formatDate(history.lastPlayedAt) : "尚未播放"),
    metaCard("累计播放时长", formatCompactDuration(history.totalPlayedSeconds)),
    metaCard("累计播放次数", formatPlaybackCount(history.playSessionCount)),
    metaCard("文件路径", textOf(video.currentPath) || "未知路径", true),
    metaCard("已分配标签", tags, true),
  ].forEach(function (card) {
    playerMetadata.appendChild(card);
  });
}

function renderPlayerMetadata() {
  renderMetadata(currentVideo, currentLibrary);
}

// Tag selectors.
function assignedTagOfGroup(video, groupId) {
  var tags = (video && Array.isArray(video.assignedTags)) ? video.assignedTags : [];
  for (var i = 0; i < tags.length; i += 1) {
    if (Number(tags[i].groupId) === Number(groupId)) return tags[i];
  }
  return null;
}

function renderLibraryTagGroups(video, visibleTagGroups) {
  var groups = Array.isArray(visibleTagGroups) ? visibleTagGroups : [];
  playerTagSelectors.replaceChildren();
  playerTagSelectors.classList.toggle("hidden", !groups.length);
  groups.forEach(function (group) {
    var row = el("label", "player-tag-row");
    row.appendChild(el("span", "player-tag-group-name", textOf(group.name)));
    var select = document.createElement("select");
    select.className = "player-tag-select";
    select.appendChild(new Option("无", ""));
    (Array.isArray(group.tags) ? group.tags : []).forEach(function (tag) {
      select.appendChild(new Option(textOf(tag.name), String(tag.id)));
    });
    var assigned = assignedTagOfGroup(video, group.id);
    select.value = assigned ? String(assigned.tagId) : "";
    var marked = select.value !== "";
    row.classList.toggle("has-tag", marked);
    select.classList.toggle("has-tag", marked);
    select.addEventListener("change", function () {
      changeVideoTag(group, select, row);
    });
    row.appendChild(select);
    playerTagSelectors.appendChild(row);
  });
}

function changeVideoTag(group, select, row) {
  if (!currentVideo) return Promise.resolve();
  var code = currentVideoCode;
  var previous = assignedTagOfGroup(currentVideo, group.id);
  var tagId = Number(select.value);
  select.disabled = true;
  var request = select.value === ""
    ? postPlayerJSON("/api/video-tags/clear", { videoCode: code, groupId: group.id })
    : postPlayerJSON("/api/video-tags", { videoCode: code, tagId: tagId });
  return request
    .then(function () {
      if (code !== currentVideoCode) return;
      var kept = (currentVideo.assignedTags || []).filter(function (t) {
        return Number(t.groupId) !== Number(group.id);
      });
      if (select.value !== "") {
        var tag = (group.tags || []).filter(function (t) {
          return Number(t.id) === tagId;
        })[0];
        kept.push({ groupId: group.id, groupName: group.name, tagId: tagId, tagName: tag ? tag.name : "" });
      }
      currentVideo.assignedTags = kept;
      row.classList.toggle("has-tag", select.value !== "");
      select.classList.toggle("has-tag", select.value !== "");
      renderPlayerMetadata();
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

// Likes.
function renderVoteButtons() {
  var state = pageVoteState;
  playerVoteGroup.setAttribute("data-vote-state", state);
  playerLikeCount.textContent = String(currentVideoLikeCount);
  var hasVideo = Boolean(currentVideoCode);
  playerLikeButton.disabled = !hasVideo || voteRequestRunning || !playerRules.voteAllowed(state, true, currentVideoLikeCount);
  playerDislikeButton.disabled = !hasVideo || voteRequestRunning || !playerRules.voteAllowed(state, false, currentVideoLikeCount);
  if (state === "locked") {
    playerLikeButton.title = "当前页面已经操作过，刷新后可再点一次";
    playerDislikeButton.title = "当前页面已经操作过，刷新后可再点一次";
    return;
  }
  playerLikeButton.title = state === "disliked" ? "撤回本页刚刚的点踩" : "给当前视频点赞";
  playerDislikeButton.title =
    state === "liked" ? "撤回本页刚刚的点赞" : currentVideoLikeCount > 0 ? "给当前视频点踩" : "当前点赞数等于 0 不能踩";
}

function voteCurrentVideo(delta) {
  if (!currentVideoCode || voteRequestRunning) return Promise.resolve();
  var like = delta > 0;
  var state = pageVoteState;
  if (!like && currentVideoLikeCount <= 0 && playerRules.voteAllowed(state, false, 1)) {
    setFeedback("当前点赞数等于 0 不能踩。", true);
    return Promise.resolve();
  }
  if (!playerRules.voteAllowed(state, like, currentVideoLikeCount)) return Promise.resolve();
  var code = currentVideoCode;
  var name = textOf(currentVideo && currentVideo.fileName) || code;
  voteRequestRunning = true;
  renderVoteButtons();
  return postPlayerJSON("/api/videos/like", { videoCode: code, delta: like ? 1 : -1 })
    .then(function (data) {
      if (code !== currentVideoCode) return;
      var count = Math.floor(Number(data && data.likeCount));
      currentVideoLikeCount = isFinite(count) && count > 0 ? count : 0;
      pageVoteState = playerRules.nextVoteState(state, like);
      if (like) setFeedback(state === "disliked" ? "已撤回“" + name + "”本页刚刚的点踩。" : "已为“" + name + "”点赞。");
      else setFeedback(state === "liked" ? "已撤回“" + name + "”本页刚刚的点赞。" : "已为“" + name + "”点踩。");
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, like ? "点赞失败。" : "点踩失败。"), true);
    })
    .then(function () {
      voteRequestRunning = false;
      renderVoteButtons();
    });
}

// Renaming.
function openPlayerNameModal() {
  if (!currentVideo) return;
  playerNameInput.value = textOf(currentVideo.fileName);
  showNameError("");
  setDialogOpen(playerNameModal, true);
  playerNameInput.focus();
  playerNameInput.select();
}

function closePlayerNameModal() {
  setDialogOpen(playerNameModal, false);
  playerTitleEditButton.focus({ preventScroll: true });
}

function showNameError(message) {
  playerNameError.textContent = message;
  playerNameError.classList.toggle("hidden", !message);
}

function videoNameProblem(name) {
  if (!name) return "视频名称不能为空";
  if (/[\/\\\u0000]/.test(name)) return "视频名称不能包含路径分隔符";
  if (Array.from(name).length > 240) return "视频名称不能超过 240 个字符";
  return "";
}

function renameEntryListItems(code, name) {
  var items = playerEntryListState && Array.isArray(playerEntryListState.items) ? playerEntryListState.items : [];
  var changed = false;
  items.forEach(function (item) {
    if (item.videoCode === code) {
      item.fileName = name;
      changed = true;
    }
  });
  if (changed) renderPlayerEntryList(playerEntryListState);
}

function submitPlayerVideoName() {
  if (!currentVideo || renameSaving) return Promise.resolve();
  var name = textOf(playerNameInput.value);
  var problem = videoNameProblem(name);
  if (problem) {
    showNameError(problem);
    playerNameInput.focus();
    return Promise.resolve();
  }
  if (name === textOf(currentVideo.fileName)) {
    closePlayerNameModal();
    return Promise.resolve();
  }
  var code = currentVideoCode;
  renameSaving = true;
  playerNameSaveButton.disabled = true;
  return postPlayerJSON("/api/videos/name", { videoCode: code, fileName: name })
    .then(function (data) {
      if (code !== currentVideoCode) return;
      var renamed = data && data.video ? data.video : { fileName: name };
      var merged = Object.assign({}, currentVideo, renamed);
      merged.playerFrames = currentVideo.playerFrames;
      merged.playerGifs = currentVideo.playerGifs;
      merged.playerClips = currentVideo.playerClips;
      currentVideo = merged;
      syncPlayerVideoName(currentVideo);
      renderPlayerMetadata();
      renameEntryListItems(code, textOf(currentVideo.fileName) || name);
      closePlayerNameModal();
      setFeedback("视频名称已保存。");
    })
    .catch(function (err) {
      showNameError(failureMessage(err, "保存视频名称失败。"));
      playerNameInput.focus();
    })
    .then(function () {
      renameSaving = false;
      playerNameSaveButton.disabled = false;
    });
}

// Multi-player queue.
var MULTI_PLAYER_OPTIONS = { prefix: MULTI_PLAYER_KEY_PREFIX, limit: MULTI_PLAYER_SLOTS, unique: true };

function multiPlayerQueue() {
  return loadStoredCodeList(currentLibraryRootPath(), MULTI_PLAYER_OPTIONS);
}

function renderMultiPlayerButtonState() {
  var root = currentLibraryRootPath();
  var enabled = Boolean(currentVideoCode) && Boolean(root);
  var queue = root ? multiPlayerQueue() : [];
  var used = queue.filter(Boolean).length;
  var queued = enabled && queue.indexOf(currentVideoCode) >= 0;
  playerMultiButton.disabled = !enabled;
  playerMultiCountButton.disabled = !enabled;
  playerMultiCountButton.textContent = used + "/" + MULTI_PLAYER_SLOTS;
  playerMultiButton.setAttribute("data-state", queued ? "list" : "add");
  playerMultiButton.title = queued
    ? "当前视频已加入多视频播放，当前队列 " + used + "/4，点击打开播放列表"
    : "加入当前视频库的多视频播放，当前队列 " + used + "/4";
  playerMultiCountButton.title = "打开多视频播放页面，当前队列 " + used + "/4";
}

function openMultiPlayerPage() {
  var query = new URLSearchParams();
  if (isHiddenLibraryPage()) query.set("libraryVisibility", "hidden");
  query.set("libraryPath", currentLibraryRootPath());
  window.location.href = "/multi-player.html?" + query.toString();
}

function handleMultiPlayerButtonClick() {
  if (playerMultiButton.getAttribute("data-state") === "list" && currentVideoCode) {
    openMultiPlayerPage();
    return;
  }
  if (!currentVideo || !currentVideoCode) {
    setFeedback("当前视频还没有加载完成。", true);
    return;
  }
  var root = currentLibraryRootPath();
  if (!root) {
    setFeedback("当前视频还没有所属视频库，暂时无法加入多视频播放。", true);
    return;
  }
  var name = textOf(currentVideo.fileName) || currentVideoCode;
  var queue = multiPlayerQueue();
  if (queue.indexOf(currentVideoCode) >= 0) {
    setFeedback("“" + name + "”已经加入当前视频库的多视频播放，再次点击按钮可进入多视频播放页。");
    return;
  }
  var free = queue.indexOf("");
  if (free < 0) {
    setFeedback("当前视频库的多视频播放最多只能保留 4 个视频，请先到多视频播放页手动清除一个。", true);
    return;
  }
  queue[free] = currentVideoCode;
  saveStoredCodeList(root, queue, MULTI_PLAYER_OPTIONS);
  renderMultiPlayerButtonState();
  var used = multiPlayerQueue().filter(Boolean).length;
  postPlayerJSON("/api/videos/multi-player/join", { videoCode: currentVideoCode }).catch(function (err) {
    setFeedback("已将“" + name + "”加入多视频播放，但统计写入失败：" + failureMessage(err, "请求失败"), true);
  });
  setFeedback("已将“" + name + "”加入当前视频库的多视频播放（" + used + "/4），再次点击按钮可进入多视频播放页。");
}

// Shortcut dialog: the keyboard shortcuts fill its list when they are
// loaded; here it opens and closes.
function openShortcutModal() {
  playerShortcutResetButton.classList.toggle("hidden", typeof window.restorePlayerShortcutDefaults !== "function");
  callPlayerHook("renderPlayerShortcutDialog");
  setDialogOpen(playerShortcutModal, true);
  playerShortcutModalClose.focus();
}

function closeShortcutModal() {
  callPlayerHook("stopPlayerShortcutCapture");
  setDialogOpen(playerShortcutModal, false);
  playerShortcutButton.focus({ preventScroll: true });
}

// Subtitles.
function subtitleTracks() {
  return (currentSubtitleState && Array.isArray(currentSubtitleState.tracks) ? currentSubtitleState.tracks : []).filter(function (t) {
    return t && textOf(t.url);
  });
}

function subtitleTrackOfKind(kind) {
  return subtitleTracks().filter(function (t) {
    return textOf(t.kind) === kind;
  })[0] || null;
}

function subtitleReadiness() {
  var r = currentSubtitleState && currentSubtitleState.aiReadiness && currentSubtitleState.aiReadiness.subtitle;
  return { ready: !(r && r.ready === false), message: textOf(r && r.message) };
}

function preferredSubtitleKind() {
  var tracks = subtitleTracks();
  var preferred = ["chinese", "source", "english"].filter(function (kind) {
    return subtitleTrackOfKind(kind);
  })[0];
  return preferred || (tracks.length ? textOf(tracks[0].kind) : "off");
}

function bilingualPairAvailable() {
  return Boolean(subtitleTrackOfKind("source") && (subtitleTrackOfKind("english") || subtitleTrackOfKind("chinese")));
}

function resolveSubtitleSelection(selection) {
  if (!subtitleTracks().length) return selection === "bilingual" && bilingualCues ? "bilingual" : "off";
  if (selection === "bilingual" && bilingualCues) return "bilingual";
  if (selection === "off") return "off";
  if (selection !== "auto" && selection !== "bilingual" && subtitleTrackOfKind(selection)) return selection;
  return preferredSubtitleKind();
}

function subtitleSelectionLabel(resolved) {
  if (resolved === "off") return "关闭字幕";
  if (resolved === "bilingual") return "双语字幕";
  var track = subtitleTrackOfKind(resolved);
  return textOf(track && track.label) || "字幕";
}

function readStoredSubtitleSelection(code) {
  return textOf(readStorage(SUBTITLE_TRACK_KEY_PREFIX + code)) || "auto";
}

function storeSubtitleSelection(code, selection) {
  if (!code) return;
  if (selection === "auto") removeStorage(SUBTITLE_TRACK_KEY_PREFIX + code);
  else writeStorage(SUBTITLE_TRACK_KEY_PREFIX + code, selection);
}

function applySubtitleTrackElement(resolved) {
  if (subtitleTrackElement) subtitleTrackElement.remove();
  subtitleTrackElement = null;
  var track = resolved !== "off" && resolved !== "bilingual" ? subtitleTrackOfKind(resolved) : null;
  var src = track ? safeAssetUrl(appendVersion(textOf(track.url), textOf(track.updatedAt))) : "";
  if (src) {
    subtitleTrackElement = document.createElement("track");
    subtitleTrackElement.kind = "subtitles";
    subtitleTrackElement.label = textOf(track.label) || "字幕";
    subtitleTrackElement.srclang = textOf(track.language) || "zh";
    subtitleTrackElement.src = src;
    subtitleTrackElement.default = true;
    playerVideo.appendChild(subtitleTrackElement);
  }
  var shown = subtitleTrackElement ? subtitleTrackElement.track : null;
  Array.prototype.forEach.call(playerVideo.textTracks, function (textTrack) {
    textTrack.mode = textTrack === shown ? "showing" : "disabled";
  });
}

function renderSubtitlePanel() {
  var state = currentSubtitleState;
  var job = (state && state.job) || {};
  var status = textOf(job.status) || "missing";
  var readiness = subtitleReadiness();
  var message = textOf(job.message) || "当前视频还没有生成字幕。";
  if (!readiness.ready) message += " 当前无法重新生成：" + (readiness.message || "当前字幕生成功能尚未就绪。");
  playerSubtitleStatus.textContent = message;

  var running = status === "running";
  playerSubtitleGenerateButton.disabled = !currentVideoCode || !readiness.ready || running;
  playerSubtitleGenerateButton.textContent = !readiness.ready
    ? "等待 AI 就绪"
    : status === "completed" || status === "failed" ? "重新生成字幕" : "后台生成字幕";
  playerSubtitleGenerateButton.title = readiness.ready ? "" : readiness.message;

  playerSubtitleProgress.classList.toggle("hidden", !running);
  if (running) {
    var current = finiteNumber(job.progressCurrent, 0);
    var total = finiteNumber(job.progressTotal, 0);
    var percent = total > 0 ? Math.min(100, Math.max(0, Math.round((current / total) * 100))) : 0;
    playerSubtitleBar.style.width = percent + "%";
    playerSubtitleProgressText.textContent = "字幕生成进度 " + percent + "%（" + current + "/" + total + "）";
  }

  var tracks = subtitleTracks();
  var resolved = resolveSubtitleSelection(subtitleSelection);
  playerSubtitleTracks.replaceChildren();
  playerSubtitleTracks.classList.toggle("hidden", !tracks.length);
  playerSubtitleCurrent.classList.toggle("hidden", !tracks.length);
  if (tracks.length) {
    var choices = [{ value: "off", label: "关闭字幕" }];
    if (bilingualPairAvailable()) choices.push({ value: "bilingual", label: "双语字幕" });
    tracks.forEach(function (track) {
      choices.push({ value: textOf(track.kind), label: textOf(track.label) || "字幕" });
    });
    choices.forEach(function (choice) {
      var b = makeButton("ghost-button player-quality-button player-subtitle-choice", choice.label);
      var active = choice.value === resolved;
      b.classList.toggle("is-active", active);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        setSubtitleTrackSelection(choice.value);
      });
      playerSubtitleTracks.appendChild(b);
    });
    playerSubtitleCurrent.textContent = "当前显示：" + subtitleSelectionLabel(resolved);
  }
  applySubtitleTrackElement(resolved);
  updateBilingualSubtitleOverlay();
}

function stopSubtitleStatePoll() {
  if (subtitleStatePollTimer) window.clearTimeout(subtitleStatePollTimer);
  subtitleStatePollTimer = 0;
}

function applySubtitleState(data) {
  currentSubtitleState = data && typeof data === "object" ? data : null;
  bilingualCues = null;
  renderSubtitlePanel();
  var running = Boolean(currentSubtitleState && currentSubtitleState.job && currentSubtitleState.job.status === "running");
  if (running) scheduleSubtitleStatePoll();
  else stopSubtitleStatePoll();
}

function scheduleSubtitleStatePoll() {
  stopSubtitleStatePoll();
  subtitleStatePollTimer = window.setTimeout(function () {
    subtitleStatePollTimer = 0;
    refreshSubtitleState().catch(function (err) {
      stopSubtitleStatePoll();
      setFeedback(failureMessage(err, "刷新字幕状态失败。"), true);
    });
  }, SUBTITLE_STATE_POLL_MS);
}

function refreshSubtitleState() {
  if (!currentVideoCode) return Promise.resolve();
  var code = currentVideoCode;
  return fetchJSONOrFail("/api/videos/subtitles/state?code=" + encodeURIComponent(code), {}, "加载字幕状态失败：").then(function (data) {
    if (code === currentVideoCode) applySubtitleState(data);
  });
}

function generateSubtitles() {
  if (!currentVideoCode) return Promise.resolve();
  var readiness = subtitleReadiness();
  if (!readiness.ready) {
    setFeedback(readiness.message || "当前字幕生成功能尚未就绪。", true);
    return Promise.resolve();
  }
  var code = currentVideoCode;
  playerSubtitleGenerateButton.disabled = true;
  return postPlayerJSON("/api/videos/subtitles/generate", { videoCode: code })
    .then(function (data) {
      if (code !== currentVideoCode) return;
      var next = data && data.state ? Promise.resolve(applySubtitleState(data.state)) : refreshSubtitleState();
      return next.then(function () {
        setFeedback(textOf(data && data.message) || "已开始在后台生成字幕。");
      });
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "生成字幕失败。"), true);
    })
    .then(function () {
      renderSubtitlePanel();
    });
}

// WebVTT: blocks split at blank lines; the timing line is the first with
// "-->", the text the lines after it.
function parseVttTime(value) {
  var parts = textOf(value).split(/\s+/)[0].split(":");
  if (parts.length !== 3) return NaN;
  return Number(parts[0]) * 3600 + Number(parts[1]) * 60 + Number(parts[2].replace(",", "."));
}

function parseVttCues(text) {
  var cues = [];
  String(text || "").replace(/\r/g, "").split(/\n\s*\n/).forEach(function (block) {
    var lines = block.split("\n").map(function (line) {
      return line.trim();
    }).filter(Boolean);
    var timing = -1;
    for (var i = 0; i < lines.length; i += 1) {
      if (lines[i].indexOf("-->") >= 0) {
        timing = i;
        break;
      }
    }
    if (timing < 0) return;
    var ends = lines[timing].split("-->");
    var start = parseVttTime(ends[0]);
    var end = parseVttTime(ends[1]);
    var body = lines.slice(timing + 1).join("\n");
    if (!isFinite(start) || !isFinite(end) || !body) return;
    cues.push({ start: start, end: end, text: body });
  });
  return cues;
}

function fetchVttCues(track) {
  var src = safeAssetUrl(appendVersion(textOf(track.url), textOf(track.updatedAt)));
  if (!src) return Promise.reject(new Error("加载双语字幕失败"));
  return fetch(src, { cache: "no-store", credentials: "same-origin" }).then(function (response) {
    if (!response.ok) throw new Error("加载双语字幕失败");
    return response.text().then(parseVttCues);
  });
}

function cuesOverlap(a, b) {
  return a.start < b.end && b.start < a.end;
}

function pairBilingualCues(primary, secondary) {
  return primary.map(function (cue, index) {
    var match = secondary[index] && cuesOverlap(cue, secondary[index]) ? secondary[index] : null;
    if (!match) {
      match = secondary.filter(function (other) {
        return cuesOverlap(cue, other);
      })[0] || null;
    }
    return { startSeconds: cue.start, endSeconds: cue.end, primaryText: cue.text, secondaryText: match ? match.text : "" };
  });
}

function buildBilingualCues() {
  var primary = subtitleTrackOfKind("source");
  var secondary = subtitleTrackOfKind("english") || subtitleTrackOfKind("chinese");
  if (!primary || !secondary) return Promise.resolve(null);
  return Promise.all([fetchVttCues(primary), fetchVttCues(secondary)]).then(function (lists) {
    if (!lists[0].length || !lists[1].length) throw new Error("双语字幕轨缺少可合并的字幕内容");
    return pairBilingualCues(lists[0], lists[1]);
  });
}

function setSubtitleTrackSelection(selection) {
  var code = currentVideoCode;
  var choose = function (value) {
    subtitleSelection = value;
    storeSubtitleSelection(code, value);
    renderSubtitlePanel();
  };
  if (selection !== "bilingual") {
    choose(selection);
    return Promise.resolve();
  }
  return buildBilingualCues()
    .then(function (cues) {
      if (code !== currentVideoCode) return;
      if (!cues) {
        setFeedback("当前视频暂时无法生成双语字幕轨。", true);
        choose(preferredSubtitleKind());
        return;
      }
      bilingualCues = cues;
      choose("bilingual");
    })
    .catch(function (err) {
      if (code !== currentVideoCode) return;
      setFeedback(failureMessage(err, "准备双语字幕轨失败。"), true);
      choose(preferredSubtitleKind());
    });
}

function updateBilingualSubtitleOverlay() {
  var cue = null;
  if (bilingualCues && resolveSubtitleSelection(subtitleSelection) === "bilingual") {
    var now = finiteNumber(playerVideo.currentTime, 0);
    for (var i = 0; i < bilingualCues.length; i += 1) {
      if (bilingualCues[i].startSeconds <= now && now <= bilingualCues[i].endSeconds) {
        cue = bilingualCues[i];
        break;
      }
    }
  }
  playerSubtitleOverlay.classList.toggle("hidden", !cue);
  playerSubtitlePrimary.textContent = cue ? cue.primaryText : "";
  playerSubtitleSecondary.textContent = cue ? cue.secondaryText : "";
  playerSubtitleSecondary.classList.toggle("hidden", !(cue && cue.secondaryText));
}

function resetPlayerActionState() {
  stopSubtitleStatePoll();
  bilingualCues = null;
  subtitleSelection = readStoredSubtitleSelection(currentVideoCode);
  voteRequestRunning = false;
  if (isDialogOpen(playerNameModal)) setDialogOpen(playerNameModal, false);
}

function bindPlayerActions() {
  playerLikeButton.addEventListener("click", function () {
    voteCurrentVideo(1);
  });
  playerDislikeButton.addEventListener("click", function () {
    voteCurrentVideo(-1);
  });
  playerMultiButton.addEventListener("click", handleMultiPlayerButtonClick);
  playerMultiCountButton.addEventListener("click", function () {
    if (currentVideoCode && currentLibraryRootPath()) openMultiPlayerPage();
  });
  playerShortcutButton.addEventListener("click", openShortcutModal);
  playerShortcutModalClose.addEventListener("click", closeShortcutModal);
  playerShortcutResetButton.addEventListener("click", function () {
    callPlayerHook("restorePlayerShortcutDefaults");
  });
  playerShortcutModal.querySelector(".browser-modal-backdrop").addEventListener("click", closeShortcutModal);
  playerSubtitleGenerateButton.addEventListener("click", generateSubtitles);
  playerNameForm.addEventListener("submit", function (event) {
    event.preventDefault();
    submitPlayerVideoName();
  });
  playerNameCancelButton.addEventListener("click", closePlayerNameModal);
  playerNameModal.querySelector(".browser-modal-backdrop").addEventListener("click", closePlayerNameModal);
  ["timeupdate", "seeked", "loadedmetadata"].forEach(function (type) {
    playerVideo.addEventListener(type, updateBilingualSubtitleOverlay);
  });
}

// Escape closes the open dialog of the page before any player shortcut.
function closeOpenPlayerDialog(event) {
  if (event.key !== "Escape") return false;
  if (document.querySelector('.shared-confirm-modal[aria-hidden="false"]')) return false;
  if (isDialogOpen(playerNameModal)) closePlayerNameModal();
  else if (isDialogOpen(playerPersonModal)) closePersonVideosModal({ restoreFocus: true });
  else if (isDialogOpen(playerShortcutModal)) {
    if (callPlayerHook("isPlayerShortcutCaptureRunning") === true) return false;
    closeShortcutModal();
  } else return false;
  event.preventDefault();
  event.stopImmediatePropagation();
  return true;
}
