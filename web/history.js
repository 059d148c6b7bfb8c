// The desktop history page: the library sidebar, the selected library's
// played videos sorted by recency or play time in the library's display
// mode, and a month calendar of daily plays from which one day can be
// picked. State, loads and the URL live in history_pages.js; this file
// draws them. Names and paths are user data and go in as text.
(function () {
  "use strict";
  var text = window.SelvaneDomBuilders.text;
  var byId = window.SelvaneDomBuilders.byId;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  var Q = window.SelvaneVideoListQuery;
  var H = window.SelvaneHistoryPages;
  if (!D || !W || !Q || !H) {
    console.error("[history] a shared module is missing");
    return;
  }
  var el = D.el;
  var button = D.button;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = Boolean(visibility && visibility.getMode() === "hidden");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("historyFeedback")) : function () {};
  var modalState = window.SelvaneModalState;
  var MODES = [["grid", "缩略图模式"], ["single", "单图模式"], ["minimal", "极简模式"]];
  var SORTS = [["recent", "最新播放"], ["duration", "播放时长"]];
  var WEEKDAYS = ["一", "二", "三", "四", "五", "六", "日"];

  var nodes = {
    label: byId("historySectionLabel"),
    count: byId("historyCount"),
    summary: byId("historySummary"),
    calendarButton: byId("historyCalendarButton"),
    separator: byId("historySortSeparator"),
    sorts: byId("historySortBar"),
    modes: byId("historyModeBar"),
    dateBar: byId("historyDateBar"),
    dateText: byId("historyDateText"),
    list: byId("historyList"),
    paging: byId("historyPaging"),
    calendar: byId("historyCalendar"),
    calendarTitle: byId("historyCalendarTitle"),
    calendarMonth: byId("historyCalendarMonth"),
    calendarPrev: byId("historyCalendarPrev"),
    calendarNext: byId("historyCalendarNext"),
    calendarSummary: byId("historyCalendarSummary"),
    calendarGrid: byId("historyCalendarGrid"),
  };

  var pages = H.create({
    mobile: false,
    hidden: hidden,
    render: render,
    renderCalendar: renderCalendar,
    onError: function (message, loaded) {
      setFeedback(message || "加载播放历史失败。", true);
      if (!loaded) {
        nodes.list.textContent = "";
        nodes.list.appendChild(el("p", "video-list-empty muted", message || "加载播放历史失败。"));
      }
    },
  });
  var state = pages.state;

  function libraryName() {
    return W.getLibraryDisplayName(pages.selectedLibrary() || state.libraryPath);
  }

  function render() {
    sidebar.render(state.libraries);
    renderControls();
    renderHeader();
    renderList();
    renderPaging();
  }

  function renderControls() {
    var filtered = Boolean(state.date);
    nodes.calendarButton.disabled = !state.libraryPath;
    nodes.calendarButton.title = state.libraryPath ? "查看当前月份播放日历" : "请先选择一个视频库";
    nodes.separator.classList.toggle("hidden", filtered);
    nodes.sorts.classList.toggle("hidden", filtered);
    nodes.sorts.textContent = "";
    SORTS.forEach(function (s) {
      var active = state.sort === s[0];
      var b = button("sort-button" + (active ? " active" : ""), s[1] + (active ? (state.direction === "asc" ? " ↑" : " ↓") : ""));
      b.setAttribute("data-sort", s[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.disabled = !state.libraryPath;
      b.addEventListener("click", function () { pages.chooseSort(s[0], "加载播放历史失败。"); });
      nodes.sorts.appendChild(b);
    });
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
    nodes.dateBar.classList.toggle("hidden", !filtered);
    nodes.dateText.textContent = filtered ? "当前只展示 " + H.dayLabel(state.date) + " 的播放记录。" : "";
  }

  async function chooseMode(mode) {
    if (!state.libraryPath || mode === state.thumbnailMode) return;
    try {
      var response = await fetch("/api/libraries/thumbnail-mode", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: state.libraryPath, mode: mode }),
      });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) throw new Error(text(data.error) || "更新视频展示模式失败。");
      setFeedback(text(data.message) || "已更新视频展示模式。");
    } catch (err) {
      setFeedback(text(err && err.message) || "更新视频展示模式失败。", true);
      return;
    }
    await pages.reload("加载播放历史失败。");
  }

  function playedSum() {
    return state.entries.reduce(function (sum, e) { return sum + (Number(e.totalPlayedSeconds) || 0); }, 0);
  }

  function renderHeader() {
    nodes.label.textContent = state.libraryPath ? libraryName() + " 的播放历史" : "播放历史";
    nodes.count.textContent = String(state.totalCount);
    if (!state.libraryPath) nodes.summary.textContent = "请选择一个视频库查看播放历史。";
    else if (state.date) {
      var summary = state.daySummary || {};
      var n = summary.videoCount !== undefined && summary.videoCount !== null ? Number(summary.videoCount) || 0 : state.totalCount;
      var seconds = summary.totalPlayedSeconds !== undefined && summary.totalPlayedSeconds !== null ? Number(summary.totalPlayedSeconds) || 0 : playedSum();
      nodes.summary.textContent = libraryName() + " 在 " + H.dayLabel(state.date) + " 共播放 " + n + " 个视频，累计时长 " + Q.formatDuration(seconds) + "。";
    } else {
      nodes.summary.textContent = "当前视频库已记录 " + state.totalCount + " 个视频的播放历史。可按最新播放或累计播放时长排序；当前第 " + state.page +
        " / " + Math.max(1, state.totalPages) + " 页。";
    }
  }

  function renderList() {
    nodes.list.textContent = "";
    nodes.list.className = "video-list history-list mode-" + state.displayMode;
    if (!state.libraryPath) {
      nodes.list.appendChild(el("p", "video-list-empty muted", "请选择一个视频库查看播放历史。"));
      return;
    }
    if (!state.entries.length) {
      nodes.list.appendChild(el("p", "video-list-empty muted", state.date ? "这一天没有播放记录。请选择其他日期，或返回全部历史。"
        : "这个视频库还没有播放历史。打开播放器后开始播放，历史会自动出现在这里。"));
      return;
    }
    state.entries.forEach(function (entry) { nodes.list.appendChild(entryCard(entry)); });
  }

  function playerLink(className, entry, second, content) {
    var a = el("a", className, content);
    a.href = pages.playerUrl(entry, second);
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    return a;
  }

  function picture(url, entry) {
    var img = el("img");
    img.src = W.appendVersion(url, text(entry.updatedAt) || text(entry.lastPlayedAt));
    img.alt = "";
    img.loading = "lazy";
    return img;
  }

  function stored(list, index) {
    var value = Array.isArray(list) ? list[index] : undefined;
    var n = Number(value);
    return value === undefined || value === null || value === "" || !isFinite(n) ? null : n;
  }

  function entryCard(entry) {
    var minimal = state.displayMode === "minimal";
    var card = el("article", "video-card history-card");
    card.setAttribute("data-code", text(entry.uniqueCode));
    var fileName = text(entry.fileName) || "未命名视频";
    var urls = (Array.isArray(entry.thumbnailUrls) ? entry.thumbnailUrls : []).map(text);
    if (state.displayMode === "single") {
      var preview = text(entry.coverThumbnailUrl) || text(entry.thumbnailUrl) || urls.find(Boolean) || "";
      var frame = playerLink("video-card-preview", entry, null);
      frame.setAttribute("aria-label", "播放 " + fileName);
      if (preview) frame.appendChild(picture(preview, entry));
      else frame.appendChild(el("span", "history-no-picture muted", "暂无缩略图"));
      card.appendChild(frame);
    }
    var head = el("div", "video-card-head");
    head.appendChild(playerLink("video-card-title", entry, null, fileName));
    card.appendChild(head);
    var facts = el("div", "video-card-meta history-facts");
    if (state.date) {
      facts.append(el("span", "", "当天播放 " + Q.formatDuration(entry.totalPlayedSeconds)),
        el("span", "", (minimal ? "首次 " : "首次播放 ") + W.formatDate(entry.firstPlayedAt)),
        el("span", "", (minimal ? "最后 " : "最后播放 ") + W.formatDate(entry.lastPlayedAt)));
    } else {
      facts.append(el("span", "", "总播放 " + Q.formatDuration(entry.totalPlayedSeconds)),
        el("span", "", (minimal ? "最近 " : "最近播放 ") + W.formatDate(entry.lastPlayedAt)),
        el("span", "", (minimal ? "停留 " : "最近停留 ") + Q.formatDuration(entry.lastPositionSeconds)));
    }
    card.appendChild(facts);
    if (minimal) return card;
    var meta = el("div", "video-card-meta");
    meta.append(el("span", "", "视频时长 " + Q.formatDuration(entry.durationSeconds)), el("span", "", "文件大小 " + W.formatBytes(entry.fileSize)),
      el("span", "", "码率 " + W.formatBitRate(entry.bitRate)), el("span", "", "更新于 " + W.formatDate(entry.updatedAt)));
    card.append(meta, el("p", "video-card-path muted", text(entry.currentPath)));
    if (state.displayMode === "grid" && urls.some(Boolean)) {
      var grid = el("div", "video-thumb-grid");
      urls.forEach(function (url, index) {
        if (!url) return;
        var second = stored(entry.thumbnailCaptureSeconds, index);
        if (second === null && index === 0) second = stored([entry.coverThumbnailSecond], 0);
        var link = playerLink("video-thumb", entry, second);
        link.setAttribute("aria-label", fileName + " 第 " + (index + 1) + " 张缩略图");
        link.appendChild(picture(url, entry));
        grid.appendChild(link);
      });
      card.appendChild(grid);
    }
    return card;
  }

  function renderPaging() {
    nodes.paging.textContent = "";
    if (!state.libraryPath || state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    var prev = button("ghost-button", "上一页");
    var next = button("ghost-button", "下一页");
    prev.disabled = state.page <= 1;
    next.disabled = state.page >= state.totalPages;
    prev.addEventListener("click", function () { goPage(-1); });
    next.addEventListener("click", function () { goPage(1); });
    nodes.paging.append(prev, el("span", "paging-text",
      "第 " + state.page + " 页 / 共 " + state.totalPages + " 页  ·  共 " + state.totalCount + " 条记录"), next);
  }

  async function goPage(delta) {
    await pages.goPage(delta, "加载播放历史失败。");
    if (window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(nodes.list);
  }

  // The calendar dialog

  function setCalendar(visible) {
    if (modalState) modalState.setVisible(nodes.calendar, visible);
    else {
      nodes.calendar.classList.toggle("hidden", !visible);
      nodes.calendar.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  function closeCalendar() {
    pages.closeCalendar();
    setCalendar(false);
  }

  function renderCalendar() {
    var cal = state.calendar;
    var month = H.monthLabel(cal.month);
    nodes.calendarTitle.textContent = libraryName() + " 的播放日历";
    nodes.calendarMonth.textContent = month;
    nodes.calendarPrev.disabled = nodes.calendarNext.disabled = cal.loading;
    nodes.calendarGrid.textContent = "";
    if (cal.loading) {
      nodes.calendarSummary.textContent = "正在加载当前月份的播放统计。";
      nodes.calendarGrid.appendChild(el("p", "muted history-calendar-note", "正在加载当前月份的播放统计。"));
      return;
    }
    if (cal.error) {
      nodes.calendarSummary.textContent = "当前月份播放统计暂时不可用，请稍后再试。";
      nodes.calendarGrid.appendChild(el("p", "history-calendar-note is-error", cal.error));
      return;
    }
    var played = cal.days.filter(function (d) { return Number(d.totalPlayedSeconds) > 0 || Number(d.videoCount) > 0; });
    var seconds = cal.days.reduce(function (sum, d) { return sum + (Number(d.totalPlayedSeconds) || 0); }, 0);
    var videos = cal.days.reduce(function (sum, d) { return sum + (Number(d.videoCount) || 0); }, 0);
    nodes.calendarSummary.textContent = month + " 共记录 " + played.length + " 天有播放，累计播放时长 " + Q.formatDuration(seconds) +
      "，累计视频日记录 " + videos + " 条。";
    WEEKDAYS.forEach(function (w) { nodes.calendarGrid.appendChild(el("span", "history-weekday", w)); });
    pages.monthCells().cells.forEach(function (cell) {
      if (!cell) {
        nodes.calendarGrid.appendChild(el("span", "history-day is-empty"));
        return;
      }
      var record = cell.record;
      var node = record ? button("history-day has-plays") : el("div", "history-day");
      node.setAttribute("data-date", cell.key);
      if (cell.isToday) node.classList.add("is-today");
      node.appendChild(el("strong", "history-day-number", String(cell.day)));
      node.appendChild(el("span", "history-day-state", record ? "有播放" : "无播放"));
      if (record) {
        var seconds_ = Number(record.totalPlayedSeconds) || 0;
        var n = Number(record.videoCount) || 0;
        if (seconds_ > 0 || n > 0) {
          node.appendChild(el("span", "history-day-fact", "播放总时长 " + Q.formatDuration(seconds_)));
          node.appendChild(el("span", "history-day-fact", "播放视频数量 " + n + " 个"));
        }
        node.setAttribute("aria-label", H.dayLabel(cell.key) + "，播放 " + Q.formatDuration(seconds_) + "，" + n + " 个视频");
        node.addEventListener("click", function () {
          closeCalendar();
          pages.setDate(cell.key, "加载播放历史失败。");
        });
      }
      nodes.calendarGrid.appendChild(node);
    });
  }

  nodes.calendarButton.addEventListener("click", function () {
    if (!state.libraryPath) {
      setFeedback("请先选择一个视频库，再查看播放日历。");
      return;
    }
    setCalendar(true);
    pages.openCalendar();
  });
  nodes.calendarPrev.addEventListener("click", function () { pages.stepMonth(-1); });
  nodes.calendarNext.addEventListener("click", function () { pages.stepMonth(1); });
  byId("historyCalendarClose").addEventListener("click", closeCalendar);
  byId("historyCalendarBackdrop").addEventListener("click", closeCalendar);
  window.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && state.calendar.open) closeCalendar();
  });
  byId("historyDateClear").addEventListener("click", function () { pages.setDate("", "加载播放历史失败。"); });

  var sidebarHeading = document.querySelector(".library-sidebar h2");
  if (hidden && sidebarHeading) sidebarHeading.textContent = "隐藏库";
  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: byId("libraryList"),
    countNode: byId("libraryCount"),
    getSelectedLibraryPath: function () { return state.libraryPath; },
    onSelectLibrary: function (library) { return pages.selectLibrary(library.rootPath, "加载播放历史失败。"); },
    reloadState: function (path) {
      if (path !== undefined && text(path) !== state.libraryPath) return pages.selectLibrary(path, "加载播放历史失败。");
      return pages.reload("加载播放历史失败。");
    },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  renderControls();
  nodes.paging.classList.add("hidden");
  pages.start("加载播放历史失败。");
})();
