// The persons seen in the playing video, and a dialog of each person's other
// videos. By default only persons seen in at least two videos are shown;
// "⊕" shows the rest until the next video. Replies of an older load, video,
// person or page are dropped.
"use strict";

var personVideosModalState = { person: null, page: 1, pages: 1, requestId: 0, focusNode: null };

function normalizeVideoPersons(list) {
  return (Array.isArray(list) ? list : [])
    .map(function (raw) {
      var id = Number(raw && raw.personId);
      if (!isFinite(id) || id === 0) return null;
      var whole = function (value) {
        var n = Math.floor(Number(value));
        return isFinite(n) && n > 0 ? n : 0;
      };
      return {
        personId: id,
        label: textOf(raw.label) || "人物 #" + id,
        faceUrl: textOf(raw.faceUrl),
        coverFaceUrl: textOf(raw.coverFaceUrl),
        videoCount: whole(raw.videoCount),
        faceCountInVideo: whole(raw.faceCountInVideo),
      };
    })
    .filter(Boolean);
}

function setPersonsPanel(summary, stripText, count) {
  playerPersonsSummary.textContent = summary;
  playerPersonCount.textContent = String(count);
  playerPersonStrip.replaceChildren();
  if (stripText) playerPersonStrip.appendChild(el("p", "player-asset-empty muted", stripText));
}

function renderPersonsLoading() {
  playerPersonsShowAllButton.classList.add("hidden");
  setPersonsPanel("正在加载当前视频人物。", "正在加载当前视频人物。", 0);
}

function personCard(person) {
  var card = makeButton("player-person-card");
  card.title = "查看“" + person.label + "”出现的视频";
  var face = textOf(person.coverFaceUrl) || textOf(person.faceUrl);
  var src = face ? safeAssetUrl(playerShared.resolveProxiedAssetURL(appendVersion(face, textOf(currentVideo && currentVideo.updatedAt)))) : "";
  if (src) {
    var img = document.createElement("img");
    img.loading = "lazy";
    img.alt = person.label + " 人脸";
    img.src = src;
    card.appendChild(img);
  } else {
    card.appendChild(el("span", "player-person-initial", Array.from(person.label)[0] || "人"));
  }
  card.appendChild(el("span", "player-person-name", person.label));
  if (person.videoCount > 0) card.appendChild(el("span", "player-person-count muted", person.videoCount + " 个视频"));
  card.addEventListener("click", function () {
    openPersonVideosModal(person, card);
  });
  return card;
}

function renderVideoPersons(persons) {
  var all = persons || [];
  var recurring = all.filter(function (p) {
    return p.videoCount >= MIN_PLAYER_PERSON_VIDEO_COUNT;
  });
  var shown = showAllVideoPersons ? all : recurring;
  var hidden = all.length - shown.length;
  playerPersonsShowAllButton.classList.toggle("hidden", hidden <= 0);
  playerPersonsShowAllButton.title = "显示全部视频人物，包含 " + hidden + " 个只出现于当前视频的人物";
  playerPersonsShowAllButton.setAttribute("aria-label", playerPersonsShowAllButton.title);
  if (!shown.length) {
    var empty = all.length ? "当前视频还没有出现于 2 个及以上视频的人物。" : "当前视频还没有可展示的人物。";
    setPersonsPanel(empty, empty, 0);
    return;
  }
  setPersonsPanel(
    showAllVideoPersons || !hidden
      ? "识别到 " + shown.length + " 个人物，按横向列表展示。"
      : "识别到 " + shown.length + " 个出现于 2 个及以上视频的人物，按横向列表展示。",
    "",
    shown.length
  );
  shown.forEach(function (person) {
    playerPersonStrip.appendChild(personCard(person));
  });
}

