// The folder tree the desktop and mobile folder pages share: one library as
// the directories that hold its videos, each folder's contents loaded when
// it is first shown open, one page at a time, and cached until the library,
// the search or the root page changes. Open folders are loaded one after
// the other in document order; a folder being loaded is never asked for
// twice. The page gives the texts that differ and draws its library list;
// names and paths are user data and go in as text, search matches marked.
(function () {
  "use strict";
  if (window.SelvaneFolderTree) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneFolderTree: SelvaneDomBuilders is missing");
  var text = D.text;
  var lastSegment = D.lastSegment;
  var el = D.el;
  var button = D.button;

  function folderKey(value) {
    return String(value === undefined || value === null ? "" : value).replace(/\\/g, "/").replace(/\/{2,}/g, "/").replace(/^\/+|\/+$/g, "");
  }

  var count = D.count;

  // A folder record with its missing values filled in.
  function normalizeFolder(raw, parentDepth) {
    var r = raw && typeof raw === "object" ? raw : {};
    var relativePath = folderKey(r.relativePath);
    var depth = Number.isFinite(Number(r.depth)) && r.depth !== undefined && r.depth !== null ? Number(r.depth)
      : parentDepth === undefined ? 0 : parentDepth + 1;
    var record = {
      name: text(r.name),
      displayName: text(r.displayName) || (relativePath ? lastSegment(relativePath) : "根目录"),
      relativePath: relativePath,
      depth: depth,
      directVideoCount: count(r.directVideoCount),
      childFolderCount: count(r.childFolderCount),
      descendantFolderCount: count(r.descendantFolderCount),
      videoCount: count(r.videoCount),
      totalBytes: count(r.totalBytes),
      itemPage: Math.max(1, count(r.itemPage)),
      itemPageSize: count(r.itemPageSize) || 10,
      itemTotalCount: count(r.itemTotalCount),
      itemTotalPages: count(r.itemTotalPages),
      videos: Array.isArray(r.videos) ? r.videos : [],
      children: [],
    };
    record.children = (Array.isArray(r.children) ? r.children : []).map(function (c) { return normalizeFolder(c, depth); });
    return record;
  }

  function create(config) {
    var cfg = config;
    var Q = window.SelvaneVideoListQuery;
    var start = new URLSearchParams(window.location.search);
    var treeMode = text(start.get("treeMode"));
    var state = {
      libraryPath: text(start.get("libraryPath")) || (cfg.initialLibraryPath ? cfg.initialLibraryPath() : ""),
      q: text(start.get("q")),
      treeMode: treeMode === "all" || treeMode === "none" ? treeMode : "auto",
      page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
      root: null,
      libraries: [],
      visibleFolderCount: 0,
      visibleVideoCount: 0,
      loaded: false,
    };
    var cache = new Map();
    var loading = new Set();
    var errors = new Map();
    var handOpened = new Set();
    var handClosed = new Set();
    var rootSeq = 0;
    var pumping = false;

    function dropFolders(keepHand) {
      cache.clear();
      errors.clear();
      loading.clear();
      if (!keepHand) {
        handOpened.clear();
        handClosed.clear();
      }
    }

    function baseQuery() {
      var query = new URLSearchParams();
      if (cfg.hidden) query.set("libraryVisibility", "hidden");
      if (state.libraryPath) query.set("libraryPath", state.libraryPath);
      if (state.q) query.set("q", state.q);
      return query;
    }

    function viewQuery(libraryPath) {
      var query = new URLSearchParams();
      if (cfg.hidden) query.set("libraryVisibility", "hidden");
      if (libraryPath) query.set("libraryPath", libraryPath);
      if (state.q) query.set("q", state.q);
      if (state.treeMode !== "auto") query.set("treeMode", state.treeMode);
      if (state.page > 1) query.set("page", String(state.page));
      return query;
    }

    function writeUrl() {
      window.SelvanePageAddress.replaceSearch(viewQuery(state.libraryPath));
      if (cfg.afterUrl) cfg.afterUrl(state);
    }

    async function loadRoot() {
      var seq = ++rootSeq;
      var query = baseQuery();
      if (state.page > 1) query.set("page", String(state.page));
      var data = await window.SelvaneJsonRequests.getJSON("/api/library/folders/state?" + query.toString());
      if (seq !== rootSeq) return;
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.libraryPath = text(data.selectedLibraryPath);
      state.visibleFolderCount = count(data.visibleFolderCount);
      state.visibleVideoCount = count(data.visibleVideoCount);
      state.root = state.libraryPath ? normalizeFolder(data.root, undefined) : null;
      state.page = state.root ? state.root.itemPage : 1;
      state.loaded = true;
      render();
    }

    function isOpen(folder) {
      if (handOpened.has(folder.relativePath)) return true;
      if (handClosed.has(folder.relativePath)) return false;
      if (state.treeMode === "all") return true;
      if (state.treeMode === "none") return false;
      return !!state.q || folder.depth <= 1;
    }

    async function loadFolder(key, page) {
      var wanted = Math.max(1, page || 1);
      if (!state.libraryPath || !key || loading.has(key)) return;
      var cached = cache.get(key);
      if (cached && cached.itemPage === wanted) return;
      var seq = rootSeq;
      loading.add(key);
      errors.delete(key);
      render();
      var query = baseQuery();
      query.set("libraryPath", state.libraryPath);
      query.set("folderPath", key);
      if (wanted > 1) query.set("page", String(wanted));
      try {
        var data = await window.SelvaneJsonRequests.getJSON("/api/library/folders/node?" + query.toString());
        if (seq !== rootSeq) return;
        var record = normalizeFolder(data.folder || { relativePath: key }, undefined);
        if (!record.relativePath) record.relativePath = key;
        cache.set(key, record);
        errors.delete(key);
      } catch (err) {
        if (seq !== rootSeq) return;
        errors.set(key, text(err && err.message) || "加载文件夹子项失败。");
      } finally {
        if (seq === rootSeq) {
          loading.delete(key);
          render();
        }
      }
    }

    // Loads, one after the other, the open folders nothing is known of yet.
    async function pump() {
      if (pumping) return;
      pumping = true;
      try {
        for (;;) {
          var next = null;
          cfg.nodes.tree.querySelectorAll(".folder-node.is-open").forEach(function (node) {
            var key = node.getAttribute("data-folder-key");
            if (!next && key && !cache.has(key) && !loading.has(key) && !errors.has(key)) next = key;
          });
          if (!next) break;
          await loadFolder(next, 1);
        }
      } finally {
        pumping = false;
      }
    }

    function highlighted(className, value) {
      var node = el("span", className);
      var q = state.q;
      var source = String(value);
      if (!q) {
        node.textContent = source;
        return node;
      }
      var lowerSource = source.toLocaleLowerCase("zh-CN");
      var lowerQ = q.toLocaleLowerCase("zh-CN");
      if (lowerSource.length !== source.length || !lowerQ) {
        node.textContent = source;
        return node;
      }
      var at = 0;
      for (;;) {
        var found = lowerSource.indexOf(lowerQ, at);
        if (found < 0) break;
        if (found > at) node.appendChild(document.createTextNode(source.slice(at, found)));
        node.appendChild(el("mark", "", source.slice(found, found + lowerQ.length)));
        at = found + lowerQ.length;
      }
      if (at < source.length) node.appendChild(document.createTextNode(source.slice(at)));
      return node;
    }

    function playerHref(video) {
      var params = window.SelvanePlayerContext.paramsFromSearchParams(viewQuery(text(video.libraryPath) || state.libraryPath));
      var url = window.SelvanePlayerContext.buildPlayerUrl({
        videoCode: video.uniqueCode, context: { source: "folders", route: "/folders.html", params: params },
      });
      return cfg.mobile ? url.replace(/^\//, "") : url;
    }

    function videoRow(video) {
      var row = el("div", "folder-row folder-video-row");
      row.appendChild(el("span", "folder-tag is-video", "视频"));
      var name = lastSegment(video.currentPath) || text(video.fileName) || (cfg.mobile ? "未命名视频" : "");
      var link = el("a", "folder-name folder-video-link");
      link.href = playerHref(video);
      link.setAttribute("data-code", text(video.uniqueCode));
      if (!cfg.mobile) {
        link.target = "_blank";
        link.rel = "noopener noreferrer";
      }
      link.appendChild(highlighted("folder-name-text", name));
      row.append(link, el("span", "folder-stats", Q.formatSize(video.fileSize)));
      return row;
    }

    function pager(current, pages, shown, onGo) {
      var box = el("div", "folder-pager");
      var prev = button("ghost-button folder-pager-prev", "上一页");
      var next = button("ghost-button folder-pager-next", "下一页");
      prev.disabled = current <= 1;
      next.disabled = current >= pages;
      prev.addEventListener("click", function () { if (current > 1) onGo(current - 1); });
      next.addEventListener("click", function () { if (current < pages) onGo(current + 1); });
      box.append(prev, el("span", "folder-pager-text", cfg.folderPagerText(current, pages, shown)), next);
      return box;
    }

    function folderNode(folder) {
      var key = folder.relativePath;
      var open = isOpen(folder);
      var node = el("div", "folder-node" + (open ? " is-open" : "") + (folder.depth > 1 ? " is-nested" : ""));
      node.setAttribute("data-folder-key", key);
      node.style.setProperty("--folder-depth", String(Math.max(0, folder.depth - 1)));
      var row = button("folder-row folder-toggle");
      row.setAttribute("aria-expanded", open ? "true" : "false");
      row.append(el("span", "folder-mark", "▸"), el("span", "folder-tag", "文件夹"),
        highlighted("folder-name", folder.displayName || folder.name || key),
        el("span", "folder-stats", cfg.folderStats(folder)));
      row.addEventListener("click", function () {
        if (isOpen(folder)) {
          handOpened.delete(key);
          handClosed.add(key);
          render();
        } else {
          handClosed.delete(key);
          handOpened.add(key);
          var cached = cache.get(key);
          render();
          loadFolder(key, cached ? cached.itemPage : 1);
        }
      });
      node.appendChild(row);
      if (open) node.appendChild(folderBody(folder));
      return node;
    }

    function folderBody(folder) {
      var key = folder.relativePath;
      var body = el("div", "folder-body");
      var cached = cache.get(key);
      if (loading.has(key) && !cached) {
        body.appendChild(el("p", "folder-note", "正在加载子项..."));
        return body;
      }
      if (errors.has(key) && !cached) {
        var note = el("p", "folder-note is-error", errors.get(key));
        var retry = button("ghost-button folder-retry", "重试");
        retry.addEventListener("click", function () { loadFolder(key, 1); });
        note.appendChild(retry);
        body.appendChild(note);
        return body;
      }
      if (!cached && (folder.childFolderCount > 0 || folder.directVideoCount > 0)) {
        body.appendChild(el("p", "folder-note", "展开后将加载子项..."));
        return body;
      }
      var record = cached || normalizeFolder({ relativePath: key, depth: folder.depth }, undefined);
      var shown = record.children.length + record.videos.length;
      if (record.itemTotalPages > 1) {
        body.appendChild(pager(record.itemPage, record.itemTotalPages, shown, function (p) { loadFolder(key, p); }));
      }
      record.children.forEach(function (child) { body.appendChild(folderNode(child)); });
      record.videos.forEach(function (video) { body.appendChild(videoRow(video)); });
      if (!shown) body.appendChild(el("p", "folder-note", "当前页没有子项。"));
      return body;
    }

    function render() {
      var root = state.root;
      var tree = cfg.nodes.tree;
      tree.textContent = "";
      if (cfg.renderHeader) cfg.renderHeader(state);
      var empty = !root || (!root.children.length && !root.videos.length);
      renderModes(empty);
      writeUrl();
      if (!state.libraryPath) {
        tree.appendChild(cfg.emptyView("library"));
        cfg.nodes.paging.classList.add("hidden");
        return;
      }
      if (!state.visibleFolderCount && !state.visibleVideoCount) {
        tree.appendChild(cfg.emptyView(state.q ? "search" : "empty"));
      }
      root.children.forEach(function (folder) { tree.appendChild(folderNode(folder)); });
      if (root.videos.length) {
        var group = el("div", "folder-node folder-root-group is-open");
        var head = el("div", "folder-row folder-root-row");
        head.append(el("span", "folder-tag is-root", "根目录"), el("span", "folder-name", cfg.rootGroupTitle(state) + " / 根目录视频"),
          el("span", "folder-stats", root.videos.length + " 个当前页视频"));
        group.appendChild(head);
        var body = el("div", "folder-body");
        root.videos.forEach(function (video) { body.appendChild(videoRow(video)); });
        group.appendChild(body);
        tree.appendChild(group);
      }
      renderRootPaging();
      pump();
    }

    function renderRootPaging() {
      var paging = cfg.nodes.paging;
      paging.textContent = "";
      var root = state.root;
      if (!root || root.itemTotalPages <= 1) {
        paging.classList.add("hidden");
        return;
      }
      paging.classList.remove("hidden");
      var shown = root.children.length + root.videos.length;
      var box = pager(root.itemPage, root.itemTotalPages, shown, function (p) { goRootPage(p); });
      box.querySelector(".folder-pager-text").textContent =
        "第 " + root.itemPage + " 页 / 共 " + root.itemTotalPages + " 页 · 当前页 " + shown + " 个子项";
      paging.appendChild(box);
    }

    async function goRootPage(page) {
      state.page = page;
      dropFolders(true);
      await run(cfg.loadFailText);
      if (cfg.afterRootPage) cfg.afterRootPage();
    }

    var MODES = [["all", "全部展开"], ["none", "全部收起"], ["auto", "恢复默认展开"]];
    function renderModes(empty) {
      var box = cfg.nodes.modes;
      if (!box) return;
      box.textContent = "";
      MODES.forEach(function (m) {
        var b = button("ghost-button folder-mode-button" + (state.treeMode === m[0] ? " is-active active" : ""), m[1]);
        b.setAttribute("data-tree-mode", m[0]);
        b.setAttribute("aria-pressed", state.treeMode === m[0] ? "true" : "false");
        b.disabled = !state.libraryPath || empty;
        b.addEventListener("click", function () {
          state.treeMode = m[0];
          handOpened.clear();
          handClosed.clear();
          render();
        });
        box.appendChild(b);
      });
    }

    async function run(fallback) {
      try {
        await loadRoot();
      } catch (err) {
        cfg.onError(text(err && err.message) || fallback, state.loaded);
      }
    }

    function search(value) {
      var q = text(value);
      if (q === state.q) return;
      state.q = q;
      state.page = 1;
      dropFolders(false);
      run(cfg.loadFailText);
    }

    function selectLibrary(path, fallback) {
      state.libraryPath = text(path);
      state.page = 1;
      dropFolders(false);
      return run(fallback || cfg.loadFailText);
    }

    renderModes(true);
    cfg.nodes.paging.classList.add("hidden");
    return {
      state: state,
      start: function () { return run(cfg.firstLoadFailText); },
      search: search,
      selectLibrary: selectLibrary,
      reload: function () { return run(cfg.loadFailText); },
      folderKey: folderKey,
    };
  }

  window.SelvaneFolderTree = Object.freeze({ create: create, folderKey: folderKey, normalizeFolder: normalizeFolder });
})();
