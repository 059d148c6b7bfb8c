// Loads the dock's two scripts next to this one, in order, and builds the
// dock. A script already in the page is waited for rather than loaded
// twice, so a second run of this loader only builds the dock again.
(function () {
  "use strict";
  var here = document.currentScript ? document.currentScript.src : window.location.href;
  var NAMES = ["mobile_dock_modal.js", "mobile_dock_core.js"];
  var GLOBALS = { "mobile_dock_modal.js": "SelvaneMobileDockOrderModal", "mobile_dock_core.js": "SelvaneMobileDock" };

  function load(name) {
    if (window[GLOBALS[name]]) return Promise.resolve();
    var url = new URL(name, here).href;
    var existing = Array.prototype.slice.call(document.scripts).find(function (s) {
      return s.src && s.src.split("?")[0] === url;
    });
    return new Promise(function (resolve, reject) {
      var script = existing || document.createElement("script");
      var fail = function () { reject(new Error("加载 " + name + " 失败")); };
      if (existing && existing.dataset.mobileDockLoaded === "1") {
        if (window[GLOBALS[name]]) resolve();
        else fail();
        return;
      }
      script.addEventListener("load", function () {
        script.dataset.mobileDockLoaded = "1";
        resolve();
      });
      script.addEventListener("error", fail);
      if (!existing) {
        script.src = url;
        script.async = false;
        document.head.appendChild(script);
      }
    });
  }

  var previous = window.__selvaneMobileDockBoot || Promise.resolve();
  window.__selvaneMobileDockBoot = previous.then(function () {
    return NAMES.reduce(function (chain, name) {
      return chain.then(function () { return load(name); });
    }, Promise.resolve());
  }).then(function () {
    if (window.SelvaneMobileDock) window.SelvaneMobileDock.init();
    else console.error("mobile_dock.js: SelvaneMobileDock is missing");
  }).catch(function (err) {
    console.error("[mobile_dock] bootstrap failed", err);
  });
})();
