// The desktop thumbnail wall: every stored thumbnail of the selected
// library, 100 a page, each opening the player at the second it was taken.
// The wall shares its sort with the library's video list, so a sort chosen
// here is saved as the library's preference. The page's URL is exactly the
// query of its last request; a stored random order gets the server's seed
// before the wall is shown, so paging keeps one order.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("library-thumbnails.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("library-thumbnails.js", [
    "SelvaneVideoListQuery", "SelvaneJsonRequests", "SelvanePageAddress", "SelvaneLibraryVisibility",
  ])) return;
  var Q = window.SelvaneVideoListQuery;
  var text = D.text;
  var el = D.el;
  var button = D.button;
  var hidden = window.SelvaneLibraryVisibility.isHidden();

  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("wallFeedback")) : function () {};
  var nodes = {
    title: document.getElementById("wallTitle"),
    lead: document.getElementById("wallLead"),
    search: document.getElementById("wallSearchForm"),
    searchInput: document.getElementById("wallSearchInput"),
    sorts: document.getElementById("wallSortBar"),
    label: document.getElementById("wallSectionLabel"),
    count: document.getElementById("wallCount"),
    summary: document.getElementById("wallSummary"),
    wall: document.getElementById("thumbnailWall"),
    paging: document.getElementById("wallPaging"),
  };

  var start = new URLSearchParams(window.location.search);
  var state = {
    libraryPath: text(start.get("libraryPath")),
    page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
    q: text(start.get("q")),
    sort: Q.normalizeSort(start.get("sort")),
    direction: ["asc", "desc"].indexOf(text(start.get("direction")).toLowerCase()) >= 0 ? text(start.get("direction")).toLowerCase() : "",
    seed: Q.seedOf(start.get("randomSeed")),
    libraries: [],
    thumbnails: [],
    pageSize: 100,
    totalCount: 0,
    totalPages: 0,
  };
  var loadSeq = 0;

  function requestQuery() {
    var query = new URLSearchParams();
    window.SelvaneLibraryVisibility.appendSearchParams(query);
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    if (state.q) query.set("q", state.q);
    if (state.page > 1) query.set("page", String(state.page));
    if (state.sort) {
      query.set("sort", state.sort);
      if (state.sort === "random") {
        if (state.seed > 0) query.set("randomSeed", String(state.seed));
      } else if (state.direction) {
        query.set("direction", state.direction);
      }
    }
    return query;
  }

  function writeUrl(query) {
    window.SelvanePageAddress.replaceSearch(query);
  }

  function selectedLibrary() {
    return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
  }

  async function load() {
    var seq = ++loadSeq;
    var query = requestQuery();
    var response = await fetch("/api/library/thumbnails/state?" + query.toString(), { cache: "no-store" });
    if (seq !== loadSeq) return;
    if (!response.ok) throw new Error("加载缩略图失败：" + response.status);
    var data = await response.json();
    if (seq !== loadSeq) return;
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.libraryPath = text(data.selectedLibraryPath);
    state.q = text(data.thumbnailSearchQuery);
    state.sort = Q.normalizeSort(data.thumbnailSort) || "added";
    state.direction = Q.normalizeDirection(data.thumbnailSortDirection, state.sort);
    state.seed = state.sort === "random" ? Q.seedOf(data.thumbnailRandomSeed) : 0;
    state.page = Math.max(1, Number(data.thumbnailPage) || 1);
    state.pageSize = Number(data.thumbnailPageSize) > 0 ? Number(data.thumbnailPageSize) : 100;
    state.totalCount = Number(data.thumbnailTotalCount) || 0;
    state.totalPages = Number(data.thumbnailTotalPages) || 0;
    state.thumbnails = Array.isArray(data.thumbnails) ? data.thumbnails : [];
    var sentSort = query.get("sort") || "";
    if (state.libraryPath && state.sort === "random" && state.seed > 0 && !query.has("randomSeed") &&
      (sentSort === "" || sentSort === "random")) {
      writeUrl(requestQuery());
      return load();
    }
    render();
  }

  async function run(fallback) {
    try {
      await load();
    } catch (err) {
      setFeedback(text(err && err.message) || fallback, true);
    }
  }

  function render() {
    renderSorts();
    sidebar.render(state.libraries);
    renderHeader();
    renderWall();
    renderPaging();
    nodes.searchInput.value = state.q;
    writeUrl(requestQuery());
  }

  function renderSorts() {
    nodes.sorts.textContent = "";
    Q.SORTS.forEach(function (s) {
      var active = state.sort === s.key;
      var b = button("sort-button" + (active ? " active" : ""),
        s.label + (active && s.key !== "random" ? (state.direction === "asc" ? " ↑" : " ↓") : ""));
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
    } else {
      state.sort = key;
      state.direction = Q.defaultDirection(key);
      state.seed = 0;
    }
    state.page = 1;
    try {
      await window.SelvaneJsonRequests.postJSON("/api/libraries/video-sort",
        { path: state.libraryPath, sort: state.sort, direction: state.sort === "random" ? "desc" : state.direction },
        function (status) { return "保存排序方式失败：" + status; });
    } catch (err) {
      setFeedback(text(err && err.message) || "保存缩略图排序方式失败。", true);
    }
    await run("切换缩略图排序失败。");
  }

  function renderHeader() {
    var library = selectedLibrary();
    var name = library ? Q.libraryDisplayName(library) : "";
    nodes.title.textContent = library ? name + " 的全部缩略图" : "视频库缩略图";
    nodes.lead.textContent = library ? "按缩略图分页浏览当前视频库。点击任意缩略图会在新页面打开播放器，并跳到对应时间点。"
      : "请选择一个视频库查看全部缩略图。";
    nodes.label.textContent = library ? name + " 的缩略图列表" : "缩略图列表";
    nodes.count.textContent = String(state.totalCount);
    if (!library) nodes.summary.textContent = "请选择一个视频库查看所有缩略图。";
    else if (!state.totalCount) {
      nodes.summary.textContent = state.q ? "没有找到与“" + state.q + "”匹配的缩略图。" : "当前视频库还没有可展示的缩略图。";
    } else {
      nodes.summary.textContent = "当前视频库共 " + state.totalCount + " 张" + (state.q ? "，搜索 “" + state.q + "”" : "") +
        "，本页显示 " + state.thumbnails.length + " 张。";
    }
  }

  function playerUrl(thumbnail) {
    var query = requestQuery();
    query.set("libraryPath", text(thumbnail.libraryPath) || state.libraryPath);
    var second = Number(thumbnail.captureSecond);
    var hasSecond = thumbnail.captureSecond !== null && thumbnail.captureSecond !== undefined && isFinite(second);
    return window.SelvanePlayerContext.buildPlayerUrl({
      videoCode: thumbnail.uniqueCode,
      startSeconds: hasSecond ? second : undefined,
      context: { source: "library-thumbnails", route: "/library-thumbnails.html",
        params: window.SelvanePlayerContext.paramsFromSearchParams(query) },
    });
  }

  function renderWall() {
    nodes.wall.textContent = "";
    if (!state.thumbnails.length) {
      var message = !state.libraryPath ? "请选择一个视频库查看所有缩略图。" : state.q ? "没有匹配的缩略图。" : "当前视频库还没有可展示的缩略图。";
      nodes.wall.appendChild(el("p", "video-list-empty muted", message));
      return;
    }
    state.thumbnails.forEach(function (thumbnail) {
      var fileName = text(thumbnail.fileName) || "未命名视频";
      var link = el("a", "thumbnail-wall-card");
      link.href = playerUrl(thumbnail);
      link.target = "_blank";
      link.rel = "noopener";
      link.setAttribute("data-code", text(thumbnail.uniqueCode));
      link.setAttribute("aria-label", "打开 " + fileName + "，跳转到 " + Q.formatDuration(thumbnail.captureSecond, "00:00") + " 的缩略图位置");
      link.title = fileName;
      var img = el("img");
      img.src = Q.versioned(thumbnail.thumbnailUrl, thumbnail.updatedAt);
      img.alt = "";
      img.loading = "lazy";
      link.appendChild(img);
      nodes.wall.appendChild(link);
    });
  }

  function renderPaging() {
    nodes.paging.textContent = "";
    if (state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    var prev = button("ghost-button", "上一页");
    var next = button("ghost-button", "下一页");
    prev.disabled = state.page <= 1;
    next.disabled = state.page >= state.totalPages;
    prev.addEventListener("click", function () { goPage(state.page - 1, "加载上一页失败。"); });
    next.addEventListener("click", function () { goPage(state.page + 1, "加载下一页失败。"); });
    nodes.paging.append(prev, el("span", "paging-text",
      "第 " + state.page + " 页 / 共 " + state.totalPages + " 页 · 共 " + state.totalCount + " 张缩略图"), next);
  }

  async function goPage(page, fallback) {
    if (page < 1 || page > state.totalPages) return;
    state.page = page;
    await run(fallback);
    if (window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(nodes.wall);
  }

  function applySearch() {
    state.q = text(nodes.searchInput.value);
    state.page = 1;
    run("搜索缩略图失败。");
  }
  nodes.search.addEventListener("submit", function (event) {
    event.preventDefault();
    applySearch();
  });
  nodes.searchInput.addEventListener("search", applySearch);

  function selectLibrary(path) {
    state.libraryPath = text(path);
    state.page = 1;
    state.sort = "";
    state.direction = "";
    state.seed = 0;
    return run("加载缩略图页面失败。");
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
      return run("加载缩略图页面失败。");
    },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  renderSorts();
  load().catch(function (err) {
    setFeedback(text(err && err.message) || "加载缩略图页面失败。", true);
    renderSorts();
  });
})();
