// The duplicate videos pages: start a library's duplicate scan (an index
// of file fingerprints kept apart from the library's own scan), show its
// progress, and list the groups of files that share a fingerprint, each
// file linked to the player. The same script runs the desktop page and the
// phone page under /m/. The page does not poll: a running scan's progress
// shows when the page loads again.
(function () {
  "use strict";
  var P = window.SelvaneLibraryJobPage;
  if (!P || !window.SelvaneDomBuilders) {
    console.error("duplicate videos page: SelvaneLibraryJobPage or SelvaneDomBuilders is missing");
    return;
  }
  var el = window.SelvaneDomBuilders.el;
  var text = P.text;
  var num = P.num;
  var mobile = P.mobile;

  var byId = window.SelvaneDomBuilders.byId;

  var setFeedback = P.feedback("dupFeedback");
  var state = {
    selectedLibraryPath: P.initialLibraryPath(),
    libraries: [],
    status: null,
    summary: {},
    groups: [],
    activeTab: mobile && new URLSearchParams(window.location.search).get("tab") === "task" ? "task" : "groups",
  };
  var loadSeq = 0;

  function formatSize(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit += 1;
    }
    var digits = unit === 0 || n >= 100 ? 0 : n >= 10 ? 1 : 2;
    return n.toFixed(digits) + " " + units[unit];
  }

  function dateOr(value, fallback) {
    return P.hasDate(value) ? P.formatDate(value) : fallback;
  }

  function scanRunningHere() {
    return Boolean(state.selectedLibraryPath && state.status && state.status.running &&
      text(state.status.libraryPath) === state.selectedLibraryPath);
  }

  function statusOfLibrary() {
    return state.status && text(state.status.libraryPath) === state.selectedLibraryPath ? state.status : null;
  }

  function writeUrl() {
    P.rewriteUrl([
      ["libraryVisibility", P.hidden ? "hidden" : ""],
      ["libraryPath", state.selectedLibraryPath],
      ["tab", mobile && state.activeTab === "task" ? "task" : ""],
    ], state.selectedLibraryPath);
  }

  function playerHref(file) {
    var params = { libraryPath: state.selectedLibraryPath, libraryVisibility: P.hidden ? "hidden" : "" };
    if (mobile && state.activeTab === "task") params.tab = "task";
    return P.playerUrl({
      videoCode: text(file.uniqueCode),
      source: "duplicate-videos",
      route: mobile ? "/m/duplicate-videos.html" : "/duplicate-videos.html",
      params: params,
    });
  }

  async function loadState() {
    var seq = ++loadSeq;
    var query = P.visibilityQuery();
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    var data = await P.getJSON("/api/duplicate-videos/state?" + query.toString(), function (status) {
      return "加载重复视频状态失败：" + status;
    });
    if (seq !== loadSeq) return;
    state.selectedLibraryPath = text(data.selectedLibraryPath);
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.status = data.status && typeof data.status === "object" ? data.status : null;
    state.summary = data.summary && typeof data.summary === "object" ? data.summary : {};
    state.groups = Array.isArray(data.groups) ? data.groups : [];
    if (mobile) P.rememberLibraryPath(state.selectedLibraryPath);
    writeUrl();
    renderLibraries(state.libraries);
    render();
  }

  function load(fallback) {
    return loadState().catch(function (err) {
      setFeedback(text(err && err.message) || fallback, true);
    });
  }

  var renderLibraries = P.createLibraryList({
    getSelectedLibraryPath: function () { return state.selectedLibraryPath; },
    onSelect: function (path) {
      state.selectedLibraryPath = text(path);
      return load(mobile ? "切换视频库失败。" : "加载重复视频状态失败。");
    },
    reload: function (path) {
      state.selectedLibraryPath = text(path);
      return load("加载重复视频状态失败。");
    },
    emptyDescription: {
      visible: "先在桌面端添加视频库，移动端这里就会显示可扫描的视频库。",
      hidden: "先在桌面端把视频库设为隐藏，移动端这里就会显示可扫描的隐藏库。",
    },
    setFeedback: setFeedback,
  });

  function infoCard(label, value, note) {
    var card = el("div", "dup-info-card");
    card.append(el("span", "dup-info-label", label), el("strong", "dup-info-value", text(value) || "未提供"));
    if (text(note)) card.appendChild(el("span", "dup-info-note", text(note)));
    return card;
  }

  function renderSummary() {
    var box = byId("dupSummary");
    box.replaceChildren();
    byId("dupScanButton").disabled = !state.selectedLibraryPath || scanRunningHere();
    var label = byId("dupSectionLabel");
    if (!state.selectedLibraryPath) {
      if (label) label.textContent = "重复视频";
      box.appendChild(el("p", "muted dup-empty", "请选择一个视频库。"));
      return;
    }
    if (label) label.textContent = P.libraryName(state.libraries, state.selectedLibraryPath) + " 的重复视频";
    var s = state.summary;
    box.append(
      infoCard("重复分组", num(s.duplicateGroups) + " 组", "同一组内的视频拥有相同的视频指纹。"),
      infoCard("重复文件", num(s.duplicateVideos) + " 个", "统计的是所有属于重复分组的视频文件数量。"),
      infoCard("最近扫描", dateOr(s.lastScannedAt, "未扫描"), "这是独立重复视频扫描最近一次完成的时间。"));
  }

  function renderTabs() {
    var chips = {
      task: !state.selectedLibraryPath ? "未选择" : scanRunningHere() ? "扫描中" : "空闲",
      groups: String(state.groups.length),
    };
    ["task", "groups"].forEach(function (tab) {
      var node = document.querySelector('[data-dup-tab="' + tab + '"]');
      var active = tab === state.activeTab;
      node.classList.toggle("is-active", active);
      node.setAttribute(mobile ? "aria-pressed" : "aria-selected", active ? "true" : "false");
      node.querySelector(".task-tab-count").textContent = chips[tab];
      byId("dupPanel-" + tab).classList.toggle("hidden", !active);
    });
  }

  function renderTask() {
    var panel = byId("dupPanel-task");
    panel.replaceChildren();
    if (!state.selectedLibraryPath) {
      panel.appendChild(el("p", "muted dup-empty", "请选择一个视频库查看重复视频扫描任务。"));
      return;
    }
    var s = statusOfLibrary();
    if (!s) {
      panel.appendChild(el("p", "muted dup-empty", "当前这个视频库还没有重复视频扫描任务。"));
      return;
    }
    var grid = el("div", "dup-info-grid");
    grid.append(
      infoCard("当前状态", s.running ? "扫描中" : "空闲", s.message),
      infoCard("开始时间", dateOr(s.startedAt, "未知"), "重复视频扫描开始执行的时间。"),
      infoCard("已扫描视频", num(s.scannedVideos) + " 个", "已经检查并尝试生成指纹的视频文件数量。"),
      infoCard("已索引视频", num(s.indexedVideos) + " 个", "已经写入独立重复视频索引表的文件数量。"),
      infoCard("处理失败", num(s.failedVideos) + " 个", s.error));
    panel.appendChild(grid);
  }

  function fileRow(file, index) {
    var row = el("div", "dup-file");
    var head = el("div", "dup-file-head");
    var name = text(file.fileName);
    var shown = mobile ? name || "未命名视频" : name;
    var code = text(file.uniqueCode);
    var title;
    if (code) {
      title = P.playerLink("dup-file-name", shown, playerHref(file));
      title.setAttribute("aria-label", mobile ? "打开 " + (name || "视频") : "在新页面打开 " + name);
    } else {
      title = el("strong", "dup-file-name", shown);
    }
    head.appendChild(title);
    if (index === 0) head.appendChild(el("span", "dup-primary-chip", "主副本"));
    row.appendChild(head);
    row.appendChild(el("p", "dup-file-meta muted", [
      "大小 " + formatSize(file.fileSize),
      "创建时间 " + dateOr(file.fileCreatedAt, "未知"),
      "修改时间 " + dateOr(file.modTime, "未知"),
      "指纹模式 " + (text(file.sampleMode) === "full" ? "全量" : "10 段取样"),
    ].join("  |  ")));
    row.appendChild(el("p", "dup-file-path muted", text(file.filePath)));
    return row;
  }

  function renderGroups() {
    var line = byId("dupGroupsSummary");
    var list = byId("dupGroupList");
    list.replaceChildren();
    if (!state.selectedLibraryPath) {
      line.textContent = "请选择一个视频库查看重复视频结果。";
      list.appendChild(el("p", "muted dup-empty", "请选择一个视频库查看重复视频结果。"));
      return;
    }
    if (!state.groups.length) {
      line.textContent = num(state.summary.indexedVideos) > 0 ? "当前索引结果里没有发现重复视频。"
        : "还没有建立重复视频索引，请先点击“扫描重复视频”。";
      list.appendChild(el("p", "muted dup-empty", "当前没有重复视频分组。"));
      return;
    }
    line.textContent = "当前视频库发现 " + num(state.summary.duplicateGroups) + " 组重复视频，共 " +
      num(state.summary.duplicateVideos) + " 个文件。";
    state.groups.forEach(function (group) {
      var card = el("article", "dup-group");
      var head = el("div", "dup-group-head");
      head.append(el("strong", "dup-group-title", "重复组 · " + num(group.count) + " 个文件"),
        el("span", "dup-size-chip", formatSize(group.totalBytes)));
      card.appendChild(head);
      (Array.isArray(group.files) ? group.files : []).forEach(function (file, index) {
        card.appendChild(fileRow(file, index));
      });
      list.appendChild(card);
    });
  }

  function render() {
    renderSummary();
    renderTabs();
    renderTask();
    renderGroups();
  }

  async function startScan() {
    if (!state.selectedLibraryPath) {
      setFeedback("请先选择视频库。", true);
      return;
    }
    state.activeTab = "task";
    renderTabs();
    if (mobile) writeUrl();
    byId("dupScanButton").disabled = true;
    try {
      var data = await P.postJSON("/api/duplicate-videos/scan", { path: state.selectedLibraryPath }, "启动重复视频扫描失败");
      setFeedback(text(data.message) || "已开始扫描重复视频。");
      await load("加载重复视频状态失败。");
    } catch (err) {
      setFeedback(text(err && err.message) || "启动重复视频扫描失败。", true);
    }
    renderSummary();
  }

  ["task", "groups"].forEach(function (tab) {
    document.querySelector('[data-dup-tab="' + tab + '"]').addEventListener("click", function () {
      state.activeTab = tab;
      renderTabs();
      if (!mobile) return;
      writeUrl();
      renderGroups(); // the player links carry the tab
    });
  });
  byId("dupScanButton").addEventListener("click", startScan);

  render();
  load("加载重复视频状态失败。");
})();
