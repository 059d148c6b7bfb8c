// Loading the multi-player page's library and the picker over its videos:
// the library list and the picker page come from one request, the four
// slots are set up from the library's stored codes (a code the address
// names replaces only its own slot, once), and each slot's video is looked
// up so that a video of another library is taken off the wall.
"use strict";

function libraryQuery() {
  var query = new URLSearchParams();
  window.SelvaneLibraryVisibility.appendSearchParams(query);
  if (multiLibraryPath) query.set("libraryPath", multiLibraryPath);
  if (multiPicker.query) query.set("q", multiPicker.query);
  Object.keys(multiPicker.filters).forEach(function (group) {
    query.append("tagId", String(multiPicker.filters[group]));
  });
  multiPicker.pendingTagIds.forEach(function (id) {
    query.append("tagId", String(id));
  });
  if (multiPicker.page > 1) query.set("page", String(multiPicker.page));
  return query;
}

function fetchVideoDetail(code) {
  return fetch("/api/videos/detail?code=" + encodeURIComponent(code), { cache: "no-store", credentials: "same-origin" }).then(
    function (response) {
      return window.SelvaneJsonRequests.readJSON(response).then(function (data) {
        if (!response.ok) throw new Error(mpText(data && data.error) || "加载视频详情失败：" + response.status);
        if (!data || !data.video) throw new Error("没有找到对应的视频信息。");
        return data.video;
      });
    }
  );
}

// Each tag id from the address belongs to the group that holds it (one per
// group); ids whose tag is gone are dropped.
function matchTagFilters() {
  var wanted = multiPicker.pendingTagIds.slice();
  Object.keys(multiPicker.filters).forEach(function (group) {
    wanted.push(multiPicker.filters[group]);
  });
  multiPicker.pendingTagIds = [];
  multiPicker.filters = {};
  multiPicker.tagGroups.forEach(function (group) {
    (Array.isArray(group.tags) ? group.tags : []).forEach(function (tag) {
      var id = Number(tag.id);
      if (wanted.indexOf(id) >= 0 && multiPicker.filters[String(group.id)] === undefined) multiPicker.filters[String(group.id)] = id;
    });
  });
}

function resolveSlotVideo(key, known) {
  var code = multiSlotCodes[key];
  if (!code) {
    delete multiAbStates[key];
    multiSlotVideos[key] = null;
    return Promise.resolve();
  }
  var onPage = null;
  multiPicker.videos.forEach(function (video) {
    if (mpText(video && video.uniqueCode) === code) onPage = video;
  });
  var lookup = onPage ? Promise.resolve(onPage) : known && mpText(known.uniqueCode) === code ? Promise.resolve(known) : fetchVideoDetail(code);
  return lookup
    .then(function (video) {
      var libraryOf = mpText(video && video.libraryPath);
      if (libraryOf && libraryOf !== multiLibraryPath) {
        multiSlotCodes[key] = "";
        multiSlotVideos[key] = null;
        delete multiAbStates[key];
        setMultiFeedback("已移除不属于当前视频库的已选视频。", true);
        return;
      }
      multiSlotVideos[key] = video;
    })
    .catch(function (err) {
      multiSlotCodes[key] = "";
      multiSlotVideos[key] = null;
      delete multiAbStates[key];
      setMultiFeedback(mpText(err && err.message) || "加载已选视频失败。", true);
    });
}

function drawHeader() {
  var title = multiLibraryPath ? libraryDisplayName() + " · 多视频播放" : "多视频播放";
  document.title = title;
  multiPlayerHeading.textContent = title;
  var home = new URLSearchParams();
  window.SelvaneLibraryVisibility.appendSearchParams(home);
  if (multiLibraryPath) home.set("libraryPath", multiLibraryPath);
  var qs = home.toString();
  if (window.SelvaneSharedNav) window.SelvaneSharedNav.setHomeLink("multiPlayerBackLink", { href: "/" + (qs ? "?" + qs : "") });
}

