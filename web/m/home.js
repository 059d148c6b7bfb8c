// The mobile home page and its hidden-library twin: library chips, search,
// sort, threshold and tag filters, and an endless two-column grid of video
// cards that appends page after page. A video already on screen is never
// shown twice; a stored random order gets a fixed seed before paging, so
// appending neither repeats nor skips. The selection travels in the URL
// (libraryPath), is remembered per visibility mode, and the dock hears of
// every change. While the selected library's scan runs, the page reloads
// itself every 3 s. Names and paths are user data and go in as text.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("m/home.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("m/home.js", [
    "SelvaneVideoListQuery", "SelvaneLibraryVisibility", "SelvaneJsonRequests", "SelvanePageAddress",
  ])) return;
  var Q = window.SelvaneVideoListQuery;
  var text = D.text;
  var el = D.el;
  var button = D.button;
  var bar = window.SelvaneMobileLibraryBar;
  var carousel = window.SelvaneMobileThumbnailCarousel;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = visibility.isHidden();
  var ROUTE = hidden ? "/hidden-libraries.html" : "/";
  var countFormat = new Intl.NumberFormat("zh-CN");
  var longDate = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
  var shortDate = new Intl.DateTimeFormat("zh-CN", { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

  var nodes = {
    feedback: document.getElementById("homeFeedback"),
    search: document.getElementById("videoSearchForm"),
    searchInput: document.getElementById("videoSearchInput"),
    sorts: document.getElementById("videoSortBar"),
    thresholds: document.getElementById("thresholdFilterBar"),
    tags: document.getElementById("tagFilterBar"),
    list: document.getElementById("videoGrid"),
    paging: document.getElementById("videoPaging"),
    pagingInfo: document.getElementById("videoPagingInfo"),
    more: document.getElementById("videoLoadMore"),
    top: document.getElementById("backToTop"),
    title: document.getElementById("homeLibraryTitle"),
  };

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(nodes.feedback, message, isError);
    else nodes.feedback.textContent = message || "";
  }

  var start = new URLSearchParams(window.location.search);
  var state = {
    libraryPath: text(start.get("libraryPath")) || visibility.readSelectedLibraryPath(),
    q: text(start.get("q")),
    sort: Q.normalizeSort(start.get("sort")),
    direction: "",
    seed: 0,
    useStoredSort: !Q.normalizeSort(start.get("sort")),
    thresholds: Q.readThresholds(start),
    tagFilters: Q.readTagFilters(start),
    libraries: [],
    tagGroups: [],
    videos: [],
    keys: new Set(),
    page: 0,
    pageSize: 20,
    totalPages: 0,
    totalCount: 0,
    appending: false,
    failed: false,
  };
  if (state.sort) {
    state.direction = Q.normalizeDirection(start.get("direction"), state.sort);
    state.seed = state.sort === "random" ? Q.seedOf(start.get("randomSeed")) : 0;
  }
  var loadSeq = 0;
  // While the selected library's scan runs, the list and the chips' counts
  // are loaded again every 3 s; the load after its end is the last. A list
  // the user has paged on keeps its cards and takes only the counts until
  // the scan ends.
  var scanRefresh = Q.createScanRefresh(function () {
    if (state.page > 1 || state.appending) refreshCounts();
    else reload();
  });

  function baseQuery(libraryPath) {
    var query = new URLSearchParams();
    if (libraryPath) query.set("libraryPath", libraryPath);
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.q) query.set("q", state.q);
    if (!state.useStoredSort) Q.appendSort(query, state.sort, state.direction, state.seed, false);
    Q.appendThresholds(query, state.thresholds);
    Q.appendTagFilters(query, state.tagFilters);
    return query;
  }

  function writeUrl() {
    window.SelvanePageAddress.replaceSearch(baseQuery(state.libraryPath));
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: state.libraryPath } }));
  }

  async function fetchPage(page) {
    var query = baseQuery(state.libraryPath);
    query.set("page", String(page));
    var response = await fetch("/api/library?" + query.toString(), { cache: "no-store" });
    var data = await response.json().catch(function () { return {}; });
    if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
    return { data: data, sentSeed: query.has("randomSeed"), sentSort: query.get("sort") || "" };
  }

  function takeReply(data) {
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.libraryPath = text(data.selectedLibraryPath);
    state.q = text(data.videoSearchQuery);
    state.sort = Q.normalizeSort(data.videoSort) || "added";
    state.direction = Q.normalizeDirection(data.videoSortDirection, state.sort);
    state.seed = state.sort === "random" ? Q.seedOf(data.videoRandomSeed) : 0;
    state.thresholds = Q.thresholdsFromReply(data);
    state.tagFilters = Q.tagFiltersFromReply(data);
    state.tagGroups = Array.isArray(data.tagGroups) ? data.tagGroups : [];
    state.pageSize = Number(data.videoPageSize) > 0 ? Number(data.videoPageSize) : 20;
    state.totalCount = Number(data.videoTotalCount) || 0;
    state.totalPages = Number(data.videoTotalPages) || 0;
    state.page = Math.max(1, Number(data.videoPage) || 1);
    if (state.libraryPath) Q.resolveTagFilters(state.tagFilters, state.tagGroups);
  }

  function addVideos(videos) {
    (Array.isArray(videos) ? videos : []).forEach(function (video) {
      var key = text(video.libraryPath) + "::" + text(video.uniqueCode);
      if (state.keys.has(key)) return;
      state.keys.add(key);
      state.videos.push(video);
    });
  }

  function clearVideos() {
    if (carousel) carousel.stopAll();
    state.videos = [];
    state.keys = new Set();
    state.page = 0;
  }

  // Loads page 1 of the current view; the displayed list starts again.
  async function load() {
    var seq = ++loadSeq;
    var result = await fetchPage(1);
    if (seq !== loadSeq) return;
    return show(result);
  }

  function show(result) {
    takeReply(result.data);
    if (state.libraryPath && state.sort === "random" && state.seed > 0 && !result.sentSeed &&
      (result.sentSort === "" || result.sentSort === "random")) {
      state.useStoredSort = false;
      writeUrl();
      return load();
    }
    scanRefresh.watch(result.data);
    clearVideos();
    state.page = Math.max(1, Number(result.data.videoPage) || 1);
    addVideos(result.data.videos);
    state.failed = false;
    visibility.writeSelectedLibraryPath(state.libraryPath);
    writeUrl();
    render();
  }

  async function appendNext() {
    if (state.appending || state.failed || !state.libraryPath || state.page >= state.totalPages) return;
    var seq = loadSeq;
    state.appending = true;
    renderPaging();
    renderControlsDisabled();
    try {
      var result = await fetchPage(state.page + 1);
      if (seq !== loadSeq) return;
      var data = result.data;
      if (text(data.selectedLibraryPath) !== state.libraryPath) return;
      state.totalCount = Number(data.videoTotalCount) || 0;
      state.totalPages = Number(data.videoTotalPages) || 0;
      state.page = Math.max(state.page + 1, Number(data.videoPage) || 0);
      var from = state.videos.length;
      addVideos(data.videos);
      state.videos.slice(from).forEach(function (video, i) { nodes.list.appendChild(card(video, from + i)); });
    } catch (err) {
      if (seq === loadSeq) failLoad(err);
    } finally {
      state.appending = false;
      if (seq === loadSeq && !state.failed) {
        renderPaging();
        renderControlsDisabled();
      }
    }
  }

  async function refreshCounts() {
    var seq = loadSeq;
    try {
      var result = await fetchPage(1);
      if (seq !== loadSeq) return;
      var data = result.data;
      // The scan's end (or another library) shows the whole list again.
      if (text(data.selectedLibraryPath) !== state.libraryPath || !Q.selectedScanRunning(data)) {
        ++loadSeq;
        return await show(result);
      }
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.totalCount = Number(data.videoTotalCount) || 0;
      state.totalPages = Number(data.videoTotalPages) || 0;
      scanRefresh.watch(data);
      renderChips();
      renderPaging();
    } catch (err) {
      if (seq === loadSeq) failLoad(err);
    }
  }

  function failLoad(err) {
    console.error(err);
    state.failed = true;
    var fallback = hidden ? "移动隐藏库加载失败，请稍后重试。" : "移动首页加载失败，请稍后重试。";
    setFeedback(err instanceof Error ? text(err.message) || fallback : fallback, true);
    if (carousel) carousel.stopAll();
    nodes.list.textContent = "";
    nodes.list.appendChild(emptyState("视频列表暂时不可用", "请稍后刷新页面。"));
    nodes.paging.classList.add("hidden");
  }

  async function reload() {
    try {
      await load();
    } catch (err) {
      failLoad(err);
    }
  }

  function render() {
    var library = state.libraries.find(function (l) { return l.rootPath === state.libraryPath; });
    nodes.title.textContent = library ? Q.libraryDisplayName(library) : hidden ? "还没有隐藏库" : "还没有视频库";
    renderSorts();
    renderThresholds();
    renderTagFilters();
    nodes.searchInput.value = state.q;
    renderControlsDisabled();
    renderChips();
    renderList();
    renderPaging();
  }

  function renderControlsDisabled() {
    var off = !state.libraryPath || state.appending;
    nodes.sorts.querySelectorAll("button").forEach(function (b) { b.disabled = !state.libraryPath; });
    nodes.thresholds.querySelectorAll("button, select").forEach(function (c) { c.disabled = off; });
    nodes.searchInput.disabled = !state.libraryPath;
  }

  function renderChips() {
    if (!bar) return;
    bar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      showEmptyState: true,
      onSelect: function (next) { selectLibrary(next); },
      onLibrarySettingsChanged: function (change) {
        setFeedback("");
        if (change && change.action === "delete" && text(change.path) === state.libraryPath) state.libraryPath = "";
        return reload();
      },
    });
  }

  function selectLibrary(path) {
    var next = text(path);
    if (next !== state.libraryPath) {
      state.tagFilters = Q.emptyTagFilters();
      state.thresholds = Q.emptyThresholds();
      state.useStoredSort = true;
    }
    state.libraryPath = next;
    return reload();
  }

  function renderSorts() {
    nodes.sorts.textContent = "";
    var activeButton = null;
    Q.SORTS.forEach(function (s) {
      var active = state.sort === s.key;
      var label = s.label + (active && s.key !== "random" ? (state.direction === "asc" ? " ↑" : " ↓") : "");
      var b = button("mobile-sort-button" + (active ? " is-active" : ""), label);
      b.setAttribute("data-sort", s.key);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () { chooseSort(s.key); });
      if (active) activeButton = b;
      nodes.sorts.appendChild(b);
    });
    revealActiveSort(activeButton);
  }

  function revealActiveSort(active) {
    var target = active || nodes.sorts.querySelector(".is-active");
    if (!target) return;
    var barBox = nodes.sorts.getBoundingClientRect();
    var box = target.getBoundingClientRect();
    if (box.left < barBox.left + 8) nodes.sorts.scrollLeft -= barBox.left + 8 - box.left;
    else if (box.right > barBox.right - 8) nodes.sorts.scrollLeft += box.right - (barBox.right - 8);
  }

  async function chooseSort(key) {
    if (!state.libraryPath || state.appending) return;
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
    clearVideos();
    nodes.list.textContent = "";
    try {
      await window.SelvaneJsonRequests.postJSON("/api/libraries/video-sort",
        { path: state.libraryPath, sort: state.sort, direction: state.direction });
      state.useStoredSort = true;
      if (state.sort === "random") state.seed = 0;
    } catch (err) {
      state.useStoredSort = false;
      setFeedback(text(err && err.message) || "保存视频排序方式失败。", true);
    }
    await reload();
  }

  function renderThresholds() {
    nodes.thresholds.textContent = "";
    Q.THRESHOLDS.forEach(function (t) {
      var f = state.thresholds[t.key];
      var wrap = el("div", "mobile-threshold");
      var toggle = button("mobile-threshold-toggle", t.label + (f.compare === "gt" ? ">" : "<"));
      toggle.setAttribute("data-threshold", t.key);
      var select = el("select", "mobile-threshold-select");
      select.setAttribute("data-threshold", t.key);
      select.setAttribute("aria-label", t.label + "筛选");
      select.appendChild(new Option("全部", ""));
      t.options.forEach(function (o) { select.appendChild(new Option(o[1], o[0])); });
      select.value = f.value;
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
    if (!state.libraryPath || state.appending) return;
    try {
      var response = await fetch("/api/libraries/video-threshold-filters", {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify(Q.thresholdBody(state.libraryPath, state.thresholds)),
      });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
      await load();
    } catch (err) {
      failLoad(err);
    }
  }

  function renderTagFilters() {
    nodes.tags.textContent = "";
    var groups = state.libraryPath ? state.tagGroups : [];
    nodes.tags.classList.toggle("hidden", !groups.length);
    groups.forEach(function (group) {
      var groupId = Number(group.id);
      var row = el("div", "video-tag-filter-row");
      row.appendChild(el("span", "video-tag-group-name", text(group.name)));
      var select = el("select", "mobile-tag-filter-select");
      select.setAttribute("data-group-id", String(groupId));
      select.append(new Option("全部", ""), new Option("已选择", "tagged"), new Option("未选择", "untagged"));
      var separator = new Option("----------", "__separator");
      separator.disabled = true;
      select.appendChild(separator);
      (Array.isArray(group.tags) ? group.tags : []).forEach(function (tag) { select.appendChild(new Option(text(tag.name), String(tag.id))); });
      select.value = Q.tagFilterValue(state.tagFilters, groupId);
      select.addEventListener("change", async function () {
        Q.setTagFilter(state.tagFilters, groupId, select.value);
        var lists = Q.tagLists(state.tagFilters);
        try {
          var response = await fetch("/api/libraries/video-tag-filters", {
            method: "POST", headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ path: state.libraryPath, tagIds: lists.tagIds, taggedGroupIds: lists.taggedGroupIds,
              untaggedGroupIds: lists.untaggedGroupIds }),
          });
          var data = await response.json().catch(function () { return {}; });
          if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
        } catch (err) {
          setFeedback(text(err && err.message) || "保存标签分组筛选失败。", true);
        }
        await reload();
      });
      row.appendChild(select);
      nodes.tags.appendChild(row);
    });
  }

  function emptyState(title, description) {
    var box = el("div", "mobile-empty-state");
    box.append(el("strong", "", title), el("p", "muted", description));
    return box;
  }

  function renderList() {
    if (carousel) carousel.stopAll();
    nodes.list.textContent = "";
    if (!state.videos.length) {
      if (state.q) {
        nodes.list.appendChild(emptyState("没有找到匹配的视频", "试试更短的关键词，或者切换到其他视频库后再搜索“" + state.q + "”。"));
      } else if (hidden) {
        nodes.list.appendChild(emptyState("当前隐藏库还没有视频", "等隐藏库扫描完成后，这里会和首页一样展示可直接进入播放的视频卡片。"));
      } else {
        nodes.list.appendChild(emptyState("当前库还没有视频", "等视频扫描完成后，这里会先展示适合在手机上继续看的内容。"));
      }
      return;
    }
    state.videos.forEach(function (video, index) { nodes.list.appendChild(card(video, index)); });
  }

  function formatDate(format, value) {
    if (!text(value)) return "未知时间";
    var date = new Date(value);
    return isNaN(date.getTime()) ? "未知时间" : format.format(date);
  }

  function playerHref(video, index) {
    var query = baseQuery(text(video.libraryPath) || state.libraryPath);
    query.set("page", String(Math.floor(index / state.pageSize) + 1));
    var params = window.SelvanePlayerContext.paramsFromSearchParams(query);
    params.__playerCodes = state.videos.map(function (v) { return text(v.uniqueCode); }).filter(Boolean).join(",");
    var url = window.SelvanePlayerContext.buildPlayerUrl({
      videoCode: video.uniqueCode, context: { source: "library", route: ROUTE, params: params },
    });
    return url.replace(/^\//, "");
  }

  function card(video, index) {
    var link = el("a", "mobile-video-card");
    link.href = playerHref(video, index);
    link.setAttribute("data-code", text(video.uniqueCode));
    link.setAttribute("data-index", String(index));
    var urls = carousel ? carousel.getThumbnailUrls(video) : [];
    var frame = el("div", "media-frame");
    var picture = text(video.coverThumbnailUrl) || text((video.thumbnailUrls || [])[0]);
    if (picture) {
      var img = el("img");
      img.src = Q.versioned(picture, video.updatedAt);
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "media-placeholder", "Video"));
    }
    frame.appendChild(el("span", "mobile-video-badge", Q.formatDuration(video.durationSeconds, "00:00")));
    if (carousel && urls.length > 1 && picture) {
      var holder = el("div");
      holder.innerHTML = carousel.renderToggle(true);
      if (holder.firstChild) frame.appendChild(holder.firstChild);
    }
    link.appendChild(frame);
    var body = el("div", "mobile-video-body");
    body.appendChild(el("strong", "mobile-video-title", text(video.fileName) || "未命名视频"));
    var added = text(video.fileCreatedAt);
    body.appendChild(el("span", "mobile-video-subtitle muted",
      added ? "添加于 " + formatDate(longDate, added) : "内容更新 " + formatDate(longDate, video.updatedAt)));
    var meta = Q.formatSize(video.fileSize) + " · " + Q.formatBitRate(video.bitRate);
    if (added && text(video.updatedAt)) meta += " · 更新于 " + formatDate(shortDate, video.updatedAt);
    body.appendChild(el("span", "mobile-video-meta muted", meta));
    link.appendChild(body);
    if (carousel && urls.length > 1 && picture) {
      carousel.bindCard(link, { key: carousel.buildKey(video), urls: urls.map(function (u) { return Q.versioned(u, video.updatedAt); }),
        initialUrl: Q.versioned(picture, video.updatedAt) });
    }
    return link;
  }

  function renderPaging() {
    if (state.failed || !state.libraryPath || state.totalCount <= 0) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    var loaded = state.videos.length;
    var all = state.page >= state.totalPages;
    nodes.pagingInfo.textContent = all ? "已加载全部 " + countFormat.format(state.totalCount) + " 个视频"
      : "已显示 " + countFormat.format(loaded) + " / " + countFormat.format(state.totalCount) + " 个视频";
    nodes.more.classList.toggle("hidden", state.totalPages <= 1 || all);
    nodes.more.textContent = state.appending ? "加载中" : "加载更多";
    nodes.more.disabled = state.appending;
  }

  // A card's link lists every displayed code, also those appended after it.
  function refreshHref(event) {
    var link = event.target && event.target.closest ? event.target.closest(".mobile-video-card") : null;
    if (!link) return;
    var index = Number(link.getAttribute("data-index"));
    if (isFinite(index) && state.videos[index]) link.href = playerHref(state.videos[index], index);
  }
  ["pointerdown", "focusin", "contextmenu"].forEach(function (type) { nodes.list.addEventListener(type, refreshHref, true); });

  nodes.more.addEventListener("click", appendNext);
  if ("IntersectionObserver" in window) {
    new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) appendNext();
    }, { rootMargin: "0px 0px 160px 0px", threshold: 0.2 }).observe(nodes.paging);
  }

  function applySearch() {
    var q = text(nodes.searchInput.value);
    if (q === state.q) return;
    state.q = q;
    reload();
  }
  nodes.search.addEventListener("submit", function (event) {
    event.preventDefault();
    applySearch();
  });
  nodes.searchInput.addEventListener("search", applySearch);

  // The back-to-top button shows while the user scrolls up, past 240 px.
  var lastY = window.scrollY;
  var ticking = false;
  window.addEventListener("scroll", function () {
    if (ticking) return;
    ticking = true;
    window.requestAnimationFrame(function () {
      ticking = false;
      var y = window.scrollY;
      if (y <= 240) nodes.top.classList.add("hidden");
      else if (y < lastY - 2) nodes.top.classList.remove("hidden");
      else if (y > lastY + 2) nodes.top.classList.add("hidden");
      lastY = y;
    });
  }, { passive: true });
  nodes.top.addEventListener("click", function () {
    var reduce = window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    window.scrollTo({ top: 0, behavior: reduce ? "auto" : "smooth" });
  });
  document.addEventListener("visibilitychange", function () {
    if (document.hidden && carousel) carousel.stopAll();
  });
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) revealActiveSort(null);
  });

  renderSorts();
  renderThresholds();
  renderControlsDisabled();
  nodes.paging.classList.add("hidden");
  reload();
})();
