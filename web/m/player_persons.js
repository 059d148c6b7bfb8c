// The persons of the phone player's video: a strip of the persons seen in
// it (by default only those who appear in two videos or more) and, for a
// tapped person, a bottom sheet with the videos that person appears in.
// Request numbers drop answers that come back after a newer request.
"use strict";

var personSheetState = { open: false, request: 0, personId: 0, label: "", page: 1, returnFocus: null };

function normalizeVideoPerson(raw) {
  var p = raw || {};
  var id = finiteNumber(p.personId, 0);
  if (!id) return null;
  return {
    personId: id,
    label: textOf(p.label) || "人物 #" + id,
    faceUrl: textOf(p.faceUrl),
    coverFaceUrl: textOf(p.coverFaceUrl),
    videoCount: Math.max(0, finiteNumber(p.videoCount, 0)),
    faceCountInVideo: Math.max(0, finiteNumber(p.faceCountInVideo, 0)),
  };
}

function loadCurrentVideoPersons() {
  var state = playerState;
  var request = ++state.personsRequest;
  var code = state.code;
  playerPersonsText.textContent = "正在加载当前视频人物。";
  playerPersonsStrip.textContent = "";
  playerPersonsShowAll.classList.add("hidden");
  playerPersonsCount.textContent = "0";
  var query = new URLSearchParams();
  query.set("code", code);
  var minFaces = currentMinFaceCount();
  if (minFaces) query.set("minFaceCount", String(minFaces));
  return getPlayerJSON("/api/videos/persons?" + query.toString()).then(
    function (data) {
      if (state !== playerState || request !== state.personsRequest || code !== state.code) return;
      state.persons = (Array.isArray(data && data.videoPersons) ? data.videoPersons : []).map(normalizeVideoPerson).filter(Boolean);
      renderVideoPersons();
    },
    function (err) {
      if (state !== playerState || request !== state.personsRequest) return;
      playerPersonsText.textContent = "当前视频人物暂时加载失败。";
      playerPersonsStrip.textContent = "";
      playerPersonsStrip.appendChild(el("p", "muted mobile-player-empty", failureMessage(err, "")));
    }
  );
}

function renderVideoPersons() {
  var all = playerState.persons;
  var shown = playerState.showAllPersons ? all : all.filter(function (p) {
    return p.videoCount >= 2;
  });
  var hidden = all.length - shown.length;
  playerPersonsCount.textContent = String(shown.length);
  playerPersonsShowAll.classList.toggle("hidden", hidden <= 0);
  var showAllTitle = "显示全部视频人物，包含 " + hidden + " 个只出现于当前视频的人物";
  playerPersonsShowAll.title = showAllTitle;
  playerPersonsShowAll.setAttribute("aria-label", showAllTitle);
  if (!shown.length) {
    playerPersonsText.textContent = all.length ? "当前视频还没有出现于 2 个及以上视频的人物。" : "当前视频还没有可展示的人物。";
  } else {
    playerPersonsText.textContent = playerState.showAllPersons
      ? "识别到 " + shown.length + " 个人物。"
      : "识别到 " + shown.length + " 个出现于 2 个及以上视频的人物。";
  }
  playerPersonsStrip.textContent = "";
  var version = textOf(playerState.video && playerState.video.updatedAt);
  shown.forEach(function (person) {
    var b = button("mobile-person-button", null);
    b.setAttribute("aria-label", "查看“" + person.label + "”出现的视频");
    var face = stampAssetUrl(person.coverFaceUrl || person.faceUrl, version);
    if (face) b.appendChild(localImage("mobile-person-face", face, person.label + " 人脸"));
    else b.appendChild(el("span", "mobile-person-face mobile-person-initial", person.label.charAt(0) || "人"));
    b.appendChild(el("span", "mobile-person-label", person.label));
    if (person.videoCount > 0) b.appendChild(el("span", "mobile-person-count muted", person.videoCount + " 个视频"));
    b.addEventListener("click", function () {
      openPersonSheet(person, b);
    });
    playerPersonsStrip.appendChild(b);
  });
}

function showAllVideoPersons() {
  playerState.showAllPersons = true;
  renderVideoPersons();
}

function openPersonSheet(person, opener) {
  personSheetState.open = true;
  personSheetState.personId = person.personId;
  personSheetState.label = person.label;
  personSheetState.returnFocus = opener || null;
  personSheetTitle.textContent = person.label + " · 出现视频";
  playerModalState.setVisible(personSheet, true);
  personSheetClose.focus();
  loadPersonSheetPage(1);
}

function closePersonSheet(moveFocus) {
  var wasOpen = personSheetState.open;
  personSheetState.open = false;
  personSheetState.request += 1;
  if (!wasOpen) return;
  playerModalState.setVisible(personSheet, false);
  if (moveFocus && personSheetState.returnFocus && personSheetState.returnFocus.isConnected) personSheetState.returnFocus.focus();
}

