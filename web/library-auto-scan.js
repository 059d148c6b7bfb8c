// The auto-scan page, desktop and mobile: per library, how often the
// server rescans it by itself (off, 5 or 10 minutes), a button that starts
// such a scan now, the library's running scan and the history of its
// automatically triggered scans. The tab and the history page live in the
// URL; while the library's scan runs the page refreshes itself and stops
// once it has ended. On mobile pages the library sidebar draws its chips.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("library-auto-scan.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("library-auto-scan.js", [
    "SelvaneLibraryVisibility", "SelvaneJsonRequests", "SelvanePageAddress", "SelvaneWebShared",
  ])) return;
  var text = D.text;
  var byId = D.byId;
  var el = D.el;
  var sendJSON = window.SelvaneJsonRequests.sendJSON;
  var mobile = window.location.pathname.indexOf("/m/") === 0;
  var hidden = window.SelvaneLibraryVisibility.isHidden();
  var REFRESH_MS = 3000;
  var feedbackNode = byId("autoScanFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { if (feedbackNode) feedbackNode.textContent = message || ""; };

  var initial = new URLSearchParams(window.location.search);
  var initialPage = Number(initial.get("historyPage"));
  var state = {
    selectedLibraryPath: text(initial.get("libraryPath")),
    libraries: [],
    history: [],
    status: null,
    historyPage: Number.isInteger(initialPage) && initialPage > 1 ? initialPage : 1,
    historyPageSize: 10,
    historyTotalCount: 0,
    historyTotalPages: 0,
    interval: 0,
    tab: initial.get("tab") === "current" ? "current" : "history",
    starting: false,
    saving: false,
    savingInterval: null,
  };
  var loadSeq = 0;
  var refreshTimer = 0;

  var num = D.number;

  function selectedLibrary() {
    return state.libraries.find(function (l) { return l.rootPath === state.selectedLibraryPath; }) || null;
  }

  function displayName(library) {
    return window.SelvaneWebShared.getLibraryDisplayName(library || state.selectedLibraryPath);
  }

  function parseDate(value) {
    var raw = text(value);
    if (!raw) return null;
    var date = new Date(raw);
    return isNaN(date.getTime()) || date.getUTCFullYear() <= 1 ? null : date;
  }

  function formatDate(value, fallback) {
    var date = parseDate(value);
    return date ? date.toLocaleString("zh-CN") : fallback;
  }

  function durationText(entry) {
    var start = parseDate(entry.startedAt);
    var end = parseDate(entry.finishedAt);
    if (!start || !end) return "仍在进行";
    var seconds = Math.max(0, (end.getTime() - start.getTime()) / 1000);
    if (seconds < 60) return "约 " + (seconds >= 10 ? seconds.toFixed(0) : seconds.toFixed(1)) + " 秒";
    // Rounded before splitting, so 119.6 s reads "2 分 0 秒", never "1 分 60 秒".
    var whole = Math.round(seconds);
    return Math.floor(whole / 60) + " 分 " + (whole % 60) + " 秒";
  }

  function libraryRunning() {
    var s = state.status;
    return Boolean(s && s.running && state.selectedLibraryPath && text(s.libraryPath) === state.selectedLibraryPath);
  }

  function writeUrl() {
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    if (state.tab === "current") query.set("tab", "current");
    if (state.historyPage > 1) query.set("historyPage", String(state.historyPage));
    window.SelvanePageAddress.replaceSearch(query);
  }

  function scheduleRefresh() {
    window.clearTimeout(refreshTimer);
    refreshTimer = 0;
    if (!libraryRunning()) return;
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
    if (state.historyPage > 1) query.set("historyPage", String(state.historyPage));
    var response = await fetch("/api/library/auto-scan/state?" + query.toString(), { cache: "no-store" });
    if (!response.ok) throw new Error("加载自动扫描状态失败：" + response.status);
    var data = await response.json();
    if (seq !== loadSeq) return;
    state.selectedLibraryPath = text(data.selectedLibraryPath);
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.history = Array.isArray(data.history) ? data.history : [];
    state.status = data.status && typeof data.status === "object" ? data.status : null;
    state.historyPage = Math.max(1, num(data.historyPage) || 1);
    state.historyPageSize = num(data.historyPageSize) || 10;
    state.historyTotalCount = num(data.historyTotalCount);
    state.historyTotalPages = num(data.historyTotalPages);
    writeUrl();
    if (sidebar) sidebar.render(state.libraries);
    render();
    scheduleRefresh();
  }

  function load(fallback) {
    return loadState().catch(function (err) {
      setFeedback(text(err && err.message) || fallback || "加载自动扫描状态失败。", true);
    });
  }

  function selectLibrary(path) {
    state.selectedLibraryPath = text(path);
    state.historyPage = 1;
    return load();
  }

  var sidebar = null;
  if (window.SelvaneLibrarySidebar && byId("libraryList")) {
    sidebar = window.SelvaneLibrarySidebar.create({
      listNode: byId("libraryList"),
      countNode: byId("libraryCount"),
      mobileChipListNode: mobile ? byId("libraryChips") : null,
      getSelectedLibraryPath: function () { return state.selectedLibraryPath; },
      onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
      reloadState: function (path) {
        state.selectedLibraryPath = text(path);
        return load();
      },
      setFeedback: setFeedback,
    });
  }

  function renderSummary() {
    var library = state.selectedLibraryPath ? selectedLibrary() : null;
    if (!state.selectedLibraryPath) {
      byId("autoScanLabel").textContent = "自动扫描";
      byId("autoScanChip").textContent = "未选择";
      byId("autoScanLead").textContent = "请选择一个视频库设置自动扫描。";
      if (!state.saving) state.interval = 0;
      return;
    }
    var minutes = num(library && library.autoScanMinutes);
    byId("autoScanLabel").textContent = displayName(library) + " 的自动扫描";
    byId("autoScanChip").textContent = minutes === 5 || minutes === 10 ? "每 " + minutes + " 分钟" : "已关闭";
    byId("autoScanLead").textContent = minutes > 0
      ? "这个视频库会在服务空闲时按每 " + minutes + " 分钟的间隔自动执行增量扫描。"
      : "这个视频库当前没有启用自动扫描。";
    if (!state.saving) state.interval = minutes;
  }

  function renderIntervals() {
    document.querySelectorAll("[data-auto-scan-interval]").forEach(function (node) {
      var minutes = Number(node.getAttribute("data-auto-scan-interval"));
      var active = minutes === state.interval;
      node.classList.toggle("is-active", active);
      node.setAttribute("aria-pressed", active ? "true" : "false");
      node.disabled = !state.selectedLibraryPath || state.saving;
      node.classList.toggle("is-loading", state.saving && state.savingInterval === minutes);
    });
  }

  function renderRunButton() {
    var run = byId("autoScanRunButton");
    run.disabled = !state.selectedLibraryPath || libraryRunning() || state.starting || state.saving;
    run.textContent = state.starting ? "正在启动..." : "执行自动扫描";
  }

  function taskLabel() {
    if (!libraryRunning()) return "空闲";
    return text(state.status.triggerSource) === "auto" ? "自动扫描中" : "扫描中";
  }

  function infoCard(label, value, note) {
    var card = el("div", "auto-scan-info-card");
    card.appendChild(el("span", "auto-scan-info-label", label));
    card.appendChild(el("strong", "auto-scan-info-value", text(value) || "未提供"));
    card.appendChild(el("span", "auto-scan-info-note", note));
    return card;
  }

  function renderCurrent() {
    var count = byId("autoScanCurrentCount");
    var chip = byId("autoScanCurrentChip");
    var body = byId("autoScanCurrentBody");
    body.replaceChildren();
    if (!state.selectedLibraryPath) {
      count.textContent = "0";
      chip.textContent = "未选择";
      body.appendChild(el("p", "muted auto-scan-empty", "请选择一个视频库查看当前任务。"));
      return;
    }
    if (!libraryRunning()) {
      count.textContent = "0";
      chip.textContent = "空闲";
      body.appendChild(el("p", "muted auto-scan-empty", "没有正在运行的任务"));
      return;
    }
    var s = state.status;
    count.textContent = "1";
    chip.textContent = taskLabel();
    var grid = el("div", "auto-scan-info-grid");
    grid.appendChild(infoCard("任务类型", taskLabel(), text(s.message)));
    grid.appendChild(infoCard("开始时间", formatDate(s.startedAt, "未知"), "当前任务开始执行的时间。"));
    grid.appendChild(infoCard("已扫描视频", num(s.scannedVideos) + " 个", "这是本次任务已经快速检查过的视频数量。"));
    grid.appendChild(infoCard("发现变化", num(s.updatedVideos) + " 个", "这里只有新增、内容变更、重命名/移动、删除相关的视频才会计入。"));
    body.appendChild(grid);
  }

  function historyCard(entry) {
    var failed = text(entry.status) === "failed";
    var card = el("article", "auto-scan-history-card" + (failed ? " is-failed" : ""));
    var head = el("div", "auto-scan-history-head");
    head.appendChild(el("h3", "auto-scan-history-title", failed ? "自动扫描失败" : "自动扫描已完成"));
    head.appendChild(el("span", "auto-scan-duration" + (failed ? " is-failed" : ""), durationText(entry)));
    card.appendChild(head);
    card.appendChild(el("p", "auto-scan-history-line", formatDate(entry.startedAt, "未知开始时间")));
    card.appendChild(el("p", "auto-scan-history-line muted", "结束时间：" + formatDate(entry.finishedAt, "尚未结束")));
    card.appendChild(el("p", "auto-scan-history-line", "已扫描 " + num(entry.scannedVideos) + " 个视频，发现变化 " +
      num(entry.updatedVideos) + " 个，缩略图 " + num(entry.thumbnailImages) + " 张，失败 " + num(entry.failedVideos) + " 个"));
    card.appendChild(el("p", "auto-scan-history-line muted", text(entry.message) || "没有额外信息。"));
    if (text(entry.currentPath)) card.appendChild(el("p", "auto-scan-history-line auto-scan-path", text(entry.currentPath)));
    if (text(entry.error)) card.appendChild(el("p", "auto-scan-history-line auto-scan-error", text(entry.error)));
    return card;
  }

  function renderHistory() {
    byId("autoScanHistoryCount").textContent = String(state.historyTotalCount);
    var summary = byId("autoScanHistorySummary");
    var list = byId("autoScanHistoryList");
    list.replaceChildren();
    var name = displayName(selectedLibrary());
    if (!state.selectedLibraryPath) {
      summary.textContent = "这里只显示这个视频库由自动调度触发的扫描记录。";
      list.appendChild(el("p", "muted auto-scan-empty", "请选择一个视频库查看自动扫描历史。"));
      return;
    }
    if (!state.history.length) {
      summary.textContent = name + " 还没有自动扫描记录。";
      list.appendChild(el("p", "muted auto-scan-empty", "这个视频库还没有自动扫描记录。"));
      return;
    }
    summary.textContent = "当前展示 " + name + " 的第 " + state.historyPage + " 页自动扫描记录，共 " + state.historyTotalCount + " 条。";
    state.history.forEach(function (entry) { list.appendChild(historyCard(entry)); });
  }

  function renderPager() {
    var pager = byId("autoScanPager");
    var show = state.tab === "history" && state.historyTotalCount > state.historyPageSize && state.historyTotalPages > 1;
    pager.classList.toggle("hidden", !show);
    if (!show) return;
    byId("autoScanPagerText").textContent = "第 " + state.historyPage + " 页 / 共 " + state.historyTotalPages + " 页  ·  共 " +
      state.historyTotalCount + " 条记录";
    byId("autoScanPagerPrev").disabled = state.historyPage <= 1;
    byId("autoScanPagerNext").disabled = state.historyPage >= state.historyTotalPages;
  }

  function renderTabs() {
    document.querySelectorAll("[data-auto-scan-tab]").forEach(function (node) {
      var active = node.getAttribute("data-auto-scan-tab") === state.tab;
      node.classList.toggle("is-active", active);
      node.setAttribute("aria-selected", active ? "true" : "false");
    });
    byId("autoScanHistoryPanel").classList.toggle("hidden", state.tab !== "history");
    byId("autoScanCurrentPanel").classList.toggle("hidden", state.tab !== "current");
    renderPager();
  }

  function render() {
    renderSummary();
    renderIntervals();
    renderCurrent();
    renderHistory();
    renderTabs();
    renderRunButton();
  }

  document.querySelectorAll("[data-auto-scan-interval]").forEach(function (node) {
    node.addEventListener("click", async function () {
      if (!state.selectedLibraryPath || state.saving) return;
      var minutes = Number(node.getAttribute("data-auto-scan-interval"));
      var previous = state.interval;
      state.interval = minutes;
      state.saving = true;
      state.savingInterval = minutes;
      render();
      setFeedback("正在切换自动扫描间隔：" + node.textContent + "。");
      var reply;
      try {
        reply = await sendJSON("/api/libraries/auto-scan", { path: state.selectedLibraryPath, intervalMinutes: minutes });
      } catch (err) {
        reply = { ok: false, data: { error: text(err && err.message) } };
      }
      state.saving = false;
      state.savingInterval = null;
      if (!reply.ok) {
        state.interval = previous;
        render();
        setFeedback(text(reply.data.error) || "保存自动扫描设置失败", true);
        return;
      }
      setFeedback(text(reply.data.message) || "已保存自动扫描设置。");
      render();
      await load();
    });
  });

  byId("autoScanRunButton").addEventListener("click", async function () {
    setFeedback("");
    if (!state.selectedLibraryPath) {
      setFeedback("请先选择视频库。", true);
      return;
    }
    if (libraryRunning()) {
      setFeedback("当前正在处理 " + displayName(selectedLibrary()) + "，请稍后再试。", true);
      return;
    }
    if (state.starting || state.saving) return;
    state.starting = true;
    renderRunButton();
    var reply;
    try {
      reply = await sendJSON("/api/library/auto-scan/run", { path: state.selectedLibraryPath });
    } catch (err) {
      reply = { ok: false, data: { error: text(err && err.message) } };
    }
    state.starting = false;
    if (!reply.ok) {
      renderRunButton();
      setFeedback(text(reply.data.error) || "执行自动扫描失败", true);
      return;
    }
    if (reply.data.status && typeof reply.data.status === "object") state.status = reply.data.status;
    state.historyPage = 1;
    setFeedback(text(reply.data.message) || "已开始执行自动扫描。");
    renderCurrent();
    renderRunButton();
    await load();
  });

  document.querySelectorAll("[data-auto-scan-tab]").forEach(function (node) {
    node.addEventListener("click", function () {
      var tab = node.getAttribute("data-auto-scan-tab");
      if (tab === state.tab) return;
      state.tab = tab;
      writeUrl();
      renderTabs();
    });
  });

  function scrollToList() {
    var nav = window.SelvaneSharedNav;
    if (nav && typeof nav.scrollToListTop === "function") nav.scrollToListTop(byId("autoScanHistoryList"), { offset: 12 });
  }

  function turnPage(delta) {
    var next = state.historyPage + delta;
    if (next < 1 || (state.historyTotalPages && next > state.historyTotalPages)) return;
    state.historyPage = next;
    loadState().then(scrollToList).catch(function (err) {
      setFeedback(text(err && err.message) || "加载自动扫描状态失败。", true);
    });
  }
  byId("autoScanPagerPrev").addEventListener("click", function () { turnPage(-1); });
  byId("autoScanPagerNext").addEventListener("click", function () { turnPage(1); });

  render();
  load();
})();
