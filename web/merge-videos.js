// The merge pages: the merged videos of one library (rename, delete), and a
// picker over the library's clips where the user selects clips, puts them in
// order and starts a merge job that the server runs in the background. The
// picker polls the job while it runs and is open; a finished job reloads the
// list and highlights its result. One script for the desktop page (sidebar)
// and the phone page under /m/ (library chips).
(function () {
  "use strict";
  var dom = window.SelvaneDomBuilders;
  if (!dom) {
    console.error("merge videos: SelvaneDomBuilders is missing");
    return;
  }
  if (!dom.requireModules("merge-videos.js", ["SelvaneJsonRequests", "SelvaneLibraryVisibility", "SelvaneWebShared"])) return;
  var el = dom.el;
  var button = dom.button;
  var byId = dom.byId;
  var text = dom.text;
  var lastSegment = dom.lastSegment;
  var visibility = window.SelvaneLibraryVisibility;
  var postJSON = window.SelvaneJsonRequests.postJSON;
  var mobile = window.location.pathname.indexOf("/m/") === 0;
  var hidden = visibility.isHidden();
  var PAGE_SIZE = 10;
  var POLL_MS = 2000;

  var num = dom.number;

  var feedbackNode = byId("mergeFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { if (feedbackNode) feedbackNode.textContent = message || ""; };
  if (!window.SelvaneFeedback) console.error("merge videos: SelvaneFeedback is missing");

  var state = {
    libraryPath: text(new URLSearchParams(window.location.search).get("libraryPath")) || visibility.readSelectedLibraryPath(),
    libraries: [],
    mergedVideos: [],
    latestUrl: "",
    clips: [],
    clipsLoading: false,
    clipsFailed: false,
    selection: [],
    selectedClips: {},
    page: 1,
    query: "",
    tab: "all",
    dragKey: "",
    job: null,
    pollTimer: 0,
    pickerOpen: false,
  };

  function libraryName() {
    var path = state.libraryPath;
    var library = state.libraries.find(function (l) { return l.rootPath === path; });
    return (library && text(library.displayName)) || lastSegment(path) || "未命名视频库";
  }

  function clipKey(clip) { return text(clip.videoCode) + "::" + text(clip.url); }

  var pad = dom.twoDigits;

  function formatDuration(value) {
    var total = Math.floor(num(value));
    if (total <= 0) return "00:00";
    var h = Math.floor(total / 3600);
    var m = Math.floor((total % 3600) / 60);
    var s = total % 60;
    return (h > 0 ? pad(h) + ":" : "") + pad(m) + ":" + pad(s);
  }

  function formatSize(value) {
    var n = num(value);
    if (n <= 0) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i += 1;
    }
    var digits = i === 0 || n >= 100 ? 0 : n >= 10 ? 1 : 2;
    return n.toFixed(digits) + " " + units[i];
  }

  function formatDate(value) {
    var raw = text(value);
    if (!raw) return "未知时间";
    var date = new Date(raw);
    return isNaN(date.getTime()) ? "未知时间" : date.toLocaleString("zh-CN");
  }

  // Only addresses of this server go into href and src.
  var localUrl = window.SelvaneWebShared.localUrl;

  function withVersion(url, version) {
    return window.SelvaneWebShared.appendVersion(localUrl(url), version);
  }

  function playerUrl(clip) {
    var ctx = window.SelvanePlayerContext;
    if (!ctx) {
      console.error("merge videos: SelvanePlayerContext is missing");
      return "";
    }
    var params = { libraryPath: text(clip.libraryPath), kind: "clip" };
    if (hidden) params.libraryVisibility = "hidden";
    var start = num(clip.startSecond);
    var url = ctx.buildPlayerUrl({
      videoCode: text(clip.videoCode),
      startSeconds: start > 0 ? start : undefined,
      context: { source: "merge-videos", route: "/merge-videos.html", params: params },
    });
    return mobile && url.charAt(0) === "/" ? "." + url : url;
  }

  function visibilityQuery() {
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    return query;
  }

  // A failure reads "<prefix><status>", whatever the server's error says.
  async function getOrFail(path, query, failurePrefix, noStore) {
    var reply = await window.SelvaneJsonRequests.sendJSON(path + "?" + query.toString(), undefined,
      noStore ? { cache: "no-store" } : {});
    if (!reply.ok) throw new Error(failurePrefix + reply.status);
    return reply.data;
  }

  function writeUrl() {
    var query = visibilityQuery();
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    var search = query.toString();
    var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
    window.history.replaceState(window.history.state, "", next);
    // The phone bridge announces every URL change itself.
    if (!window.__selvaneMobileBridgeBound) {
      window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: state.libraryPath } }));
    }
  }

  // ---- Loading ----------------------------------------------------------

  var loadSeq = 0;

  async function loadMergedVideos() {
    if (!state.libraryPath) {
      state.mergedVideos = [];
      return;
    }
    var query = visibilityQuery();
    query.set("libraryPath", state.libraryPath);
    var data = await getOrFail("/api/merge-videos/state", query, "加载合并结果失败：", false);
    state.mergedVideos = Array.isArray(data.mergedVideos) ? data.mergedVideos : [];
    if (state.latestUrl && !state.mergedVideos.some(function (v) { return text(v.url) === state.latestUrl; })) {
      state.latestUrl = "";
    }
  }

  async function loadState() {
    var seq = ++loadSeq;
    var query = visibilityQuery();
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    var nav = await getOrFail("/api/libraries/nav-state", query, "加载失败：", true);
    if (seq !== loadSeq) return;
    state.libraries = Array.isArray(nav.libraries) ? nav.libraries : [];
    state.libraryPath = text(nav.selectedLibraryPath);
    visibility.writeSelectedLibraryPath(state.libraryPath);
    state.job = null;
    state.mergedVideos = [];
    state.latestUrl = "";
    stopPolling();
    await loadMergedVideos();
    if (seq !== loadSeq) return;
    renderLibraries();
    renderHeading();
    renderResults();
    renderPicker();
    writeUrl();
  }

  async function reloadMergedVideos() {
    await loadMergedVideos();
    renderHeading();
    renderResults();
  }

  function run(promise, fallback) {
    return promise.catch(function (err) {
      setFeedback(text(err && err.message) || fallback, true);
    });
  }

  function resetPicker() {
    state.clips = [];
    state.page = 1;
    state.query = "";
    state.tab = "all";
    state.selection = [];
    state.selectedClips = {};
    byId("mergeSearchInput").value = "";
    closePicker();
  }

  function selectLibrary(path) {
    if (text(path) !== state.libraryPath) resetPicker();
    state.libraryPath = text(path);
    return run(loadState(), "加载合并短视频页面失败。");
  }

  // ---- Library list ------------------------------------------------------

  var sidebar = null;
  if (!mobile) {
    if (!window.SelvaneLibrarySidebar) console.error("merge videos: SelvaneLibrarySidebar is missing");
    else {
      sidebar = window.SelvaneLibrarySidebar.create({
        listNode: byId("libraryList"),
        countNode: byId("libraryCount"),
        getSelectedLibraryPath: function () { return state.libraryPath; },
        onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
        reloadState: function (path) {
          if (text(path) !== state.libraryPath) resetPicker();
          state.libraryPath = text(path);
          return run(loadState(), "加载合并短视频页面失败。");
        },
        setFeedback: setFeedback,
      });
    }
  }

  function renderLibraries() {
    if (sidebar) {
      sidebar.render(state.libraries);
      return;
    }
    if (!mobile) return;
    if (!window.SelvaneMobileLibraryBar) {
      console.error("merge videos: SelvaneMobileLibraryBar is missing");
      return;
    }
    window.SelvaneMobileLibraryBar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: "先在首页或“增加视频库”里添加视频库。",
      showEmptyState: true,
      onSelect: function (path) { return selectLibrary(path); },
      onLibrarySettingsChanged: function (change) {
        var next = state.libraryPath;
        if (change && change.action === "delete" && text(change.path) === state.libraryPath) next = "";
        if (next !== state.libraryPath) resetPicker();
        state.libraryPath = next;
        return run(loadState(), "加载合并短视频页面失败。");
      },
    });
  }

  // ---- Heading and merged videos ------------------------------------------

  function renderHeading() {
    var has = Boolean(state.libraryPath);
    var name = has ? libraryName() : "";
    byId("mergeTitle").textContent = has ? name + " · 合并短视频" : "合并短视频";
    var lead = byId("mergeLead");
    if (lead) {
      lead.textContent = has ? "从当前视频库进入独立的短视频合并工作区，后续可在这里挑选素材、设置顺序并导出结果。"
        : "从视频库入口进入合并短视频页面，后续可在这里组织片段、整理顺序并导出一个新短视频。";
    }
    byId("mergeSectionLabel").textContent = has ? name + " 的合并短视频" : "合并短视频";
    byId("mergeOpenPicker").disabled = !has;
    byId("mergeCount").textContent = String(has ? state.mergedVideos.length : 0);
  }

  function quietVideo(src, loop) {
    var video = el("video", "merge-preview-video");
    video.muted = true;
    video.defaultMuted = true;
    video.playsInline = true;
    video.loop = Boolean(loop);
    video.preload = "metadata";
    video.disablePictureInPicture = true;
    video.disableRemotePlayback = true;
    video.setAttribute("controlsList", "nodownload noplaybackrate noremoteplayback");
    if (src) video.src = src;
    return video;
  }

  function resultCard(video) {
    var url = text(video.url);
    var name = text(video.fileName) || "已合并视频";
    var card = el("article", "merge-result-card");
    card.setAttribute("data-url", url);
    if (url && url === state.latestUrl) card.classList.add("is-latest");
    var preview = quietVideo(withVersion(url, video.createdAt), false);
    preview.controls = true;
    card.appendChild(preview);
    var body = el("div", "merge-result-body");
    var link = el("a", "merge-result-name", name);
    var href = localUrl(url);
    if (href) link.href = href;
    link.target = "_blank";
    link.rel = "noopener";
    body.appendChild(link);
    body.appendChild(el("p", "merge-result-line muted", "生成于 " + formatDate(video.createdAt)));
    body.appendChild(el("p", "merge-result-line muted", "大小 " + formatSize(video.fileSize)));
    var actions = el("div", "merge-result-actions");
    var rename = button("ghost-button", "重命名");
    rename.addEventListener("click", function () { renameVideo(video); });
    var remove = button("ghost-button merge-delete", "删除");
    remove.addEventListener("click", function () { deleteVideo(video); });
    actions.appendChild(rename);
    actions.appendChild(remove);
    body.appendChild(actions);
    card.appendChild(body);
    return card;
  }

  function renderResults() {
    var list = byId("mergeResultList");
    list.replaceChildren();
    if (!state.libraryPath) {
      list.appendChild(el("p", "merge-empty muted", "请选择一个视频库后，再进入该库的短视频合并工作区。"));
      return;
    }
    if (!state.mergedVideos.length) {
      list.appendChild(el("p", "merge-empty muted", "当前视频库没有合并短视频。"));
      return;
    }
    var latest = null;
    state.mergedVideos.forEach(function (video) {
      var card = resultCard(video);
      if (card.classList.contains("is-latest")) latest = card;
      list.appendChild(card);
    });
    if (latest) {
      window.requestAnimationFrame(function () {
        latest.scrollIntoView({ behavior: "smooth", block: "nearest" });
      });
    }
  }

  async function renameVideo(video) {
    var current = text(video.fileName) || "已合并视频";
    var answer = window.prompt("请输入新的文件名", current);
    if (answer === null) return;
    var name = text(answer);
    if (!name || name === text(video.fileName)) return;
    try {
      var data = await postJSON("/api/merge-videos/rename",
        { libraryPath: state.libraryPath, url: text(video.url), fileName: name }, "请求失败");
      if (state.latestUrl && state.latestUrl === text(video.url) && text(data.url)) state.latestUrl = text(data.url);
      await reloadMergedVideos();
      setFeedback(text(data.message) || "已重命名合并视频。");
    } catch (err) {
      setFeedback(text(err && err.message) || "请求失败", "error");
    }
  }

  async function deleteVideo(video) {
    var name = text(video.fileName) || "已合并视频";
    if (!window.SelvaneConfirmDialog) {
      console.error("merge videos: SelvaneConfirmDialog is missing");
      return;
    }
    var ok = await window.SelvaneConfirmDialog.show({
      title: "确认删除合并视频",
      lead: "确定要删除“" + name + "”吗？",
      body: "删除后只会移除这个合并结果文件，不会影响原来的短视频片段。",
      confirmLabel: "确认删除",
      cancelLabel: "我再想想",
      tone: "danger",
    });
    if (!ok) return;
    try {
      var data = await postJSON("/api/merge-videos/delete", { libraryPath: state.libraryPath, url: text(video.url) }, "请求失败");
      if (state.latestUrl === text(video.url)) state.latestUrl = "";
      await reloadMergedVideos();
      setFeedback(text(data.message) || "已删除合并视频。");
    } catch (err) {
      setFeedback(text(err && err.message) || "请求失败", "error");
    }
  }

  // ---- Picker ------------------------------------------------------------

  var picker = byId("mergePicker");

  function setPickerVisible(visible) {
    state.pickerOpen = visible;
    if (window.SelvaneModalState) window.SelvaneModalState.setVisible(picker, visible);
    else {
      picker.classList.toggle("hidden", !visible);
      picker.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  function closePicker() {
    stopPolling();
    if (state.pickerOpen) setPickerVisible(false);
  }

  function matches() {
    var q = state.query.toLowerCase();
    if (!q) return state.clips;
    return state.clips.filter(function (clip) {
      return text(clip.fileName).toLowerCase().indexOf(q) >= 0 || text(clip.videoCode).toLowerCase().indexOf(q) >= 0;
    });
  }

  function selectedList() {
    return state.selection.map(function (key) { return state.selectedClips[key]; }).filter(Boolean);
  }

  function pageCount(n) { return Math.max(1, Math.ceil(n / PAGE_SIZE)); }

  async function openPicker() {
    if (!state.libraryPath) {
      setFeedback("请先选择一个视频库。", "error");
      return;
    }
    state.clipsLoading = true;
    state.clipsFailed = false;
    setPickerVisible(true);
    renderPicker();
    var path = state.libraryPath;
    try {
      var query = visibilityQuery();
      query.set("libraryPath", path);
      query.set("kind", "clip");
      var data = await getOrFail("/api/assets/state", query, "加载短视频失败：", true);
      if (path !== state.libraryPath) return;
      state.clips = Array.isArray(data.assets) ? data.assets : [];
      var present = {};
      state.clips.forEach(function (clip) { present[clipKey(clip)] = clip; });
      state.selection = state.selection.filter(function (key) { return Boolean(present[key]); });
      state.selectedClips = {};
      state.selection.forEach(function (key) { state.selectedClips[key] = present[key]; });
      state.page = 1;
      state.clipsLoading = false;
      renderPicker();
      await loadJob();
      byId("mergeSearchInput").focus();
    } catch (err) {
      state.clipsLoading = false;
      state.clipsFailed = true;
      renderPicker();
      setFeedback(text(err && err.message) || "加载短视频失败。", "error");
    }
  }

  function renderTabs() {
    var counts = { all: state.clips.length, selected: state.selection.length };
    document.querySelectorAll("[data-merge-tab]").forEach(function (node) {
      var tab = node.getAttribute("data-merge-tab");
      var active = tab === state.tab;
      node.classList.toggle("is-active", active);
      node.setAttribute("aria-selected", active ? "true" : "false");
      node.querySelector(".merge-tab-count").textContent = state.clipsLoading ? "..." : String(counts[tab]);
    });
  }

  function chipText() {
    if (state.clipsLoading) return "...";
    if (state.clipsFailed) return "0";
    if (state.tab === "selected") return String(state.selection.length);
    if (state.query) return matches().length + "/" + state.clips.length;
    return String(state.clips.length);
  }

  function allTabHint(found, pages) {
    if (!state.libraryPath) return "请选择一个视频库后，再查看当前库中的短视频。";
    if (!state.clips.length) return "当前视频库 " + libraryName() + " 还没有已生成的短视频。";
    if (state.query && !found.length) return "当前搜索“" + state.query + "”没有匹配的短视频。";
    if (state.query) {
      return "当前搜索“" + state.query + "”命中 " + found.length + " 个短视频，当前第 " + state.page + " / " + pages + " 页，每页 10 条。";
    }
    return "当前视频库共有 " + state.clips.length + " 个短视频，当前第 " + state.page + " / " + pages + " 页，每页 10 条。";
  }

  function selectedTabHint() {
    if (!state.libraryPath) return "请选择一个视频库后，再查看已选中的短视频。";
    if (!state.selection.length) return "还没有选中的短视频。请先切回“短视频列表”勾选。";
    return "已选中 " + state.selection.length + " 个短视频。可在这里取消选择，并拖动调整顺序。";
  }

  function clipCard(clip, selectedIndex) {
    var key = clipKey(clip);
    var name = text(clip.fileName) || "未命名短视频";
    var card = el("article", "merge-clip-card");
    card.setAttribute("data-key", key);
    var href = playerUrl(clip);
    var preview = el("a", "merge-clip-preview");
    if (href) preview.href = href;
    preview.target = "_blank";
    preview.rel = "noopener";
    preview.setAttribute("aria-label", "打开 " + name + " 对应的视频位置");
    var video = quietVideo(withVersion(clip.url, clip.createdAt), true);
    preview.appendChild(video);
    preview.appendChild(el("span", "merge-clip-badge", "短视频"));
    preview.appendChild(el("span", "merge-clip-length", Math.round(num(clip.durationSeconds)) + "秒"));
    card.appendChild(preview);
    card.addEventListener("pointerenter", function () {
      var played = video.play();
      if (played && played.catch) played.catch(function () { /* a preview that cannot play stays still */ });
    });
    card.addEventListener("pointerleave", function () {
      video.pause();
      video.currentTime = 0;
    });
    var body = el("div", "merge-clip-body");
    var title = el("a", "merge-clip-name", name);
    if (href) title.href = href;
    title.target = "_blank";
    title.rel = "noopener";
    body.appendChild(title);
    body.appendChild(el("p", "merge-clip-line muted", "片段 " + formatDuration(clip.startSecond) + " - " + formatDuration(clip.endSecond)));
    body.appendChild(el("p", "merge-clip-line muted", "时长 " + formatDuration(clip.durationSeconds)));
    body.appendChild(el("p", "merge-clip-line muted", "保存于 " + formatDate(clip.createdAt)));
    if (num(clip.width) > 0 && num(clip.height) > 0) {
      body.appendChild(el("p", "merge-clip-line muted", num(clip.width) + " x " + num(clip.height)));
    }
    body.appendChild(el("p", "merge-clip-line muted", "视频编号 " + (text(clip.videoCode) || "未知")));
    card.appendChild(body);
    if (selectedIndex < 0) card.appendChild(selectBox(clip, key, name));
    else card.appendChild(orderControls(card, key, selectedIndex));
    return card;
  }

  function selectBox(clip, key, name) {
    var label = el("label", "merge-clip-select");
    var box = el("input");
    box.type = "checkbox";
    box.checked = Boolean(state.selectedClips[key]);
    box.setAttribute("aria-label", "选择短视频 " + (text(clip.fileName) || text(clip.videoCode) || name));
    box.addEventListener("change", function () {
      if (box.checked) {
        if (!state.selectedClips[key]) state.selection.push(key);
        state.selectedClips[key] = clip;
      } else {
        state.selection = state.selection.filter(function (k) { return k !== key; });
        delete state.selectedClips[key];
      }
      renderPicker();
    });
    label.appendChild(box);
    label.appendChild(el("span", "", "选择"));
    return label;
  }

  function move(key, toIndex) {
    var from = state.selection.indexOf(key);
    if (from < 0) return;
    state.selection.splice(from, 1);
    state.selection.splice(Math.max(0, Math.min(toIndex, state.selection.length)), 0, key);
    renderPicker();
  }

  function orderControls(card, key, index) {
    var last = state.selection.length - 1;
    var box = el("div", "merge-order-actions");
    var handle = button("ghost-button merge-drag-handle", "拖动排序");
    handle.title = "拖动调整顺序";
    handle.draggable = true;
    handle.addEventListener("dragstart", function (event) {
      state.dragKey = key;
      card.classList.add("is-dragging");
      if (event.dataTransfer) {
        event.dataTransfer.effectAllowed = "move";
        event.dataTransfer.setData("text/plain", key);
      }
    });
    handle.addEventListener("dragend", function () {
      state.dragKey = "";
      card.classList.remove("is-dragging");
    });
    card.addEventListener("dragover", function (event) {
      if (!state.dragKey || state.dragKey === key) return;
      event.preventDefault();
      card.classList.add("is-drop-before");
    });
    card.addEventListener("dragleave", function () { card.classList.remove("is-drop-before"); });
    card.addEventListener("drop", function (event) {
      card.classList.remove("is-drop-before");
      var dragged = state.dragKey;
      state.dragKey = "";
      if (!dragged || dragged === key) return;
      event.preventDefault();
      var from = state.selection.indexOf(dragged);
      var target = state.selection.indexOf(key);
      if (from < 0 || target < 0) return;
      move(dragged, from < target ? target - 1 : target);
    });
    var up = button("ghost-button", "上移");
    up.disabled = index <= 0;
    up.addEventListener("click", function () { move(key, index - 1); });
    var down = button("ghost-button", "下移");
    down.disabled = index >= last;
    down.addEventListener("click", function () { move(key, index + 1); });
    var drop = button("ghost-button", "取消选择");
    drop.addEventListener("click", function () {
      state.selection = state.selection.filter(function (k) { return k !== key; });
      delete state.selectedClips[key];
      renderPicker();
    });
    [handle, up, down, drop].forEach(function (node) { box.appendChild(node); });
    return box;
  }

  function renderPager(found) {
    var pager = byId("mergePager");
    var pages = pageCount(found.length);
    var show = state.tab === "all" && !state.clipsLoading && !state.clipsFailed && pages > 1;
    pager.classList.toggle("hidden", !show);
    if (!show) return;
    byId("mergePagerPrev").disabled = state.page <= 1;
    byId("mergePagerNext").disabled = state.page >= pages;
    byId("mergePagerText").textContent = "第 " + state.page + " 页 / 共 " + pages + " 页 · 共 " + found.length + " 个短视频";
  }

  function renderClipList(found, pages) {
    var list = byId("mergeClipList");
    list.replaceChildren();
    if (state.clipsLoading) {
      list.appendChild(el("p", "merge-empty muted", "正在加载短视频..."));
      return;
    }
    if (state.clipsFailed) {
      list.appendChild(el("p", "merge-empty muted", "加载短视频失败。"));
      return;
    }
    if (!state.libraryPath) {
      list.appendChild(el("p", "merge-empty muted", "请选择一个视频库后，再查看当前库中的短视频。"));
      return;
    }
    if (!state.clips.length) {
      list.appendChild(el("p", "merge-empty muted", "当前视频库还没有短视频。"));
      return;
    }
    if (!found.length) {
      list.appendChild(el("p", "merge-empty muted", "没有找到匹配的短视频。"));
      return;
    }
    state.page = Math.min(Math.max(1, state.page), pages);
    found.slice((state.page - 1) * PAGE_SIZE, state.page * PAGE_SIZE).forEach(function (clip) {
      list.appendChild(clipCard(clip, -1));
    });
  }

  function renderSelectedList() {
    var list = byId("mergeSelectedList");
    list.replaceChildren();
    if (state.clipsLoading) {
      list.appendChild(el("p", "merge-empty muted", "正在整理已选中的短视频..."));
      return;
    }
    var clips = selectedList();
    if (!state.libraryPath) {
      list.appendChild(el("p", "merge-empty muted", "请选择一个视频库后，再查看已选中的短视频。"));
      return;
    }
    if (!clips.length) {
      list.appendChild(el("p", "merge-empty muted", "还没有选中的短视频。请先在“短视频列表”里勾选。"));
      return;
    }
    clips.forEach(function (clip, index) { list.appendChild(clipCard(clip, index)); });
  }

  function jobActive() {
    var status = text(state.job && state.job.status);
    return status === "pending" || status === "running";
  }

  function renderJob() {
    var panel = byId("mergeJob");
    var job = state.job;
    panel.classList.toggle("hidden", !job);
    if (!job) return;
    var status = text(job.status);
    byId("mergeJobTitle").textContent = status === "completed" ? "合并完成" : status === "failed" ? "合并失败" : "正在后台合并";
    var total = num(job.progressTotal);
    var current = num(job.progressCurrent);
    byId("mergeJobMeta").textContent = total > 0 ? "进度 " + Math.min(current, total) + " / " + total : "请稍候，完成后这里会显示结果。";
    byId("mergeJobMessage").textContent = text(job.message) || "正在处理短视频合并任务。";
    var percent = total > 0 ? Math.max(0, Math.min(100, Math.round((100 * current) / total))) : 0;
    byId("mergeJobBar").style.width = percent + "%";
    var result = byId("mergeJobResult");
    result.replaceChildren();
    var output = localUrl(job.outputUrl);
    var showResult = status === "completed" && Boolean(output);
    result.classList.toggle("hidden", !showResult);
    if (showResult) {
      result.appendChild(document.createTextNode("结果已生成："));
      var link = el("a", "", "打开合并结果");
      link.href = output;
      link.target = "_blank";
      link.rel = "noopener";
      result.appendChild(link);
    }
    var error = byId("mergeJobError");
    var showError = status === "failed" && Boolean(text(job.error));
    error.classList.toggle("hidden", !showError);
    error.textContent = showError ? "失败原因：" + text(job.error) : "";
  }

  function renderPicker() {
    var has = Boolean(state.libraryPath);
    byId("mergePickerTitle").textContent = has ? libraryName() + " · 选择短视频" : "选择短视频";
    var found = matches();
    var pages = pageCount(found.length);
    state.page = Math.min(Math.max(1, state.page), pages);
    renderTabs();
    byId("mergePickerChip").textContent = chipText();
    var hint = byId("mergePickerHint");
    if (state.clipsLoading) hint.textContent = "正在加载当前视频库中的短视频...";
    else if (state.clipsFailed) hint.textContent = "加载当前视频库短视频失败。";
    else hint.textContent = state.tab === "selected" ? selectedTabHint() : allTabHint(found, pages);
    var allTab = state.tab === "all";
    byId("mergeClipList").classList.toggle("hidden", !allTab);
    byId("mergeSelectedList").classList.toggle("hidden", allTab);
    var input = byId("mergeSearchInput");
    var searchOff = !allTab || !has || state.clipsLoading;
    input.disabled = searchOff;
    byId("mergeSearchSubmit").disabled = searchOff;
    byId("mergeSearchReset").disabled = searchOff || (!state.query && !text(input.value));
    if (allTab) renderClipList(found, pages);
    else renderSelectedList();
    renderPager(found);
    renderJob();
    var any = state.selection.length > 0;
    byId("mergeSubmit").disabled = !has || !any || jobActive() || state.clipsLoading;
    byId("mergeActionHint").textContent = any ? "按当前顺序异步合并，不会改动原来的短视频文件。" : "请先在“短视频列表”里勾选要合并的短视频。";
  }

  // ---- Merge job ------------------------------------------------------------

  function stopPolling() {
    window.clearTimeout(state.pollTimer);
    state.pollTimer = 0;
  }

  function schedulePoll() {
    stopPolling();
    if (!jobActive() || !state.libraryPath || !state.pickerOpen) return;
    state.pollTimer = window.setTimeout(function () {
      state.pollTimer = 0;
      loadJob().catch(function () { /* loadJob reports and reschedules itself */ });
    }, POLL_MS);
  }

  async function loadJob() {
    var path = state.libraryPath;
    if (!path) return;
    var before = text(state.job && state.job.status);
    try {
      var query = visibilityQuery();
      query.set("libraryPath", path);
      var data = await getOrFail("/api/merge-videos/job-state", query, "加载合并任务状态失败：", true);
      if (path !== state.libraryPath) return;
      state.job = data.job && typeof data.job === "object" ? data.job : null;
    } catch (err) {
      setFeedback(text(err && err.message), "error");
      if (state.pickerOpen && jobActive()) schedulePoll();
      return;
    }
    var now = text(state.job && state.job.status);
    if (now === "completed" && before && before !== "completed") {
      state.latestUrl = text(state.job.outputUrl);
      await run(reloadMergedVideos(), "加载合并结果失败。");
      closePicker();
      setFeedback(text(state.job.message) || "短视频已合并完成。");
      return;
    }
    if (state.pickerOpen) renderPicker();
    schedulePoll();
  }

  async function startMerge() {
    if (!state.libraryPath) {
      setFeedback("请先选择视频库。", "error");
      return;
    }
    var clips = selectedList();
    if (!clips.length) {
      setFeedback("请先选择要合并的短视频。", "error");
      return;
    }
    try {
      var data = await postJSON("/api/merge-videos/merge", {
        libraryPath: state.libraryPath,
        clips: clips.map(function (clip) { return { videoCode: text(clip.videoCode), url: text(clip.url) }; }),
      }, "提交短视频合并任务失败。");
      state.job = data.job && typeof data.job === "object" ? data.job : state.job;
      renderPicker();
      schedulePoll();
      setFeedback(text(data.message) || "已开始在后台合并短视频。");
    } catch (err) {
      setFeedback(text(err && err.message) || "提交短视频合并任务失败。", "error");
    }
  }

  // ---- Events --------------------------------------------------------------

  byId("mergeOpenPicker").addEventListener("click", function () { openPicker(); });
  byId("mergePickerClose").addEventListener("click", closePicker);
  picker.querySelector("[data-merge-close]").addEventListener("click", closePicker);
  window.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || !state.pickerOpen) return;
    var confirm = document.querySelector(".shared-confirm-modal[aria-hidden='false']");
    if (confirm) return;
    closePicker();
  });
  document.querySelectorAll("[data-merge-tab]").forEach(function (node) {
    node.addEventListener("click", function () {
      var tab = node.getAttribute("data-merge-tab");
      if (tab === state.tab) return;
      state.tab = tab;
      renderPicker();
    });
  });
  byId("mergeSearchForm").addEventListener("submit", function (event) {
    event.preventDefault();
    var value = text(byId("mergeSearchInput").value);
    if (value === state.query) return;
    state.query = value;
    state.page = 1;
    renderPicker();
  });
  byId("mergeSearchInput").addEventListener("input", function () {
    var input = byId("mergeSearchInput");
    if (!text(input.value) && state.query) {
      state.query = "";
      state.page = 1;
      renderPicker();
      return;
    }
    byId("mergeSearchReset").disabled = !state.query && !text(input.value);
  });
  byId("mergeSearchReset").addEventListener("click", function () {
    var input = byId("mergeSearchInput");
    input.value = "";
    state.query = "";
    state.page = 1;
    renderPicker();
    input.focus();
  });

  function changePage(delta) {
    state.page += delta;
    renderPicker();
    var nav = window.SelvaneSharedNav;
    if (!mobile && nav && typeof nav.scrollToListTop === "function") nav.scrollToListTop(byId("mergeClipList"));
  }
  byId("mergePagerPrev").addEventListener("click", function () { changePage(-1); });
  byId("mergePagerNext").addEventListener("click", function () { changePage(1); });
  byId("mergeSubmit").addEventListener("click", function () { startMerge(); });

  renderHeading();
  renderResults();
  run(loadState(), "加载合并短视频页面失败。");
})();
