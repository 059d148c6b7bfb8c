// Builds the top navigation of the page; the modules loaded before it hold
// the bar itself.
(function () {
  "use strict";
  if (window.SelvaneSharedNavMain) window.SelvaneSharedNavMain.init();
  else console.error("shared_nav.js: SelvaneSharedNavMain is missing");
})();