function loadCurrentVideoPersons() {
  if (!currentVideoCode) return Promise.resolve();
  var loadId = playerLoadRequestId;
  var code = currentVideoCode;
  var query = new URLSearchParams();
  query.set("code", code);
  var minFaceCount = contextMinFaceCount(playerEntryContext);
  if (minFaceCount > 0) query.set("minFaceCount", String(minFaceCount));
  return fetchJSONOrFail("/api/videos/persons?" + query.toString(), {}, "加载视频人物失败：")
    .then(function (data) {
      if (loadId !== playerLoadRequestId || code !== currentVideoCode) return;
      currentVideoPersons = normalizeVideoPersons(data && data.videoPersons);
      renderVideoPersons(currentVideoPersons);
    })
    .catch(function (err) {
      if (loadId !== playerLoadRequestId || code !== currentVideoCode) return;
      playerPersonsShowAllButton.classList.add("hidden");
      setPersonsPanel("当前视频人物暂时加载失败。", failureMessage(err, "当前视频人物暂时加载失败。"), 0);
    });
}

// Person videos dialog.
function personVideoHref(person, code, page) {
  var params = { libraryPath: textOf(currentVideo && currentVideo.libraryPath) || currentLibraryRootPath(), personId: person.personId };
  if (page >= 2) params.facePage = page;
  var contextModule = window.SelvanePlayerContext;
  if (contextModule && typeof contextModule.buildPlayerUrl === "function") {
    var context = contextModule.createContext({ source: "person-faces", route: "/persons.html", params: params });
    return "." + contextModule.buildPlayerUrl({ videoCode: code, context: context });
  }
  var query = new URLSearchParams();
  query.set("code", code);
  Object.keys(params).forEach(function (key) {
    query.set(key, String(params[key]));
  });
  return "./player.html?" + query.toString();
}

function personVideoCard(person, video, page) {
  var code = textOf(video.uniqueCode) || textOf(video.videoCode);
  var name = textOf(video.fileName) || textOf(video.videoName) || "未知视频";
  var href = personVideoHref(person, code, page);
  var card = el("article", "player-person-video-card");
  var preview = document.createElement("a");
  preview.className = "player-entry-preview";
  preview.href = href;
  var faceUrls = Array.isArray(video.faceUrls) ? video.faceUrls : [];
  var src = safeAssetUrl(playerShared.resolveProxiedAssetURL(textOf(video.thumbnailUrl) || textOf(faceUrls[0])));
  if (src) {
    var img = document.createElement("img");
    img.loading = "lazy";
    img.alt = name + " 人脸预览";
    img.src = src;
    preview.appendChild(img);
  } else {
    preview.appendChild(el("span", "player-entry-preview-empty", "无预览"));
  }
  card.appendChild(preview);
  var title = el("a", "player-entry-title", name);
  title.href = href;
  title.title = name;
  card.appendChild(title);
  card.appendChild(el("p", "player-entry-meta", "出现 " + Math.max(0, Math.floor(finiteNumber(video.faceCount, 0))) + " 次"));
  if (textOf(video.currentPath)) card.appendChild(el("p", "player-entry-path muted", textOf(video.currentPath)));
  return card;
}

function renderPersonVideosPagination(total) {
  var state = personVideosModalState;
  playerPersonModalPagination.replaceChildren();
  playerPersonModalPagination.classList.toggle("hidden", state.pages <= 1);
  if (state.pages <= 1) return;
  var prev = makeButton("ghost-button player-entry-page-button", "上一页");
  prev.disabled = state.page <= 1;
  prev.addEventListener("click", function () {
    loadPersonVideosPage(state.page - 1);
  });
  var next = makeButton("ghost-button player-entry-page-button", "下一页");
  next.disabled = state.page >= state.pages;
  next.addEventListener("click", function () {
    loadPersonVideosPage(state.page + 1);
  });
  var info = "第 " + state.page + " 页 / 共 " + state.pages + " 页" + (total > 0 ? "  ·  共 " + total + " 个视频" : "");
  playerPersonModalPagination.appendChild(prev);
  playerPersonModalPagination.appendChild(next);
  playerPersonModalPagination.appendChild(el("span", "player-entry-page-info muted", info));
}

