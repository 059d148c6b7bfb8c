// The subtitle pages: per library, the subtitle jobs of its videos in three
// tabs (running, completed, failed); a finished video's subtitles read as
// timed text whose times open the player there; a failed job retried; a
// video's subtitles deleted. The same script runs the desktop page (text
// viewer in a dialog) and the phone page under /m/ (a bottom sheet, kept in
// the URL). New jobs start from the players; the page does not poll.
(function () {
  "use strict";
  var P = window.SelvaneLibraryJobPage;
  var Cues = window.SelvaneSubtitleCues;
  if (!P || !Cues || !window.SelvaneDomBuilders) {
    console.error("subtitles page: SelvaneLibraryJobPage, SelvaneSubtitleCues or SelvaneDomBuilders is missing");
    return;
  }
  var el = window.SelvaneDomBuilders.el;
  var button = window.SelvaneDomBuilders.button;
  var text = P.text;
  var num = P.num;
  var mobile = P.mobile;

  var TABS = ["running", "completed", "failed"];
  var TAB_TEXT = { running: "正在运行", completed: "已完成", failed: "失败任务" };
  var EMPTY = mobile ? {
    running: [["未选择视频库", "请选择一个视频库查看运行中的字幕任务。"], ["当前没有运行中字幕任务", "发起字幕任务后，进度会在这里实时刷新。"]],
    completed: [["未选择视频库", "请选择一个视频库查看已完成字幕。"], ["当前库还没有完成字幕", "生成字幕后，这里会自动出现可查看的字幕结果。"]],
    failed: [["未选择视频库", "请选择一个视频库查看失败字幕任务。"], ["当前没有失败字幕任务", "失败任务会在这里保留，方便你重试。"]],
  } : {
    running: [["请选择一个视频库查看运行中的字幕任务。"], ["当前没有正在运行的字幕任务。"]],
    completed: [["请选择一个视频库查看已完成字幕。"], ["当前视频库还没有已完成的字幕任务。"]],
    failed: [["请选择一个视频库查看失败字幕任务。"], ["当前视频库没有失败的字幕任务。"]],
  };
  var countFormat = new Intl.NumberFormat("zh-CN");

  var byId = window.SelvaneDomBuilders.byId;

  var setFeedback = P.feedback("subtitleFeedback");
  var initial = new URLSearchParams(window.location.search);
  var state = {
    selectedLibraryPath: P.initialLibraryPath(),
    libraries: [],
    lists: { running: [], completed: [], failed: [] },
    aiReadiness: null,
    activeTab: initial.get("taskTab") === "running" || initial.get("taskTab") === "failed" ? initial.get("taskTab") : "completed",
    loaded: false,
    failedFirstLoad: false,
  };
  // The viewer: the open job, its sorted tracks, the shown kind, a request
  // counter that drops late replies, and per video the tracks and texts.
  var viewer = { job: null, tracks: [], kind: "", request: 0, preferredKind: {} };
  var cache = {};
  var urlViewerRequest = mobile && text(initial.get("subtitleVideoCode"))
    ? { code: text(initial.get("subtitleVideoCode")), kind: text(initial.get("subtitleTrack")) } : null;
  var loadSeq = 0;

  function readiness() {
    var subtitle = state.aiReadiness && state.aiReadiness.subtitle;
    return { ready: !subtitle || subtitle.ready !== false, message: text(subtitle && subtitle.message) };
  }

  function tabQueryValue() {
    return state.activeTab === "completed" ? "" : state.activeTab;
  }

  function writeUrl() {
    var open = mobile && viewer.job;
    P.rewriteUrl([
      ["libraryVisibility", P.hidden ? "hidden" : ""],
      ["libraryPath", state.selectedLibraryPath],
      ["taskTab", tabQueryValue()],
      ["subtitleVideoCode", open ? text(viewer.job.videoCode) : ""],
      ["subtitleTrack", open ? viewer.kind : ""],
    ], state.selectedLibraryPath);
  }

  function playerHref(entry, startSeconds) {
    var params = { libraryPath: text(entry.libraryPath) || state.selectedLibraryPath, libraryVisibility: P.hidden ? "hidden" : "" };
    if (mobile) params.taskTab = tabQueryValue();
    return P.playerUrl({
      videoCode: text(entry.videoCode),
      startSeconds: startSeconds === undefined ? undefined : Math.round(startSeconds * 1000) / 1000,
      source: "subtitles",
      route: "/subtitles.html",
      params: params,
    });
  }

  function nameLink(entry, className, fallback) {
    var name = text(entry.fileName) || fallback;
    if (!text(entry.videoCode)) return el("strong", className, name);
    return P.playerLink(className, name, playerHref(entry));
  }

  // Loading.
  async function loadState() {
    var seq = ++loadSeq;
    if (!mobile) writeUrl();
    var query = P.visibilityQuery();
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    var data = await P.getJSON("/api/subtitles/state?" + query.toString(), function (status, reply) {
      return text(reply.error) || (mobile ? "请求失败：" + status : "加载字幕任务失败");
    });
    if (seq !== loadSeq) return;
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    var known = state.libraries.some(function (l) { return text(l.rootPath) === state.selectedLibraryPath; });
    // The desktop keeps its own choice; one the server does not list (gone,
    // or of the other visibility) would show another library's jobs under it.
    if (mobile || !state.selectedLibraryPath || !known) state.selectedLibraryPath = text(data.selectedLibraryPath);
    state.aiReadiness = data.aiReadiness && typeof data.aiReadiness === "object" ? data.aiReadiness : null;
    state.lists = {
      running: Array.isArray(data.runningJobs) ? data.runningJobs : [],
      completed: Array.isArray(data.completedJobs) ? data.completedJobs : [],
      failed: Array.isArray(data.failedJobs) ? data.failedJobs : [],
    };
    state.loaded = true;
    state.failedFirstLoad = false;
    if (mobile) P.rememberLibraryPath(state.selectedLibraryPath);
    writeUrl();
    renderLibraries(state.libraries);
    render();
    if (mobile) syncViewerAfterLoad();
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

  function completedJob(code) {
    return state.lists.completed.find(function (j) { return text(j.videoCode) === code; }) || null;
  }

  function syncViewerAfterLoad() {
    if (viewer.job) {
      var job = completedJob(text(viewer.job.videoCode));
      if (!job) closeViewer();
      else if (text(job.updatedAt) !== text(viewer.job.updatedAt)) {
        delete cache[text(job.videoCode)];
        openViewer(job, viewer.kind);
      }
      return;
    }
    if (!urlViewerRequest) return;
    var request = urlViewerRequest;
    urlViewerRequest = null;
    var asked = completedJob(request.code);
    if (asked) openViewer(asked, request.kind);
    else writeUrl();
  }

  var renderLibraries = P.createLibraryList({
    getSelectedLibraryPath: function () { return state.selectedLibraryPath; },
    onSelect: function (path) {
      closeViewer();
      state.selectedLibraryPath = text(path);
      return load("切换视频库失败。", true);
    },
    reload: function (path) {
      closeViewer();
      state.selectedLibraryPath = text(path);
      return load("加载字幕任务失败。", true);
    },
    emptyDescription: {
      visible: "先在桌面端添加视频库，移动字幕页会自动出现内容。",
      hidden: "先在桌面端把视频库设为隐藏，移动字幕页就会自动出现内容。",
    },
    setFeedback: setFeedback,
  });

  // Drawing.
  function renderHeader() {
    var total = state.lists.running.length + state.lists.completed.length + state.lists.failed.length;
    var chip = byId("subtitleTotal");
    if (chip) chip.textContent = mobile ? countFormat.format(total) + " 项" : String(total);
    var name = state.selectedLibraryPath ? P.libraryName(state.libraries, state.selectedLibraryPath) : "";
    if (!mobile) {
      document.title = name ? name + " · 视频字幕" : "视频字幕";
      byId("subtitleTitle").textContent = document.title;
      byId("subtitleLead").textContent = name ? "查看当前视频库下的后台字幕任务、已完成字幕和失败任务，并支持断点续传。"
        : "按视频库查看后台字幕任务，包括运行中进度、已完成字幕和失败任务。";
      byId("subtitleSectionLabel").textContent = name ? name + " 的视频字幕" : "视频字幕";
    }
    var summary;
    if (!state.selectedLibraryPath) {
      summary = !mobile ? "请选择一个视频库查看字幕任务。" : P.hidden ? "先在桌面端选择一个隐藏视频库，移动端这里就会展示字幕任务。"
        : "先选择一个视频库，移动端这里就会展示字幕任务。";
    } else {
      var n = function (v) { return mobile ? countFormat.format(v) : String(v); };
      summary = "当前视频库共有 " + n(total) + " 个字幕任务：运行中 " + n(state.lists.running.length) + " 个，已完成 " +
        n(state.lists.completed.length) + " 个，失败 " + n(state.lists.failed.length) + " 个。";
      var ai = readiness();
      if (!ai.ready && ai.message) summary += " 当前字幕生成功能不可用：" + ai.message;
    }
    byId("subtitleSummary").textContent = summary;
  }

  function renderTabs() {
    TABS.forEach(function (tab) {
      var node = document.querySelector('[data-subtitle-tab="' + tab + '"]');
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
    if (mobile && state.failedFirstLoad && tab === "completed") texts = ["字幕页面暂时不可用", "请稍后刷新页面，或稍后再试。"];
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

  function badge(label, status) {
    var node = el("span", "task-badge", label);
    node.setAttribute("data-status", status);
    return node;
  }

  function runningCard(entry) {
    var value = P.percent(entry.progressCurrent, entry.progressTotal);
    var card = el("article", "task-card subtitle-card");
    card.setAttribute("data-video-code", text(entry.videoCode));
    var head = el("div", "task-card-head");
    head.append(mobile ? el("strong", "task-card-title", text(entry.fileName) || "未命名视频") : nameLink(entry, "task-card-title", ""),
      badge(value + "%", "running"));
    card.appendChild(head);
    var sep = mobile ? " " : "：";
    card.appendChild(el("p", "task-card-line task-card-stats", "开始" + sep + P.formatDate(entry.startedAt) + " · 更新" + sep +
      P.formatDate(entry.updatedAt) + " · 模型 " + (text(entry.model) || "默认")));
    card.appendChild(progressBar(value));
    card.appendChild(el("p", "task-card-line", (text(entry.message) || "后台正在生成字幕") + " · 进度 " + num(entry.progressCurrent) +
      "/" + num(entry.progressTotal)));
    if (text(entry.currentPath)) card.appendChild(el("p", "task-card-line subtitle-path muted", text(entry.currentPath)));
    return card;
  }

  function thumbnail(entry, version) {
    var src = P.versioned(entry.thumbnailUrl, version);
    if (!src) return null;
    var img = el("img");
    img.src = src;
    img.alt = "";
    img.loading = "lazy";
    return img;
  }

  function completedCardDesktop(entry) {
    var name = text(entry.fileName);
    var card = el("article", "subtitle-done-card");
    card.setAttribute("data-video-code", text(entry.videoCode));
    var remove = button("cache-delete", "×");
    remove.title = "删除字幕 " + name;
    remove.setAttribute("aria-label", "删除字幕 " + name);
    remove.addEventListener("click", function () { deleteSubtitle(entry, remove); });
    card.appendChild(remove);
    var img = thumbnail(entry, entry.updatedAt);
    if (img && text(entry.videoCode)) {
      var link = P.playerLink("cache-thumb", null, playerHref(entry));
      link.setAttribute("aria-label", name);
      link.appendChild(img);
      card.appendChild(link);
    }
    card.appendChild(nameLink(entry, "cache-name", ""));
    card.appendChild(el("p", "task-card-line muted", "完成于 " + P.formatDate(P.hasDate(entry.finishedAt) ? entry.finishedAt : entry.updatedAt)));
    var view = button("ghost-button subtitle-view", "查看文本字幕");
    view.addEventListener("click", function () { openViewer(entry); });
    card.appendChild(view);
    return card;
  }

  function completedCardMobile(entry) {
    var holder = el("div", "subtitle-mobile-done");
    holder.setAttribute("data-video-code", text(entry.videoCode));
    var link = el("a", "mobile-video-card");
    if (text(entry.videoCode)) link.href = playerHref(entry);
    var frame = el("div", "media-frame");
    var img = thumbnail(entry, text(entry.updatedAt) || text(entry.finishedAt));
    frame.appendChild(img || el("span", "media-placeholder", "CC"));
    link.appendChild(frame);
    var body = el("div", "mobile-video-body");
    var badges = el("div", "subtitle-badges");
    badges.append(badge("字幕", "running"), badge("已完成", "completed"));
    body.append(badges,
      el("strong", "mobile-video-title", text(entry.fileName) || "未命名视频"),
      el("span", "mobile-video-meta muted", "完成于 " + P.formatDate(P.hasDate(entry.finishedAt) ? entry.finishedAt : entry.updatedAt)),
      el("span", "mobile-video-meta muted", "字幕轨 " + num(entry.trackCount) + " 条 · 原文 " + (text(entry.detectedLanguage) || "未知")),
      el("span", "mobile-video-meta muted subtitle-path", text(entry.currentPath)));
    link.appendChild(body);
    holder.appendChild(link);
    var actions = el("div", "subtitle-mobile-actions");
    var view = button("ghost-button subtitle-view", "查看文本字幕");
    view.addEventListener("click", function () { openViewer(entry); });
    var remove = button("ghost-button cache-delete-text", "删除字幕");
    remove.addEventListener("click", function () { deleteSubtitle(entry, remove); });
    actions.append(view, remove);
    holder.appendChild(actions);
    return holder;
  }

  function failedCard(entry) {
    var card = el("article", "task-card subtitle-card");
    card.setAttribute("data-video-code", text(entry.videoCode));
    var head = el("div", "task-card-head");
    head.append(mobile ? el("strong", "task-card-title", text(entry.fileName) || "未命名视频") : nameLink(entry, "task-card-title", ""),
      badge("失败", "failed"));
    card.appendChild(head);
    card.appendChild(el("p", "task-card-line task-card-stats", "最近更新" + (mobile ? " " : "：") + P.formatDate(entry.updatedAt) +
      " · 原文 " + (text(entry.detectedLanguage) || "未知")));
    card.appendChild(el("p", "task-card-line task-card-error", text(entry.error) || text(entry.message) || "字幕生成失败"));
    if (mobile && text(entry.currentPath)) card.appendChild(el("p", "task-card-line subtitle-path muted", text(entry.currentPath)));
    var ai = readiness();
    var retry = button("ghost-button subtitle-retry", ai.ready ? "重试这个任务" : "等待 AI 就绪");
    if (!ai.ready) {
      retry.disabled = true;
      retry.title = ai.message;
    }
    retry.addEventListener("click", function () { generateSubtitle(entry, retry); });
    var actions = el("div", "task-card-actions");
    actions.appendChild(retry);
    card.appendChild(actions);
    return card;
  }

  function renderLists() {
    TABS.forEach(function (tab) {
      var panel = byId("subtitleList-" + tab);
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
        else panel.appendChild(mobile ? completedCardMobile(entry) : completedCardDesktop(entry));
      });
    });
  }

  function render() {
    renderHeader();
    renderTabs();
    renderLists();
  }

  // Actions.
  async function generateSubtitle(entry, control) {
    var ai = readiness();
    if (!ai.ready) {
      setFeedback(ai.message || "当前字幕生成功能尚未就绪。", "error");
      return;
    }
    if (mobile) control.disabled = true;
    try {
      var data = await P.postJSON("/api/videos/subtitles/generate", { videoCode: text(entry.videoCode) }, "发起字幕任务失败");
      setFeedback(text(data.message) || "已重新开始字幕任务。");
      await load("加载字幕任务失败。");
    } catch (err) {
      if (mobile) control.disabled = false;
      setFeedback(text(err && err.message) || "发起字幕任务失败。", true);
    }
  }

  async function confirmDelete(name) {
    if (mobile) {
      if (!window.confirm("确定要删除“" + name + "”的字幕吗？\n\n这会移除字幕文件和任务记录。")) return false;
      return window.confirm("最后确认：删除“" + name + "”的字幕？\n\n删除后无法恢复。");
    }
    if (!window.SelvaneConfirmDialog) {
      console.error("subtitles page: SelvaneConfirmDialog is missing");
      return false;
    }
    var common = { name: name, path: state.selectedLibraryPath, tone: "danger" };
    var first = await window.SelvaneConfirmDialog.show(Object.assign({
      title: "确认删除视频字幕",
      lead: "确定要删除“" + name + "”的字幕吗？",
      body: "这会从列表里移除这条字幕，并删除对应的字幕文件。",
      confirmLabel: "继续删除",
      cancelLabel: "我再想想",
    }, common));
    if (!first) return false;
    return window.SelvaneConfirmDialog.show(Object.assign({
      title: "最后确认删除字幕",
      lead: "最后确认：删除“" + name + "”的字幕",
      body: "删除后会清空这条字幕的文本轨、进度记录和下载文件，且无法恢复。",
      confirmLabel: "确认删除",
      cancelLabel: "取消",
    }, common));
  }

  async function deleteSubtitle(entry, control) {
    if (control.disabled) return;
    if (!(await confirmDelete(text(entry.fileName) || "这条字幕"))) return;
    var code = text(entry.videoCode);
    control.disabled = true;
    try {
      var data = await P.postJSON("/api/videos/subtitles/delete", { videoCode: code }, "删除视频字幕失败");
      delete cache[code];
      if (viewer.job && text(viewer.job.videoCode) === code) closeViewer();
      setFeedback(text(data.message) || "已删除视频字幕。");
      await load("加载字幕任务失败。");
    } catch (err) {
      setFeedback(text(err && err.message) || "删除视频字幕失败。", true);
    } finally {
      control.disabled = false;
    }
  }

  // The text viewer.
  var nodes = {
    root: byId("subtitleViewer"),
    title: byId("subtitleViewerTitle"),
    meta: byId("subtitleViewerMeta"),
    tracks: byId("subtitleViewerTracks"),
    content: byId("subtitleViewerContent"),
  };
  var lockedOffset = null;

  function showViewer(visible) {
    if (!mobile && window.SelvaneModalState) {
      window.SelvaneModalState.setVisible(nodes.root, visible);
      return;
    }
    nodes.root.classList.toggle("hidden", !visible);
    nodes.root.setAttribute("aria-hidden", visible ? "false" : "true");
    if (!mobile) return;
    // The phone sheet fixes the page at its offset unless a sheet of the
    // shell already holds it.
    var body = document.body;
    var held = body.classList.contains("mobile-dock-modal-open") || body.classList.contains("mobile-library-settings-modal-open");
    if (visible && lockedOffset === null && !held) {
      lockedOffset = Math.max(0, window.scrollY || 0);
      body.style.position = "fixed";
      body.style.top = -lockedOffset + "px";
      body.style.width = "100%";
      body.classList.add("subtitle-sheet-open");
    } else if (!visible && lockedOffset !== null) {
      body.style.position = "";
      body.style.top = "";
      body.style.width = "";
      body.classList.remove("subtitle-sheet-open");
      window.scrollTo(0, lockedOffset);
      lockedOffset = null;
    }
  }

  function closeViewer() {
    if (!viewer.job) return;
    viewer.job = null;
    viewer.tracks = [];
    viewer.kind = "";
    viewer.request += 1;
    showViewer(false);
    if (mobile) writeUrl();
  }

  function setContent(message) {
    nodes.content.replaceChildren(el("p", "muted subtitle-viewer-note", message));
  }

  function trackListFailure() {
    nodes.tracks.replaceChildren();
    if (mobile) {
      var box = el("div", "mobile-empty-state");
      box.append(el("strong", "", "加载字幕轨失败"), el("span", "muted", "请稍后重试，或重新触发字幕任务。"));
      nodes.tracks.appendChild(box);
    } else {
      nodes.tracks.appendChild(el("p", "muted subtitle-viewer-note", "加载字幕轨失败。"));
    }
  }

  async function loadTracks(code) {
    if (cache[code] && cache[code].tracks) return cache[code].tracks;
    var data = await P.getJSON("/api/videos/subtitles/state?code=" + encodeURIComponent(code), function (status, reply) {
      return text(reply.error) || (mobile ? "请求失败：" + status : "加载字幕轨失败");
    });
    var tracks = Cues.sortTracks(Array.isArray(data.tracks) ? data.tracks : []);
    cache[code] = { tracks: tracks, content: {} };
    return tracks;
  }

  async function openViewer(job, askedKind) {
    var code = text(job.videoCode);
    viewer.job = job;
    viewer.tracks = [];
    viewer.kind = "";
    var request = ++viewer.request;
    nodes.title.textContent = text(job.fileName) || "查看文本字幕";
    nodes.meta.textContent = "完成于 " + P.formatDate(P.hasDate(job.finishedAt) ? job.finishedAt : job.updatedAt) + " · 原文 " +
      (text(job.detectedLanguage) || "未知") + " · 点击时间跳转播放";
    nodes.tracks.replaceChildren(el("p", "muted subtitle-viewer-note", "正在加载字幕轨..."));
    setContent(mobile ? "正在加载字幕轨..." : "正在加载纯文本字幕...");
    showViewer(true);
    if (mobile) writeUrl();
    var tracks;
    try {
      tracks = await loadTracks(code);
    } catch (err) {
      if (request !== viewer.request) return;
      trackListFailure();
      setContent(text(err && err.message) || "加载字幕文本失败。");
      return;
    }
    if (request !== viewer.request) return;
    viewer.tracks = tracks;
    if (!tracks.length) {
      nodes.tracks.replaceChildren();
      setContent("当前视频还没有可显示的字幕轨。");
      return;
    }
    var preferred = mobile ? text(askedKind) || viewer.preferredKind[code] || "" : "";
    var first = tracks.find(function (t) { return text(t.kind) === preferred; }) || tracks[0];
    selectTrack(text(first.kind));
  }

  function renderTrackButtons() {
    nodes.tracks.replaceChildren();
    viewer.tracks.forEach(function (track) {
      var kind = text(track.kind);
      var node = button("ghost-button subtitle-track" + (kind === viewer.kind ? " is-active" : ""), text(track.label) || "字幕");
      node.setAttribute("aria-pressed", kind === viewer.kind ? "true" : "false");
      node.addEventListener("click", function () { selectTrack(kind); });
      nodes.tracks.appendChild(node);
    });
  }

  async function loadTrackText(code, track) {
    var entry = cache[code] || (cache[code] = { tracks: null, content: {} });
    var kind = text(track.kind);
    if (Object.prototype.hasOwnProperty.call(entry.content, kind)) return entry.content[kind];
    var raw = text(track.downloadUrl) || text(track.url);
    var url = P.versioned(raw, track.updatedAt);
    if (!url) throw new Error(mobile ? "当前字幕轨没有可读取的文本地址" : "加载字幕文本失败");
    var response = await fetch(url, { cache: "no-store" });
    if (!response.ok) throw new Error("加载字幕文本失败");
    entry.content[kind] = await response.text();
    return entry.content[kind];
  }

  function renderCues(job, parsed) {
    nodes.content.replaceChildren();
    if (parsed.cues.length) {
      var list = el("ol", "subtitle-cues");
      parsed.cues.forEach(function (cue) {
        var item = el("li", "subtitle-cue");
        var label = Cues.formatTime(cue.start);
        var time = P.playerLink("subtitle-cue-time", label, playerHref(job, cue.start));
        time.setAttribute("aria-label", "跳转到 " + label + " 播放");
        item.append(time, el("span", "subtitle-cue-text", cue.text));
        list.appendChild(item);
      });
      nodes.content.appendChild(list);
      return;
    }
    if (parsed.plainText) {
      nodes.content.appendChild(el("pre", "subtitle-plain-text", parsed.plainText));
      return;
    }
    setContent("这条字幕轨暂时没有可显示的字幕内容。");
  }

  async function selectTrack(kind) {
    var job = viewer.job;
    if (!job) return;
    var track = viewer.tracks.find(function (t) { return text(t.kind) === kind; });
    if (!track) return;
    var code = text(job.videoCode);
    viewer.kind = kind;
    viewer.preferredKind[code] = kind;
    var request = ++viewer.request;
    renderTrackButtons();
    if (mobile) writeUrl();
    setContent("正在加载" + (text(track.label) || "字幕") + "文本...");
    try {
      var content = await loadTrackText(code, track);
      if (request !== viewer.request) return;
      renderCues(job, Cues.parse(content));
    } catch (err) {
      if (request !== viewer.request) return;
      setContent(text(err && err.message) || "加载字幕文本失败。");
    }
  }

  byId("subtitleViewerClose").addEventListener("click", closeViewer);
  nodes.root.querySelector("[data-viewer-backdrop]").addEventListener("click", closeViewer);
  window.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && viewer.job) closeViewer();
  });

  TABS.forEach(function (tab) {
    var node = document.querySelector('[data-subtitle-tab="' + tab + '"]');
    if (!node) return;
    node.addEventListener("click", function () {
      state.activeTab = tab;
      render();
      writeUrl();
    });
  });

  render();
  load(mobile ? "字幕页面加载失败，请稍后重试。" : "加载字幕任务失败。", true);
})();
