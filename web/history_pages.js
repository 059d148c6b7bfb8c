// The playback history of one library, shared by the desktop and the mobile
// history pages: the page's state and URL, the loads of the full history
// (sorted by recency or play time) and of one day's plays, and the month
// calendar of daily play statistics. Weeks start on Monday. The pages draw;
// this module owns no markup, it only lays out the calendar's day cells and
// binds its controls, which both pages share. A reply of an older load is
// dropped.
(function () {
  "use strict";
  var text = window.SelvaneDomBuilders.text;
  if (window.SelvaneHistoryPages) return;
  if (!window.SelvanePlayerContext) {
    console.error("[history_pages] SelvanePlayerContext must load first");
    return;
  }

  var PAGE_SIZE = 20;
  var WEEKDAYS = ["一", "二", "三", "四", "五", "六", "日"];
  var SORTS = [["recent", "最新播放"], ["duration", "播放时长"]];
  var DAY_FORM = /^\d{4}-\d{2}-\d{2}$/;
  var dayFormat = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "numeric", day: "numeric" });
  var monthFormat = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "long" });

  var count = window.SelvaneDomBuilders.count;

  var pad = window.SelvaneDomBuilders.twoDigits;

  // The local date "YYYY-MM-DD" of a Date.
  function dayKey(date) {
    return date.getFullYear() + "-" + pad(date.getMonth() + 1) + "-" + pad(date.getDate());
  }

  function parseDay(key) {
    if (!DAY_FORM.test(text(key))) return null;
    var parts = key.split("-").map(Number);
    var date = new Date(parts[0], parts[1] - 1, parts[2]);
    return isNaN(date.getTime()) ? null : date;
  }

  // A day key as the zh-CN numeric year, month and day.
  function dayLabel(key) {
    var date = parseDay(key);
    return date ? dayFormat.format(date) : text(key);
  }

  function monthLabel(month) {
    return monthFormat.format(month);
  }

  function firstOfMonth(date) {
    return new Date(date.getFullYear(), date.getMonth(), 1);
  }

  // The cells of a month: empty cells before the first day so that weeks
  // start on Monday, then one cell per day with its record, if any.
  function monthCells(month, days, today) {
    var byDay = {};
    (Array.isArray(days) ? days : []).forEach(function (d) { byDay[text(d.playedOn)] = d; });
    var leading = (month.getDay() + 6) % 7;
    var last = new Date(month.getFullYear(), month.getMonth() + 1, 0).getDate();
    var todayKey = dayKey(today || new Date());
    var cells = [];
    for (var i = 0; i < leading; i += 1) cells.push(null);
    for (var day = 1; day <= last; day += 1) {
      var key = dayKey(new Date(month.getFullYear(), month.getMonth(), day));
      cells.push({ day: day, key: key, record: byDay[key] || null, isToday: key === todayKey });
    }
    return { leading: leading, cells: cells };
  }

  // config: mobile, hidden, initialLibraryPath(), onLoadStart(state),
  // render(state), renderCalendar(state), afterUrl(state).
  function create(config) {
    var mobile = Boolean(config.mobile);
    var start = new URLSearchParams(window.location.search);
    var startDate = text(start.get("date"));
    var state = {
      libraryPath: text(start.get("libraryPath")) || (config.initialLibraryPath ? text(config.initialLibraryPath()) : ""),
      sort: text(start.get("sort")) === "duration" ? "duration" : "recent",
      direction: text(start.get("direction")) === "asc" ? "asc" : "desc",
      date: DAY_FORM.test(startDate) && parseDay(startDate) ? startDate : "",
      daySummary: null,
      page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
      pageSize: PAGE_SIZE,
      totalCount: 0,
      totalPages: 0,
      entries: [],
      libraries: [],
      displayMode: "grid",
      thumbnailMode: "",
      loaded: false,
      calendar: { month: firstOfMonth(new Date()), loading: false, days: [], error: "", open: false },
    };
    var loadSeq = 0;
    var calendarSeq = 0;

    function selectedLibrary() {
      return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
    }

    // The page's URL keys; `always` writes the sort keys even at their defaults.
    function viewQuery(libraryPath, always) {
      var query = new URLSearchParams();
      if (config.hidden) query.set("libraryVisibility", "hidden");
      if (libraryPath) query.set("libraryPath", libraryPath);
      if (state.date) query.set("date", state.date);
      else {
        if (always || state.sort !== "recent") query.set("sort", state.sort);
        if (always || state.direction !== "desc") query.set("direction", state.direction);
      }
      if (state.page > 1) query.set("page", String(state.page));
      return query;
    }

    function writeUrl() {
      var search = viewQuery(state.libraryPath, false).toString();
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

    async function load() {
      var seq = ++loadSeq;
      if (config.onLoadStart) config.onLoadStart(state);
      var query = new URLSearchParams();
      if (config.hidden) query.set("libraryVisibility", "hidden");
      if (state.libraryPath) query.set("libraryPath", state.libraryPath);
      var data;
      if (state.date) {
        query.set("date", state.date);
        if (state.page > 1) query.set("page", String(state.page));
        data = await getOrFail("/api/history/daily/videos", query, "加载当日播放记录失败：");
      } else {
        query.set("sort", state.sort);
        query.set("direction", state.direction);
        if (state.page > 1) query.set("page", String(state.page));
        data = await getOrFail("/api/history/state", query, "加载播放历史失败：");
      }
      if (seq !== loadSeq) return false;
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.libraryPath = text(data.selectedLibraryPath);
      state.page = Math.max(1, count(data.page) || 1);
      state.pageSize = count(data.pageSize) || PAGE_SIZE;
      state.totalCount = count(data.totalCount);
      state.totalPages = count(data.totalPages);
      if (state.date) {
        state.entries = Array.isArray(data.videos) ? data.videos : [];
        state.daySummary = data.summary && typeof data.summary === "object" ? data.summary : null;
      } else {
        state.entries = Array.isArray(data.entries) ? data.entries : [];
        state.daySummary = null;
        state.sort = text(data.sort) === "duration" ? "duration" : "recent";
        state.direction = text(data.sortDirection) === "asc" ? "asc" : "desc";
      }
      var library = selectedLibrary();
      state.thumbnailMode = library ? text(library.thumbnailMode) : "";
      state.displayMode = state.thumbnailMode === "single" || state.thumbnailMode === "minimal" ? state.thumbnailMode : "grid";
      state.loaded = true;
      writeUrl();
      config.render(state);
      return true;
    }

    // Loads; a failure goes to the page with the fallback text.
    async function run(fallback) {
      try {
        await load();
      } catch (err) {
        config.onError(text(err && err.message) || fallback, state.loaded);
      }
    }

    function chooseSort(key, fallback) {
      if (key === state.sort) state.direction = state.direction === "asc" ? "desc" : "asc";
      else {
        state.sort = key === "duration" ? "duration" : "recent";
        state.direction = "desc";
      }
      state.page = 1;
      return run(fallback);
    }

    function setDate(key, fallback) {
      state.date = key;
      state.page = 1;
      return run(fallback);
    }

    function goPage(delta, fallback) {
      var next = state.page + delta;
      if (next < 1 || next > state.totalPages) return Promise.resolve();
      state.page = next;
      return run(fallback);
    }

    function selectLibrary(path, fallback) {
      state.libraryPath = text(path);
      state.page = 1;
      return run(fallback);
    }

    async function loadCalendar() {
      var cal = state.calendar;
      var seq = ++calendarSeq;
      cal.loading = true;
      cal.error = "";
      cal.days = [];
      config.renderCalendar(state);
      var month = cal.month;
      var query = new URLSearchParams();
      if (config.hidden) query.set("libraryVisibility", "hidden");
      if (state.libraryPath) query.set("libraryPath", state.libraryPath);
      query.set("startDate", dayKey(month));
      query.set("endDate", dayKey(new Date(month.getFullYear(), month.getMonth() + 1, 0)));
      try {
        var data = await getOrFail("/api/history/daily/state", query, "加载播放日历失败：");
        if (seq !== calendarSeq) return;
        cal.days = Array.isArray(data.days) ? data.days : [];
      } catch (err) {
        if (seq !== calendarSeq) return;
        cal.error = text(err && err.message) || "加载播放日历失败。";
      }
      cal.loading = false;
      config.renderCalendar(state);
    }

    // Desktop calendars open on the current month, phones on the filtered day's.
    function openCalendar() {
      var picked = mobile && state.date ? parseDay(state.date) : null;
      state.calendar.month = firstOfMonth(picked || new Date());
      state.calendar.open = true;
      return loadCalendar();
    }

    function stepMonth(delta) {
      var m = state.calendar.month;
      state.calendar.month = new Date(m.getFullYear(), m.getMonth() + delta, 1);
      return loadCalendar();
    }

    function closeCalendar() {
      calendarSeq += 1;
      state.calendar.open = false;
      state.calendar.loading = false;
    }

    // The sort buttons in `node`, the active one with its direction's arrow;
    // `classes`: [button class, class of the active one].
    function drawSortButtons(node, classes, fallback) {
      var D = window.SelvaneDomBuilders;
      node.textContent = "";
      SORTS.forEach(function (s) {
        var active = state.sort === s[0];
        var b = D.button(classes[0] + (active ? " " + classes[1] : ""), s[1] + (active ? (state.direction === "asc" ? " ↑" : " ↓") : ""));
        b.setAttribute("data-sort", s[0]);
        b.setAttribute("aria-pressed", active ? "true" : "false");
        b.disabled = !state.libraryPath;
        b.addEventListener("click", function () { chooseSort(s[0], fallback); });
        node.appendChild(b);
      });
    }

    // The month's grid: weekday heads, blanks before the first day and a
    // cell a day, a button where plays were recorded. `prefix` names the
    // classes ("<prefix>-weekday", "<prefix>-day"); `fill(node, cell)` adds
    // the page's texts; `pick(key)` runs when a played day is chosen.
    function drawMonthGrid(grid, prefix, fill, pick) {
      var D = window.SelvaneDomBuilders;
      WEEKDAYS.forEach(function (w) { grid.appendChild(D.el("span", prefix + "-weekday", w)); });
      monthCells(state.calendar.month, state.calendar.days, new Date()).cells.forEach(function (cell) {
        if (!cell) {
          grid.appendChild(D.el("span", prefix + "-day is-empty"));
          return;
        }
        var node = cell.record ? D.button(prefix + "-day has-plays") : D.el("div", prefix + "-day");
        node.setAttribute("data-date", cell.key);
        if (cell.isToday) node.classList.add("is-today");
        fill(node, cell);
        if (cell.record) node.addEventListener("click", function () { pick(cell.key); });
        grid.appendChild(node);
      });
    }

    // The calendar's own controls; `setVisible(open)` shows or hides it.
    // Returns the close action, which a picked day runs too.
    function bindCalendar(nodes, setVisible) {
      function close() {
        closeCalendar();
        setVisible(false);
      }
      nodes.calendarPrev.addEventListener("click", function () { stepMonth(-1); });
      nodes.calendarNext.addEventListener("click", function () { stepMonth(1); });
      nodes.calendarClose.addEventListener("click", close);
      nodes.calendarBackdrop.addEventListener("click", close);
      window.addEventListener("keydown", function (event) {
        if (event.key === "Escape" && state.calendar.open) close();
      });
      return close;
    }

    function playerUrl(entry, startSeconds) {
      var params = window.SelvanePlayerContext.paramsFromSearchParams(viewQuery(text(entry.libraryPath) || state.libraryPath, mobile));
      var url = window.SelvanePlayerContext.buildPlayerUrl({
        videoCode: entry.uniqueCode,
        startSeconds: startSeconds > 0 ? startSeconds : undefined,
        context: { source: "history", route: "/history.html", params: params },
      });
      return mobile ? url.replace(/^\//, "") : url;
    }

    return {
      state: state,
      start: function (fallback) { return run(fallback); },
      reload: run,
      chooseSort: chooseSort,
      setDate: setDate,
      goPage: goPage,
      selectLibrary: selectLibrary,
      selectedLibrary: selectedLibrary,
      openCalendar: openCalendar,
      drawSortButtons: drawSortButtons,
      drawMonthGrid: drawMonthGrid,
      bindCalendar: bindCalendar,
      playerUrl: playerUrl,
    };
  }

  window.SelvaneHistoryPages = Object.freeze({
    create: create, monthCells: monthCells, dayKey: dayKey, dayLabel: dayLabel, monthLabel: monthLabel,
  });
})();
