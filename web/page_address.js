// The page's address: pages keep their view in the query and rewrite it in
// place (no new history entry) as the view changes.
(function () {
  "use strict";
  if (window.SelvanePageAddress) return;

  // Replaces the query of the current address, keeping path and fragment;
  // an unchanged address is left alone.
  function replaceSearch(query) {
    var search = query ? query.toString() : "";
    var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
  }

  window.SelvanePageAddress = Object.freeze({ replaceSearch: replaceSearch });
})();
