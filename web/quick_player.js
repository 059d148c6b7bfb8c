// The floating quick player of the home page: one small window that plays a
// video from the list without leaving the page. It can be dragged by its
// header and resized from its corner, always stays inside the viewport,
// answers the player's shortcut keys (the user's bindings from the server)
// and saves a still of the current frame. Its title links to the full
// player; the file name goes in as text.
(function () {
  "use strict";
  if (window.SelvaneQuickPlayer) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneQuickPlayer: SelvaneDomBuilders is missing");
  var text = D.text;
  var el = D.el;

  var shared = window.SelvaneWebShared;
  if (!shared) return console.error("SelvaneQuickPlayer: SelvaneWebShared is missing");
  var DEFAULT_BINDINGS = shared.defaultShortcutKeys([
    "playPause", "restartPlayback", "seekBackwardShort", "seekForwardShort", "seekBackwardLong", "seekForwardLong",
    "capture",
  ]);
  var SEEKS = { seekBackwardShort: -5, seekForwardShort: 5, seekBackwardLong: -10, seekForwardLong: 10 };
  var MIN_WIDTH = 280;
  var MAX_WIDTH = 720;
  var EDGE = 8;

  // " ", "space", "ArrowLeft", "a" ... to the key names bindings use; "" for no key.
  function normalizeKey(value) {
    if (value === " ") return "Space";
    var key = text(value).toLowerCase();
    if (key === "space" || key === "spacebar") return "Space";
    if (key === "left" || key === "arrowleft") return "Left";
    if (key === "right" || key === "arrowright") return "Right";
    if (/^[a-z]$/.test(key)) return key.toUpperCase();
    return "";
  }

  function mergeBindings(stored) {
    var out = Object.assign({}, DEFAULT_BINDINGS);
    if (stored && typeof stored === "object") {
      Object.keys(DEFAULT_BINDINGS).forEach(function (action) {
        var key = normalizeKey(stored[action]);
        if (key) out[action] = key;
      });
    }
    return out;
  }

  function formatDuration(value) {
    return window.SelvaneVideoListQuery ? window.SelvaneVideoListQuery.formatDuration(value, "00:00") : String(value);
  }

  var state = {
    root: null, video: null, title: null, close: null, status: null, handle: null, header: null,
    shown: false, code: "", capturing: false, gStep: 0, bindings: mergeBindings(null), opener: null,
    left: null, top: null, width: null, gesture: null,
  };

  function viewport() {
    return { width: document.documentElement.clientWidth || window.innerWidth, height: window.innerHeight };
  }

  function setStatus(message, isError) {
    if (!state.status) return;
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(state.status, message, isError);
    else state.status.textContent = message || "";
  }

  function build() {
    if (state.root) return;
    var root = el("section", "quick-player hidden");
    root.setAttribute("role", "dialog");
    root.setAttribute("aria-label", "弹窗播放器");
    root.tabIndex = -1;
    var header = el("div", "quick-player-header");
    var title = el("a", "quick-player-title");
    title.target = "_blank";
    title.rel = "noopener";
    var close = el("button", "quick-player-close", "×");
    close.type = "button";
    close.setAttribute("aria-label", "关闭播放器");
    close.title = "关闭播放器";
    header.append(title, close);
    var video = el("video", "quick-player-video");
    video.controls = true;
    video.playsInline = true;
    video.preload = "metadata";
    var status = el("p", "quick-player-status feedback");
    status.setAttribute("aria-live", "polite");
    var handle = el("div", "quick-player-resize");
    handle.setAttribute("aria-hidden", "true");
    root.append(header, video, status, handle);
    document.body.appendChild(root);
    Object.assign(state, { root: root, video: video, title: title, close: close, status: status, handle: handle, header: header });

    close.addEventListener("click", closePlayer);
    video.addEventListener("click", function () { window.setTimeout(focusWindow, 0); });
    video.addEventListener("seeked", focusWindow);
    header.addEventListener("pointerdown", function (event) {
      if (event.button !== 0 || event.target.closest(".quick-player-title, .quick-player-close")) return;
      beginGesture("move", event);
    });
    handle.addEventListener("pointerdown", function (event) {
      if (event.button !== 0) return;
      beginGesture("resize", event);
    });
    window.addEventListener("pointermove", moveGesture);
    window.addEventListener("pointerup", endGesture);
    window.addEventListener("pointercancel", endGesture);
    window.addEventListener("resize", function () { if (state.shown) place(); });
    document.addEventListener("keydown", onKey, true);
  }

  function focusWindow() {
    if (!state.shown) return;
    var active = document.activeElement;
    if (active && state.root.contains(active) && active !== state.video) return;
    state.root.focus({ preventScroll: true });
  }

  // Keeps the window at least EDGE px inside the viewport on every side.
  function place() {
    var root = state.root;
    var vp = viewport();
    var maxWidth = Math.min(MAX_WIDTH, vp.width - 16);
    var width = state.width === null ? Math.min(360, vp.width - 24) : Math.max(MIN_WIDTH, Math.min(maxWidth, state.width));
    root.style.width = width + "px";
    var height = root.offsetHeight || Math.round(width * 9 / 16 + 48);
    if (state.left === null || state.top === null) {
      root.style.left = Math.max(EDGE, vp.width - width - 20) + "px";
      root.style.top = Math.max(EDGE, vp.height - height - 20) + "px";
      return;
    }
    state.left = Math.max(EDGE, Math.min(state.left, vp.width - width - EDGE));
    state.top = Math.max(EDGE, Math.min(state.top, vp.height - height - EDGE));
    root.style.left = state.left + "px";
    root.style.top = state.top + "px";
  }

  function beginGesture(kind, event) {
    var rect = state.root.getBoundingClientRect();
    state.gesture = { kind: kind, pointer: event.pointerId, x: event.clientX, y: event.clientY, left: rect.left, top: rect.top, width: rect.width };
    event.preventDefault();
  }

  function moveGesture(event) {
    var g = state.gesture;
    if (!g || event.pointerId !== g.pointer) return;
    var dx = event.clientX - g.x;
    var dy = event.clientY - g.y;
    state.left = g.left;
    state.top = g.top;
    if (g.kind === "move") {
      state.left = g.left + dx;
      state.top = g.top + dy;
      state.width = g.width;
    } else {
      state.width = g.width + dx;
    }
    place();
  }

  function endGesture(event) {
    if (state.gesture && event.pointerId === state.gesture.pointer) state.gesture = null;
  }

  async function fetchBindings() {
    try {
      var response = await fetch("/api/settings/state", { cache: "no-store" });
      if (!response.ok) return;
      var data = await response.json();
      state.bindings = mergeBindings(data && data.playerShortcutBindings);
    } catch (err) {
      // The defaults stay.
    }
  }

  function open(video, options) {
    var opts = options || {};
    build();
    try {
      state.opener = opts.opener || document.activeElement;
      state.code = text(video && video.uniqueCode);
      state.title.textContent = text(video && video.fileName) || "未命名视频";
      state.title.href = text(opts.playerUrl) || "#";
      setStatus("");
      state.root.classList.remove("hidden");
      state.shown = true;
      place();
      var el = state.video;
      el.muted = true;
      var cover = text(video && video.coverThumbnailUrl);
      if (cover && window.SelvaneVideoListQuery) el.poster = window.SelvaneVideoListQuery.versioned(cover, video.updatedAt);
      else el.removeAttribute("poster");
      el.src = "/api/videos/source?code=" + encodeURIComponent(state.code);
      var played = el.play();
      if (played && played.catch) played.catch(function () {});
      place();
      state.close.focus();
    } catch (err) {
      setStatus(text(err && err.message) || "无法加载弹窗播放器。", true);
    }
    fetchBindings();
  }

  function closePlayer() {
    if (!state.root || !state.shown) return;
    state.root.classList.add("hidden");
    state.shown = false;
    var el = state.video;
    el.pause();
    el.removeAttribute("src");
    el.removeAttribute("poster");
    el.load();
    state.code = "";
    var opener = state.opener;
    state.opener = null;
    if (opener && opener.focus && document.contains(opener)) opener.focus();
  }

  function typingTarget(node) {
    if (!node || node.nodeType !== 1) return false;
    if (node.isContentEditable) return true;
    var tag = node.tagName;
    return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
  }

  function seekTo(seconds) {
    var el = state.video;
    var duration = isFinite(el.duration) ? el.duration : 0;
    el.currentTime = Math.max(0, Math.min(duration, seconds));
  }

  function actionFor(key) {
    var found = "";
    Object.keys(state.bindings).forEach(function (action) {
      if (!found && state.bindings[action] === key) found = action;
    });
    return found;
  }

  function onKey(event) {
    if (!state.shown || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (typingTarget(event.target)) return;
    if (event.key === "Escape") {
      event.preventDefault();
      closePlayer();
      return;
    }
    var key = normalizeKey(event.key);
    if (!key) return;
    var action = actionFor(key);
    var el = state.video;
    if (!action && key === "G") {
      event.preventDefault();
      event.stopPropagation();
      var duration = isFinite(el.duration) ? el.duration : 0;
      seekTo(duration * state.gStep / 10);
      state.gStep = (state.gStep + 1) % 10;
      return;
    }
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    if (action === "playPause") {
      if (el.paused) {
        var p = el.play();
        if (p && p.catch) p.catch(function () {});
      } else el.pause();
    } else if (action === "restartPlayback") {
      seekTo(0);
      var r = el.play();
      if (r && r.catch) r.catch(function () {});
    } else if (SEEKS[action]) {
      seekTo((el.currentTime || 0) + SEEKS[action]);
    } else if (action === "capture") {
      capture();
    }
    focusWindow();
  }

  async function capture() {
    if (state.capturing || !state.code) return;
    state.capturing = true;
    var code = state.code;
    var el = state.video;
    try {
      el.pause();
      var width = Math.floor(el.videoWidth || 0);
      var height = Math.floor(el.videoHeight || 0);
      if (!(width > 0 && height > 0)) throw new Error("视频画面尚未准备好，暂时无法截图。");
      var canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      var context = canvas.getContext("2d");
      if (!context) throw new Error("当前浏览器暂不支持截图。");
      context.drawImage(el, 0, 0, width, height);
      var blob = await new Promise(function (resolve) {
        try {
          canvas.toBlob(resolve, "image/png");
        } catch (err) {
          resolve(null);
        }
      });
      if (!blob) throw new Error("生成截图文件失败。");
      var second = isFinite(el.currentTime) ? el.currentTime : 0;
      var form = new FormData();
      form.append("videoCode", code);
      form.append("captureSecond", String(second));
      form.append("width", String(width));
      form.append("height", String(height));
      form.append("capture", blob, "selvane-capture-" + Date.now() + ".png");
      var response = await fetch("/api/videos/capture", { method: "POST", body: form });
      var data = await response.json().catch(function () { return {}; });
      if (!response.ok) throw new Error(text(data.error) || "截图失败。");
      setStatus("已暂停并保存截图到 server：" + formatDuration(second));
    } catch (err) {
      setStatus(text(err && err.message) || "截图失败。", true);
    } finally {
      state.capturing = false;
    }
  }

  window.SelvaneQuickPlayer = Object.freeze({
    open: open,
    close: closePlayer,
    normalizeKey: normalizeKey,
    mergeBindings: mergeBindings,
  });
})();
