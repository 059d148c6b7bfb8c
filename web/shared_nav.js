// Builds the top navigation of the page; the modules loaded before it hold
// the bar itself.
(function () {
  "use strict";
  if (window.SelvaneSharedNavMain) window.SelvaneSharedNavMain.init();
})();
