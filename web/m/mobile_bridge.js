// Lets desktop page scripts run on mobile pages: whenever such a script
// rewrites the page's URL (or the user goes back or forward), the selected
// library is remembered for the mobile pages and the dock hears of it.
(function () {
  "use strict";
  if (window.__selvaneMobileBridgeBound) return;
  var visibility = window.SelvaneLibraryVisibility;
  if (!visibility) return console.error("mobile_bridge.js: SelvaneLibraryVisibility is missing");
  window.__selvaneMobileBridgeBound = true;

  function sync() {
    var path = (new URLSearchParams(window.location.search).get("libraryPath") || "").trim();
    visibility.writeSelectedLibraryPath(path);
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
