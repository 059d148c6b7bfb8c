// The desktop liked-videos page: the library sidebar and the selected
// library's liked videos (liked_video_list.js), drawn in the library's
// display mode. Videos open the player in a new tab. Names and paths are
// user data and go in as text.
(function () {
  "use strict";
  var Q = window.SelvaneVideoListQuery;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  if (!Q || !D || !W || !window.SelvaneLikedVideoList || !window.SelvaneLibrarySidebar) {
    console.error("liked videos: a shared module is missing");
    return;
  }
  var el = D.el;
  var text = D.text;
  var button = D.button;
  var hidden = window.SelvaneLibraryVisibility && window.SelvaneLibraryVisibility.getMode() === "hidden";
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("likedFeedback")) : function () {};
  var nodes = {
    label: document.getElementById("likedSectionLabel"),
    count: document.getElementById("likedCount"),
    summary: document.getElementById("likedSummary"),
    sorts: document.getElementById("likedSortBar"),
    modes: document.getElementById("displayModeBar"),
    list: document.getElementById("likedList"),
    paging: document.getElementById("likedPaging"),
  };
  var MODES = [["grid", "缩略图模式"], ["single", "单图模式"], ["minimal", "极简模式"]];

  var list = window.SelvaneLikedVideoList.create({
    hidden: hidden,
    failText: function (status) { return "加载点赞视频失败：" + status; },
  });
  var state = list.state;

  function selectedLibrary() {
    return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
  }

  function storedMode() {
    var library = selectedLibrary();
    return library ? text(library.thumbnailMode) : "";
  }

  function displayMode() {
    var mode = storedMode();
    return mode === "single" || mode === "minimal" ? mode : "grid";
  }

  async function reload(fallback) {
    try {
      if (await list.load()) render();
    } catch (err) {
      setFeedback(text(err && err.message) || fallback, true);
    }
  }

  function render() {
    sidebar.render(state.libraries);
    var library = selectedLibrary();
    nodes.label.textContent = state.libraryPath ? Q.libraryDisplayName(library || { rootPath: state.libraryPath }) + " 的点赞视频" : "点赞视频";
    nodes.count.textContent = String(state.totalCount);
    renderSorts();
    renderModes();
    renderList();
    renderPaging();
  }

  function renderSorts() {
    nodes.sorts.textContent = "";
    list.SORTS.forEach(function (s) {
      var active = state.sort === s[0];
      var b = button("sort-button" + (active ? " active" : ""), list.sortLabel(s[0], s[1]));
      b.setAttribute("data-sort", s[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        list.chooseSort(s[0]);
        reload("加载点赞视频失败。");
      });
      nodes.sorts.appendChild(b);
    });
  }

  function renderModes() {
    nodes.modes.textContent = "";
    var current = displayMode();
    MODES.forEach(function (m) {
      var active = current === m[0];
      var b = button("mode-button" + (active ? " active" : ""), m[1]);
      b.setAttribute("data-mode", m[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.disabled = !state.libraryPath;
      b.addEventListener("click", function () { chooseMode(m[0]); });
      nodes.modes.appendChild(b);
    });
  }

  async function chooseMode(mode) {
    if (!state.libraryPath || mode === storedMode()) return;
    try {
      var response = await fetch("/api/libraries/thumbnail-mode", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: state.libraryPath, mode: mode }),
      });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
      setFeedback(text(data.message) || "已更新视频展示模式。");
    } catch (err) {
      setFeedback(text(err && err.message) || "更新视频展示模式失败。", true);
      return;
    }
    await reload("加载点赞视频失败。");
  }

  function renderList() {
    nodes.list.textContent = "";
    var mode = displayMode();
    nodes.list.className = "video-list liked-list mode-" + mode;
    if (!state.libraryPath) {
      nodes.summary.textContent = "请选择一个视频库查看点赞视频。";
      nodes.list.appendChild(el("p", "video-list-empty muted", "请选择一个视频库查看点赞视频。"));
      return;
    }
    nodes.summary.textContent = list.summaryText();
    if (!state.entries.length) {
      nodes.list.appendChild(el("p", "video-list-empty muted", list.summaryText()));
      return;
    }
    state.entries.forEach(function (entry) { nodes.list.appendChild(card(entry, mode)); });
  }

  function playerLink(className, entry, second, content) {
    var a = el("a", className, content);
    a.href = list.playerUrl(entry, second);
    a.target = "_blank";
    a.rel = "noopener";
    return a;
  }

  function picture(url, entry) {
    var img = el("img");
    img.src = Q.versioned(url, list.version(entry));
    img.alt = "";
    img.loading = "lazy";
    return img;
  }

  // The player second of a grid thumbnail: its capture second, else for the
  // first one the cover second, else none.
  function thumbSecond(entry, index) {
    var seconds = Array.isArray(entry.thumbnailCaptureSeconds) ? entry.thumbnailCaptureSeconds : [];
    var n = Number(seconds[index]);
    if (seconds[index] !== undefined && seconds[index] !== null && seconds[index] !== "" && isFinite(n)) return n;
    if (index === 0) {
      var cover = Number(entry.coverThumbnailSecond);
      if (isFinite(cover)) return cover;
    }
    return 0;
  }

  function card(entry, mode) {
    var node = el("article", "video-card liked-card");
    node.setAttribute("data-code", text(entry.uniqueCode));
    var fileName = text(entry.fileName) || "未命名视频";
    var urls = Array.isArray(entry.thumbnailUrls) ? entry.thumbnailUrls.filter(function (u) { return text(u); }) : [];
    if (mode === "single") {
      var preview = text(entry.coverThumbnailUrl) || text(entry.thumbnailUrl) || text(urls[0]);
      var frame = playerLink("video-card-preview", entry, Number(entry.coverThumbnailSecond) || 0);
      frame.setAttribute("aria-label", "播放 " + fileName);
      if (preview) frame.appendChild(picture(preview, entry));
      else frame.appendChild(el("span", "video-card-preview-empty muted", "暂无缩略图"));
      node.appendChild(frame);
    }
    var head = el("div", "video-card-head");
    head.appendChild(playerLink("video-card-title", entry, 0, fileName));
    node.appendChild(head);
    var meta = el("div", "video-card-meta");
    meta.append(el("span", "liked-count", "点赞 " + (Number(entry.likeCount) || 0) + " 次"),
      el("span", "", "最后点赞 " + W.formatDate(entry.likedAt)));
    if (mode === "minimal") {
      meta.append(el("span", "", "时长 " + Q.formatDuration(entry.durationSeconds)), el("span", "", "大小 " + Q.formatSize(entry.fileSize)));
      node.appendChild(meta);
      return node;
    }
    meta.append(el("span", "", "视频时长 " + Q.formatDuration(entry.durationSeconds)), el("span", "", Number(entry.bitRate) > 0 ? "码率 " + Q.formatBitRate(entry.bitRate) : Q.formatBitRate(entry.bitRate)));
    node.appendChild(meta);
    var second = el("div", "video-card-meta");
    second.append(el("span", "", "文件大小 " + Q.formatSize(entry.fileSize)), el("span", "", "更新于 " + W.formatDate(entry.updatedAt)));
    node.appendChild(second);
    node.appendChild(el("p", "video-card-path muted", text(entry.currentPath)));
    if (mode === "grid" && urls.length) {
      var grid = el("div", "video-thumb-grid");
      urls.forEach(function (url, index) {
        var link = playerLink("video-thumb", entry, thumbSecond(entry, index));
        link.setAttribute("aria-label", fileName + " 第 " + (index + 1) + " 张缩略图");
        link.appendChild(picture(url, entry));
        grid.appendChild(link);
      });
      node.appendChild(grid);
    }
    return node;
  }

  function renderPaging() {
    nodes.paging.textContent = "";
    if (!list.showsPaging()) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    var prev = button("ghost-button", "上一页");
    var next = button("ghost-button", "下一页");
    prev.disabled = !list.canGo(state.page - 1);
    next.disabled = !list.canGo(state.page + 1);
    prev.addEventListener("click", function () { goPage(state.page - 1); });
    next.addEventListener("click", function () { goPage(state.page + 1); });
    nodes.paging.append(prev, el("span", "paging-text", list.pagingText()), next);
  }

  async function goPage(page) {
    if (!list.canGo(page)) return;
    state.page = page;
    await reload("加载点赞视频失败。");
    if (window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(nodes.list);
  }

  function selectLibrary(path) {
    state.libraryPath = text(path);
    state.page = 1;
    return reload("加载点赞视频失败。");
  }

  var sidebarHeading = document.querySelector(".library-sidebar h2");
  if (hidden && sidebarHeading) sidebarHeading.textContent = "隐藏库";
  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: document.getElementById("libraryList"),
    countNode: document.getElementById("libraryCount"),
    getSelectedLibraryPath: function () { return state.libraryPath; },
    onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
    reloadState: function (path) {
      if (path !== undefined && text(path) !== state.libraryPath) return selectLibrary(path);
      return reload("加载点赞视频失败。");
    },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  renderSorts();
  renderModes();
  list.load().then(function (taken) {
    if (taken) render();
  }).catch(function (err) {
    var message = text(err && err.message) || "加载点赞视频失败。";
    nodes.list.textContent = "";
    nodes.list.appendChild(el("p", "video-list-empty muted", message));
    setFeedback(message, true);
  });
})();
