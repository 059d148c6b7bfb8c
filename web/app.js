// The desktop home page and its hidden-library twin: the selected library's
// videos, paged, sorted and filtered, with the library sidebar, display
// modes, per-video tag selectors, the quick player and the FFmpeg banner.
// While the selected library's scan runs, the page reloads itself every 3 s.
// The reply of every load wins over the page's state, and the state is
// copied into the page's own URL so that a reload or the player's way back
// shows the same view. Names and paths are user data and go in as text.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("app.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("app.js", ["SelvaneVideoListQuery", "SelvaneJsonRequests", "SelvaneLibraryVisibility",
    "SelvanePageAddress", "SelvanePlayerContext", "SelvaneFeedback", "SelvaneLibrarySidebar"])) return;
  var Q = window.SelvaneVideoListQuery;
  var text = D.text;
  var el = D.el;
  var button = D.button;
  var postJSON = window.SelvaneJsonRequests.postJSON;

  var hidden = window.SelvaneLibraryVisibility.isHidden();
  var feedbackNode = document.getElementById("homeFeedback");
  var setFeedback = window.SelvaneFeedback.create(feedbackNode);
  var nodes = {
    title: document.getElementById("videoListTitle"),
    count: document.getElementById("videoCount"),
    search: document.getElementById("videoSearchForm"),
    searchInput: document.getElementById("videoSearchInput"),
    sorts: document.getElementById("videoSortBar"),
    modes: document.getElementById("displayModeBar"),
    thresholds: document.getElementById("thresholdFilterBar"),
    tags: document.getElementById("tagFilterBar"),
    list: document.getElementById("videoList"),
    paging: document.getElementById("videoPaging"),
    banner: document.getElementById("ffmpegBanner"),
  };

  var MODES = [["grid", "缩略图模式"], ["single", "单图模式"], ["minimal", "极简模式"]];

  var start = new URLSearchParams(window.location.search);
  var state = {
    libraryPath: text(start.get("libraryPath")),
    page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
    q: text(start.get("q")),
    sort: Q.normalizeSort(start.get("sort")),
    direction: "",
    seed: 0,
    thresholds: Q.readThresholds(start),
    tagFilters: Q.readTagFilters(start),
    thumbnailMode: "",
    displayMode: "grid",
    libraries: [],
    videos: [],
    tagGroups: [],
    totalCount: 0,
    totalPages: 0,
    pageSize: 20,
    status: {},
    libraryStatuses: {},
    loaded: false,
  };
  if (state.sort) {
    state.direction = Q.normalizeDirection(start.get("direction"), state.sort);
    state.seed = state.sort === "random" ? Q.seedOf(start.get("randomSeed")) : 0;
  }
  var loadSeq = 0;
  var inFlight = null;
  // While the selected library's scan runs, the list and the sidebar's
  // counts are loaded again every 3 s; the load after its end is the last.
  var scanRefresh = Q.createScanRefresh(function () { reload("加载首页失败。"); });

  function selectedLibrary() {
    return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
  }

  function requestQuery() {
    var query = new URLSearchParams();
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    if (hidden) query.set("libraryVisibility", "hidden");
    query.set("page", String(state.page));
    if (state.q) query.set("q", state.q);
    Q.appendSort(query, state.sort, state.direction, state.seed, false);
    Q.appendThresholds(query, state.thresholds);
    Q.appendTagFilters(query, state.tagFilters);
    return query;
  }

  // The page's own URL keys, also the player's way back to this view.
  function viewParams(libraryPath) {
    var query = new URLSearchParams();
    if (libraryPath) query.set("libraryPath", libraryPath);
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.q) query.set("q", state.q);
    if (state.page > 1) query.set("page", String(state.page));
    Q.appendSort(query, state.sort, state.direction, state.seed, true);
    if (state.thumbnailMode) query.set("thumbnailMode", state.thumbnailMode);
    Q.appendThresholds(query, state.thresholds);
    Q.appendTagFilters(query, state.tagFilters);
    return query;
  }

  function writeUrl() {
    window.SelvanePageAddress.replaceSearch(viewParams(state.libraryPath));
  }

  function playerUrl(video, startSecond) {
    var params = window.SelvanePlayerContext.paramsFromSearchParams(viewParams(text(video.libraryPath) || state.libraryPath));
    params.__playerCodes = state.videos.map(function (v) { return text(v.uniqueCode); }).filter(Boolean).join(",");
    return window.SelvanePlayerContext.buildPlayerUrl({
      videoCode: video.uniqueCode,
      startSeconds: startSecond === null ? undefined : startSecond,
      context: { source: "library", route: window.location.pathname, params: params },
    });
  }

  function takeReply(data) {
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.libraryPath = text(data.selectedLibraryPath);
    state.page = Math.max(1, Number(data.videoPage) || 1);
    state.pageSize = Number(data.videoPageSize) > 0 ? Number(data.videoPageSize) : 20;
    state.totalCount = Number(data.videoTotalCount) || 0;
    state.totalPages = Number(data.videoTotalPages) || 0;
    state.q = text(data.videoSearchQuery);
    state.sort = Q.normalizeSort(data.videoSort) || "added";
    state.direction = Q.normalizeDirection(data.videoSortDirection, state.sort);
    state.seed = state.sort === "random" ? Q.seedOf(data.videoRandomSeed) : 0;
    state.thresholds = Q.thresholdsFromReply(data);
    state.tagFilters = Q.tagFiltersFromReply(data);
    state.videos = Array.isArray(data.videos) ? data.videos : [];
    state.tagGroups = Array.isArray(data.tagGroups) ? data.tagGroups : [];
    state.status = data.status || {};
    state.libraryStatuses = data.libraryStatuses || {};
    var library = selectedLibrary();
    state.thumbnailMode = library ? text(library.thumbnailMode) : "";
    state.displayMode = state.thumbnailMode === "single" || state.thumbnailMode === "minimal" ? state.thumbnailMode : "grid";
    if (library) Q.resolveTagFilters(state.tagFilters, state.tagGroups);
  }

  async function load() {
    var seq = ++loadSeq;
    if (inFlight) inFlight.abort();
    var controller = new AbortController();
    inFlight = controller;
    var query = requestQuery();
    var sentSeed = query.has("randomSeed");
    var sentSort = query.get("sort") || "";
    var response = await fetch("/api/library?" + query.toString(), { cache: "no-store", signal: controller.signal });
    if (seq !== loadSeq) return false;
    if (!response.ok) throw new Error("加载失败：" + response.status);
    var data = await response.json();
    if (seq !== loadSeq) return false;
    inFlight = null;
    takeReply(data);
    scanRefresh.watch(data);
    // A stored random order: keep the server's seed so paging and the
    // player's way back see one order.
    if (state.libraryPath && state.sort === "random" && state.seed > 0 && !sentSeed &&
      (sentSort === "" || sentSort === "random")) {
      writeUrl();
      return load();
    }
    state.loaded = true;
    render();
    return true;
  }

  function isAbort(err) {
    return err && err.name === "AbortError";
  }

  // Runs a load and reports a failure with the given fallback text.
  async function reload(fallback) {
    try {
      await load();
    } catch (err) {
      if (isAbort(err)) return;
      setFeedback(text(err && err.message) || fallback, true);
    }
  }

  function render() {
    renderSorts();
    renderThresholds();
    nodes.searchInput.value = state.q;
    renderModes();
    writeUrl();
    sidebar.render(state.libraries);
    renderTagFilters();
    renderVideos();
    renderPaging();
  }

  function renderSorts() {
    nodes.sorts.textContent = "";
    Q.SORTS.forEach(function (s) {
      var active = state.sort === s.key;
      var label = s.label + (active && s.key !== "random" ? (state.direction === "asc" ? " ↑" : " ↓") : "");
      var b = button("sort-button" + (active ? " active" : ""), label);
      b.setAttribute("data-sort", s.key);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.disabled = !state.libraryPath;
      b.addEventListener("click", function () { chooseSort(s.key); });
      nodes.sorts.appendChild(b);
    });
  }

  async function chooseSort(key) {
    if (!state.libraryPath) return;
    if (key === "random") {
      state.sort = "random";
      state.seed = Q.newRandomSeed();
    } else if (key === state.sort) {
      state.direction = state.direction === "asc" ? "desc" : "asc";
      state.seed = 0;
    } else {
      state.sort = key;
      state.direction = Q.defaultDirection(key);
      state.seed = 0;
    }
    state.page = 1;
    try {
      await postJSON("/api/libraries/video-sort", { path: state.libraryPath, sort: state.sort, direction: state.direction });
    } catch (err) {
      setFeedback(text(err && err.message) || "保存视频排序方式失败。", true);
    }
    await reload("加载首页失败。");
  }

  function renderThresholds() {
    nodes.thresholds.textContent = "";
    Q.THRESHOLDS.forEach(function (t) {
      var f = state.thresholds[t.key];
      var wrap = el("div", "threshold-filter");
      var toggle = button("threshold-toggle", t.label + (f.compare === "gt" ? ">" : "<"));
      toggle.setAttribute("data-threshold", t.key);
      var select = el("select", "threshold-select");
      select.setAttribute("data-threshold", t.key);
      select.setAttribute("aria-label", t.label + "筛选");
      select.appendChild(new Option("全部", ""));
      t.options.forEach(function (o) { select.appendChild(new Option(o[1], o[0])); });
      select.value = f.value;
      toggle.disabled = select.disabled = !state.libraryPath;
      toggle.addEventListener("click", function () {
        f.compare = f.compare === "gt" ? "lt" : "gt";
        saveThresholds();
      });
      select.addEventListener("change", function () {
        f.value = select.value;
        saveThresholds();
      });
      wrap.append(toggle, select);
      nodes.thresholds.appendChild(wrap);
    });
  }

  async function saveThresholds() {
    state.page = 1;
    try {
      await postJSON("/api/libraries/video-threshold-filters", Q.thresholdBody(state.libraryPath, state.thresholds));
      await load();
    } catch (err) {
      if (isAbort(err)) return;
      setFeedback(text(err && err.message) || "保存视频筛选条件失败。", true);
    }
  }

  function renderModes() {
    nodes.modes.textContent = "";
    MODES.forEach(function (m) {
      var active = state.displayMode === m[0];
      var b = button("mode-button" + (active ? " active" : ""), m[1]);
      b.setAttribute("data-mode", m[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.disabled = !state.libraryPath;
      b.addEventListener("click", function () { chooseMode(m[0]); });
      nodes.modes.appendChild(b);
    });
  }

  async function chooseMode(mode) {
    if (!state.libraryPath || mode === state.thumbnailMode) return;
    try {
      var data = await postJSON("/api/libraries/thumbnail-mode", { path: state.libraryPath, mode: mode });
      setFeedback(text(data.message) || "已更新视频展示模式。");
      await load();
    } catch (err) {
      if (isAbort(err)) return;
      setFeedback(text(err && err.message) || "更新视频展示模式失败。", true);
    }
  }

  function renderTagFilters() {
    nodes.tags.textContent = "";
    var groups = state.libraryPath ? state.tagGroups : [];
    if (!groups.length) {
      nodes.tags.appendChild(el("p", "muted tag-filter-empty",
        hidden ? "当前隐藏库没有启用标签分组筛选。" : "当前视频库没有启用标签分组筛选。"));
      nodes.tags.classList.add("hidden");
      return;
    }
    nodes.tags.classList.remove("hidden");
    groups.forEach(function (group) {
      var groupId = Number(group.id);
      var row = el("label", "tag-filter-row");
      row.appendChild(el("span", "tag-filter-name", text(group.name)));
      var select = el("select", "tag-filter-select");
      select.setAttribute("data-group-id", String(groupId));
      select.append(new Option("全部", ""), new Option("已选择", "tagged"), new Option("未选择", "untagged"));
      var separator = new Option("----------", "__separator");
      separator.disabled = true;
      select.appendChild(separator);
      (Array.isArray(group.tags) ? group.tags : []).forEach(function (tag) {
        select.appendChild(new Option(text(tag.name), String(tag.id)));
      });
      select.value = Q.tagFilterValue(state.tagFilters, groupId);
      select.addEventListener("change", function () { chooseTagFilter(groupId, select.value); });
      row.appendChild(select);
      nodes.tags.appendChild(row);
    });
  }

  async function chooseTagFilter(groupId, value) {
    Q.setTagFilter(state.tagFilters, groupId, value);
    state.page = 1;
    var lists = Q.tagLists(state.tagFilters);
    try {
      await postJSON("/api/libraries/video-tag-filters", {
        path: state.libraryPath, tagIds: lists.tagIds, taggedGroupIds: lists.taggedGroupIds, untaggedGroupIds: lists.untaggedGroupIds,
      });
    } catch (err) {
      setFeedback(text(err && err.message) || "保存标签组筛选条件失败。", true);
    }
    await reload("加载首页失败。");
  }

  function dateText(value) {
    if (!text(value)) return "未扫描";
    var date = new Date(value);
    return isNaN(date.getTime()) ? "未扫描" : date.toLocaleString();
  }

  function renderVideos() {
    var library = selectedLibrary();
    nodes.title.textContent = library ? Q.libraryDisplayName(library) + " 的视频列表" : hidden ? "隐藏库视频列表" : "视频列表";
    nodes.count.textContent = String(state.totalCount);
    nodes.list.textContent = "";
    nodes.list.className = "video-list mode-" + state.displayMode;
    if (!state.videos.length) {
      nodes.list.appendChild(el("p", "video-list-empty muted", state.libraryPath ? "当前筛选条件下没有视频记录。" : "还没有视频记录。"));
      return;
    }
    state.videos.forEach(function (video) { nodes.list.appendChild(videoCard(video)); });
  }

  function playerLink(className, video, startSecond, content) {
    var a = el("a", className, content);
    a.href = playerUrl(video, startSecond);
    a.target = "_blank";
    a.rel = "noopener";
    return a;
  }

  function coverSecond(video) {
    var n = Number(video.coverThumbnailSecond);
    if (video.coverThumbnailSecond !== undefined && video.coverThumbnailSecond !== null && isFinite(n) && n >= 0) return n;
    return Q.thumbnailSecond(video, 0);
  }

  function videoCard(video) {
    var card = el("article", "video-card");
    card.setAttribute("data-code", text(video.uniqueCode));
    var fileName = text(video.fileName) || "未命名视频";
    var urls = Array.isArray(video.thumbnailUrls) ? video.thumbnailUrls : [];
    if (state.displayMode === "single") {
      var preview = text(video.coverThumbnailUrl) || text(urls[0]);
      var frame = playerLink("video-card-preview", video, coverSecond(video));
      frame.setAttribute("aria-label", "播放 " + fileName);
      if (preview) {
        var img = el("img");
        img.src = Q.versioned(preview, video.updatedAt);
        img.alt = "";
        img.loading = "lazy";
        frame.appendChild(img);
      }
      card.appendChild(frame);
    }
    var head = el("div", "video-card-head");
    head.appendChild(playerLink("video-card-title", video, null, fileName));
    if (window.SelvaneQuickPlayer) {
      var quick = button("video-card-quick", "▶");
      quick.title = "在弹窗播放器中播放";
      quick.setAttribute("aria-label", "在弹窗播放器中播放");
      quick.addEventListener("click", function () {
        window.SelvaneQuickPlayer.open(video, { opener: quick, playerUrl: playerUrl(video, null) });
      });
      head.appendChild(quick);
    }
    card.appendChild(head);
    var meta = el("div", "video-card-meta");
    meta.append(el("span", "", "大小 " + Q.formatSize(video.fileSize)), el("span", "", "时长 " + Q.formatDuration(video.durationSeconds, "时长未知")),
      el("span", "", "码率 " + Q.formatBitRate(video.bitRate)));
    if (state.displayMode !== "minimal") {
      meta.appendChild(el("span", "", text(video.fileCreatedAt) ? "添加时间 " + dateText(video.fileCreatedAt) : "内容更新 " + dateText(video.updatedAt)));
    }
    card.appendChild(meta);
    if (state.displayMode === "minimal") return card;
    card.appendChild(el("p", "video-card-path muted", text(video.currentPath)));
    if (state.displayMode === "grid" && urls.length) {
      var grid = el("div", "video-thumb-grid");
      urls.forEach(function (url, index) {
        var second = Q.thumbnailSecond(video, index);
        var link = playerLink("video-thumb", video, second);
        link.setAttribute("aria-label", fileName + " 第 " + (index + 1) + " 张缩略图");
        var img = el("img");
        img.src = Q.versioned(url, video.updatedAt);
        img.alt = "";
        img.loading = "lazy";
        link.appendChild(img);
        grid.appendChild(link);
      });
      card.appendChild(grid);
    }
    var tagRows = tagSelectors(video);
    if (tagRows) card.appendChild(tagRows);
    return card;
  }

  function tagSelectors(video) {
    if (!state.tagGroups.length) return null;
    var assigned = {};
    (Array.isArray(video.assignedTags) ? video.assignedTags : []).forEach(function (t) { assigned[Number(t.groupId)] = Number(t.tagId); });
    var box = el("div", "video-tag-selectors");
    state.tagGroups.forEach(function (group) {
      var groupId = Number(group.id);
      var row = el("label", "video-tag-row");
      row.appendChild(el("span", "video-tag-name", text(group.name)));
      var select = el("select", "video-tag-select");
      select.setAttribute("data-group-id", String(groupId));
      select.appendChild(new Option("无", ""));
      (Array.isArray(group.tags) ? group.tags : []).forEach(function (tag) { select.appendChild(new Option(text(tag.name), String(tag.id))); });
      select.value = assigned[groupId] ? String(assigned[groupId]) : "";
      var previous = select.value;
      select.addEventListener("change", async function () {
        var value = select.value;
        try {
          if (value) await postJSON("/api/video-tags", { videoCode: video.uniqueCode, tagId: Number(value) });
          else await postJSON("/api/video-tags/clear", { videoCode: video.uniqueCode, groupId: groupId });
        } catch (err) {
          select.value = previous;
          setFeedback(text(err && err.message) || "更新视频标签失败。", true);
          return;
        }
        await reload("加载首页失败。");
      });
      row.appendChild(select);
      box.appendChild(row);
    });
    return box;
  }

  function renderPaging() {
    D.fillPager(nodes.paging, {
      show: state.totalCount > state.pageSize && state.totalPages > 1,
      hasPrev: state.page > 1,
      hasNext: state.page < state.totalPages,
      text: "第 " + state.page + " 页 / 共 " + state.totalPages + " 页  ·  共 " + state.totalCount + " 个视频",
      go: function (step) { goPage(state.page + step); },
    });
  }

  async function goPage(page) {
    if (page < 1 || page > state.totalPages) return;
    state.page = page;
    await reload("加载首页失败。");
    if (window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(nodes.list);
  }

  function applySearch() {
    var q = text(nodes.searchInput.value);
    if (q === state.q) return;
    state.q = q;
    state.page = 1;
    reload("加载首页失败。");
  }

  nodes.search.addEventListener("submit", function (event) {
    event.preventDefault();
    applySearch();
  });
  nodes.searchInput.addEventListener("search", applySearch);
  nodes.searchInput.placeholder = hidden ? "搜索当前隐藏库中的视频名称、路径或编号" : "搜索当前视频库中的视频名称、路径或编号";

  function statusText(library) {
    var path = text(library && library.rootPath);
    var status = state.libraryStatuses[path] || (text(state.status.libraryPath) === path ? state.status : null);
    if (status && status.running) {
      var parts = [text(status.message) || "正在处理中"];
      if (Number(status.scannedVideos) > 0) parts.push("已扫描 " + Number(status.scannedVideos) + " 个视频");
      if (Number(status.thumbnailImages) > 0) parts.push("已生成 " + Number(status.thumbnailImages) + " 张缩略图");
      if (Number(status.failedVideos) > 0) parts.push("失败 " + Number(status.failedVideos) + " 个");
      return parts.join("，");
    }
    return text(library && library.lastScannedAt) ? "空闲，等待下次扫描" : "尚未开始扫描";
  }

  // Switching library: its own filters apply, the search stays.
  function selectLibrary(path) {
    var next = text(path);
    if (next !== state.libraryPath) {
      state.tagFilters = Q.emptyTagFilters();
      state.thresholds = Q.emptyThresholds();
      state.sort = "";
      state.direction = "";
      state.seed = 0;
    }
    state.libraryPath = next;
    state.page = 1;
    return reload("加载首页失败。");
  }

  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: document.getElementById("libraryList"),
    countNode: document.getElementById("libraryCount"),
    getSelectedLibraryPath: function () { return state.libraryPath; },
    onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
    reloadState: function (path) {
      if (path !== undefined && text(path) !== state.libraryPath) return selectLibrary(path);
      return reload("加载首页失败。");
    },
    setFeedback: setFeedback,
    getStatusText: statusText,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  // FFmpeg banner: shown while the managed copy downloads.
  async function checkFFmpeg() {
    if (hidden || !nodes.banner) return;
    try {
      var response = await fetch("/api/ffmpeg-runtime/state", { cache: "no-store" });
      if (!response.ok) return;
      var data = await response.json();
      if (!data.downloading) {
        nodes.banner.classList.add("hidden");
        return;
      }
      var bytes = (Array.isArray(data.assets) ? data.assets : []).reduce(function (sum, a) { return sum + (Number(a && a.archiveBytes) || 0); }, 0);
      nodes.banner.textContent = "FFmpeg 正在后台下载中" + (bytes > 0 ? "，下载体积约 " + Q.formatSize(bytes) : "") +
        "。下载完成后可开始扫描视频，并可在播放器里生成字幕、GIF、短视频和 360p。";
      nodes.banner.classList.remove("hidden");
      window.setTimeout(checkFFmpeg, 2000);
    } catch (err) {
      // A failed check ends the polling.
    }
  }

  renderSorts();
  renderThresholds();
  renderModes();
  nodes.paging.classList.add("hidden");
  load().catch(function (err) {
    if (isAbort(err)) return;
    nodes.list.textContent = "";
    nodes.list.appendChild(el("p", "video-list-empty muted", text(err && err.message) || "加载首页失败。"));
    setFeedback(text(err && err.message) || "加载首页失败。", true);
  });
  checkFFmpeg();
})();
