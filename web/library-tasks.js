// The task list of one library: every kind of background work the server
// keeps for it (scans, face classification, video grouping, subtitles, 360p
// copies, duplicate scans) in one paged list with three tabs. The merged
// list, its counts and its paging are the server's; the page only chooses
// library, kind, tab and page, keeps them in its URL, and refreshes itself
// while a task of the library runs. The same script runs the desktop page
// and the mobile one under /m/, which has library chips instead of the
// sidebar.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("library-tasks.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("library-tasks.js", [
    "SelvaneLibraryVisibility", "SelvaneJsonRequests", "SelvanePageAddress", "SelvaneWebShared",
  ])) return;
  var text = D.text;
  var byId = D.byId;
  var el = D.el;
  var mobile = window.location.pathname.indexOf("/m/") === 0;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = visibility.isHidden();
  var PAGE_SIZE = 20;
  var REFRESH_MS = 3000;
  var TABS = ["running", "completed", "failed"];
  var TAB_TEXT = { running: "正在运行", completed: "已完成", failed: "失败任务" };
  var PAGER_LABEL = { running: "正在运行", completed: "已完成任务", failed: "失败任务" };
  var EMPTY_TEXT = {
    running: "当前视频库没有正在运行的任务。",
    completed: "当前视频库还没有已完成任务。",
    failed: "当前视频库没有失败任务。",
  };
  var KINDS = [
    ["", "全部任务类型"], ["scan", "视频扫描"], ["persons", "人脸分类"], ["name_categories", "视频分组"],
    ["subtitles", "字幕生成"], ["playback_cache", "360p视频"], ["duplicate_videos", "重复视频扫描"],
  ];
  var KIND_PAGES = {
    persons: "/persons.html", name_categories: "/categories.html", subtitles: "/subtitles.html",
    playback_cache: "/playback-cache.html", duplicate_videos: "/duplicate-videos.html",
  };

  var feedbackNode = byId("taskFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { if (feedbackNode) feedbackNode.textContent = message || ""; };

  function pageParam(query, key) {
    var n = Number(query.get(key));
    return Number.isInteger(n) && n > 1 ? n : 1;
  }

  function emptyPaging() { return { page: 1, pageSize: PAGE_SIZE, totalCount: 0, totalPages: 0 }; }

  var initial = new URLSearchParams(window.location.search);
  var state = {
    selectedLibraryPath: text(initial.get("libraryPath")),
    libraries: [],
    taskKind: text(initial.get("taskKind")),
    activeTab: initial.get("taskTab") === "running" || initial.get("taskTab") === "failed" ? initial.get("taskTab") : "completed",
    status: null,
    jobs: [],
    counts: { totalCount: 0, runningCount: 0, failedCount: 0, completedCount: 0 },
    paging: { running: emptyPaging(), completed: emptyPaging(), failed: emptyPaging() },
  };
  state.paging.running.page = pageParam(initial, "runningPage");
  state.paging.failed.page = pageParam(initial, "failedPage");
  state.paging.completed.page = pageParam(initial, "completedPage");
  if (!KINDS.some(function (k) { return k[0] === state.taskKind; })) state.taskKind = "";
  if (mobile && !state.selectedLibraryPath) state.selectedLibraryPath = visibility.readSelectedLibraryPath();

  var loadSeq = 0;
  var refreshTimer = 0;

  function libraryName(path) {
    var library = state.libraries.find(function (l) { return l.rootPath === path; });
    return window.SelvaneWebShared.getLibraryDisplayName(library || path);
  }

  function formatDate(value) {
    var raw = text(value);
    if (!raw) return "未完成";
    var date = new Date(raw);
    if (isNaN(date.getTime()) || date.getUTCFullYear() <= 1) return "未完成";
    return date.toLocaleString("zh-CN");
  }

  function hasDate(value) {
    var raw = text(value);
    if (!raw) return false;
    var date = new Date(raw);
    return !isNaN(date.getTime()) && date.getUTCFullYear() > 1;
  }

  var num = D.number;

  function kindOf(entry) { return text(entry && entry.taskKind) || "scan"; }

  function kindLabel(entry) {
    switch (kindOf(entry)) {
      case "persons": return text(entry.taskMode) === "video" ? "人脸分类 / 视频抽帧" : "人脸分类";
      case "name_categories": return "视频分组";
      case "subtitles": return "字幕生成";
      case "playback_cache": return "360p视频";
      case "duplicate_videos": return "重复视频扫描";
      default: return "视频扫描";
    }
  }

  function statusLabel(status) {
    switch (text(status)) {
      case "running": case "pending": return "运行中";
      case "paused": return "已暂停";
      case "failed": return "失败";
      default: return "已完成";
    }
  }

  function progress(entry) {
    return num(entry.progressTotal) > 0 ? ["进度 " + num(entry.progressCurrent) + "/" + num(entry.progressTotal)] : [];
  }

  function statistics(entry) {
    var kind = kindOf(entry);
    if (kind === "subtitles") {
      var parts = progress(entry);
      if (num(entry.trackCount) > 0) parts.push("字轨 " + num(entry.trackCount));
      if (text(entry.detectedLanguage)) parts.push("语言 " + text(entry.detectedLanguage));
      if (text(entry.model)) parts.push("模型 " + text(entry.model));
      return parts;
    }
    if (kind === "playback_cache") return progress(entry);
    if (kind === "duplicate_videos") {
      return ["已扫描 " + num(entry.scannedVideos), "已索引 " + num(entry.indexedVideos), "重复组 " + num(entry.duplicateGroups),
        "重复文件 " + num(entry.duplicateVideos), "失败 " + num(entry.failedVideos)];
    }
    return ["已扫描 " + num(entry.scannedVideos),
      (kind === "name_categories" ? "已归类 " : "发现变化 ") + num(entry.updatedVideos),
      "缩略图 " + num(entry.thumbnailImages), "失败 " + num(entry.failedVideos)].concat(progress(entry));
  }

  function kindPageUrl(entry) {
    var page = KIND_PAGES[kindOf(entry)] || "/library-auto-scan.html";
    var path = text(entry.libraryPath) || state.selectedLibraryPath;
    if (!mobile && window.SelvaneLibraryActions) return window.SelvaneLibraryActions.buildUrl(page, path);
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    if (path) query.set("libraryPath", path);
    var search = query.toString();
    return (mobile ? "/m" : "") + page + (search ? "?" + search : "");
  }

  function writeUrl() {
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    if (state.taskKind) query.set("taskKind", state.taskKind);
    if (state.activeTab !== "completed") query.set("taskTab", state.activeTab);
    ["running", "failed", "completed"].forEach(function (tab) {
      if (state.paging[tab].page > 1) query.set(tab + "Page", String(state.paging[tab].page));
    });
    window.SelvanePageAddress.replaceSearch(query);
  }

  // A failure reads "<prefix><status>", whatever the server's error says.
  async function getOrFail(url, failurePrefix) {
    var reply = await window.SelvaneJsonRequests.sendJSON(url, undefined, { cache: "no-store" });
    if (!reply.ok) throw new Error(failurePrefix + reply.status);
    return reply.data;
  }

  function running() {
    return num(state.counts.runningCount) > 0 || Boolean(state.status && state.status.running);
  }

  function scheduleRefresh() {
    window.clearTimeout(refreshTimer);
    refreshTimer = 0;
    if (!state.selectedLibraryPath || !running()) return;
    refreshTimer = window.setTimeout(function () {
      refreshTimer = 0;
      loadState().catch(function () {
        // A failed refresh shows nothing; the next action reports.
      });
    }, REFRESH_MS);
  }

  async function loadState() {
    var seq = ++loadSeq;
    window.clearTimeout(refreshTimer);
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    var libs = await getOrFail("/api/library/auto-scan/state?" + query.toString(), "加载视频库列表失败：");
    if (seq !== loadSeq) return;
    state.libraries = Array.isArray(libs.libraries) ? libs.libraries : [];
    state.selectedLibraryPath = text(libs.selectedLibraryPath);
    if (mobile) visibility.writeSelectedLibraryPath(state.selectedLibraryPath);
    renderLibraries();
    if (!state.selectedLibraryPath) {
      state.status = null;
      state.jobs = [];
      state.counts = { totalCount: 0, runningCount: 0, failedCount: 0, completedCount: 0 };
      writeUrl();
      render();
      return;
    }
    var tab = state.activeTab;
    var jobsQuery = new URLSearchParams();
    jobsQuery.set("libraryPath", state.selectedLibraryPath);
    jobsQuery.set("taskTab", tab);
    jobsQuery.set("page", String(state.paging[tab].page));
    jobsQuery.set("pageSize", String(state.paging[tab].pageSize || PAGE_SIZE));
    if (state.taskKind) jobsQuery.set("taskKind", state.taskKind);
    var data = await getOrFail("/api/scan-jobs?" + jobsQuery.toString(), "加载任务列表失败：");
    if (seq !== loadSeq) return;
    state.status = data.status && typeof data.status === "object" && Object.keys(data.status).length ? data.status : null;
    state.jobs = Array.isArray(data.jobs) ? data.jobs : [];
    var counts = data.counts || {};
    state.counts = {
      totalCount: num(counts.totalCount), runningCount: num(counts.runningCount),
      failedCount: num(counts.failedCount), completedCount: num(counts.completedCount),
    };
    var p = data.pagination || {};
    state.paging[tab] = {
      page: Math.max(1, num(p.page) || 1),
      pageSize: num(p.pageSize) || PAGE_SIZE,
      totalCount: num(p.totalCount),
      totalPages: num(p.totalPages),
    };
    writeUrl();
    render();
    scheduleRefresh();
  }

  function run(promise, fallback) {
    return promise.catch(function (err) {
      setFeedback(text(err && err.message) || fallback, true);
    });
  }

  function resetPages() {
    TABS.forEach(function (tab) { state.paging[tab].page = 1; });
  }

  function selectLibrary(path) {
    if (text(path) !== state.selectedLibraryPath) resetPages();
    state.selectedLibraryPath = text(path);
    return run(loadState(), "加载当前任务失败。");
  }

  // Library list: the sidebar on desktop, the chip bar on phones.
  var sidebar = null;
  if (!mobile && window.SelvaneLibrarySidebar && byId("libraryList")) {
    sidebar = window.SelvaneLibrarySidebar.create({
      listNode: byId("libraryList"),
      countNode: byId("libraryCount"),
      getSelectedLibraryPath: function () { return state.selectedLibraryPath; },
      onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
      reloadState: function (path) {
        state.selectedLibraryPath = text(path);
        return run(loadState(), "加载当前任务失败。");
      },
      setFeedback: setFeedback,
    });
  }

  function selectedAfterDelete(change) {
    if (text(change.path) !== state.selectedLibraryPath) return state.selectedLibraryPath;
    var rest = state.libraries.filter(function (l) { return l.rootPath !== change.path; });
    return rest.length ? rest[0].rootPath : "";
  }

  function renderLibraries() {
    if (sidebar) {
      sidebar.render(state.libraries);
      return;
    }
    if (mobile && window.SelvaneMobileLibraryBar) {
      window.SelvaneMobileLibraryBar.render({
        libraries: state.libraries,
        selectedLibraryPath: state.selectedLibraryPath,
        libraryVisibilityMode: hidden ? "hidden" : "visible",
        emptyTitle: "还没有视频库",
        emptyDescription: "先在首页或“增加视频库”里添加视频库。",
        showEmptyState: true,
        onSelect: function (path) { return selectLibrary(path); },
        onLibrarySettingsChanged: function (change) {
          var next = change && change.action === "delete" ? selectedAfterDelete(change) : state.selectedLibraryPath;
          resetPages();
          state.selectedLibraryPath = next;
          return run(loadState(), "加载当前任务失败。");
        },
      });
    }
  }

  function renderHeader() {
    var name = state.selectedLibraryPath ? libraryName(state.selectedLibraryPath) : "";
    var title = byId("taskTitle");
    if (title) title.textContent = name ? name + " · 当前任务" : "当前任务";
    var lead = byId("taskLead");
    if (lead) {
      lead.textContent = name ? "按视频库聚合查看扫描、人脸分类、视频分组、字幕、360p视频和重复视频扫描任务。"
        : "按视频库查看当前库下的扫描、人脸分类、字幕、360p视频等后台任务。";
    }
    var section = byId("taskSectionLabel");
    if (section) section.textContent = name ? name + " 的任务列表" : "当前任务";
    var total = byId("taskTotal");
    if (total) total.textContent = String(state.counts.totalCount);
  }

  function renderStatus() {
    var title = byId("taskStatusTitle");
    var detail = byId("taskStatusDetail");
    if (!state.selectedLibraryPath) {
      title.textContent = "请选择一个视频库";
      detail.textContent = mobile ? "选择顶部视频库后，这里会显示该视频库最近一次后台任务的状态。"
        : "选择左侧视频库后，这里会显示该视频库最近一次后台任务的状态。";
      return;
    }
    var s = state.status;
    if (!s) {
      title.textContent = "当前视频库暂无任务";
      detail.textContent = "“" + libraryName(state.selectedLibraryPath) + "” 还没有扫描、字幕或缓存等后台任务记录。";
      return;
    }
    var label = kindLabel(s);
    title.textContent = text(s.message) || label + "最近一次已更新";
    var status = text(s.status) || (s.running ? "running" : "");
    var parts = ["类型：" + label, "状态：" + statusLabel(status), "开始：" + formatDate(s.startedAt)];
    if (hasDate(s.finishedAt)) parts.push("结束：" + formatDate(s.finishedAt));
    parts = parts.concat(statistics(s));
    if (text(s.error)) parts.push("错误：" + text(s.error));
    detail.textContent = parts.join("  |  ");
  }

  function renderTabs() {
    var counts = { running: state.counts.runningCount, completed: state.counts.completedCount, failed: state.counts.failedCount };
    TABS.forEach(function (tab) {
      var node = document.querySelector('[data-task-tab="' + tab + '"]');
      if (!node) return;
      var active = tab === state.activeTab;
      node.classList.toggle("is-active", active);
      node.setAttribute("aria-selected", active ? "true" : "false");
      node.setAttribute("aria-label", TAB_TEXT[tab] + "，共 " + counts[tab] + " 条任务");
      node.querySelector(".task-tab-count").textContent = String(counts[tab]);
    });
  }

  function openButton(entry) {
    var link = el("a", "ghost-button task-open-link", "打开对应页面");
    link.href = kindPageUrl(entry);
    return link;
  }

  function taskCard(entry) {
    var status = text(entry.status);
    var card = el("article", "task-card");
    card.setAttribute("data-task-status", status);
    var head = el("div", "task-card-head");
    var title = text(entry.title) || text(entry.fileName) || (text(entry.libraryPath) ? libraryName(text(entry.libraryPath)) : "") || "后台任务";
    head.appendChild(el("h3", "task-card-title", title));
    var side = el("div", "task-card-head-side");
    var badge = el("span", "task-badge", statusLabel(status));
    badge.setAttribute("data-status", status || "completed");
    side.appendChild(badge);
    var completed = statusLabel(status) === "已完成";
    if (completed) side.appendChild(openButton(entry));
    head.appendChild(side);
    card.appendChild(head);
    card.appendChild(el("p", "task-card-line", "类型：" + kindLabel(entry)));
    card.appendChild(el("p", "task-card-line muted", "开始：" + formatDate(entry.startedAt) + " | 完成：" + formatDate(entry.finishedAt)));
    card.appendChild(el("p", "task-card-line task-card-stats", statistics(entry).join(" | ")));
    var message = text(entry.message);
    var current = text(entry.currentPath);
    if (message || current) card.appendChild(el("p", "task-card-line task-card-message", message + (current ? "：" + current : "")));
    if (!completed) {
      var actions = el("div", "task-card-actions");
      actions.appendChild(openButton(entry));
      card.appendChild(actions);
    }
    if (text(entry.error)) card.appendChild(el("p", "task-card-line task-card-error", "错误：" + text(entry.error)));
    return card;
  }

  function renderList() {
    var list = byId("taskList");
    list.replaceChildren();
    list.setAttribute("data-active-tab", state.activeTab);
    if (!state.jobs.length) {
      list.appendChild(el("p", "task-empty muted", EMPTY_TEXT[state.activeTab]));
      return;
    }
    state.jobs.forEach(function (entry) { list.appendChild(taskCard(entry)); });
  }

  function renderPager() {
    var pager = byId("taskPager");
    var p = state.paging[state.activeTab];
    var show = state.selectedLibraryPath && p.totalCount > p.pageSize && p.totalPages > 1;
    pager.classList.toggle("hidden", !show);
    if (!show) return;
    byId("taskPagerPrev").disabled = p.page <= 1;
    byId("taskPagerNext").disabled = p.page >= p.totalPages;
    byId("taskPagerText").textContent = "第 " + p.page + " 页 / 共 " + p.totalPages + " 页  ·  共 " + p.totalCount + " 条" +
      PAGER_LABEL[state.activeTab];
  }

  function render() {
    renderHeader();
    renderStatus();
    renderTabs();
    renderList();
    renderPager();
    var filter = byId("taskKindFilter");
    if (filter && filter.value !== state.taskKind) filter.value = state.taskKind;
  }

  function scrollToList() {
    if (mobile) return;
    var nav = window.SelvaneSharedNav;
    if (nav && typeof nav.scrollToListTop === "function") nav.scrollToListTop(byId("taskList"), { offset: 12 });
  }

  var filter = byId("taskKindFilter");
  KINDS.forEach(function (k) {
    var option = el("option", "", k[1]);
    option.value = k[0];
    filter.appendChild(option);
  });
  filter.value = state.taskKind;
  filter.addEventListener("change", function () {
    state.taskKind = filter.value;
    resetPages();
    run(loadState(), "加载当前任务失败。");
  });

  TABS.forEach(function (tab) {
    var node = document.querySelector('[data-task-tab="' + tab + '"]');
    if (!node) return;
    node.addEventListener("click", function () {
      if (state.activeTab === tab) return;
      state.activeTab = tab;
      renderTabs();
      run(loadState(), "加载当前任务失败。");
    });
  });

  byId("taskPagerPrev").addEventListener("click", function () {
    var p = state.paging[state.activeTab];
    if (p.page <= 1) return;
    p.page -= 1;
    run(loadState().then(scrollToList), "加载上一页失败。");
  });
  byId("taskPagerNext").addEventListener("click", function () {
    var p = state.paging[state.activeTab];
    if (p.totalPages && p.page >= p.totalPages) return;
    p.page += 1;
    run(loadState().then(scrollToList), "加载下一页失败。");
  });

  render();
  run(loadState(), "加载当前任务失败。");
})();
