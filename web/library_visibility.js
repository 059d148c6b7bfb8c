// Whether the page browses hidden libraries: then every library link and
// library request carries libraryVisibility=hidden.
(function () {
  "use strict";
  if (window.SelvaneLibraryVisibility) return;

  function getMode() {
    var query = "";
    try {
      query = new URLSearchParams(window.location.search).get("libraryVisibility") || "";
    } catch (err) {
      query = "";
    }
    if (query.trim().toLowerCase() === "hidden") return "hidden";
    if (document.body && document.body.getAttribute("data-library-visibility") === "hidden") return "hidden";
    return "visible";
  }

  function appendSearchParams(query) {
    if (query && getMode() === "hidden") query.set("libraryVisibility", "hidden");
    return query;
  }

  window.SelvaneLibraryVisibility = { getMode: getMode, appendSearchParams: appendSearchParams };
})();
