// The mobile history page: the library chips, the sort buttons, two
// columns of played videos with their progress, and a calendar sheet of
// the month's daily plays from which one day can be picked. State, loads
// and the URL live in history_pages.js; the library comes from the URL,
// else the one remembered for the visibility mode. Names go in as text.
(function () {
  "use strict";
  var text = window.SelvaneDomBuilders.text;
  var byId = window.SelvaneDomBuilders.byId;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  var Q = window.SelvaneVideoListQuery;
  var H = window.SelvaneHistoryPages;
  if (!D || !W || !Q || !H) {
    console.error("[m/history] a shared module is missing");
    return;
  }
  var el = D.el;
  var button = D.button;
  var bar = window.SelvaneMobileLibraryBar;
  var hidden = text(new URLSearchParams(window.location.search).get("libraryVisibility")).toLowerCase() === "hidden" ||
    document.body.getAttribute("data-library-visibility") === "hidden";
  if (hidden) document.body.setAttribute("data-library-visibility", "hidden");
  var countFormat = new Intl.NumberFormat("zh-CN");
  var modalState = window.SelvaneModalState;
  var SORTS = [["recent", "最新播放"], ["duration", "播放时长"]];
  var WEEKDAYS = ["一", "二", "三", "四", "五", "六", "日"];

  var nodes = {
    count: byId("historyCount"),
    calendarButton: byId("historyCalendarButton"),
    sorts: byId("historySortBar"),
    dateBar: byId("historyDateBar"),
    dateText: byId("historyDateText"),
    feedback: byId("historyFeedback"),
    list: byId("historyList"),
    paging: byId("historyPaging"),
    prev: byId("historyPrev"),
    next: byId("historyNext"),
    pagingText: byId("historyPagingText"),
    calendar: byId("historyCalendar"),
    calendarMonth: byId("historyCalendarMonth"),
    calendarPrev: byId("historyCalendarPrev"),
    calendarNext: byId("historyCalendarNext"),
    calendarSummary: byId("historyCalendarSummary"),
    calendarGrid: byId("historyCalendarGrid"),
  };

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(nodes.feedback, message, isError);
    else nodes.feedback.textContent = message || "";
  }

  function storedPath() {
    try {
      return text(window.localStorage.getItem(window.SelvaneLibraryVisibility.selectedLibraryKey(hidden ? "hidden" : "visible")));
    } catch (err) {
      return "";
    }
  }

  function remember(path) {
    try {
      if (path) window.localStorage.setItem(window.SelvaneLibraryVisibility.selectedLibraryKey(hidden ? "hidden" : "visible"), path);
      else window.localStorage.removeItem(window.SelvaneLibraryVisibility.selectedLibraryKey(hidden ? "hidden" : "visible"));
    } catch (err) {
      // Storage is optional.
    }
  }

  var pages = H.create({
    mobile: true,
    hidden: hidden,
    initialLibraryPath: storedPath,
    onLoadStart: function () { setFeedback(""); },
    render: render,
    renderCalendar: renderCalendar,
    onError: function (message, loaded) {
      setFeedback(message || "历史页加载失败，请稍后重试。", true);
      if (!loaded) {
        nodes.list.textContent = "";
        nodes.list.appendChild(emptyState("播放历史暂时不可用", "请稍后刷新页面，或稍后再试。"));
        nodes.paging.classList.add("hidden");
      }
    },
    afterUrl: function (s) {
      window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: s.libraryPath } }));
    },
  });
  var state = pages.state;

  function emptyState(title, description, links) {
    var box = el("div", "mobile-empty-state");
    box.appendChild(el("strong", "", title));
    if (description) box.appendChild(el("p", "muted", description));
    if (links) {
      var row = el("div", "mobile-empty-links");
      links.forEach(function (l) {
        var a = el("a", "ghost-button", l[0]);
        a.href = l[1];
        row.appendChild(a);
      });
      box.appendChild(row);
    }
    return box;
  }

  function render() {
    if (state.loaded) remember(state.libraryPath);
    renderChips();
    nodes.count.textContent = countFormat.format(state.totalCount) + " 条";
    renderControls();
    renderList();
    renderPaging();
  }

  function renderControls() {
    var filtered = Boolean(state.date);
    nodes.calendarButton.disabled = !state.libraryPath;
    nodes.calendarButton.textContent = filtered ? "换一天" : "播放日历";
    nodes.sorts.classList.toggle("hidden", filtered);
    nodes.sorts.textContent = "";
    SORTS.forEach(function (s) {
      var active = state.sort === s[0];
      var b = button("mobile-sort-button" + (active ? " is-active" : ""), s[1] + (active ? (state.direction === "asc" ? " ↑" : " ↓") : ""));
      b.setAttribute("data-sort", s[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.disabled = !state.libraryPath;
      b.addEventListener("click", function () { pages.chooseSort(s[0], "更新播放历史失败。"); });
      nodes.sorts.appendChild(b);
    });
    nodes.dateBar.classList.toggle("hidden", !filtered);
    nodes.dateText.textContent = filtered ? "当前只展示 " + H.dayLabel(state.date) + " 的播放记录。" : "";
  }

  function renderChips() {
    if (!bar) return;
    bar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: hidden ? "先在桌面端把视频库切成隐藏，移动历史页这里就会自动出现。" : "先在桌面端添加视频库，移动历史页会自动出现内容。",
      showEmptyState: true,
      onSelect: function (path) { pages.selectLibrary(path, "切换视频库失败。"); },
      onLibrarySettingsChanged: function (change) {
        var path = change && change.action === "delete" && text(change.path) === state.libraryPath ? "" : state.libraryPath;
        return pages.selectLibrary(path, "切换视频库失败。");
      },
    });
  }

  function renderList() {
    nodes.list.textContent = "";
    if (!state.libraryPath) {
      nodes.list.appendChild(emptyState(hidden ? "还没有隐藏视频库" : "还没有视频库",
        hidden ? "先在桌面端把视频库设为隐藏，移动端历史页就能查看播放记录。" : "先在桌面端添加视频库，移动端历史页就能查看播放记录。",
        [["回到首页", hidden ? "./hidden-libraries.html" : "./"],
          ["去添加视频库", bar ? bar.buildAddLibraryPageUrl({ libraryVisibilityMode: hidden ? "hidden" : "visible" }) : "./add-library.html"]]));
      return;
    }
    if (!state.entries.length) {
      if (state.date) nodes.list.appendChild(emptyState("这一天还没有播放记录", "可以换一天查看，或返回全部历史。"));
      else nodes.list.appendChild(emptyState("当前库还没有播放历史", "一旦在任意设备播放过视频，历史页就会在这里保留播放记录。"));
      return;
    }
    state.entries.forEach(function (entry) { nodes.list.appendChild(entryCard(entry)); });
  }

  // Durations on narrow screens: "1h05" from one hour up, else "4:07".
  function compactDuration(value) {
    var n = Math.round(Number(value));
    if (!isFinite(n) || n <= 0) return "0:00";
    var h = Math.floor(n / 3600);
    var m = Math.floor((n % 3600) / 60);
    var s = n % 60;
    return h > 0 ? h + "h" + (m < 10 ? "0" : "") + m : m + ":" + (s < 10 ? "0" : "") + s;
  }

  function compactTime(value) {
    var date = text(value) ? new Date(value) : null;
    if (!date || isNaN(date.getTime())) return "--:--";
    return (date.getHours() < 10 ? "0" : "") + date.getHours() + ":" + (date.getMinutes() < 10 ? "0" : "") + date.getMinutes();
  }

  // A fact with its full text and the short form shown on narrow screens.
  function fact(full, compact) {
    var node = el("span", "mobile-history-fact");
    node.title = full;
    node.append(el("span", "fact-full", full), el("span", "fact-compact", compact));
    return node;
  }

  function entryCard(entry) {
    var link = el("a", "mobile-video-card mobile-history-card");
    link.href = pages.playerUrl(entry, null);
    link.setAttribute("data-code", text(entry.uniqueCode));
    var frame = el("div", "media-frame");
    var urls = (Array.isArray(entry.thumbnailUrls) ? entry.thumbnailUrls : []).map(text);
    var picture = text(entry.coverThumbnailUrl) || urls.find(Boolean) || text(entry.thumbnailUrl);
    if (picture) {
      var img = el("img");
      img.src = picture;
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "media-placeholder", "History"));
    }
    frame.appendChild(el("span", "mobile-video-badge", state.date ? "当天记录" : Q.formatDuration(entry.durationSeconds)));
    var position = Number(entry.lastPositionSeconds) || 0;
    var duration = Number(entry.durationSeconds) || 0;
    if (!state.date && position > 0 && duration > 0) {
      var percent = Math.min(100, Math.max(0, Math.round(position / duration * 100)));
      frame.appendChild(el("span", "mobile-history-percent", percent + "%"));
      var track = el("span", "mobile-history-progress");
      var fill = el("span", "mobile-history-progress-fill");
      fill.style.width = Math.max(8, percent) + "%";
      track.appendChild(fill);
      frame.appendChild(track);
    }
    link.appendChild(frame);
    var body = el("div", "mobile-video-body");
    var library = Q.lastSegment(entry.libraryPath) || "当前视频库";
    body.append(el("strong", "mobile-video-title", text(entry.fileName) || "未命名视频"),
      el("span", "mobile-video-subtitle muted", state.date ? library + " · " + W.formatDate(entry.lastPlayedAt)
        : library + " · 上次停留 " + Q.formatDuration(entry.lastPositionSeconds)));
    var facts = el("div", "mobile-history-facts");
    if (state.date) {
      facts.append(fact("当天播放 " + Q.formatDuration(entry.totalPlayedSeconds), "当天 " + compactDuration(entry.totalPlayedSeconds)),
        fact("首次播放 " + W.formatDate(entry.firstPlayedAt), "首次 " + compactTime(entry.firstPlayedAt)),
        fact("最后播放 " + W.formatDate(entry.lastPlayedAt), "最后 " + compactTime(entry.lastPlayedAt)));
    } else {
      facts.append(fact("总播放 " + Q.formatDuration(entry.totalPlayedSeconds), "总播放 " + compactDuration(entry.totalPlayedSeconds)),
        fact("最近播放 " + W.formatDate(entry.lastPlayedAt), "最近 " + compactTime(entry.lastPlayedAt)),
        fact("最近停留 " + Q.formatDuration(entry.lastPositionSeconds), "停留 " + compactDuration(entry.lastPositionSeconds)));
    }
    body.appendChild(facts);
    link.appendChild(body);
    return link;
  }

  function renderPaging() {
    if (!state.libraryPath || state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    nodes.prev.disabled = state.page <= 1;
    nodes.next.disabled = state.page >= state.totalPages;
    nodes.pagingText.textContent = "第 " + state.page + " 页 / 共 " + state.totalPages + " 页";
  }

  // The calendar sheet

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
    nodes.calendarMonth.textContent = month;
    nodes.calendarPrev.disabled = nodes.calendarNext.disabled = cal.loading;
    nodes.calendarGrid.textContent = "";
    if (cal.loading) {
      nodes.calendarSummary.textContent = "正在加载当前月份的播放数量。";
      return;
    }
    if (cal.error) {
      nodes.calendarSummary.textContent = cal.error;
      return;
    }
    var played = cal.days.filter(function (d) { return Number(d.videoCount) > 0 || Number(d.totalPlayedSeconds) > 0; });
    var videos = cal.days.reduce(function (sum, d) { return sum + (Number(d.videoCount) || 0); }, 0);
    nodes.calendarSummary.textContent = month + " 共记录 " + played.length + " 天有播放，共 " + videos + " 条播放记录。";
    WEEKDAYS.forEach(function (w) { nodes.calendarGrid.appendChild(el("span", "mobile-weekday", w)); });
    pages.monthCells().cells.forEach(function (cell) {
      if (!cell) {
        nodes.calendarGrid.appendChild(el("span", "mobile-day is-empty"));
        return;
      }
      var record = cell.record;
      var node = record ? button("mobile-day has-plays") : el("div", "mobile-day");
      node.setAttribute("data-date", cell.key);
      if (cell.isToday) node.classList.add("is-today");
      if (cell.key === state.date) node.classList.add("is-picked");
      node.appendChild(el("strong", "", String(cell.day)));
      if (record) {
        var n = Number(record.videoCount) || 0;
        node.appendChild(el("span", "mobile-day-count", String(n)));
        node.setAttribute("aria-label", H.dayLabel(cell.key) + "，" + n + " 条播放记录");
        node.addEventListener("click", function () {
          closeCalendar();
          pages.setDate(cell.key, "加载当日播放记录失败。");
        });
      }
      nodes.calendarGrid.appendChild(node);
    });
  }

  nodes.calendarButton.addEventListener("click", function () {
    if (!state.libraryPath) return;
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
  byId("historyDateClear").addEventListener("click", function () { pages.setDate("", "返回全部历史失败。"); });
  nodes.prev.addEventListener("click", function () { pages.goPage(-1, "加载上一页播放历史失败。"); });
  nodes.next.addEventListener("click", function () { pages.goPage(1, "加载下一页播放历史失败。"); });

  renderControls();
  nodes.paging.classList.add("hidden");
  pages.start("历史页加载失败，请稍后重试。");
})();
