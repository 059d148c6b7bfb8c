// The mobile tag page: library chips in the title bar, the tag groups of
// the selected library, and reordering by pointer on the "≡" handles. A
// mouse drags at once; touch and pen must hold still (within 10 px) for
// 260 ms first, so that a swipe over a handle still scrolls the page. The
// dragged item follows the pointer only slightly and is moved live before
// or after the item under the pointer; on release the new order is saved.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("m/tags.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("m/tags.js", ["SelvaneTagManager", "SelvaneLibraryVisibility"])) return;
  var managerModule = window.SelvaneTagManager;
  var HOLD_MS = 260;
  var CANCEL_PX = 10;
  var FOLLOW = 0.18;
  var MAX_X = 10;
  var MAX_Y = 18;
  var MOVE_PX = 4;
  var EDGE_PX = 56;
  var SCROLL_STEP = 18;
  var feedbackNode = document.getElementById("tagFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { feedbackNode.textContent = message || ""; };
  var hidden = window.SelvaneLibraryVisibility.isHidden();
  var manager = null;
  var drag = null;
  var swallowClick = false;

  function clamp(v, limit) { return Math.max(-limit, Math.min(limit, v)); }
  function itemSelector(kind) { return kind === "groups" ? ".tag-group-card" : ".tag-row"; }
  function idAttr(kind) { return kind === "groups" ? "data-group-id" : "data-tag-id"; }
  function listNode(kind) { return document.getElementById(kind === "groups" ? "tagGroupList" : "tagList"); }
  function idsIn(kind) {
    return Array.prototype.map.call(listNode(kind).querySelectorAll(itemSelector(kind)), function (n) {
      return Number(n.getAttribute(idAttr(kind)));
    });
  }

  function clearTargets(kind) {
    listNode(kind).querySelectorAll(".is-drop-before, .is-drop-after").forEach(function (n) {
      n.classList.remove("is-drop-before", "is-drop-after");
    });
  }

  function startDrag() {
    drag.active = true;
    drag.item.classList.add("is-dragging");
    try { drag.handle.setPointerCapture(drag.pointerId); } catch (err) { /* the pointer may be gone */ }
  }

  function cancelPress() {
    if (drag && drag.timer) window.clearTimeout(drag.timer);
    drag = null;
  }

  function scrollNear(kind, y) {
    var list = listNode(kind);
    var useWindow = kind === "groups" && list.scrollHeight - list.clientHeight <= 4;
    var top = useWindow ? 0 : list.getBoundingClientRect().top;
    var bottom = useWindow ? window.innerHeight : list.getBoundingClientRect().bottom;
    var step = y < top + EDGE_PX ? -SCROLL_STEP : y > bottom - EDGE_PX ? SCROLL_STEP : 0;
    if (!step) return;
    if (useWindow) window.scrollBy(0, step);
    else list.scrollTop += step;
  }

  function moveOver(event) {
    var dx = event.clientX - drag.startX;
    var dy = event.clientY - drag.startY;
    if (Math.abs(dy) > MOVE_PX) drag.moved = true;
    drag.item.style.transform = "translate(" + clamp(dx * FOLLOW, MAX_X) + "px, " + clamp(dy * FOLLOW, MAX_Y) + "px) scale(1.02)";
    scrollNear(drag.kind, event.clientY);
    var list = listNode(drag.kind);
    var under = null;
    var items = list.querySelectorAll(itemSelector(drag.kind));
    for (var i = 0; i < items.length; i++) {
      var rect = items[i].getBoundingClientRect();
      if (items[i] !== drag.item && event.clientY >= rect.top && event.clientY <= rect.bottom) {
        under = items[i];
        break;
      }
    }
    clearTargets(drag.kind);
    if (!under) return;
    var r = under.getBoundingClientRect();
    var after = event.clientY > r.top + r.height / 2;
    under.classList.add(after ? "is-drop-after" : "is-drop-before");
    if (after) list.insertBefore(drag.item, under.nextSibling);
    else list.insertBefore(drag.item, under);
  }

  function finish() {
    if (!drag) return;
    var d = drag;
    cancelPress();
    if (!d.active) return;
    d.item.classList.remove("is-dragging");
    d.item.style.transform = "";
    clearTargets(d.kind);
    swallowClick = true;
    window.setTimeout(function () { swallowClick = false; }, 0);
    var ids = idsIn(d.kind);
    if (d.kind === "groups") manager.setGroupOrder(ids, { keepDom: false });
    else manager.setTagOrder(ids, { keepDom: false });
  }

  function decorate(kind) {
    return function (item, handle) {
      handle.addEventListener("pointerdown", function (event) {
        if (drag || manager.isSaving(kind)) return;
        if (event.pointerType === "mouse" && event.button !== 0) return;
        drag = { kind: kind, item: item, handle: handle, pointerId: event.pointerId, startX: event.clientX, startY: event.clientY,
          active: false, moved: false, timer: 0 };
        if (event.pointerType === "mouse") {
          event.preventDefault();
          startDrag();
          return;
        }
        drag.timer = window.setTimeout(function () {
          if (!drag) return;
          drag.timer = 0;
          startDrag();
        }, HOLD_MS);
      });
      handle.addEventListener("click", function (event) {
        if (swallowClick) {
          event.preventDefault();
          event.stopPropagation();
        }
      }, true);
      handle.addEventListener("contextmenu", function (event) { event.preventDefault(); });
    };
  }

  // Moves and releases are read on the window: before the drag starts a
  // touch may already have left the small handle.
  window.addEventListener("pointermove", function (event) {
    if (!drag || event.pointerId !== drag.pointerId) return;
    if (!drag.active) {
      if (Math.abs(event.clientX - drag.startX) > CANCEL_PX || Math.abs(event.clientY - drag.startY) > CANCEL_PX) cancelPress();
      return;
    }
    event.preventDefault();
    moveOver(event);
  }, { passive: false });
  ["pointerup", "pointercancel"].forEach(function (type) {
    window.addEventListener(type, function (event) {
      if (drag && event.pointerId === drag.pointerId) finish();
    });
  });

  manager = managerModule.create({
    mobile: true,
    setFeedback: setFeedback,
    decorateGroup: decorate("groups"),
    decorateTag: decorate("tags"),
    renderLibraries: function (state) {
      var bar = window.SelvaneMobileLibraryBar;
      if (!bar) return;
      bar.render({
        libraries: state.libraries,
        selectedLibraryPath: state.selectedLibraryPath,
        libraryVisibilityMode: hidden ? "hidden" : "visible",
        emptyTitle: "还没有视频库",
        emptyDescription: "先在首页或“增加视频库”里添加视频库。",
        showEmptyState: true,
        onSelect: function (path) { return manager.selectLibrary(path); },
        onLibrarySettingsChanged: function (change) {
          var path = state.selectedLibraryPath;
          if (change && change.action === "delete" && change.path === path) path = "";
          return manager.load(path);
        },
      });
    },
  });
  manager.load();
})();
