// Lets desktop page scripts run on mobile pages: whenever such a script
// rewrites the page's URL (or the user goes back or forward), the selected
// library is remembered for the mobile pages and the dock hears of it.
(function () {
  "use strict";
  if (window.__selvaneMobileBridgeBound) return;
  window.__selvaneMobileBridgeBound = true;

  function hiddenMode() {
    if (window.location.pathname === "/m/hidden-libraries.html") return true;
    var query = (new URLSearchParams(window.location.search).get("libraryVisibility") || "").trim().toLowerCase();
    if (query === "hidden") return true;
    return Boolean(document.body) && document.body.getAttribute("data-library-visibility") === "hidden";
  }

  function sync() {
    var path = (new URLSearchParams(window.location.search).get("libraryPath") || "").trim();
    var key = hiddenMode() ? "selvane.mobile.hiddenSelectedLibraryPath" : "selvane.mobile.selectedLibraryPath";
    try {
      if (path) window.localStorage.setItem(key, path);
      else window.localStorage.removeItem(key);
    } catch (err) {
      // Storage is optional.
    }
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: path } }));
  }

  ["pushState", "replaceState"].forEach(function (name) {
    var original = window.history[name];
    window.history[name] = function () {
      var result = original.apply(this, arguments);
      sync();
      return result;
    };
  });
  window.addEventListener("popstate", sync);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", sync);
  else sync();
})();
