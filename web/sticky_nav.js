// Keeps the first navigation bar of the page at the top of the window once
// the page scrolls past it. A placeholder takes the bar's height while it is
// stuck, so the content does not jump, and the bar's height is published as
// --sticky-nav-height for code that scrolls a list below it.
(function () {
  "use strict";
  if (window.__selvaneStickyNavBound) return;

  function start() {
    var bar = document.querySelector(".nav-actions");
    if (!bar || window.__selvaneStickyNavBound) return;
    window.__selvaneStickyNavBound = true;
    var placeholder = document.createElement("div");
    placeholder.className = "nav-actions-placeholder";
    bar.parentNode.insertBefore(placeholder, bar);
    var restingTop = 0;
    var publishedHeight = -1;

    function publishHeight() {
      var height = Math.ceil(bar.getBoundingClientRect().height);
      if (height === publishedHeight) return;
      publishedHeight = height;
      document.documentElement.style.setProperty("--sticky-nav-height", height + "px");
    }

    function update() {
      var stuck = window.scrollY >= restingTop;
      bar.classList.toggle("is-stuck", stuck);
      if (stuck) {
        placeholder.style.height = bar.getBoundingClientRect().height + "px";
        placeholder.style.width = "100%";
      } else {
        placeholder.style.height = "0px";
        placeholder.style.width = "";
      }
      publishHeight();
    }

    function measure() {
      var wasStuck = bar.classList.contains("is-stuck");
      if (wasStuck) {
        bar.classList.remove("is-stuck");
        placeholder.style.height = "0px";
      }
      restingTop = placeholder.getBoundingClientRect().top + window.scrollY;
      bar.style.setProperty("--sticky-top", "0px");
      publishHeight();
      if (wasStuck) update();
      update();
    }

    window.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", measure);
    new MutationObserver(measure).observe(bar, { childList: true, subtree: true, characterData: true });
    measure();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
