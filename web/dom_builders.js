// Element and text builders every script shares. Texts go in through
// textContent only, so a library or file name is never read as HTML.
(function () {
  "use strict";
  if (window.SelvaneDomBuilders) return;

  // Any value as trimmed text; undefined and null give an empty text.
  function text(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  // The last segment of a path with slashes or backslashes ("" for none).
  function lastSegment(path) {
    var segments = text(path).replace(/[\\/]+$/, "").split(/[\\/]/).filter(Boolean);
    return segments.length ? segments[segments.length - 1] : "";
  }

  function byId(id) {
    return document.getElementById(id);
  }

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

  // Whether the named modules are on the page; each missing one is reported
  // on the console with the script that needed it, so a page whose scripts
  // are out of order fails loudly instead of doing nothing.
  function requireModules(owner, names) {
    var missing = names.filter(function (name) { return !window[name]; });
    missing.forEach(function (name) {
      console.error(owner + ": " + name + " is missing; load its script before this one");
    });
    return missing.length === 0;
  }

  window.SelvaneDomBuilders = Object.freeze({
    text: text, lastSegment: lastSegment, byId: byId, el: el, button: button, requireModules: requireModules,
  });
})();