function loadPersonVideosPage(page) {
  var state = personVideosModalState;
  var person = state.person;
  if (!person) return Promise.resolve();
  var requestId = ++state.requestId;
  var query = new URLSearchParams();
  query.set("personId", String(person.personId));
  query.set("page", String(page));
  query.set("pageSize", String(PERSON_VIDEOS_MODAL_PAGE_SIZE));
  var libraryPath = textOf(currentVideo && currentVideo.libraryPath);
  if (libraryPath) query.set("libraryPath", libraryPath);
  return requestPlayerEntryListJSON("/api/persons/detail", query)
    .then(function (data) {
      if (requestId !== state.requestId || state.person !== person) return;
      var size = finiteNumber(data && data.videoPageSize, 0) || PERSON_VIDEOS_MODAL_PAGE_SIZE;
      var total = Math.max(0, finiteNumber(data && data.videoTotalCount, 0));
      var pages = finiteNumber(data && data.videoTotalPages, 0) || Math.ceil(total / size);
      state.pages = Math.max(1, pages);
      state.page = Math.min(state.pages, Math.max(1, finiteNumber(data && data.videoPage, page)));
      var videos = (Array.isArray(data && data.videos) ? data.videos : []).filter(function (v) {
        return textOf(v.uniqueCode) || textOf(v.videoCode);
      });
      playerPersonModalList.replaceChildren();
      if (!videos.length) {
        playerPersonModalHint.textContent = "当前人物还没有可展示的视频。";
        playerPersonModalList.appendChild(el("p", "player-asset-empty muted", "当前人物还没有可展示的视频。"));
      } else {
        playerPersonModalHint.textContent =
          state.pages > 1 ? "共 " + total + " 个视频，当前第 " + state.page + " / " + state.pages + " 页。" : "共 " + total + " 个视频。";
        videos.forEach(function (video) {
          playerPersonModalList.appendChild(personVideoCard(person, video, state.page));
        });
      }
      renderPersonVideosPagination(total);
    })
    .catch(function (err) {
      if (requestId !== state.requestId || state.person !== person) return;
      playerPersonModalHint.textContent = "加载人物出现视频失败。";
      playerPersonModalList.replaceChildren(el("p", "player-asset-empty muted", failureMessage(err, "加载人物出现视频失败。")));
      playerPersonModalPagination.classList.add("hidden");
    });
}

function openPersonVideosModal(person, focusNode) {
  var state = personVideosModalState;
  state.person = person;
  state.page = 1;
  state.pages = 1;
  state.focusNode = focusNode || null;
  playerPersonModalTitle.textContent = person.label + " · 出现视频";
  playerPersonModalHint.textContent = "正在加载人物出现的视频…";
  playerPersonModalList.replaceChildren(el("p", "player-asset-empty muted", "正在加载人物出现的视频…"));
  playerPersonModalPagination.classList.add("hidden");
  setDialogOpen(playerPersonModal, true);
  playerPersonModalClose.focus();
  return loadPersonVideosPage(1);
}

function closePersonVideosModal(options) {
  var state = personVideosModalState;
  var focusNode = state.focusNode;
  state.person = null;
  state.page = 1;
  state.pages = 1;
  state.requestId += 1;
  state.focusNode = null;
  if (isDialogOpen(playerPersonModal)) setDialogOpen(playerPersonModal, false);
  if (options && options.restoreFocus && focusNode && focusNode.isConnected) focusNode.focus({ preventScroll: true });
}

function resetPlayerPeopleState() {
  showAllVideoPersons = false;
  closePersonVideosModal({ restoreFocus: false });
}

function bindPlayerPeople() {
  playerPersonsShowAllButton.addEventListener("click", function () {
    showAllVideoPersons = true;
    renderVideoPersons(currentVideoPersons);
  });
  playerPersonModalClose.addEventListener("click", function () {
    closePersonVideosModal({ restoreFocus: true });
  });
  playerPersonModal.querySelector(".browser-modal-backdrop").addEventListener("click", function () {
    closePersonVideosModal({ restoreFocus: true });
  });
  playerPersonModalList.addEventListener("click", function (event) {
    var link = event.target.closest ? event.target.closest("a") : null;
    if (!shouldHandleInlinePlayerNavigation(link, event)) return;
    event.preventDefault();
    closePersonVideosModal({ restoreFocus: false });
    navigatePlayerPageInPlace(link.href, { push: true });
  });
}
