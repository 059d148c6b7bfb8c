// The library sidebar of the desktop library pages (and of the mobile pages
// that run desktop scripts): `SelvaneLibrarySidebar.create(config)`, and
// `forPage(options)`, the sidebar as the library pages set it up alike.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebar) return;
  if (!window.SelvaneLibrarySidebarCore) return console.error("SelvaneLibrarySidebar: SelvaneLibrarySidebarCore is missing");
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibrarySidebar: SelvaneDomBuilders is missing");
  var create = window.SelvaneLibrarySidebarCore.create;

  // The page's #libraryList and #libraryCount; the heading reads "隐藏库"
  // while hidden libraries are shown; a reload naming another library
  // selects it. `options`: getSelectedLibraryPath, select(path), reload(),
  // setFeedback.
  function forPage(options) {
    var hidden = Boolean(window.SelvaneLibraryVisibility && window.SelvaneLibraryVisibility.isHidden());
    var heading = document.querySelector(".library-sidebar h2");
    if (hidden && heading) heading.textContent = "隐藏库";
    return create({
      listNode: D.byId("libraryList"),
      countNode: D.byId("libraryCount"),
      getSelectedLibraryPath: options.getSelectedLibraryPath,
      onSelectLibrary: function (library) { return options.select(library.rootPath); },
      reloadState: function (path) {
        if (path !== undefined && D.text(path) !== D.text(options.getSelectedLibraryPath())) return options.select(D.text(path));
        return options.reload();
      },
      setFeedback: options.setFeedback,
      getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
    });
  }

  window.SelvaneLibrarySidebar = Object.freeze({ create: create, forPage: forPage });
})();
