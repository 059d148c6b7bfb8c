// The library sidebar of the desktop library pages (and of the mobile pages
// that run desktop scripts): `SelvaneLibrarySidebar.create(config)`.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebar || !window.SelvaneLibrarySidebarCore) return;
  window.SelvaneLibrarySidebar = Object.freeze({ create: window.SelvaneLibrarySidebarCore.create });
})();
