// Start of the phone player: the toolbar icons, the events of the page, the
// docking of the video card (it sticks to the top once the page scrolls
// past it, and the bottom toolbar slides away while scrolling down), then
// the video of the page's own address.
"use strict";

var SVG_NS = "http://www.w3.org/2000/svg";
var TOOL_ICONS = {
  capture: "M9 4h6l1.5 2H20a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h3.5zM12 9a4 4 0 1 0 0 8 4 4 0 0 0 0-8z",
  back: "M11 6V3L6 7l5 4V8a5 5 0 1 1-5 5H4a7 7 0 1 0 7-7z",
  forward: "M13 6V3l5 4-5 4V8a5 5 0 1 0 5 5h2a7 7 0 1 1-7-7z",
  play: "M8 5v14l11-7z",
  pause: "M7 5h4v14H7zM13 5h4v14h-4z",
  like: "M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z",
};

function setToolIcon(target, name) {
  if (target.getAttribute("data-icon") === name) return;
  var svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  var path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", TOOL_ICONS[name]);
  svg.appendChild(path);
  target.textContent = "";
  target.appendChild(svg);
  target.setAttribute("data-icon", name);
}

function drawToolbarIcons() {
  setToolIcon(playerCaptureButton, "capture");
  setToolIcon(playerBackButton, "back");
  setToolIcon(playerForwardButton, "forward");
  setToolIcon(playerLikeButton, "like");
  renderPlaybackControls();
}

// Docking.
var dockFramePending = false;
var FOOTER_SCROLL_STEP = 12;
var FOOTER_TOP_ZONE = 24;

function setDocked(docked) {
  if (dockMetrics.docked === docked) return;
  dockMetrics.docked = docked;
  playerCard.classList.toggle("is-docked", docked);
  playerShell.style.paddingTop = docked ? dockMetrics.height + 16 + "px" : "";
}

function setFooterHidden(hidden) {
  if (dockMetrics.footerHidden === hidden) return;
  dockMetrics.footerHidden = hidden;
  playerToolbar.classList.toggle("is-hidden", hidden);
}

function updateDockedPlayer() {
  var y = window.scrollY;
  setDocked(y > dockMetrics.anchorTop);
  var delta = y - dockMetrics.lastScrollY;
  if (y <= FOOTER_TOP_ZONE) {
    setFooterHidden(false);
    dockMetrics.lastScrollY = y;
  } else if (delta >= FOOTER_SCROLL_STEP) {
    setFooterHidden(true);
    dockMetrics.lastScrollY = y;
  } else if (delta <= -FOOTER_SCROLL_STEP) {
    setFooterHidden(false);
    dockMetrics.lastScrollY = y;
  }
}

// The card is measured undocked, so its place in the page is known.
function recalculateDockedPlayerMetrics() {
  var wasDocked = dockMetrics.docked;
  setDocked(false);
  var rect = playerCard.getBoundingClientRect();
  dockMetrics.anchorTop = rect.top + window.scrollY;
  dockMetrics.height = rect.height;
  dockMetrics.footerHeight = Math.ceil(playerToolbar.getBoundingClientRect().height);
  document.documentElement.style.setProperty("--mobile-player-footer-height", dockMetrics.footerHeight + "px");
  if (wasDocked) setDocked(window.scrollY > dockMetrics.anchorTop);
  updateDockedPlayer();
}

function setupDockedPlayer() {
  window.addEventListener(
    "scroll",
    function () {
      if (dockFramePending) return;
      dockFramePending = true;
      window.requestAnimationFrame(function () {
        dockFramePending = false;
        updateDockedPlayer();
      });
    },
    { passive: true }
  );
  ["resize", "orientationchange", "load"].forEach(function (type) {
    window.addEventListener(type, recalculateDockedPlayerMetrics);
  });
  window.requestAnimationFrame(recalculateDockedPlayerMetrics);
}

function bootstrap() {
  playerVideo.muted = true;
  playerVideo.defaultMuted = true;
  var loc = readPlayerLocation(window.location.href);
  playerHiddenMode = loc.hidden;
  drawToolbarIcons();
  bindPlaybackEvents();
  bindPersonEvents();
  bindMediaToolEvents();
  bindSubtitleEvents();
  document.addEventListener("click", handlePlayerLinkClick);
  window.addEventListener("popstate", handlePlayerPopState);
  setupDockedPlayer();
  if (!loc.code) {
    setFeedback(MISSING_CODE_TEXT, true);
    return Promise.resolve();
  }
  return loadPlayerState(window.location.href, { history: "none" });
}

bootstrap().catch(function (err) {
  setFeedback(failureMessage(err, "移动播放器加载失败。"), true);
});
