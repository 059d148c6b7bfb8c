// The desktop tag page: the library sidebar beside the tag groups of the
// selected library, with drag and drop of group cards and, in the settings
// dialog, of tag rows. A drop on an item puts the dragged one before it, or
// after it when the pointer is below the item's middle; a drop on the list
// outside any item moves it to the end.
(function () {
  "use strict";
  var managerModule = window.SelvaneTagManager;
  if (!managerModule) return console.error("tags.js: SelvaneTagManager is missing");
  var feedbackNode = document.getElementById("tagFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { feedbackNode.textContent = message || ""; };
  var dragged = null;
  var sidebar = null;
  var manager = null;

  function itemSelector(kind) { return kind === "groups" ? ".tag-group-card" : ".tag-row"; }
  function idAttr(kind) { return kind === "groups" ? "data-group-id" : "data-tag-id"; }
  function listNode(kind) { return document.getElementById(kind === "groups" ? "tagGroupList" : "tagList"); }

  function currentIds(kind) {
    return Array.prototype.map.call(listNode(kind).querySelectorAll(itemSelector(kind)), function (n) {
      return Number(n.getAttribute(idAttr(kind)));
    });
  }

  function clearMarks() {
    document.querySelectorAll(".is-drop-before, .is-drop-after, .is-dragging").forEach(function (n) {
      n.classList.remove("is-drop-before", "is-drop-after", "is-dragging");
    });
  }

  function apply(kind, ids) {
    if (kind === "groups") manager.setGroupOrder(ids);
    else manager.setTagOrder(ids);
  }

  function decorate(kind) {
    return function (item, handle, record) {
      var id = Number(record.id);
      handle.draggable = true;
      handle.addEventListener("dragstart", function (event) {
        dragged = { kind: kind, id: id };
        item.classList.add("is-dragging");
        if (event.dataTransfer) {
          event.dataTransfer.effectAllowed = "move";
          event.dataTransfer.setData("text/plain", String(id));
          if (event.dataTransfer.setDragImage) event.dataTransfer.setDragImage(item, 16, 16);
        }
      });
      handle.addEventListener("dragend", function () {
        dragged = null;
        clearMarks();
      });
      item.addEventListener("dragover", function (event) {
        if (!dragged || dragged.kind !== kind) return;
        event.preventDefault();
        var rect = item.getBoundingClientRect();
        var after = event.clientY > rect.top + rect.height / 2;
        item.classList.toggle("is-drop-after", after && dragged.id !== id);
        item.classList.toggle("is-drop-before", !after && dragged.id !== id);
      });
      item.addEventListener("dragleave", function () {
        item.classList.remove("is-drop-before", "is-drop-after");
      });
      item.addEventListener("drop", function (event) {
        if (!dragged || dragged.kind !== kind) return;
        event.preventDefault();
        event.stopPropagation();
        var from = dragged.id;
        dragged = null;
        clearMarks();
        if (from === id) return;
        var rect = item.getBoundingClientRect();
        var after = event.clientY > rect.top + rect.height / 2;
        var ids = currentIds(kind).filter(function (x) { return x !== from; });
        var at = ids.indexOf(id) + (after ? 1 : 0);
        ids.splice(at, 0, from);
        apply(kind, ids);
      });
    };
  }

  ["groups", "tags"].forEach(function (kind) {
    var list = listNode(kind);
    list.addEventListener("dragover", function (event) {
      if (dragged && dragged.kind === kind) event.preventDefault();
    });
    list.addEventListener("drop", function (event) {
      if (!dragged || dragged.kind !== kind) return;
      event.preventDefault();
      var from = dragged.id;
      dragged = null;
      clearMarks();
      var ids = currentIds(kind).filter(function (x) { return x !== from; });
      ids.push(from);
      apply(kind, ids);
    });
  });

  manager = managerModule.create({
    mobile: false,
    setFeedback: setFeedback,
    decorateGroup: decorate("groups"),
    decorateTag: decorate("tags"),
    renderLibraries: function (state) { if (sidebar) sidebar.render(state.libraries); },
  });

  if (window.SelvaneLibrarySidebar) {
    sidebar = window.SelvaneLibrarySidebar.create({
      listNode: document.getElementById("libraryList"),
      countNode: document.getElementById("libraryCount"),
      getSelectedLibraryPath: function () { return manager.state.selectedLibraryPath; },
      onSelectLibrary: function (library) { return manager.selectLibrary(library.rootPath); },
      reloadState: function (path) { return manager.load(path); },
      setFeedback: setFeedback,
    });
  }

  manager.load();
})();
