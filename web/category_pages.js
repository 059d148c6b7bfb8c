// The video categories of one library, shared by the desktop and the mobile
// category pages: the page's state and URL, the state and detail loads, the
// rebuild request and the status of the rebuild task. While the selected
// library's name-category task runs, the state reloads every 3 s until the
// task ends, as the status texts promise. The pages draw; this module owns
// no markup, it only fills the rebuild button and the status panel that both
// pages have. A reply of an older load is dropped.
(function () {
  "use strict";
  var text = window.SelvaneDomBuilders.text;
  if (window.SelvaneCategoryPages) return;
  if (!window.SelvaneWebShared || !window.SelvanePlayerContext) {
    console.error("[category_pages] SelvaneWebShared and SelvanePlayerContext must load first");
    return;
  }

  var TASK_KIND = "name_categories";
  var POLL_MS = 3000;
  var PAGE_SIZE = 20;

  var count = window.SelvaneDomBuilders.count;

  function pageOf(value) {
    return Math.max(1, Math.floor(Number(value)) || 1);
  }

  function emptyDetail() {
    return { key: "", label: "", count: 0, page: 1, pageSize: PAGE_SIZE, totalCount: 0, totalPages: 0, videos: [], loaded: false };
  }

  // The rebuild task's panel: null when the status is not the selected
  // library's category task. `separator` joins the meta parts.
  function statusPanel(status, libraryPath, separator) {
    var s = status || {};
    if (!libraryPath || text(s.libraryPath) !== libraryPath || text(s.taskKind) !== TASK_KIND) return null;
    var total = Number(s.progressTotal) || 0;
    var current = Number(s.progressCurrent) || 0;
    var known = total > 0;
    var percent = known ? Math.min(100, Math.max(0, Math.round(current / total * 100))) : 0;
    var start = formatTime(s.startedAt);
    // An ended task without figures gets no bar: "正在处理" would say it still runs.
    var panel = { running: Boolean(s.running), failed: false, known: known, percent: percent, showBar: known || Boolean(s.running) };
    if (s.running) {
      panel.title = "正在执行视频分组";
      panel.meta = known ? "开始：" + start + separator + "进度：" + current + "/" + total : "请稍候，页面会自动刷新。";
      panel.message = text(s.message) || "正在重建视频分组。";
    } else if (text(s.error)) {
      panel.failed = true;
      panel.title = "视频分组失败";
      panel.meta = "开始：" + start + separator + "结束：" + formatTime(s.finishedAt);
      panel.message = text(s.error);
    } else {
      panel.title = "视频分组已完成";
      panel.meta = "开始：" + start + separator + "完成：" + formatTime(s.finishedAt);
      panel.message = text(s.message) || "视频分组已完成。";
    }
    return panel;
  }

  function formatTime(value) {
    return window.SelvaneWebShared.formatDate(value);
  }

  // config: mobile, hidden, initialLibraryPath(), onLoadStart(state),
  // render(state), showDetail(state), hideDetail(state), renderDetail(state),
  // onDetailError(message, state), onDetailGone(state) (phone),
  // onError(message, loaded), afterUrl(state).
  function create(config) {
    var mobile = Boolean(config.mobile);
    var detailKey = mobile ? "category" : "detailCategory";
    var start = new URLSearchParams(window.location.search);
    var state = {
      libraryPath: text(start.get("libraryPath")) || (config.initialLibraryPath ? text(config.initialLibraryPath()) : ""),
      q: text(start.get("q")),
      page: pageOf(start.get("page")),
      pageSize: PAGE_SIZE,
      totalCount: 0,
      totalPages: 0,
      libraries: [],
      categories: [],
      videos: [],
      status: {},
      aiReadiness: {},
      loaded: false,
      detail: null,
    };
    var startKey = text(start.get(detailKey));
    if (startKey) {
      state.detail = emptyDetail();
      state.detail.key = startKey;
      state.detail.page = pageOf(start.get("detailPage"));
    }
    var stateSeq = 0;
    var detailSeq = 0;
    var pollTimer = 0;

    function selectedLibrary() {
      return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
    }

    function titleReadiness() {
      var title = state.aiReadiness && state.aiReadiness.title;
      if (!title || title.ready !== false) return { ready: true, message: "" };
      return { ready: false, message: text(title.message) };
    }

    function isRebuilding() {
      var s = state.status || {};
      return Boolean(state.libraryPath && s.running && text(s.libraryPath) === state.libraryPath && text(s.taskKind) === TASK_KIND);
    }

    // The page's own URL keys, also the player's way back.
    function viewQuery(libraryPath) {
      var query = new URLSearchParams();
      if (config.hidden) query.set("libraryVisibility", "hidden");
      if (libraryPath) query.set("libraryPath", libraryPath);
      if (state.q) query.set("q", state.q);
      if (state.page > 1) query.set("page", String(state.page));
      if (state.detail && state.detail.key) {
        query.set(detailKey, state.detail.key);
        if (state.detail.page > 1) query.set("detailPage", String(state.detail.page));
      }
      return query;
    }

    function writeUrl() {
      var search = viewQuery(state.libraryPath).toString();
      var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
      if (next !== window.location.pathname + window.location.search + window.location.hash) {
        window.history.replaceState(window.history.state, "", next);
      }
      if (config.afterUrl) config.afterUrl(state);
    }

    async function getOrFail(path, query, failPrefix) {
      var response = await fetch(path + "?" + query.toString(), { cache: "no-store" });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) {
        throw new Error(mobile ? text(data.error) || "请求失败：" + response.status : failPrefix + response.status);
      }
      return data;
    }

    function stopPolling() {
      if (pollTimer) window.clearTimeout(pollTimer);
      pollTimer = 0;
    }

    function schedulePoll() {
      stopPolling();
      if (!isRebuilding()) return;
      pollTimer = window.setTimeout(function () {
        pollTimer = 0;
        run("");
      }, POLL_MS);
    }

    async function loadState() {
      var seq = ++stateSeq;
      stopPolling();
      if (config.onLoadStart) config.onLoadStart(state);
      var query = new URLSearchParams();
      if (config.hidden) query.set("libraryVisibility", "hidden");
      if (state.libraryPath) query.set("libraryPath", state.libraryPath);
      query.set("page", String(state.page));
      if (state.q) query.set("q", state.q);
      var data = await getOrFail("/api/categories/state", query, "加载分类页失败：");
      if (seq !== stateSeq) return false;
      var previousLibrary = state.libraryPath;
      state.status = data.status && typeof data.status === "object" ? data.status : {};
      state.aiReadiness = data.aiReadiness && typeof data.aiReadiness === "object" ? data.aiReadiness : {};
      state.libraryPath = text(data.selectedLibraryPath);
      state.q = text(data.categorySearchQuery);
      state.page = pageOf(data.categoryPage);
      state.pageSize = count(data.categoryPageSize) || PAGE_SIZE;
      state.totalCount = count(data.categoryTotalCount);
      state.totalPages = count(data.categoryTotalPages);
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.categories = Array.isArray(data.categories) ? data.categories : [];
      state.videos = Array.isArray(data.videos) ? data.videos : [];
      var firstLoad = !state.loaded;
      state.loaded = true;
      if (mobile && state.detail && (!state.libraryPath || (!firstLoad && previousLibrary !== state.libraryPath))) {
        detailSeq += 1;
        state.detail = null;
        if (config.hideDetail) config.hideDetail(state);
      }
      writeUrl();
      config.render(state);
      if (state.detail && (mobile || firstLoad)) loadDetail();
      return true;
    }

    // Loads the state; a failure goes to the page with the fallback text.
    // The poll is armed again from whatever the last good reply said.
    async function run(fallback) {
      try {
        await loadState();
      } catch (err) {
        config.onError(text(err && err.message) || fallback, state.loaded);
      }
      schedulePoll();
    }

    async function loadDetail() {
      var detail = state.detail;
      if (!detail || !detail.key) return;
      var seq = ++detailSeq;
      var query = new URLSearchParams();
      if (config.hidden) query.set("libraryVisibility", "hidden");
      if (state.libraryPath) query.set("libraryPath", state.libraryPath);
      query.set("category", detail.key);
      query.set("page", String(detail.page));
      try {
        var data = await getOrFail("/api/categories/videos", query, "加载分类详情失败：");
        if (seq !== detailSeq || state.detail !== detail) return;
        if (mobile && !text(data.categoryKey)) {
          closeDetail();
          config.onDetailGone(state);
          return;
        }
        detail.label = text(data.categoryLabel) || detail.label;
        detail.page = pageOf(data.categoryPage);
        detail.pageSize = count(data.categoryPageSize) || PAGE_SIZE;
        detail.totalCount = count(data.categoryTotalCount);
        detail.totalPages = count(data.categoryTotalPages);
        detail.videos = Array.isArray(data.videos) ? data.videos : [];
        detail.loaded = true;
        writeUrl();
        config.renderDetail(state);
      } catch (err) {
        if (seq !== detailSeq || state.detail !== detail) return;
        config.onDetailError(text(err && err.message) || "加载分类详情失败。", state);
      }
    }

    function openDetail(category) {
      var detail = emptyDetail();
      detail.key = text(category.key);
      detail.label = text(category.label);
      detail.count = count(category.count);
      detail.totalCount = detail.count;
      detail.totalPages = Math.ceil(detail.count / PAGE_SIZE);
      state.detail = detail;
      writeUrl();
      if (config.showDetail) config.showDetail(state);
      return loadDetail();
    }

    function closeDetail() {
      detailSeq += 1;
      state.detail = null;
      writeUrl();
      if (config.hideDetail) config.hideDetail(state);
    }

    function detailPage(delta) {
      var detail = state.detail;
      if (!detail) return Promise.resolve();
      var next = detail.page + delta;
      if (next < 1 || next > detail.totalPages) return Promise.resolve();
      detail.page = next;
      return loadDetail();
    }

    function goPage(delta, fallback) {
      var next = state.page + delta;
      if (next < 1 || next > state.totalPages) return Promise.resolve();
      state.page = next;
      return run(fallback);
    }

    function search(value, fallback) {
      state.q = text(value);
      state.page = 1;
      return run(fallback);
    }

    function selectLibrary(path, fallback) {
      state.libraryPath = text(path);
      state.page = 1;
      return run(fallback);
    }

    async function rebuild() {
      if (!state.libraryPath) throw new Error("请先选择视频库。");
      var response = await fetch("/api/libraries/rebuild-name-categories", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: state.libraryPath }),
      });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) throw new Error(text(data.error) || "重建视频分组失败。");
      if (data.status && typeof data.status === "object") state.status = data.status;
      return text(data.message) || "已开始重建视频分组。";
    }

    // The rebuild button: busy while the task runs, its title why the
    // titles cannot be made now.
    function drawRebuildButton(node) {
      var running = isRebuilding();
      node.disabled = !state.libraryPath || running;
      node.textContent = running ? "正在重建..." : "重建分类";
      node.classList.toggle("is-loading", running);
      node.setAttribute("aria-busy", running ? "true" : "false");
      var readiness = titleReadiness();
      if (!readiness.ready && readiness.message) node.title = readiness.message;
      else node.removeAttribute("title");
    }

    // The texts and states of the status panel; `nodes`: status,
    // statusTitle, statusMeta, statusMessage, progress, progressText. The
    // page sets the bar's fill; the panel comes back for it (null: hidden).
    function drawStatus(nodes, separator) {
      var panel = statusPanel(state.status, state.libraryPath, separator);
      nodes.status.classList.toggle("hidden", !panel);
      if (!panel) return null;
      nodes.status.classList.toggle("is-running", panel.running);
      nodes.status.classList.toggle("is-failed", panel.failed);
      nodes.statusTitle.textContent = panel.title;
      nodes.statusMeta.textContent = panel.meta;
      nodes.statusMessage.textContent = panel.message;
      nodes.progress.classList.toggle("hidden", !panel.showBar);
      nodes.progressText.classList.toggle("hidden", !panel.showBar);
      nodes.progressText.textContent = panel.known ? panel.percent + "%" : "正在处理";
      if (panel.known) nodes.progress.setAttribute("aria-valuenow", String(panel.percent));
      else nodes.progress.removeAttribute("aria-valuenow");
      return panel;
    }

    function playerUrl(video) {
      var detailOpen = Boolean(state.detail && state.detail.key);
      var params = window.SelvanePlayerContext.paramsFromSearchParams(viewQuery(text(video.libraryPath) || state.libraryPath));
      var url = window.SelvanePlayerContext.buildPlayerUrl({
        videoCode: video.uniqueCode,
        context: { source: detailOpen ? "category-detail" : "categories", route: "/categories.html", params: params },
      });
      return mobile ? url.replace(/^\//, "") : url;
    }

    return {
      state: state,
      start: function (fallback) { return run(fallback); },
      reload: run,
      search: search,
      goPage: goPage,
      selectLibrary: selectLibrary,
      openDetail: openDetail,
      closeDetail: closeDetail,
      detailPage: detailPage,
      rebuild: rebuild,
      isRebuilding: isRebuilding,
      titleReadiness: titleReadiness,
      selectedLibrary: selectedLibrary,
      drawRebuildButton: drawRebuildButton,
      drawStatus: drawStatus,
      playerUrl: playerUrl,
    };
  }

  window.SelvaneCategoryPages = Object.freeze({ create: create, statusPanel: statusPanel });
})();
