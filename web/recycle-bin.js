// The recycle bin, desktop and phone: for the selected library, the videos
// the last scan did not find again and the files set aside as unreadable,
// all on one page, read-only. On the phone the same markup runs with the
// library chips of the title bar, which the sidebar module fills. Names and
// paths are user data and go in as text.
(function () {
  "use strict";
  var Q = window.SelvaneVideoListQuery;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  if (!Q || !D || !W || !window.SelvaneLibrarySidebar) {
    console.error("recycle bin: a shared module is missing");
    return;
  }
  var el = D.el;
  var text = D.text;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = Boolean(visibility) && visibility.getMode() === "hidden";
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("recycleFeedback")) : function () {};
  var nodes = {
    label: document.getElementById("recycleSectionLabel"),
    count: document.getElementById("recycleCount"),
    summary: document.getElementById("recycleSummary"),
    list: document.getElementById("recycleList"),
  };

  var state = {
    libraryPath: text(new URLSearchParams(window.location.search).get("libraryPath")),
    libraries: [],
    entries: [],
  };
  var loadSeq = 0;

  function writeUrl() {
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    var search = query.toString();
    var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
  }

  async function load() {
    var seq = ++loadSeq;
    var query = new URLSearchParams();
    if (visibility) visibility.appendSearchParams(query);
    if (state.libraryPath) query.set("libraryPath", state.libraryPath);
    var response = await fetch("/api/recycle-bin/state?" + query.toString(), { cache: "no-store" });
    if (seq !== loadSeq) return;
    if (!response.ok) throw new Error("加载回收站失败：" + response.status);
    var data = await response.json();
    if (seq !== loadSeq) return;
    state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
    state.libraryPath = text(data.selectedLibraryPath);
    state.entries = Array.isArray(data.entries) ? data.entries : [];
    writeUrl();
    render();
  }

  async function reload() {
    try {
      await load();
    } catch (err) {
      setFeedback(text(err && err.message) || "加载回收站失败。", true);
    }
  }

  function render() {
    sidebar.render(state.libraries);
    var library = state.libraries.find(function (l) { return l.rootPath === state.libraryPath; });
    nodes.label.textContent = state.libraryPath ? Q.libraryDisplayName(library || { rootPath: state.libraryPath }) + " 的回收站" : "回收站";
    nodes.count.textContent = String(state.entries.length);
    nodes.list.textContent = "";
    if (!state.libraryPath) {
      nodes.summary.textContent = "请选择一个视频库查看回收站。";
      nodes.list.appendChild(el("p", "video-list-empty muted", "请选择一个视频库查看回收站。"));
      return;
    }
    if (!state.entries.length) {
      nodes.summary.textContent = "当前视频库的回收站为空。最近扫描时未发现缺失视频。";
      nodes.list.appendChild(el("p", "video-list-empty muted", "这个视频库的回收站是空的。"));
      return;
    }
    nodes.summary.textContent = "当前视频库有 " + state.entries.length + " 个视频处于回收站中。它们在最近一次扫描时未被重新发现，因此暂时从主视频列表隐藏。";
    state.entries.forEach(function (entry) { nodes.list.appendChild(card(entry)); });
  }

  function card(entry) {
    var node = el("article", "recycle-card");
    node.setAttribute("data-code", text(entry.uniqueCode));
    var frame = el("div", "recycle-card-picture");
    var url = text(entry.thumbnailUrl);
    if (url) {
      var img = el("img");
      img.src = Q.versioned(url, text(entry.missingAt) || text(entry.lastSeenAt));
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "muted", "暂无缩略图"));
    }
    node.appendChild(frame);
    var body = el("div", "recycle-card-body");
    body.appendChild(el("strong", "recycle-card-title", text(entry.fileName)));
    var facts = el("div", "video-card-meta recycle-card-facts");
    [
      "移入回收站 " + W.formatDate(entry.missingAt),
      "最后看到 " + W.formatDate(entry.lastSeenAt),
      "视频时长 " + Q.formatDuration(entry.durationSeconds),
      "文件大小 " + Q.formatSize(entry.fileSize),
      Number(entry.bitRate) > 0 ? "码率 " + Q.formatBitRate(entry.bitRate) : Q.formatBitRate(entry.bitRate),
      "视频编号 " + text(entry.uniqueCode),
    ].forEach(function (fact) { facts.appendChild(el("span", "", fact)); });
    body.appendChild(facts);
    body.appendChild(el("p", "video-card-path muted", text(entry.currentPath)));
    node.appendChild(body);
    return node;
  }

  function selectLibrary(path) {
    state.libraryPath = text(path);
    return reload();
  }

  var sidebarHeading = document.querySelector(".library-sidebar h2");
  if (hidden && sidebarHeading) sidebarHeading.textContent = "隐藏库";
  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: document.getElementById("libraryList"),
    countNode: document.getElementById("libraryCount"),
    mobileChipListNode: document.getElementById("libraryChips"),
    getSelectedLibraryPath: function () { return state.libraryPath; },
    onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
    reloadState: function (path) { return selectLibrary(path === undefined ? state.libraryPath : path); },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  reload();
})();
