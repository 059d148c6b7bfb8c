// Element and text builders every script shares, and the readers of a
// reply's texts and numbers. Texts go in through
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

  // A reply's number: any value as a finite number, else 0.
  function number(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  // A reply's count: a whole number from 0 up, else 0.
  function count(value) {
    var n = Number(value);
    return isFinite(n) && n > 0 ? Math.floor(n) : 0;
  }

  // A number below 100 as two digits ("07"), for clock and date texts.
  function twoDigits(n) {
    return n < 10 ? "0" + n : String(n);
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

  // A desktop list's pager in `node`: hidden unless `opts.show`, else
  // "上一页", `opts.text` and "下一页", each step button off where
  // `opts.hasPrev` / `opts.hasNext` is false; `opts.go(step)` gets -1 or 1.
  function fillPager(node, opts) {
    node.textContent = "";
    if (!opts.show) {
      node.classList.add("hidden");
      return;
    }
    node.classList.remove("hidden");
    var prev = button("ghost-button", "上一页");
    var next = button("ghost-button", "下一页");
    prev.disabled = !opts.hasPrev;
    next.disabled = !opts.hasNext;
    prev.addEventListener("click", function () { opts.go(-1); });
    next.addEventListener("click", function () { opts.go(1); });
    node.append(prev, el("span", "paging-text", opts.text), next);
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
    text: text, number: number, count: count, lastSegment: lastSegment, twoDigits: twoDigits, byId: byId, el: el, button: button, fillPager: fillPager, requireModules: requireModules,
  });
})();
