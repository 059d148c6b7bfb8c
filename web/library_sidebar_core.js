// Wires the sidebar together: the add button, the cards, the detail dialog,
// the navigation override after each render and the scroll memory. The page
// owns the library list; the sidebar only draws what it is given and asks
// the page to reload after a change.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebarCore) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibrarySidebarCore: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneLibrarySidebarCore", ["SelvaneLibrarySidebarShared", "SelvaneLibrarySidebarDetail", "SelvaneLibrarySidebarList"])) return;
  var shared = window.SelvaneLibrarySidebarShared;
  var detailModule = window.SelvaneLibrarySidebarDetail;
  var listModule = window.SelvaneLibrarySidebarList;
  var text = shared.text;

  function resolveScrollNode(config) {
    if (config.sidebarScrollNode) return config.sidebarScrollNode;
    var list = config.listNode;
    var sidebar = list.closest ? list.closest(".library-sidebar") : null;
    if (sidebar) return sidebar;
    var overflow = window.getComputedStyle(list).overflowY;
    return overflow === "auto" || overflow === "scroll" ? list : null;
  }

  function installAddButton(countNode) {
    if (!countNode || !countNode.parentElement) return;
    var head = countNode.parentElement;
    var holder = head.querySelector(".library-section-head-actions");
    if (!holder) {
      holder = shared.el("div", "library-section-head-actions");
      head.insertBefore(holder, countNode);
      holder.appendChild(countNode);
    }
    if (holder.querySelector(".library-add-button")) return;
    var add = shared.el("a", "library-add-button", "+");
    add.href = "/add-library.html" + (shared.getVisibilityMode() === "hidden" ? "?libraryVisibility=hidden" : "");
    add.title = "增加视频库";
    add.setAttribute("aria-label", "增加视频库");
    holder.insertBefore(add, countNode);
  }

  function create(config) {
    var cfg = config || {};
    if (!cfg.listNode) throw new Error("library sidebar needs a list node");
    var libraries = [];
    var mode = shared.getVisibilityMode();
    var scrollNode = resolveScrollNode(cfg);
    var pendingScroll = shared.loadScrollState(mode);
    var restoredOnce = false;

    function selectedPath() {
      var fromPage = typeof cfg.getSelectedLibraryPath === "function" ? text(cfg.getSelectedLibraryPath()) : "";
      return fromPage || detail.getActivePath();
    }

    function persistScroll() {
      if (!scrollNode || !restoredOnce) return;
      shared.storeScrollState(mode, shared.readScroll(scrollNode));
    }

    function sendOverride() {
      window.dispatchEvent(new CustomEvent("selvane:nav-state-override", {
        detail: { selectedLibraryPath: selectedPath(), libraries: libraries },
      }));
    }

    var detail = detailModule.create({
      getLibraries: function () { return libraries; },
      getSelectedLibraryPath: function () {
        return typeof cfg.getSelectedLibraryPath === "function" ? text(cfg.getSelectedLibraryPath()) : "";
      },
      reloadState: cfg.reloadState,
      setFeedback: cfg.setFeedback,
      getStatusText: cfg.getStatusText,
      sendOverride: sendOverride,
      findOpener: function (rootPath) { return list.gearFor(rootPath); },
    });
    var list = listModule.create({
      listNode: cfg.listNode,
      countNode: cfg.countNode,
      mobileChipListNode: cfg.mobileChipListNode,
      getSelectedLibraryPath: function () {
        return typeof cfg.getSelectedLibraryPath === "function" ? text(cfg.getSelectedLibraryPath()) : "";
      },
      onSelectLibrary: cfg.onSelectLibrary,
      onOpenDetail: function (library) { detail.open(library.rootPath); },
      reloadState: cfg.reloadState,
      getEmptyMessage: cfg.getEmptyMessage,
    });

    installAddButton(cfg.countNode);
    if (scrollNode) scrollNode.addEventListener("scroll", persistScroll, { passive: true });
    window.addEventListener("selvane:library-sidebar-persist-scroll", persistScroll);
    window.addEventListener("pagehide", persistScroll);

    function restore(state) {
      if (!scrollNode || !state) return;
      shared.applyScroll(scrollNode, state);
      restoredOnce = true;
      shared.storeScrollState(mode, shared.readScroll(scrollNode));
    }

    function render(next) {
      libraries = Array.isArray(next) ? next.slice() : [];
      var state;
      if (!restoredOnce) state = pendingScroll;
      else if (scrollNode) {
        state = shared.readScroll(scrollNode);
        shared.storeScrollState(mode, state);
      } else state = pendingScroll;
      list.renderChips(libraries);
      list.renderCards(libraries);
      sendOverride();
      if (!libraries.length && detail.isOpen()) detail.close();
      else detail.sync();
      if (state) {
        restore(state);
        window.requestAnimationFrame(function () { restore(state); });
      } else {
        restoredOnce = true;
      }
    }

    return { render: render, closeLibraryDetail: detail.close };
  }

  window.SelvaneLibrarySidebarCore = Object.freeze({ create: create });
})();
