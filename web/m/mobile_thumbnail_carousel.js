// Cycles a video card's image through its thumbnails while its toggle is
// on. At most four run at once (the oldest stop first), so a long grid of
// cards never keeps many timers and image loads going.
(function () {
  "use strict";
  if (window.SelvaneMobileThumbnailCarousel) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneMobileThumbnailCarousel: SelvaneDomBuilders is missing");
  var text = D.text;

  var MAX_URLS = 10;
  var MAX_RUNNING = 4;
  var STEP_MS = 900;
  var running = new Map(); // key -> { image, button, frame, original, timer }

  function renderToggle(show) {
    if (!show) return "";
    return '<button type="button" class="thumbnail-carousel-toggle" aria-label="轮播当前视频的 10 张缩略图" ' +
      'title="轮播当前视频的 10 张缩略图" aria-pressed="false">10</button>';
  }

  function getThumbnailUrls(entry) {
    var out = [];
    (entry && Array.isArray(entry.thumbnailUrls) ? entry.thumbnailUrls : []).forEach(function (u) {
      var url = text(u);
      if (url && out.indexOf(url) < 0) out.push(url);
    });
    return out.slice(0, MAX_URLS);
  }

  function buildKey(entry) {
    var library = text(entry && entry.libraryPath);
    var code = text(entry && (entry.uniqueCode || entry.videoCode));
    return library && code ? library + "::" + code : "";
  }

  function setIdle(button) {
    button.classList.remove("is-active");
    button.setAttribute("aria-pressed", "false");
    button.setAttribute("aria-label", "轮播当前视频的 10 张缩略图");
    button.title = "轮播当前视频的 10 张缩略图";
    button.textContent = "10";
  }

  function stop(key) {
    var run = running.get(key);
    if (!run) return;
    running.delete(key);
    window.clearInterval(run.timer);
    run.image.src = run.original;
    run.frame.classList.remove("is-carousel-active");
    setIdle(run.button);
  }

  function start(key, image, button, frame, urls, initialUrl) {
    var list = urls.slice(0, MAX_URLS);
    if (list.length < 2) return;
    var index = Math.max(0, list.indexOf(text(initialUrl)));
    var run = { image: image, button: button, frame: frame, original: image.getAttribute("src") || "", timer: 0 };
    function show() {
      image.src = list[index];
      button.textContent = String(index + 1);
    }
    show();
    button.classList.add("is-active");
    button.setAttribute("aria-pressed", "true");
    button.setAttribute("aria-label", "停止轮播当前视频缩略图");
    button.title = "停止轮播当前视频缩略图";
    frame.classList.add("is-carousel-active");
    run.timer = window.setInterval(function () {
      index = (index + 1) % list.length;
      show();
    }, STEP_MS);
    running.set(key, run);
    while (running.size > MAX_RUNNING) stop(running.keys().next().value);
  }

  function bindCard(card, options) {
    var opts = options || {};
    var key = text(opts.key);
    var urls = Array.isArray(opts.urls) ? opts.urls : [];
    if (!card || !key || urls.length < 2) return;
    var frame = card.querySelector(".media-frame");
    var image = frame ? frame.querySelector("img") : null;
    var button = card.querySelector(".thumbnail-carousel-toggle");
    if (!frame || !image || !button) return;
    button.addEventListener("click", function (event) {
      event.preventDefault();
      event.stopPropagation();
      if (running.has(key)) stop(key);
      else start(key, image, button, frame, urls, opts.initialUrl);
    });
  }

  function stopAll() {
    Array.from(running.keys()).forEach(stop);
  }

  window.SelvaneMobileThumbnailCarousel = Object.freeze({
    renderToggle: renderToggle,
    getThumbnailUrls: getThumbnailUrls,
    buildKey: buildKey,
    bindCard: bindCard,
    stopAll: stopAll,
  });
})();
