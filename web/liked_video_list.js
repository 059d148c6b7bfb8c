// The liked-videos list that the desktop and the phone page share: the
// view (library, sort, direction, page) read from the URL and written back
// after every load, the request to /api/liked-videos/state, the sort
// buttons' rule, paging, the summary texts and the player address with the
// way back. Views draw the state; a reply of an older load is dropped.
(function () {
  "use strict";
  if (window.SelvaneLikedVideoList) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLikedVideoList: SelvaneDomBuilders is missing");
  var text = D.text;
  if (!window.SelvanePlayerContext) {
    console.error("liked videos: player_context.js must load first");
    return;
  }
  var PAGE_SIZE = 20;
  var SORTS = [["likes", "按赞数量"], ["recent", "最后点赞时间"]];

  function plain(n) {
    return String(n);
  }

  // options: hidden, mobile, initialLibraryPath (used when the URL has none),
  // failText(status, data) -> the error text of a failed reply.
  function create(options) {
    var opts = options || {};
    var hidden = Boolean(opts.hidden);
    var start = new URLSearchParams(window.location.search);
    var state = {
      libraryPath: text(start.get("libraryPath")) || text(opts.initialLibraryPath),
      sort: text(start.get("sort")).toLowerCase() === "likes" ? "likes" : "recent",
      direction: text(start.get("direction")).toLowerCase() === "asc" ? "asc" : "desc",
      page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
      totalCount: 0,
      totalPages: 0,
      libraries: [],
      entries: [],
      loaded: false,
    };
    var loadSeq = 0;

    function viewParams(libraryPath) {
      var query = new URLSearchParams();
      if (hidden) query.set("libraryVisibility", "hidden");
      if (libraryPath) query.set("libraryPath", libraryPath);
      if (state.sort !== "recent") query.set("sort", state.sort);
      if (state.direction !== "desc") query.set("direction", state.direction);
      if (state.page > 1) query.set("page", String(state.page));
      return query;
    }

    function writeUrl() {
      var search = viewParams(state.libraryPath).toString();
      var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
      if (next !== window.location.pathname + window.location.search + window.location.hash) {
        window.history.replaceState(window.history.state, "", next);
      }
    }

    // Resolves true when this load's reply was taken, false when a newer
    // load overtook it.
    async function load() {
      var seq = ++loadSeq;
      var query = new URLSearchParams();
      if (hidden) query.set("libraryVisibility", "hidden");
      if (state.libraryPath) query.set("libraryPath", state.libraryPath);
      query.set("sort", state.sort);
      query.set("direction", state.direction);
      query.set("page", String(state.page));
      query.set("pageSize", String(PAGE_SIZE));
      var response = await fetch("/api/liked-videos/state?" + query.toString(), { cache: "no-store" });
      var data = await response.json().catch(function () { return {}; });
      if (seq !== loadSeq) return false;
      if (!response.ok) throw new Error(opts.failText ? opts.failText(response.status, data) : "请求失败：" + response.status);
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.libraryPath = text(data.selectedLibraryPath);
      state.sort = text(data.sort).toLowerCase() === "likes" ? "likes" : "recent";
      state.direction = text(data.sortDirection).toLowerCase() === "asc" ? "asc" : "desc";
      state.totalCount = Number(data.totalCount) || 0;
      state.totalPages = Number(data.totalPages) || 0;
      state.page = state.libraryPath ? Math.max(1, Number(data.page) || 1) : 1;
      state.entries = Array.isArray(data.entries) ? data.entries : [];
      state.loaded = true;
      writeUrl();
      return true;
    }

    // The active sort flips its direction; the other starts descending.
    function chooseSort(key) {
      if (key === state.sort) state.direction = state.direction === "asc" ? "desc" : "asc";
      else {
        state.sort = key === "likes" ? "likes" : "recent";
        state.direction = "desc";
      }
      state.page = 1;
    }

    function sortLabel(key, label) {
      if (key !== state.sort) return label;
      return label + (state.direction === "asc" ? " ↑" : " ↓");
    }

    function canGo(page) {
      return Boolean(state.libraryPath) && page >= 1 && page <= state.totalPages && page !== state.page;
    }

    function showsPaging() {
      return Boolean(state.libraryPath) && state.totalPages > 1;
    }

    function pagingText(count) {
      var f = count || plain;
      return "第 " + state.page + " 页 / 共 " + state.totalPages + " 页 · 共 " + f(state.totalCount) + " 条";
    }

    function summaryText(count) {
      var f = count || plain;
      if (!state.totalCount) return "这个视频库还没有点赞视频。去播放器页点个赞后，这里就会出现。";
      var pages = state.totalPages > 1 ? "，第 " + state.page + " / " + state.totalPages + " 页" : "";
      return "当前视频库共有 " + f(state.totalCount) + " 个被点过赞的视频" + pages + "，本页显示 " + f(state.entries.length) + " 个。";
    }

    function playerUrl(entry, startSecond) {
      var params = window.SelvanePlayerContext.paramsFromSearchParams(viewParams(text(entry.libraryPath) || state.libraryPath));
      var url = window.SelvanePlayerContext.buildPlayerUrl({
        videoCode: entry.uniqueCode,
        startSeconds: startSecond > 0 ? startSecond : undefined,
        context: { source: "liked-videos", route: "/liked-videos.html", params: params },
      });
      return opts.mobile ? "." + url : url;
    }

    // The picture version: the video's last change, else the like's.
    function version(entry) {
      return text(entry.updatedAt) || text(entry.likedAt);
    }

    return {
      state: state,
      SORTS: SORTS,
      load: load,
      chooseSort: chooseSort,
      sortLabel: sortLabel,
      canGo: canGo,
      showsPaging: showsPaging,
      pagingText: pagingText,
      summaryText: summaryText,
      playerUrl: playerUrl,
      version: version,
    };
  }

  window.SelvaneLikedVideoList = Object.freeze({ create: create, PAGE_SIZE: PAGE_SIZE });
})();
