// The mobile folder browser: the library chips and the selected library's
// folder tree (folder_tree.js) with the phone's texts. The library comes
// from the URL, else the one remembered for the visibility mode; videos
// open the mobile player in the same tab.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("m/folders.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("m/folders.js", [
    "SelvaneVideoListQuery", "SelvaneFolderTree", "SelvaneLibraryVisibility",
  ])) return;
  var Q = window.SelvaneVideoListQuery;
  var text = D.text;
  var el = D.el;
  var bar = window.SelvaneMobileLibraryBar;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = visibility.isHidden();
  if (hidden) document.body.setAttribute("data-library-visibility", "hidden");
  var countFormat = new Intl.NumberFormat("zh-CN");
  var feedbackNode = document.getElementById("folderFeedback");
  var countNode = document.getElementById("folderCount");
  var searchForm = document.getElementById("folderSearchForm");
  var searchInput = document.getElementById("folderSearchInput");
  var treeNode = document.getElementById("folderTree");

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(feedbackNode, message, isError);
    else feedbackNode.textContent = message || "";
  }

  function emptyState(title, description) {
    var box = el("div", "mobile-empty-state");
    box.appendChild(el("strong", "", title));
    if (description) box.appendChild(el("p", "muted", description));
    return box;
  }

  function selected(state) {
    return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
  }

  var tree = window.SelvaneFolderTree.create({
    hidden: hidden,
    mobile: true,
    initialLibraryPath: function () { return visibility.readSelectedLibraryPath(); },
    nodes: { tree: treeNode, paging: document.getElementById("folderPaging"), modes: document.getElementById("folderModeBar") },
    loadFailText: "文件夹展示页加载失败，请稍后重试。",
    firstLoadFailText: "文件夹展示页加载失败，请稍后重试。",
    folderPagerText: function (page, pages, n) { return "第 " + page + " / " + pages + " 页 · " + n + " 个子项"; },
    folderStats: function (folder) { return countFormat.format(folder.videoCount) + " 个文件 · " + Q.formatSize(folder.totalBytes); },
    rootGroupTitle: function (state) {
      var library = selected(state);
      return text(library && library.displayName) || Q.lastSegment(state.libraryPath) || "根目录";
    },
    renderHeader: function (state) {
      searchInput.value = state.q;
      searchInput.disabled = !state.libraryPath;
      countNode.textContent = countFormat.format(state.visibleFolderCount) + " 个";
      if (state.loaded) visibility.writeSelectedLibraryPath(state.libraryPath);
      renderChips(state);
    },
    afterUrl: function (state) {
      window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: state.libraryPath } }));
    },
    emptyView: function (kind) {
      if (kind === "library") return emptyState(hidden ? "还没有隐藏视频库" : "还没有视频库", "");
      if (kind === "search") return emptyState("没有匹配结果", "请尝试更换关键词。");
      return emptyState("当前库还没有文件夹结构", "扫描到视频后会自动按文件夹展示。");
    },
    onError: function (message, loaded) {
      setFeedback(message, true);
      if (!loaded) {
        treeNode.textContent = "";
        treeNode.appendChild(emptyState("文件夹展示暂时不可用", "请稍后刷新页面，或稍后再试。"));
      }
    },
  });

  function renderChips(state) {
    if (!bar) return;
    bar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: hidden ? "先在桌面端把视频库设为隐藏，移动文件夹页就会自动出现。" : "先在桌面端添加视频库，移动文件夹页会自动出现内容。",
      showEmptyState: true,
      onSelect: function (path) {
        setFeedback("");
        tree.selectLibrary(path, "切换视频库失败。");
      },
      onLibrarySettingsChanged: function (change) {
        var path = change && change.action === "delete" && text(change.path) === state.libraryPath ? "" : state.libraryPath;
        return tree.selectLibrary(path, "切换视频库失败。");
      },
    });
  }

  searchForm.addEventListener("submit", function (event) {
    event.preventDefault();
    tree.search(searchInput.value);
  });
  searchInput.addEventListener("search", function () { tree.search(searchInput.value); });

  tree.start();
})();