function loadPickerVideos() {
  return mpShared
    .primeSessionToken()
    .then(function () {
      return fetch("/api/library?" + libraryQuery().toString(), { cache: "no-store", credentials: "same-origin" });
    })
    .then(function (response) {
      if (!response.ok) throw new Error("加载视频库失败：" + response.status);
      return response.json();
    })
    .then(function (data) {
      multiLibraries = Array.isArray(data.libraries) ? data.libraries : [];
      removeStaleSlotStorage();
      multiLibraryPath = mpText(data.selectedLibraryPath);
      var known = Object.assign({}, multiSlotVideos);
      if (multiSlotsLibrary !== multiLibraryPath) {
        multiAbStates = {};
        var stored = storedSlotCodes(multiLibraryPath);
        MULTI_SLOT_KEYS.forEach(function (key, index) {
          multiSlotCodes[key] = stored[index] || "";
          if (multiUrlNamedSlots && multiUrlSlotCodes[key]) multiSlotCodes[key] = multiUrlSlotCodes[key];
        });
        multiUrlNamedSlots = false;
        multiSlotsLibrary = multiLibraryPath;
        known = {};
      }
      multiPicker.videos = Array.isArray(data.videos) ? data.videos : [];
      multiPicker.page = Math.max(1, Number(data.videoPage) || 1);
      multiPicker.query = mpText(data.videoSearchQuery);
      multiPicker.totalPages = Math.max(1, Number(data.videoTotalPages) || 1);
      multiPicker.totalCount = Math.max(0, Number(data.videoTotalCount) || 0);
      multiPicker.tagGroups = Array.isArray(data.tagGroups) ? data.tagGroups : [];
      matchTagFilters();
      multiPickerSearchInput.value = multiPicker.query;
      drawTagFilters();
      drawHeader();
      return Promise.all(
        MULTI_SLOT_KEYS.map(function (key) {
          return resolveSlotVideo(key, known[key]);
        })
      );
    })
    .then(function () {
      storeSlotCodes();
      rewriteMultiAddress();
      drawSlots();
      if (multiPicker.slot && !isMultiDialogOpen(multiPickerModal)) openPicker(multiPicker.slot);
      else if (isMultiDialogOpen(multiPickerModal)) drawPicker();
      rewriteMultiAddress();
    });
}

function openPicker(key) {
  if (!multiLibraryPath) {
    setMultiFeedback("当前没有可用视频库，请先返回首页选择一个视频库。", true);
    return;
  }
  multiPicker.slot = key;
  setMultiDialogOpen(multiPickerModal, true);
  drawPicker();
  rewriteMultiAddress();
  multiPickerCloseButton.focus();
}

function closePicker() {
  setMultiDialogOpen(multiPickerModal, false);
  multiPicker.slot = "";
  rewriteMultiAddress();
  drawSlots();
}

function onSlotPickerButton(key) {
  if (slotHasCode(key)) clearSlot(key);
  else openPicker(key);
}

function reloadPicker(failure) {
  return loadPickerVideos().catch(function (err) {
    setMultiFeedback(mpText(err && err.message) || failure, true);
  });
}

function drawTagFilters() {
  multiPickerTagFilters.textContent = "";
  var groups = multiLibraryPath
    ? multiPicker.tagGroups.filter(function (group) {
      return Array.isArray(group.tags) && group.tags.length > 0;
    })
    : [];
  multiPickerTagFilters.classList.toggle("hidden", groups.length === 0);
  groups.forEach(function (group) {
    var groupKey = String(group.id);
    var select = mpEl("select", "multi-player-tag-select");
    select.setAttribute("aria-label", mpText(group.name));
    select.appendChild(new Option("全部", ""));
    group.tags.forEach(function (tag) {
      select.appendChild(new Option(mpText(tag.name), String(tag.id)));
    });
    select.value = multiPicker.filters[groupKey] !== undefined ? String(multiPicker.filters[groupKey]) : "";
    select.addEventListener("change", function () {
      if (select.value) multiPicker.filters[groupKey] = Number(select.value);
      else delete multiPicker.filters[groupKey];
      multiPicker.page = 1;
      reloadPicker("更新标签筛选失败。");
    });
    var label = mpEl("label", "multi-player-tag-filter");
    label.appendChild(mpEl("span", "", mpText(group.name)));
    label.appendChild(select);
    multiPickerTagFilters.appendChild(label);
  });
}

