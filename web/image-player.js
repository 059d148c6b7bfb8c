// The image player of the assets pages, desktop (/image-player.html) and
// phone (/m/image-player.html): one still per page load, fitted to the
// window, with pinch zoom and drag, steps to the previous or next still of
// the library across pages, deletion, and the ways back to the assets page
// and to the video. Every address taken from the query must stay on this
// origin; anything else falls back to the page's own default. A step or a
// deletion replaces the page without a history entry.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("image-player.js: SelvaneDomBuilders is missing");
  var text = D.text;
  var A = window.SelvaneAssetList;
  if (!A) {
    console.error("image player: asset_list.js is missing");
    return;
  }
  var mobile = window.location.pathname.indexOf("/m/") === 0;
  var PATHS = mobile
    ? { imagePlayer: "/m/image-player.html", assets: "/m/assets.html", player: "/m/player.html" }
    : { imagePlayer: "/image-player.html", assets: "/assets.html", player: "/player.html" };
  var nodes = {
    viewport: document.getElementById("imageViewport"),
    image: document.getElementById("imagePlayerImage"),
    message: document.getElementById("imagePlayerMessage"),
    bar: document.getElementById("imagePlayerBar"),
    title: document.getElementById("imagePlayerTitle"),
    time: document.getElementById("imagePlayerTime"),
    back: document.getElementById("imagePlayerBack"),
    prev: document.getElementById("imagePlayerPrev"),
    next: document.getElementById("imagePlayerNext"),
    video: document.getElementById("imagePlayerVideo"),
    remove: document.getElementById("imagePlayerDelete"),
  };
  var feedbackNode = document.getElementById("imagePlayerFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode) : function (message) {
    console.error("image player: feedback.js is missing; " + message);
  };

  function wholeAtLeast(value, min, fallback) {
    var n = Math.floor(Number(value));
    if (!isFinite(n) || text(value) === "") return fallback;
    return Math.max(min, n);
  }

  // An address of this origin as path, query and fragment; "" otherwise.
  function sameOrigin(value) {
    var raw = text(value);
    if (!raw) return "";
    try {
      var url = new URL(raw, window.location.origin + "/");
      if (url.origin !== window.location.origin) return "";
      return url.pathname + url.search + url.hash;
    } catch (err) {
      return "";
    }
  }

  var query = new URLSearchParams(window.location.search);
  var hidden = text(query.get("libraryVisibility")).toLowerCase() === "hidden";
  var view = {
    hidden: hidden,
    libraryPath: text(query.get("libraryPath")),
    kind: A.normalizeKind(query.get("kind")),
    page: wholeAtLeast(query.get("page"), 1, 1),
    pageSize: wholeAtLeast(query.get("pageSize"), 1, A.DEFAULT_PAGE_SIZE),
    totalPages: wholeAtLeast(query.get("totalPages"), 0, 0),
    pageCount: wholeAtLeast(query.get("pageCount"), 0, 0),
    index: wholeAtLeast(query.get("index"), 0, 0),
  };
  var image = sameOrigin(query.get("src"));
  var download = sameOrigin(query.get("download")) || image;
  var videoAddress = sameOrigin(query.get("video"));
  var videoCode = text(query.get("videoCode"));
  if (!videoCode && videoAddress) videoCode = text(new URL(videoAddress, window.location.origin).searchParams.get("code"));
  if (!videoAddress) videoAddress = PATHS.player + (videoCode ? "?code=" + encodeURIComponent(videoCode) : "");
  var assetUrl = sameOrigin(query.get("assetUrl")) || download || image;
  var timeLabel = text(query.get("time"));
  var backAddress = sameOrigin(query.get("back")) ||
    A.assetsPageUrl(PATHS.assets, { hidden: hidden, libraryPath: view.libraryPath, kind: "capture", page: view.page });

  var busy = false;
  var broken = false;

  function setControls() {
    var off = broken || busy;
    nodes.back.disabled = broken;
    nodes.video.disabled = broken;
    nodes.prev.disabled = off || (view.page <= 1 && view.index <= 0);
    var lastIndex = (view.pageCount > 0 ? view.pageCount : view.pageSize) - 1;
    nodes.next.disabled = off || (view.totalPages > 0 && view.page >= view.totalPages && view.index >= lastIndex);
    nodes.remove.disabled = off;
    nodes.remove.classList.toggle("hidden", !(videoCode && assetUrl));
  }

  function fail(message) {
    broken = true;
    nodes.image.classList.add("hidden");
    nodes.message.textContent = message;
    nodes.message.classList.remove("hidden");
    setFeedback(message, true);
    setControls();
  }

  // Fit mode shows the whole still; a pinch switches to a manual width.
  var zoom = { fit: true, width: 0 };

  function naturalWidth() {
    return nodes.image.naturalWidth || 0;
  }

  // The width at which the whole still fits the window, small ones enlarged.
  function fitWidth() {
    var w = nodes.image.naturalWidth;
    var h = nodes.image.naturalHeight;
    if (!w || !h) return 0;
    var scale = Math.min(nodes.viewport.clientWidth / w, nodes.viewport.clientHeight / h);
    return Math.max(1, Math.floor(w * scale));
  }

  function applyZoom() {
    nodes.viewport.classList.toggle("is-zoomed", !zoom.fit);
    var width = zoom.fit ? fitWidth() : zoom.width;
    nodes.image.style.width = width > 0 ? width + "px" : "";
  }

  function clampWidth(width) {
    var natural = naturalWidth();
    if (!natural) return Math.max(120, width);
    return Math.min(Math.max(width, Math.min(160, natural)), 4 * natural);
  }

  var pointers = new Map();
  var pinch = null;
  var drag = null;

  function distance(a, b) {
    return Math.hypot(a.x - b.x, a.y - b.y) || 1;
  }

  function startPinch() {
    var pts = Array.from(pointers.values());
    var box = nodes.image.getBoundingClientRect();
    var mid = { x: (pts[0].x + pts[1].x) / 2, y: (pts[0].y + pts[1].y) / 2 };
    pinch = {
      distance: distance(pts[0], pts[1]),
      width: box.width,
      rx: box.width ? Math.min(1, Math.max(0, (mid.x - box.left) / box.width)) : 0.5,
      ry: box.height ? Math.min(1, Math.max(0, (mid.y - box.top) / box.height)) : 0.5,
    };
    drag = null;
  }

  function movePinch() {
    var pts = Array.from(pointers.values());
    var mid = { x: (pts[0].x + pts[1].x) / 2, y: (pts[0].y + pts[1].y) / 2 };
    zoom.fit = false;
    zoom.width = Math.round(clampWidth(pinch.width * distance(pts[0], pts[1]) / pinch.distance));
    applyZoom();
    // Keep the point that was under the fingers' midpoint under it.
    var frame = nodes.viewport.getBoundingClientRect();
    var box = nodes.image.getBoundingClientRect();
    var left = box.left - frame.left + nodes.viewport.scrollLeft;
    var top = box.top - frame.top + nodes.viewport.scrollTop;
    nodes.viewport.scrollLeft = left + pinch.rx * box.width - (mid.x - frame.left);
    nodes.viewport.scrollTop = top + pinch.ry * box.height - (mid.y - frame.top);
  }

  function overflows() {
    var v = nodes.viewport;
    return v.scrollWidth - v.clientWidth > 1 || v.scrollHeight - v.clientHeight > 1;
  }

  nodes.viewport.addEventListener("pointerdown", function (event) {
    if (broken) return;
    if (event.pointerType === "mouse" && event.button !== 0) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (event.pointerType === "touch" && pointers.size === 2) {
      startPinch();
      return;
    }
    if (pointers.size === 1 && overflows()) {
      drag = { x: event.clientX, y: event.clientY };
      try {
        nodes.viewport.setPointerCapture(event.pointerId);
      } catch (err) {
        // Capture is a nicety.
      }
      event.preventDefault();
    }
  });
  nodes.viewport.addEventListener("pointermove", function (event) {
    if (!pointers.has(event.pointerId)) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pinch && pointers.size >= 2) {
      movePinch();
      return;
    }
    if (drag) {
      nodes.viewport.scrollLeft -= event.clientX - drag.x;
      nodes.viewport.scrollTop -= event.clientY - drag.y;
      drag = { x: event.clientX, y: event.clientY };
    }
  });
  ["pointerup", "pointercancel", "lostpointercapture"].forEach(function (type) {
    nodes.viewport.addEventListener(type, function (event) {
      pointers.delete(event.pointerId);
      if (pointers.size < 2) pinch = null;
      if (!pointers.size) drag = null;
    });
  });

  function stillsPage(page) {
    return A.fetchPage({ hidden: hidden, libraryPath: view.libraryPath, kind: "capture", page: page },
      function (status, data) { return text(data && data.error) || "加载截图失败：" + status; });
  }

  // Opens the image player of `asset`, the index-th still of `page`.
  function open(asset, index, page) {
    var target = { hidden: hidden, libraryPath: text(asset.libraryPath) || view.libraryPath || page.libraryPath, kind: "capture", page: page.page };
    var url = A.imagePlayerUrl(asset, index, target,
      { page: page.page, pageSize: page.pageSize, totalPages: page.totalPages, pageCount: page.assets.length },
      {
        imagePlayer: PATHS.imagePlayer,
        player: A.playerUrl(asset, target, { route: PATHS.assets, from: "assets" }).replace(/^\/player\.html/, PATHS.player),
        back: A.assetsPageUrl(PATHS.assets, target),
      });
    window.location.replace(url);
  }

  async function step(delta) {
    if (busy || broken) return;
    busy = true;
    setControls();
    var moved = false;
    try {
      var current = await stillsPage(view.page);
      var index = view.index + delta;
      var page = current;
      if (index < 0) {
        if (view.page <= 1) {
          setFeedback("已经是第一张。");
          return;
        }
        page = await stillsPage(view.page - 1);
        index = page.assets.length - 1;
      } else if (index >= current.assets.length) {
        if (view.page >= current.totalPages) {
          setFeedback("已经是最后一张。");
          return;
        }
        page = await stillsPage(view.page + 1);
        if (page.page !== view.page + 1) page = { assets: [] };
        index = 0;
      }
      var asset = page.assets[index];
      if (!asset) {
        setFeedback("没有可切换的图片。", true);
        return;
      }
      moved = true;
      open(asset, index, page);
    } catch (err) {
      setFeedback(text(err && err.message) || (delta < 0 ? "加载上一张失败。" : "加载下一张失败。"), true);
    } finally {
      if (!moved) {
        busy = false;
        setControls();
      }
    }
  }

  async function removeStill() {
    if (busy || broken) return;
    var bracket = timeLabel ? "（" + timeLabel + "）" : "";
    if (!window.confirm("确定要删除这张图片" + bracket + "吗？")) return;
    if (!window.confirm("图片删除后无法恢复。再次确认删除这张图片" + bracket + "？")) return;
    if (!videoCode || !assetUrl) {
      setFeedback("当前图片缺少删除所需信息。", true);
      return;
    }
    busy = true;
    setControls();
    setFeedback("正在删除图片...");
    try {
      await A.deleteAsset(videoCode, view.kind, assetUrl);
    } catch (err) {
      busy = false;
      setControls();
      setFeedback(text(err && err.message) || "删除图片失败。", true);
      return;
    }
    setFeedback("已删除图片。");
    try {
      // The server answers a page past the end with the last page.
      var page = await stillsPage(view.page);
      if (page.page === view.page && page.assets.length) {
        var index = Math.min(view.index, page.assets.length - 1);
        return open(page.assets[index], index, page);
      }
      if (page.page < view.page && page.assets.length) return open(page.assets[page.assets.length - 1], page.assets.length - 1, page);
      if (view.page > 1) {
        var previous = await stillsPage(view.page - 1);
        if (previous.assets.length) return open(previous.assets[previous.assets.length - 1], previous.assets.length - 1, previous);
      }
    } catch (err) {
      // The still is gone either way; the assets page lists what is left.
    }
    window.location.replace(backAddress);
  }

  nodes.back.addEventListener("click", function () { window.location.href = backAddress; });
  nodes.video.addEventListener("click", function () { window.location.href = videoAddress || PATHS.player; });
  nodes.prev.addEventListener("click", function () { step(-1); });
  nodes.next.addEventListener("click", function () { step(1); });
  nodes.remove.addEventListener("click", removeStill);

  nodes.title.textContent = text(query.get("title")) || "截图";
  nodes.time.textContent = timeLabel;
  document.title = (text(query.get("title")) || "截图") + (timeLabel ? " · " + timeLabel : "");
  setControls();
  if (!image) {
    fail("缺少截图地址。");
    return;
  }
  nodes.image.addEventListener("error", function () { fail("截图加载失败。"); });
  nodes.image.addEventListener("load", function () {
    nodes.image.classList.remove("hidden");
    applyZoom();
  });
  window.addEventListener("resize", function () {
    if (zoom.fit) applyZoom();
  });
  applyZoom();
  nodes.image.src = image;
})();
