// The mobile home page and its hidden-library twin: the library chips and
// the selected library. The selection travels in the URL (libraryPath) and
// is remembered per visibility mode, and the dock hears of every change.
(function () {
  "use strict";
  var bar = window.SelvaneMobileLibraryBar;
  var hidden = document.body.getAttribute("data-library-visibility") === "hidden";
  var STORE_KEY = hidden ? "selvane.mobile.hiddenSelectedLibraryPath" : "selvane.mobile.selectedLibraryPath";
  var titleNode = document.getElementById("homeLibraryTitle");
  var pathNode = document.getElementById("homeLibraryPath");
  var summaryNode = document.getElementById("homeLibrarySummary");
  var feedbackNode = document.getElementById("homeFeedback");
  var loadSeq = 0;

  function text(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(feedbackNode, message, isError);
    else feedbackNode.textContent = message || "";
  }

  function stored() {
    try {
      return text(window.localStorage.getItem(STORE_KEY));
    } catch (err) {
      return "";
    }
  }

  function remember(path) {
    try {
      if (path) window.localStorage.setItem(STORE_KEY, path);
      else window.localStorage.removeItem(STORE_KEY);
    } catch (err) {
      // Storage is optional.
    }
  }

  function writeUrl(path) {
    var query = new URLSearchParams(window.location.search);
    if (path) query.set("libraryPath", path);
    else query.delete("libraryPath");
    query.delete("page");
    var search = query.toString();
    var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: path } }));
  }

  function show(library) {
    if (!library) {
      titleNode.textContent = hidden ? "还没有隐藏库" : "还没有视频库";
      pathNode.textContent = "";
      summaryNode.textContent = hidden ? "先在桌面端把视频库设为隐藏，移动端这里就会自动出现内容。"
        : "先在桌面端添加视频库，移动端这里就会自动出现内容。";
      return;
    }
    var segments = text(library.rootPath).replace(/[\\/]+$/, "").split(/[\\/]/).filter(Boolean);
    titleNode.textContent = text(library.displayName) || segments[segments.length - 1] || "未命名视频库";
    pathNode.textContent = library.rootPath;
    summaryNode.textContent = "共 " + new Intl.NumberFormat("zh-CN").format(Number(library.videoCount) || 0) + " 个视频";
  }

  async function load(path) {
    var seq = ++loadSeq;
    var query = new URLSearchParams();
    if (text(path)) query.set("libraryPath", text(path));
    if (hidden) query.set("libraryVisibility", "hidden");
    try {
      var response = await fetch("/api/library?" + query.toString(), { cache: "no-store" });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
      if (seq !== loadSeq) return;
      var libraries = Array.isArray(data.libraries) ? data.libraries : [];
      var selected = text(data.selectedLibraryPath);
      remember(selected);
      writeUrl(selected);
      show(libraries.find(function (l) { return l.rootPath === selected; }));
      if (bar) {
        bar.render({
          libraries: libraries,
          selectedLibraryPath: selected,
          libraryVisibilityMode: hidden ? "hidden" : "visible",
          emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
          showEmptyState: true,
          onSelect: function (next) { load(next); },
          onLibrarySettingsChanged: function (change) {
            return load(change && change.action === "delete" ? selectedAfterDelete(change, libraries, selected) : selected);
          },
        });
      }
    } catch (err) {
      if (seq !== loadSeq) return;
      titleNode.textContent = "加载失败";
      setFeedback(text(err && err.message) || "请求失败", true);
    }
  }

  // A deleted selected library hands the selection to the first remaining one.
  function selectedAfterDelete(change, libraries, selected) {
    if (text(change.path) !== selected) return selected;
    var rest = libraries.filter(function (l) { return l.rootPath !== change.path; });
    return rest.length ? rest[0].rootPath : "";
  }

  load(text(new URLSearchParams(window.location.search).get("libraryPath")) || stored());
})();