function pickerCard(video) {
  var code = mpText(video.uniqueCode);
  var label = slotLabel(multiPicker.slot);
  var href = multiPlayerLink(code);
  var card = mpEl("article", "multi-player-card");
  var poster = posterOf(video, mpText(video.updatedAt));
  var thumbs = Array.isArray(video.thumbnailUrls) ? video.thumbnailUrls : [];
  if (poster && thumbs.length) {
    var thumb = mpEl("div", "multi-player-card-thumb");
    var img = mpEl("img");
    img.src = poster;
    img.alt = "";
    img.loading = "lazy";
    thumb.appendChild(img);
    card.appendChild(thumb);
  }
  var body = mpEl("div", "multi-player-card-body");
  var head = mpEl("div", "multi-player-card-head");
  var title = mpEl("a", "multi-player-card-title", videoName(video, code));
  title.href = href;
  title.target = "_blank";
  title.rel = "noopener";
  head.appendChild(title);
  var put = mpButton("primary-button multi-player-put-button", "放到" + label);
  put.addEventListener("click", function () {
    var slot = multiPicker.slot;
    assignVideoToSlot(slot, video, false);
    closePicker();
    setMultiFeedback("已将“" + videoName(video, code) + "”放到" + slotLabel(slot) + "。");
  });
  head.appendChild(put);
  body.appendChild(head);
  var meta = [code, "时长 " + formatMultiDuration(video.durationSeconds), "大小 " + mpShared.formatBytes(video.fileSize),
    "码率 " + mpShared.formatBitRate(video.bitRate), "内容更新 " + mpShared.formatDate(video.updatedAt)];
  if (mpText(video.lastSeenAt)) meta.push("最近扫描 " + mpShared.formatDate(video.lastSeenAt));
  body.appendChild(mpEl("p", "multi-player-card-meta", meta.join("  ·  ")));
  body.appendChild(mpEl("p", "multi-player-card-path muted", mpText(video.currentPath)));
  card.appendChild(body);
  return card;
}

function drawPicker() {
  var label = slotLabel(multiPicker.slot);
  multiPickerTitle.textContent = "选择" + label + "视频";
  multiPickerHint.textContent = "从“" + libraryDisplayName() + "”中选择一个视频，放到" + label + "位置。";
  multiPickerClearButton.disabled = !slotHasCode(multiPicker.slot);
  multiPickerList.textContent = "";
  var empty = "";
  if (!multiLibraryPath) empty = "当前没有选中的视频库。请返回首页后重新打开多视频播放。";
  else if (!multiPicker.videos.length) {
    empty = multiPicker.query || Object.keys(multiPicker.filters).length ? "没有找到符合当前筛选条件的视频。" : "当前视频库里还没有可播放的视频。";
  }
  if (empty) multiPickerList.appendChild(mpEl("p", "muted", empty));
  multiPicker.videos.forEach(function (video) {
    multiPickerList.appendChild(pickerCard(video));
  });
  renderPagination(multiPickerPagination, multiPicker.page, multiPicker.totalPages, true, "", function (delta) {
    var next = multiPicker.page + delta;
    if (next < 1 || next > multiPicker.totalPages) return;
    multiPicker.page = next;
    reloadPicker(delta < 0 ? "加载上一页失败。" : "加载下一页失败。").then(function () {
      multiPickerList.scrollTop = 0;
    });
  });
}
