// The home page and its hidden-library twin: loads the user's libraries for
// the selected one, hands them to the library sidebar and keeps the
// selection in the page's own URL (libraryPath), so the navigation bar and
// a reload show the same library.
(function () {
  "use strict";
  var sidebarModule = window.SelvaneLibrarySidebar;
  if (!sidebarModule) return;

  var feedbackNode = document.getElementById("homeFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode) : function () {};
  var titleNode = document.getElementById("libraryMainTitle");
  var pathNode = document.getElementById("libraryMainPath");
  var summaryNode = document.getElementById("libraryMainSummary");
  var hidden = window.SelvaneLibraryVisibility && window.SelvaneLibraryVisibility.getMode() === "hidden";
  var state = { selectedLibraryPath: "", libraries: [] };
  var loadSeq = 0;

  function text(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  function displayName(library) {
    return window.SelvaneSharedNavBase ? window.SelvaneSharedNavBase.getLibraryDisplayName(library) : text(library.rootPath);
  }

  function writeUrl() {
    var query = new URLSearchParams(window.location.search);
    if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
    else query.delete("libraryPath");
    var search = query.toString();
    var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
  }

  function renderMain() {
    var library = state.libraries.find(function (l) { return l.rootPath === state.selectedLibraryPath; });
    if (!library) {
      titleNode.textContent = hidden ? "还没有隐藏库" : "还没有视频库";
      pathNode.textContent = "";
      summaryNode.textContent = hidden ? "在视频库设置里把视频库设为隐藏后，它会出现在这里。" : "点击左侧的 + 增加一个视频库。";
      return;
    }
    titleNode.textContent = displayName(library);
    pathNode.textContent = library.rootPath;
    var count = new Intl.NumberFormat("zh-CN").format(Number(library.videoCount) || 0);
    summaryNode.textContent = "共 " + count + " 个视频";
  }

  async function load(libraryPath) {
    var seq = ++loadSeq;
    var query = new URLSearchParams();
    if (text(libraryPath)) query.set("libraryPath", text(libraryPath));
    if (hidden) query.set("libraryVisibility", "hidden");
    try {
      var response = await fetch("/api/library?" + query.toString(), { cache: "no-store" });
      if (!response.ok) throw new Error("加载失败：" + response.status);
      var data = await response.json();
      if (seq !== loadSeq) return;
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.selectedLibraryPath = text(data.selectedLibraryPath);
      writeUrl();
      renderMain();
      sidebar.render(state.libraries);
    } catch (err) {
      if (seq !== loadSeq) return;
      titleNode.textContent = "加载失败";
      setFeedback(text(err && err.message) || "加载失败", true);
    }
  }

  var sidebar = sidebarModule.create({
    listNode: document.getElementById("libraryList"),
    countNode: document.getElementById("libraryCount"),
    getSelectedLibraryPath: function () { return state.selectedLibraryPath; },
    onSelectLibrary: function (library) { return load(library.rootPath); },
    reloadState: function (path) { return load(path); },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏库。" : "还没有视频库。"; },
  });

  load(new URLSearchParams(window.location.search).get("libraryPath"));
})();