function personSheetLink(video) {
  var params = { libraryPath: textOf(playerState.video && playerState.video.libraryPath) || playerState.libraryPath, personId: String(personSheetState.personId) };
  if (playerHiddenMode) params.libraryVisibility = "hidden";
  if (personSheetState.page > 1) params.facePage = String(personSheetState.page);
  var url = "." + playerContextModule.buildPlayerUrl({
    videoCode: textOf(video.uniqueCode || video.videoCode),
    context: { source: "person-faces", route: "/persons.html", params: params },
  });
  return playerHiddenMode ? url + "&libraryVisibility=hidden" : url;
}

function loadPersonSheetPage(page) {
  var request = ++personSheetState.request;
  var personId = personSheetState.personId;
  personSheetHint.textContent = "正在加载人物出现的视频。";
  personSheetList.textContent = "";
  personSheetList.appendChild(el("p", "muted", "正在加载人物出现的视频。"));
  personSheetPager.classList.add("hidden");
  var query = new URLSearchParams();
  query.set("libraryPath", textOf(playerState.video && playerState.video.libraryPath) || playerState.libraryPath);
  if (playerHiddenMode) query.set("libraryVisibility", "hidden");
  query.set("personId", String(personId));
  query.set("page", String(page));
  query.set("pageSize", "12");
  return getPlayerJSON("/api/persons/detail?" + query.toString()).then(
    function (data) {
      if (request !== personSheetState.request || personId !== personSheetState.personId) return;
      renderPersonSheet(data || {}, page);
    },
    function (err) {
      if (request !== personSheetState.request || personId !== personSheetState.personId) return;
      personSheetHint.textContent = "加载人物出现视频失败。";
      personSheetList.textContent = "";
      personSheetList.appendChild(el("p", "muted", failureMessage(err, "")));
    }
  );
}

function renderPersonSheet(data, requested) {
  var size = finiteNumber(data.videoPageSize, 0) || 12;
  var total = finiteNumber(data.videoTotalCount, 0);
  var pages = finiteNumber(data.videoTotalPages, 0) || Math.ceil(total / size) || 1;
  var page = Math.min(Math.max(1, finiteNumber(data.videoPage, 0) || requested), pages);
  personSheetState.page = page;
  var videos = (Array.isArray(data.videos) ? data.videos : []).filter(function (v) {
    return textOf(v.uniqueCode || v.videoCode);
  });
  personSheetList.textContent = "";
  if (!videos.length) {
    personSheetHint.textContent = "当前人物还没有可展示的视频。";
    personSheetPager.classList.add("hidden");
    return;
  }
  personSheetHint.textContent = pages > 1 ? "共 " + total + " 个视频，当前第 " + page + " / " + pages + " 页。" : "共 " + videos.length + " 个视频。";
  var version = textOf(playerState.video && playerState.video.updatedAt);
  videos.forEach(function (v) {
    var link = localLink("mobile-person-video", personSheetLink(v));
    var faces = Array.isArray(v.faceUrls) ? v.faceUrls : [];
    var preview = stampAssetUrl(textOf(v.thumbnailUrl) || textOf(faces[0]), version);
    var frame = el("span", "mobile-person-video-preview");
    if (preview) frame.appendChild(localImage("", preview, ""));
    else frame.appendChild(el("span", "muted", "无预览"));
    link.appendChild(frame);
    var body = el("span", "mobile-person-video-body");
    body.appendChild(el("span", "mobile-entry-title", textOf(v.fileName) || "未知视频"));
    body.appendChild(el("span", "mobile-entry-meta", "出现 " + finiteNumber(v.faceCount, 0) + " 次"));
    body.appendChild(el("span", "mobile-entry-meta muted", textOf(v.currentPath)));
    link.appendChild(body);
    personSheetList.appendChild(link);
  });
  personSheetPager.textContent = "";
  personSheetPager.classList.toggle("hidden", pages <= 1);
  if (pages > 1) {
    var prev = button("ghost-button", "上一页");
    prev.disabled = page <= 1;
    prev.addEventListener("click", function () {
      loadPersonSheetPage(page - 1);
    });
    var next = button("ghost-button", "下一页");
    next.disabled = page >= pages;
    next.addEventListener("click", function () {
      loadPersonSheetPage(page + 1);
    });
    personSheetPager.appendChild(prev);
    personSheetPager.appendChild(el("span", "muted", "第 " + page + " 页 / 共 " + pages + " 页" + (total > 0 ? " · 共 " + total + " 个视频" : "")));
    personSheetPager.appendChild(next);
  }
}

function bindPersonEvents() {
  playerPersonsShowAll.addEventListener("click", showAllVideoPersons);
  personSheetClose.addEventListener("click", function () {
    closePersonSheet(true);
  });
  personSheetBackdrop.addEventListener("click", function () {
    closePersonSheet(true);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && personSheetState.open) closePersonSheet(true);
  });
}
