// What the phone list pages (categories, history, persons, assets, liked
// videos, thumbnails) share around their own lists: the message line, the
// empty states with their links out, the library chips over the library bar,
// the selected library told to the dock, and the sheets' visibility. The
// page's mode (hidden libraries or not) is read when each is drawn.
(function () {
  "use strict";
  if (window.SelvaneMobileListPage) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneMobileListPage: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneMobileListPage", ["SelvaneLibraryVisibility"])) return;
  var text = D.text;
  var el = D.el;

  function hidden() {
    return window.SelvaneLibraryVisibility.isHidden();
  }

  // The page's message line; without the feedback module it still shows the text.
  function feedback(node) {
    return function setFeedback(message, isError) {
      if (window.SelvaneFeedback) window.SelvaneFeedback.apply(node, message, isError);
      else node.textContent = message || "";
    };
  }

  // `links`: [label, address] pairs of addresses the page made itself.
  function emptyState(title, description, links) {
    var box = el("div", "mobile-empty-state");
    box.appendChild(el("strong", "", title));
    if (description) box.appendChild(el("p", "muted", description));
    if (links) {
      var row = el("div", "mobile-empty-links");
      links.forEach(function (l) {
        var a = el("a", "ghost-button", l[0]);
        a.href = l[1];
        row.appendChild(a);
      });
      box.appendChild(row);
    }
    return box;
  }

  // A page without a library leads home or to the add-library page of its mode.
  // `descriptions`: { visible, hidden }.
  function noLibraryState(descriptions) {
    var bar = window.SelvaneMobileLibraryBar;
    var isHidden = hidden();
    return emptyState(isHidden ? "还没有隐藏视频库" : "还没有视频库", isHidden ? descriptions.hidden : descriptions.visible, [
      ["回到首页", isHidden ? "./hidden-libraries.html" : "./"],
      ["去添加视频库", bar ? bar.buildAddLibraryPageUrl({ libraryVisibilityMode: isHidden ? "hidden" : "visible" }) : "./add-library.html"],
    ]);
  }

  // The library chips. `options`: libraries, selectedLibraryPath,
  // emptyDescription ({ visible, hidden }), onSelect(path), and
  // onSettingsChanged(path) with the library to show after a change of the
  // settings sheet: the same one, or none once it was deleted.
  function renderLibraryChips(options) {
    var bar = window.SelvaneMobileLibraryBar;
    if (!bar) return;
    var isHidden = hidden();
    var selected = text(options.selectedLibraryPath);
    bar.render({
      libraries: options.libraries,
      selectedLibraryPath: options.selectedLibraryPath,
      libraryVisibilityMode: isHidden ? "hidden" : "visible",
      emptyTitle: isHidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: isHidden ? options.emptyDescription.hidden : options.emptyDescription.visible,
      showEmptyState: true,
      onSelect: options.onSelect,
      onLibrarySettingsChanged: function (change) {
        var deleted = change && change.action === "delete" && text(change.path) === selected;
        return options.onSettingsChanged(deleted ? "" : selected);
      },
    });
  }

  // The dock keeps its links on the library the page shows.
  function announceLibrary(path) {
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: path } }));
  }

  function setSheetVisible(node, visible) {
    if (window.SelvaneModalState) window.SelvaneModalState.setVisible(node, visible);
    else {
      node.classList.toggle("hidden", !visible);
      node.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  window.SelvaneMobileListPage = Object.freeze({
    feedback: feedback,
    emptyState: emptyState,
    noLibraryState: noLibraryState,
    renderLibraryChips: renderLibraryChips,
    announceLibrary: announceLibrary,
    setSheetVisible: setSheetVisible,
  });
})();
