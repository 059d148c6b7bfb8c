// The library sidebar of the desktop library pages (and of the mobile pages
// that run desktop scripts): `SelvaneLibrarySidebar.create(config)`.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebar) return;
  if (!window.SelvaneLibrarySidebarCore) return console.error("SelvaneLibrarySidebar: SelvaneLibrarySidebarCore is missing");
  window.SelvaneLibrarySidebar = Object.freeze({ create: window.SelvaneLibrarySidebarCore.create });
})();
