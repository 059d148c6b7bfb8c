// Element builders the shell scripts share. Texts go in through textContent
// only, so a library or file name is never read as HTML.
(function () {
  "use strict";
  if (window.SelvaneDomBuilders) return;

  function el(tag, className, content) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined && content !== null) node.textContent = content;
    return node;
  }

  function button(className, label) {
    var node = el("button", className, label);
    node.type = "button";
    return node;
  }

  window.SelvaneDomBuilders = Object.freeze({ el: el, button: button });
})();
