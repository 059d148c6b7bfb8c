// Whether the page browses hidden libraries: then every library link and
// library request carries libraryVisibility=hidden. Phone pages remember the
// library they last showed, one per mode.
(function () {
  "use strict";
  if (window.SelvaneLibraryVisibility) return;

  var SELECTED_KEY = "selvane.mobile.selectedLibraryPath";
  var HIDDEN_SELECTED_KEY = "selvane.mobile.hiddenSelectedLibraryPath";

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

  function isHidden() {
    return getMode() === "hidden";
  }

  function appendSearchParams(query) {
    if (query && isHidden()) query.set("libraryVisibility", "hidden");
    return query;
  }

  // The local storage key of the selected library of phone pages in a mode
  // ("hidden" or "visible"; the page's own mode when none is given).
  function selectedLibraryKey(mode) {
    return (mode || getMode()) === "hidden" ? HIDDEN_SELECTED_KEY : SELECTED_KEY;
  }

  function readSelectedLibraryPath(mode) {
    try {
      var value = window.localStorage.getItem(selectedLibraryKey(mode));
      return value === null ? "" : String(value).trim();
    } catch (err) {
      return "";
    }
  }

  // A blank path removes the key.
  function writeSelectedLibraryPath(path, mode) {
    var value = path === undefined || path === null ? "" : String(path).trim();
    try {
      if (value) window.localStorage.setItem(selectedLibraryKey(mode), value);
      else window.localStorage.removeItem(selectedLibraryKey(mode));
    } catch (err) {
      // Without storage the page works, it just does not remember.
    }
  }

  window.SelvaneLibraryVisibility = {
    getMode: getMode,
    isHidden: isHidden,
    appendSearchParams: appendSearchParams,
    selectedLibraryKey: selectedLibraryKey,
    readSelectedLibraryPath: readSelectedLibraryPath,
    writeSelectedLibraryPath: writeSelectedLibraryPath,
  };
})();
