// Dialog visibility and the background scroll lock. The lock follows from
// every open dialog on the page, so closing one of two stacked dialogs
// keeps the page behind them still.
(function () {
  "use strict";
  if (window.SelvaneModalState) return;

  var lockedOffset = null;

  function isVisible(node) {
    return Boolean(node) && node.getAttribute("aria-hidden") === "false";
  }

  function lock() {
    var body = document.body;
    if (body.classList.contains("modal-open")) return;
    lockedOffset = Math.max(0, window.scrollY || window.pageYOffset || 0);
    body.style.top = -lockedOffset + "px";
    body.style.width = "100%";
    body.classList.add("modal-open");
  }

  function unlock() {
    var body = document.body;
    if (!body.classList.contains("modal-open")) return;
    body.classList.remove("modal-open");
    body.style.top = "";
    body.style.width = "";
    window.scrollTo(0, lockedOffset || 0);
    lockedOffset = null;
  }

  function syncBodyState() {
    if (!document.body) return;
    if (document.querySelector('.browser-modal[aria-hidden="false"]')) lock();
    else unlock();
  }

  function setVisible(node, visible) {
    if (!node) return;
    node.classList.toggle("hidden", !visible);
    node.setAttribute("aria-hidden", visible ? "false" : "true");
    syncBodyState();
  }

  window.SelvaneModalState = { isVisible: isVisible, setVisible: setVisible, syncBodyState: syncBodyState };
})();
