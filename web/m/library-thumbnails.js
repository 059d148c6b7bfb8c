// The mobile thumbnail wall: every stored thumbnail of one library in a
// two-column wall, 100 a page, each opening the mobile player at its
// second. The sort is the library's video sort, saved from here too. The
// library comes from the URL, else the one remembered for the visibility
// mode; the URL follows every load and the dock hears of the change.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("m/library-thumbnails.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("m/library-thumbnails.js", [
    "SelvaneVideoListQuery", "SelvaneLibraryVisibility", "SelvaneJsonRequests", "SelvanePageAddress",
  ])) return;
  var Q = window.SelvaneVideoListQuery;
  var text = D.text;
  var el = D.el;
  var button = D.button;
  var bar = window.SelvaneMobileLibraryBar;
  var start = new URLSearchParams(window.location.search);
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = visibility.isHidden();
  if (hidden) document.body.setAttribute("data-library-visibility", "hidden");
  var countFormat = new Intl.NumberFormat("zh-CN");

  var nodes = {
    count: document.getElementById("wallCount"),
    search: document.getElementById("wallSearchForm"),
    searchInput: document.getElementById("wallSearchInput"),
    sorts: document.getElementById("wallSortBar"),
    feedback: document.getElementById("wallFeedback"),
    wall: document.getElementById("thumbnailWall"),
    paging: document.getElementById("wallPaging"),
    prev: document.getElementById("wallPrev"),
    next: document.getElementById("wallNext"),
    pagingText: document.getElementById("wallPagingText"),
  };

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(nodes.feedback, message, isError);
    else nodes.feedback.textContent = message || "";
  }

  var urlSort = text(start.get("sort"));
  var state = {
    libraryPath: text(start.get("libraryPath")) || visibility.readSelectedLibraryPath(),
    q: text(start.get("q")),
    page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
    sort: urlSort ? Q.normalizeSort(urlSort) || "added" : "",
    direction: "desc",
    seed: Q.seedOf(start.get("randomSeed")),
    libraries: [],
    thumbnails: [],
    pageSize: 100,
    totalCount: 0,
    totalPages: 0,
    loaded: false,
  };
  if (state.sort && state.sort !== "random" && text(start.get("direction")).toLowerCase() === "asc") state.direction = "asc";
  if (state.sort !== "random") state.seed = state.sort ? 0 : state.seed;
  var loadSeq = 0;

  function requestQuery() {
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    if (state.q) query.set("q", state.q);
    if (state.page > 1) query.set("page", String(state.page));
    if (state.sort) query.set("sort", state.sort);
    if (state.sort === "random") {
      if (state.seed > 0) query.set("randomSeed", String(state.seed));
    } else if (state.direction) {
      query.set("direction", state.direction);
    }
    return query;
  }

  function writeUrl() {
    var query = new URLSearchParams();
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    if (state.q) query.set("q", state.q);
    if (state.page > 1) query.set("page", String(state.page));
    Q.appendSort(query, state.sort, state.direction, state.seed, true);
    if (hidden) query.set("libraryVisibility", "hidden");
    window.SelvanePageAddress.replaceSearch(query);
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: state.libraryPath } }));
  }

  async function load() {
    var seq = ++loadSeq;
    setFeedback("");
    var query = requestQuery();
    var response = await fetch("/api/library/thumbnails/state?" + query.toString(), { cache: "no-store" });
    var data = await response.json().catch(function () { return {}; });
    if (seq !== loadSeq) return;
    if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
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
      writeUrl();
      return load();
    }
    state.loaded = true;
    visibility.writeSelectedLibraryPath(state.libraryPath);
    writeUrl();
    render();
  }

  async function run(fallback) {
    try {
      await load();
    } catch (err) {
      setFeedback(text(err && err.message) || fallback, true);
      if (!state.loaded) showEmpty("缩略图暂时不可用", "请稍后刷新页面，或稍后再试。");
    }
  }

  function render() {
    renderSorts();
    renderChips();
    nodes.count.textContent = countFormat.format(state.totalCount) + " 张";
    nodes.searchInput.value = state.q;
    renderWall();
    renderPaging();
  }

  function renderChips() {
    if (!bar) return;
    bar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: hidden ? "先在桌面端把视频库设为隐藏，移动缩略图页就会自动出现。" : "先在桌面端添加视频库，移动缩略图页会自动出现内容。",
      showEmptyState: true,
      onSelect: function (path) {
        state.libraryPath = text(path);
        state.page = 1;
        state.sort = "";
        state.direction = "desc";
        state.seed = 0;
        run("切换视频库失败。");
      },
      onLibrarySettingsChanged: function (change) {
        if (change && change.action === "delete" && text(change.path) === state.libraryPath) state.libraryPath = "";
        state.page = 1;
        return run("缩略图页加载失败，请稍后重试。");
      },
    });
  }

  function renderSorts() {
    nodes.sorts.textContent = "";
    var activeButton = null;
    Q.SORTS.forEach(function (s) {
      var active = state.sort === s.key;
      var b = button("mobile-sort-button" + (active ? " is-active" : ""),
        s.label + (active && s.key !== "random" ? (state.direction === "asc" ? " ↑" : " ↓") : ""));
      b.setAttribute("data-sort", s.key);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.disabled = !state.libraryPath;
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
        "保存缩略图排序方式失败。");
    } catch (err) {
      setFeedback(text(err && err.message) || "保存缩略图排序方式失败。", true);
    }
    await run("切换缩略图排序失败。");
  }

  function showEmpty(title, description, links) {
    nodes.wall.textContent = "";
    var box = el("div", "mobile-empty-state");
    box.append(el("strong", "", title), el("p", "muted", description));
    if (links) {
      var row = el("div", "mobile-empty-links");
      links.forEach(function (l) {
        var a = el("a", "ghost-button", l[0]);
        a.href = l[1];
        row.appendChild(a);
      });
      box.appendChild(row);
    }
    nodes.wall.appendChild(box);
  }

  function renderWall() {
    nodes.wall.textContent = "";
    if (!state.libraryPath) {
      showEmpty(hidden ? "还没有隐藏视频库" : "还没有视频库",
        hidden ? "先在桌面端把视频库设为隐藏，移动端缩略图页就能浏览整库缩略图。" : "先在桌面端添加视频库，移动端缩略图页就能浏览整库缩略图。",
        [["回到首页", hidden ? "./hidden-libraries.html" : "./"],
          ["去添加视频库", bar ? bar.buildAddLibraryPageUrl({ libraryVisibilityMode: hidden ? "hidden" : "visible" }) : "./add-library.html"]]);
      return;
    }
    if (!state.thumbnails.length) {
      if (state.q) showEmpty("没有匹配的缩略图", "可以尝试更短的关键词，或清空搜索后重试。");
      else showEmpty("当前库还没有缩略图", "等扫描缩略图完成后，这里会按分页展示整库缩略图。");
      return;
    }
    state.thumbnails.forEach(function (thumbnail) {
      var fileName = text(thumbnail.fileName) || "未命名视频";
      var link = el("a", "mobile-thumb-card");
      link.href = playerHref(thumbnail);
      link.setAttribute("data-code", text(thumbnail.uniqueCode));
      var frame = el("div", "media-frame");
      if (text(thumbnail.thumbnailUrl)) {
        var img = el("img");
        img.src = text(thumbnail.thumbnailUrl);
        img.alt = "";
        img.loading = "lazy";
        frame.appendChild(img);
      } else {
        frame.appendChild(el("span", "media-placeholder", "Thumb"));
      }
      frame.appendChild(el("span", "mobile-thumb-name", fileName));
      link.appendChild(frame);
      nodes.wall.appendChild(link);
    });
  }

  function playerHref(thumbnail) {
    var query = requestQuery();
    query.set("libraryPath", text(thumbnail.libraryPath) || state.libraryPath);
    var second = Number(thumbnail.captureSecond);
    var hasSecond = thumbnail.captureSecond !== null && thumbnail.captureSecond !== undefined && isFinite(second);
    return window.SelvanePlayerContext.buildPlayerUrl({
      videoCode: thumbnail.uniqueCode,
      startSeconds: hasSecond ? second : undefined,
      context: { source: "library-thumbnails", route: "/library-thumbnails.html",
        params: window.SelvanePlayerContext.paramsFromSearchParams(query) },
    }).replace(/^\//, "");
  }

  function renderPaging() {
    if (!state.libraryPath || state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    nodes.prev.disabled = state.page <= 1;
    nodes.next.disabled = state.page >= state.totalPages;
    nodes.pagingText.textContent = "第 " + state.page + " 页 / 共 " + state.totalPages + " 页 · 共 " + countFormat.format(state.totalCount) + " 张";
  }

  nodes.prev.addEventListener("click", function () {
    if (state.page <= 1) return;
    state.page -= 1;
    run("加载上一页缩略图失败。");
  });
  nodes.next.addEventListener("click", function () {
    if (state.page >= state.totalPages) return;
    state.page += 1;
    run("加载下一页缩略图失败。");
  });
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
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) revealActiveSort(null);
  });

  renderSorts();
  nodes.paging.classList.add("hidden");
  run("缩略图页加载失败，请稍后重试。");
})();
