// The desktop folder browser: the library sidebar and the selected
// library's folder tree (folder_tree.js) with its summary texts. Videos
// open the player in a new tab without passing the referrer.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("folders.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("folders.js", ["SelvaneVideoListQuery", "SelvaneFolderTree", "SelvaneLibraryVisibility"])) return;
  var Q = window.SelvaneVideoListQuery;
  var text = D.text;
  var el = D.el;
  var hidden = window.SelvaneLibraryVisibility.isHidden();
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("folderFeedback")) : function () {};
  var label = document.getElementById("folderSectionLabel");
  var countNode = document.getElementById("folderCount");
  var summary = document.getElementById("folderSummary");
  var searchForm = document.getElementById("folderSearchForm");
  var searchInput = document.getElementById("folderSearchInput");
  var treeNode = document.getElementById("folderTree");

  function selected(state) {
    return state.libraries.find(function (l) { return l.rootPath === state.libraryPath; }) || null;
  }

  function libraryName(state) {
    return Q.libraryDisplayName(selected(state) || { rootPath: state.libraryPath });
  }

  var tree = window.SelvaneFolderTree.create({
    hidden: hidden,
    mobile: false,
    nodes: { tree: treeNode, paging: document.getElementById("folderPaging"), modes: document.getElementById("folderModeBar") },
    loadFailText: "加载文件夹展示失败。",
    firstLoadFailText: "加载文件夹展示失败。",
    folderPagerText: function (page, pages, n) { return "第 " + page + " 页 / 共 " + pages + " 页 · 当前页 " + n + " 个子项"; },
    folderStats: function (folder) { return folder.videoCount + " 个文件 · " + Q.formatSize(folder.totalBytes); },
    rootGroupTitle: function (state) { return Q.lastSegment(state.libraryPath) || "根目录"; },
    renderHeader: function (state) {
      sidebar.render(state.libraries);
      searchInput.value = state.q;
      label.textContent = state.libraryPath ? libraryName(state) + " 的文件夹展示" : "文件夹展示";
      countNode.textContent = String(state.visibleFolderCount);
      var pages = Math.max(1, state.root ? state.root.itemTotalPages : 1);
      var page = state.root ? state.root.itemPage : 1;
      if (!state.libraryPath) summary.textContent = "请选择一个视频库查看文件夹分组。";
      else if (!state.visibleFolderCount && !state.visibleVideoCount) {
        summary.textContent = state.q ? "没有找到包含“" + state.q + "”的文件夹或视频。" : "当前视频库还没有可展示的视频文件夹。";
      } else if (state.q) {
        summary.textContent = "当前搜索“" + state.q + "”共命中 " + state.visibleFolderCount + " 个文件夹、" + state.visibleVideoCount +
          " 个视频；根目录第 " + page + " / " + pages + " 页。";
      } else {
        summary.textContent = "当前视频库共整理出 " + state.visibleFolderCount + " 个文件夹、" + state.visibleVideoCount +
          " 个视频；根目录第 " + page + " / " + pages + " 页。";
      }
    },
    emptyView: function (kind) {
      var message = kind === "library" ? "请选择一个视频库查看文件夹分组。" : kind === "search" ? "请尝试更换关键词。" : "当前视频库还没有可展示的视频文件夹。";
      return el("p", "video-list-empty muted folder-empty", message);
    },
    onError: function (message, loaded) {
      setFeedback(message, true);
      if (!loaded) {
        treeNode.textContent = "";
        treeNode.appendChild(el("p", "video-list-empty muted folder-empty", message));
      }
    },
    afterRootPage: function () {
      if (window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(treeNode);
    },
  });

  searchForm.addEventListener("submit", function (event) {
    event.preventDefault();
    tree.search(searchInput.value);
  });
  searchInput.addEventListener("search", function () { tree.search(searchInput.value); });

  var sidebarHeading = document.querySelector(".library-sidebar h2");
  if (hidden && sidebarHeading) sidebarHeading.textContent = "隐藏库";
  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: document.getElementById("libraryList"),
    countNode: document.getElementById("libraryCount"),
    getSelectedLibraryPath: function () { return tree.state.libraryPath; },
    onSelectLibrary: function (library) { return tree.selectLibrary(library.rootPath); },
    reloadState: function (path) { return tree.selectLibrary(path === undefined ? tree.state.libraryPath : text(path)); },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  tree.start();
})();
