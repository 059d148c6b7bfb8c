// The 360p pages: per library, the 360p copies being made (progress,
// elapsed time, speed), the finished ones with their sizes, and the failed
// ones. Copies are started by playback; here they are cancelled, deleted or
// retried, and opened in the player (finished ones with the 360p source).
// The same script runs the desktop page and the phone page under /m/. The
// page does not poll: a reload shows the latest progress.
(function () {
  "use strict";
  var P = window.SelvaneLibraryJobPage;
  if (!P || !window.SelvaneDomBuilders) {
    console.error("playback cache page: SelvaneLibraryJobPage or SelvaneDomBuilders is missing");
    return;
  }
  var el = window.SelvaneDomBuilders.el;
  var button = window.SelvaneDomBuilders.button;
  var text = P.text;
  var num = P.num;
  var mobile = P.mobile;
  var carousel = window.SelvaneMobileThumbnailCarousel || null;
  if (mobile && !carousel) console.error("playback cache page: SelvaneMobileThumbnailCarousel is missing");

  var TABS = ["running", "ready", "failed"];
  var TAB_TEXT = { running: "正在运行", ready: "已完成", failed: "失败任务" };
  var EMPTY = mobile ? {
    running: [["未选择视频库", "请选择一个视频库查看运行中的 360p 任务。"], ["当前没有运行中任务", "发起 360p 生成后，进度会在这里实时刷新。"]],
    ready: [["未选择视频库", "请选择一个视频库查看已完成的 360p。"], ["当前库还没有 360p", "开始播放并触发 360p 生成后，这里会自动出现。"]],
    failed: [["未选择视频库", "请选择一个视频库查看失败任务。"], ["当前没有失败任务", "失败任务会在这里保留，方便你重试或删除。"]],
  } : {
    running: [["请选择一个视频库查看运行中的 360p 任务。"], ["当前没有正在运行的 360p 任务。"]],
    ready: [["请选择一个视频库查看已生成缓存。"], ["当前视频库还没有已生成的 360p。"]],
    failed: [["请选择一个视频库查看失败任务。"], ["当前视频库没有失败任务。"]],
  };
  var countFormat = new Intl.NumberFormat("zh-CN");

  var byId = window.SelvaneDomBuilders.byId;

  var setFeedback = P.feedback("cacheFeedback");
  var initialTab = new URLSearchParams(window.location.search).get("taskTab");
  var state = {
    selectedLibraryPath: P.initialLibraryPath(),
    libraries: [],
    lists: { running: [], ready: [], failed: [] },
    activeTab: initialTab === "running" || initialTab === "failed" ? initialTab : "ready",
    loaded: false,
    failedFirstLoad: false,
  };
  var loadSeq = 0;

  // Formats.
  function formatDuration(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "00:00";
    var total = Math.round(n);
    var h = Math.floor(total / 3600);
    var m = Math.floor((total % 3600) / 60);
    var s = total % 60;
    var two = function (x) { return String(x).padStart(2, "0"); };
    return (h > 0 ? two(h) + ":" : "") + two(m) + ":" + two(s);
  }

  function formatSpeed(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "未知倍率";
    return (n < 10 ? n.toFixed(1) : String(Math.round(n))) + "x 实时";
  }

  function formatSize(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit += 1;
    }
    return (unit === 0 || n >= 10 ? String(Math.round(n)) : n.toFixed(1)) + " " + units[unit];
  }

  function totalCount() {
    return state.lists.running.length + state.lists.ready.length + state.lists.failed.length;
  }

  function tabQueryValue() {
    return state.activeTab === "ready" ? "" : state.activeTab;
  }

  function writeUrl() {
    P.rewriteUrl([
      ["libraryVisibility", P.hidden ? "hidden" : ""],
      ["libraryPath", state.selectedLibraryPath],
      ["taskTab", tabQueryValue()],
    ], state.selectedLibraryPath);
  }

  function playerHref(entry) {
    var params = mobile
      ? { libraryPath: text(entry.libraryPath) || state.selectedLibraryPath, taskTab: tabQueryValue(), libraryVisibility: P.hidden ? "hidden" : "" }
      : { libraryPath: text(entry.libraryPath), libraryVisibility: P.hidden ? "hidden" : "" };
    return P.playerUrl({
      videoCode: text(entry.videoCode),
      quality: text(entry.status) === "ready" ? "low" : "",
      source: "playback-cache",
      route: "/playback-cache.html",
      params: params,
    });
  }

  function nameLink(entry, className) {
    var name = text(entry.fileName) || (mobile ? "未命名视频" : "");
    if (!text(entry.videoCode)) return el("strong", className, name);
    return P.playerLink(className, name, playerHref(entry));
  }

  // Loading.
  async function loadState() {
    var seq = ++loadSeq;
    var query = P.visibilityQuery();
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    var data = await P.getJSON("/api/playback-cache/state?" + query.toString(), function (status, reply) {
      return mobile ? text(reply.error) || "请求失败：" + status : "加载 360p 状态失败：" + status;
    });
    if (seq !== loadSeq) return;
    state.selectedLibraryPath = text(data.selectedLibraryPath);
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.lists = {
      running: Array.isArray(data.runningJobs) ? data.runningJobs : [],
      ready: Array.isArray(data.readyJobs) ? data.readyJobs : [],
      failed: Array.isArray(data.failedJobs) ? data.failedJobs : [],
    };
    state.loaded = true;
    state.failedFirstLoad = false;
    if (mobile) P.rememberLibraryPath(state.selectedLibraryPath);
    renderLibraries(state.libraries);
    render();
    writeUrl();
  }

  // `fresh`: a first load or another library, which clears the phone's
  // message; a reload after an action keeps the action's message.
  function load(fallback, fresh) {
    if (mobile && fresh) setFeedback("");
    return loadState().catch(function (err) {
      if (!state.loaded) {
        state.failedFirstLoad = true;
        render();
      }
      setFeedback(text(err && err.message) || fallback, true);
    });
  }

  function firstLoad() {
    return load(mobile ? "360p 视频页加载失败，请稍后重试。" : "360p 页面加载失败。", true);
  }

  var renderLibraries = P.createLibraryList({
    getSelectedLibraryPath: function () { return state.selectedLibraryPath; },
    onSelect: function (path) {
      state.selectedLibraryPath = text(path);
      return load("切换视频库失败。", true);
    },
    reload: function (path) {
      state.selectedLibraryPath = text(path);
      return load("加载 360p 状态失败。", true);
    },
    emptyDescription: {
      visible: "先在桌面端添加视频库，移动 360p 页面会自动出现内容。",
      hidden: "先在桌面端把视频库设为隐藏，移动 360p 页面就会自动出现内容。",
    },
    setFeedback: setFeedback,
  });

  // Drawing.
  function renderHeader() {
    var total = totalCount();
    var chip = byId("cacheTotal");
    if (chip) chip.textContent = mobile ? countFormat.format(total) + " 项" : String(total);
    var retryAll = byId("cacheRetryAll");
    if (retryAll) retryAll.disabled = !state.selectedLibraryPath || !state.lists.failed.length;
    if (mobile) return;
    var name = state.selectedLibraryPath ? P.libraryName(state.libraries, state.selectedLibraryPath) : "";
    document.title = name ? name + " · 360p视频" : "360p视频";
    byId("cacheTitle").textContent = document.title;
    byId("cacheLead").textContent = name
      ? "查看当前视频库下的 360p 生成进度、已生成 360p 和失败任务，并支持一键重试。"
      : "按视频库查看 360p 视频，包括运行中进度、已生成 360p 和失败任务。";
    byId("cacheSectionLabel").textContent = name ? name + " 的 360p 视频" : "360p视频";
    byId("cacheSummary").textContent = name
      ? "当前视频库共有 " + state.lists.running.length + " 个运行中任务、" + state.lists.ready.length + " 个已生成 360p、" +
        state.lists.failed.length + " 个失败任务。"
      : "请选择一个视频库查看 360p 视频。";
  }

  function renderTabs() {
    TABS.forEach(function (tab) {
      var node = document.querySelector('[data-cache-tab="' + tab + '"]');
      if (!node) return;
      var active = tab === state.activeTab;
      var count = state.lists[tab].length;
      node.classList.toggle("is-active", active);
      node.querySelector(".task-tab-count").textContent = String(count);
      if (mobile) node.setAttribute("aria-pressed", active ? "true" : "false");
      else {
        node.setAttribute("aria-selected", active ? "true" : "false");
        node.setAttribute("aria-label", TAB_TEXT[tab] + "，共 " + count + " 条任务");
      }
    });
  }

  function emptyState(tab) {
    var texts = EMPTY[tab][state.selectedLibraryPath ? 1 : 0];
    if (mobile && state.failedFirstLoad && tab === "ready") texts = ["360p 页面暂时不可用", "请稍后刷新页面，或稍后再试。"];
    if (!mobile) return el("p", "task-empty muted", texts[0]);
    var box = el("div", "mobile-empty-state");
    box.append(el("strong", "", texts[0]), el("span", "muted", texts[1]));
    return box;
  }

  function progressBar(value) {
    var bar = el("div", "cache-progress");
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    bar.setAttribute("aria-valuenow", String(value));
    var fill = el("span", "cache-progress-fill");
    fill.style.width = value + "%";
    bar.appendChild(fill);
    return bar;
  }

  function runningCard(entry) {
    var value = P.percent(entry.progressCurrent, entry.progressTotal);
    var card = el("article", "task-card cache-card");
    card.setAttribute("data-video-code", text(entry.videoCode));
    var head = el("div", "task-card-head");
    head.appendChild(nameLink(entry, "task-card-title cache-name"));
    var badge = el("span", "task-badge", value + "%");
    badge.setAttribute("data-status", "running");
    head.appendChild(badge);
    card.appendChild(head);
    var sep = mobile ? " " : "：";
    card.appendChild(el("p", "task-card-line task-card-stats", "开始" + sep + P.formatDate(entry.startedAt) + " · 更新" + sep +
      P.formatDate(entry.updatedAt) + " · 已运行 " + formatDuration(entry.elapsedSeconds) + " · " + formatSpeed(entry.speedRatio)));
    card.appendChild(progressBar(value));
    var total = num(entry.progressTotal) > 0 ? num(entry.progressTotal) : 100;
    card.appendChild(el("p", "task-card-line", "进度 " + num(entry.progressCurrent) + "/" + total +
      (mobile ? " · 目标 360p/550kbps" : " · 输出 360p / 550kbps")));
    if (!mobile && text(entry.currentPath)) card.appendChild(el("p", "task-card-line cache-path muted", text(entry.currentPath)));
    var actions = el("div", "task-card-actions");
    var cancel = button("ghost-button cache-cancel", "取消任务");
    cancel.addEventListener("click", function () { cancelJob(entry, cancel); });
    actions.appendChild(cancel);
    card.appendChild(actions);
    return card;
  }

  function readyCardDesktop(entry) {
    var name = text(entry.fileName);
    var card = el("article", "cache-ready-card");
    card.setAttribute("data-video-code", text(entry.videoCode));
    var remove = button("cache-delete", "×");
    remove.setAttribute("aria-label", "删除 " + name + " 的 360p");
    remove.title = "删除 " + name + " 的 360p";
    remove.addEventListener("click", function () { deleteEntry(entry, remove); });
    card.appendChild(remove);
    var thumb = P.versioned(entry.thumbnailUrl, entry.updatedAt);
    if (thumb && text(entry.videoCode)) {
      var link = P.playerLink("cache-thumb", null, playerHref(entry));
      link.setAttribute("aria-label", name);
      var img = el("img");
      img.src = thumb;
      img.alt = "";
      img.loading = "lazy";
      link.appendChild(img);
      card.appendChild(link);
    }
    card.appendChild(nameLink(entry, "cache-name"));
    var items = el("ul", "cache-facts");
    ["完成于 " + P.formatDate(P.hasDate(entry.finishedAt) ? entry.finishedAt : entry.updatedAt), "360p / 550kbps",
      "360p大小 " + formatSize(entry.fileSize), "原视频大小 " + formatSize(entry.sourceFileSize),
      "转码耗时 " + formatDuration(entry.elapsedSeconds), "平均速度 " + formatSpeed(entry.speedRatio),
      "原始时长 " + formatDuration(entry.durationSeconds)].forEach(function (item) {
      items.appendChild(el("li", "", item));
    });
    card.appendChild(items);
    return card;
  }

  function readyCardMobile(entry) {
    var holder = el("div", "cache-mobile-ready");
    holder.setAttribute("data-video-code", text(entry.videoCode));
    var link = el("a", "mobile-video-card");
    if (text(entry.videoCode)) link.href = playerHref(entry);
    var version = text(entry.updatedAt) || text(entry.finishedAt);
    var urls = carousel ? carousel.getThumbnailUrls(entry).map(function (u) { return P.versioned(u, version); }).filter(Boolean) : [];
    var picture = P.versioned(text(entry.coverThumbnailUrl) || text(entry.thumbnailUrl) || text((entry.thumbnailUrls || [])[0]), version);
    var frame = el("div", "media-frame");
    if (picture) {
      var img = el("img");
      img.src = picture;
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "media-placeholder", "360P"));
    }
    frame.appendChild(el("span", "mobile-video-badge", formatDuration(entry.durationSeconds)));
    if (carousel && picture && urls.length > 1) {
      var toggle = el("div");
      toggle.innerHTML = carousel.renderToggle(true); // fixed markup of the carousel module, no data
      if (toggle.firstChild) frame.appendChild(toggle.firstChild);
    }
    link.appendChild(frame);
    var body = el("div", "mobile-video-body");
    body.append(
      el("strong", "mobile-video-title", text(entry.fileName) || "未命名视频"),
      el("span", "mobile-video-meta muted", "转码耗时 " + formatDuration(entry.elapsedSeconds)),
      el("span", "mobile-video-meta muted", "完成 " + P.formatDate(P.hasDate(entry.finishedAt) ? entry.finishedAt : entry.updatedAt)),
      el("span", "mobile-video-meta muted", "360p视频 " + formatSize(entry.fileSize)),
      el("span", "mobile-video-meta muted", "原始视频 " + formatSize(entry.sourceFileSize)));
    link.appendChild(body);
    if (carousel && picture && urls.length > 1) {
      carousel.bindCard(link, { key: carousel.buildKey(entry), urls: urls, initialUrl: picture });
    }
    holder.appendChild(link);
    var remove = button("ghost-button cache-delete-text", "删除 360p");
    remove.addEventListener("click", function () { deleteEntry(entry, remove); });
    holder.appendChild(remove);
    return holder;
  }

  function failedCard(entry) {
    var name = text(entry.fileName);
    var card = el("article", "task-card cache-card");
    card.setAttribute("data-video-code", text(entry.videoCode));
    var head = el("div", "task-card-head");
    head.appendChild(nameLink(entry, "task-card-title cache-name"));
    var side = el("div", "task-card-head-side");
    var badge = el("span", "task-badge", "失败");
    badge.setAttribute("data-status", "failed");
    side.appendChild(badge);
    head.appendChild(side);
    card.appendChild(head);
    card.appendChild(el("p", "task-card-line task-card-stats", "最近更新" + (mobile ? " " : "：") + P.formatDate(entry.updatedAt) +
      " · 已运行 " + formatDuration(entry.elapsedSeconds) + " · " + formatSpeed(entry.speedRatio)));
    card.appendChild(el("p", "task-card-line task-card-error", text(entry.error) || "生成 360p 失败"));
    var actions = el("div", "task-card-actions");
    var retry = button("ghost-button cache-retry", "重试这个任务");
    retry.addEventListener("click", function () { retryJobs(text(entry.videoCode)); });
    actions.appendChild(retry);
    var remove;
    if (mobile) {
      remove = button("ghost-button cache-delete-text", "删除失败记录");
      actions.appendChild(remove);
    } else {
      remove = button("cache-delete", "×");
      remove.setAttribute("aria-label", "删除 " + name + " 的 360p 任务");
      remove.title = "删除 " + name + " 的 360p 任务";
      side.appendChild(remove);
    }
    remove.addEventListener("click", function () { deleteEntry(entry, remove); });
    card.appendChild(actions);
    return card;
  }

  function renderLists() {
    if (carousel) carousel.stopAll();
    TABS.forEach(function (tab) {
      var panel = byId("cacheList-" + tab);
      panel.classList.toggle("hidden", tab !== state.activeTab);
      panel.replaceChildren();
      var entries = state.lists[tab];
      if (!entries.length) {
        panel.appendChild(emptyState(tab));
        return;
      }
      entries.forEach(function (entry) {
        if (tab === "running") panel.appendChild(runningCard(entry));
        else if (tab === "failed") panel.appendChild(failedCard(entry));
        else panel.appendChild(mobile ? readyCardMobile(entry) : readyCardDesktop(entry));
      });
    });
  }

  function render() {
    renderHeader();
    renderTabs();
    renderLists();
  }

  // Actions.
  async function retryJobs(videoCode) {
    if (!state.selectedLibraryPath) return;
    try {
      var data = await P.postJSON("/api/playback-cache/retry", { libraryPath: state.selectedLibraryPath, videoCode: videoCode }, "重试 360p 任务失败");
      setFeedback(text(data.message) || "已重新开始失败任务。");
      await load("加载 360p 状态失败。");
    } catch (err) {
      setFeedback(text(err && err.message) || "重试 360p 任务失败", true);
    }
  }

  async function confirmDialog(options) {
    if (!window.SelvaneConfirmDialog) {
      console.error("playback cache page: SelvaneConfirmDialog is missing");
      return false;
    }
    return window.SelvaneConfirmDialog.show(options);
  }

  async function cancelJob(entry, control) {
    var name = text(entry.fileName) || "该视频";
    var ok = mobile ? window.confirm("确定要取消“" + name + "”的 360p 任务吗？") : await confirmDialog({
      title: "确认取消 360p 任务",
      lead: "确定要取消“" + name + "”的 360p 任务吗？",
      body: "取消后会停止当前后台生成；如果之后还需要 360p，需要重新发起生成。",
      name: name,
      path: text(entry.libraryPath),
      confirmLabel: "继续取消",
      cancelLabel: "先不取消",
      tone: "warning",
    });
    if (!ok) return;
    control.disabled = true;
    try {
      var data = await P.postJSON("/api/playback-cache/cancel",
        { libraryPath: text(entry.libraryPath) || state.selectedLibraryPath, videoCode: text(entry.videoCode) }, "取消 360p 任务失败。");
      setFeedback(text(data.message) || "已取消 360p 任务。");
      await load("加载 360p 状态失败。");
    } catch (err) {
      control.disabled = false;
      setFeedback(text(err && err.message) || "取消 360p 任务失败。", true);
    }
  }

  async function confirmDelete(entry) {
    var name = text(entry.fileName) || "该视频";
    var failed = text(entry.status) === "failed";
    if (mobile) {
      var first = failed ? "确定要删除“" + name + "”的失败任务吗？\n\n如果存在残留 360p 缓存文件也会一并删除。"
        : "确定要删除“" + name + "”的 360p 缓存吗？\n\n原视频不会受影响。";
      if (!window.confirm(first)) return false;
      return window.confirm(failed ? "最后确认：删除“" + name + "”的失败任务记录？" : "最后确认：删除“" + name + "”的 360p 缓存？");
    }
    var common = { name: name, path: text(entry.currentPath), tone: "danger" };
    var ok = await confirmDialog(Object.assign({}, common, failed ? {
      title: "确认删除失败任务",
      lead: "确定要删除“" + name + "”的 360p 失败任务吗？",
      body: "这会移除失败任务记录；如果有残留的 360p 缓存文件，也会一并删除，不会影响原视频。删除前还需要你再确认一次。",
    } : {
      title: "确认删除 360p",
      lead: "确定要删除“" + name + "”的 360p 吗？",
      body: "这只会移除 360p 缓存文件，不会影响原视频；删除前还需要你再确认一次。",
    }, { confirmLabel: "继续删除", cancelLabel: "我再想想" }));
    if (!ok) return false;
    return confirmDialog(Object.assign({}, common, failed ? {
      title: "最后确认删除失败任务",
      lead: "最后确认：删除“" + name + "”的 360p 失败任务",
      body: "删除后这条失败任务会从列表中移除；如果之后还需要 360p，需要重新发起生成。",
    } : {
      title: "最后确认删除 360p",
      lead: "最后确认：删除“" + name + "”的 360p",
      body: "删除后该视频将回到“未生成 360p”状态，播放器中的 360p 播放源也会消失，且需要重新生成才能恢复。",
    }, { confirmLabel: "确认删除", cancelLabel: "取消" }));
  }

  async function deleteEntry(entry, control) {
    var libraryPath = text(entry.libraryPath) || state.selectedLibraryPath;
    if (mobile && (!text(entry.videoCode) || !libraryPath)) return;
    if (!(await confirmDelete(entry))) return;
    control.disabled = true;
    try {
      var data = await P.postJSON("/api/playback-cache/delete", { libraryPath: libraryPath, videoCode: text(entry.videoCode) }, "删除 360p 失败。");
      setFeedback(text(data.message) || "已删除 360p。");
      await load("加载 360p 状态失败。");
    } catch (err) {
      setFeedback(text(err && err.message) || "删除 360p 失败。", true);
    } finally {
      control.disabled = false;
    }
  }

  TABS.forEach(function (tab) {
    var node = document.querySelector('[data-cache-tab="' + tab + '"]');
    if (!node) return;
    node.addEventListener("click", function () {
      state.activeTab = tab;
      render();
      writeUrl();
    });
  });
  var retryAll = byId("cacheRetryAll");
  if (retryAll) retryAll.addEventListener("click", function () { retryJobs(""); });
  window.addEventListener("pagehide", function () { if (carousel) carousel.stopAll(); });

  render();
  firstLoad();
})();
