// The phone's multi-player page: up to four videos of one library stacked
// one above the other, muted, with shared controls in the bottom toolbar
// and an A-B loop per player. The queue is the library's four slots that the
// phone player fills; this page only empties slots, and a video that cannot
// be shown keeps its slot, so nothing leaves the queue by accident. Each
// player's controls fade out 2200 ms after a touch while it plays.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("multi-player.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("multi-player.js", ["SelvaneJsonRequests", "SelvaneWebShared", "SelvaneFeedback", "SelvaneSession"])) return;
  var text = D.text;
  var el = D.el;
  var byId = D.byId;
  var J = window.SelvaneJsonRequests;
  var shared = window.SelvaneWebShared;

  var QUEUE_OPTIONS = { prefix: "selvane-multi-player-library:", limit: 4, unique: true };
  var SLOT_COUNT = 4;
  var CONTROLS_HIDE_MS = 2200;
  var STEP_SECONDS = 5;
  var SVG_NS = "http://www.w3.org/2000/svg";
  var ICONS = {
    multiPlayAllButton: "M8 5v14l11-7z",
    multiPauseAllButton: "M7 5h4v14H7zM13 5h4v14h-4z",
    multiRestartButton: "M12 5V2L7 6l5 4V7a5 5 0 1 1-5 5H5a7 7 0 1 0 7-7z",
    multiBackAllButton: "M11 18V6l-8.5 6zM20 18V6l-8.5 6z",
    multiForwardAllButton: "M4 18l8.5-6L4 6zM13 6v12l8.5-6z",
  };

  var setFeedback = window.SelvaneFeedback.create(byId("multiFeedback"));
  var slotsNode = byId("multiSlots");
  var libraryNameNode = byId("multiLibraryName");
  var toolbarButtons = Object.keys(ICONS).map(byId);

  var libraryPath = "";
  var queue = ["", "", "", ""];
  var loadId = 0;
  var slots = [];

  // Time labels of this page: tenths of a second when they are not 0.
  var pad2 = D.twoDigits;

  function formatTenths(seconds) {
    if (seconds === null || seconds === undefined || !isFinite(Number(seconds))) return "--:--";
    var tenths = Math.round(Math.max(0, Number(seconds)) * 10);
    var whole = Math.floor(tenths / 10);
    var h = Math.floor(whole / 3600);
    var m = Math.floor((whole % 3600) / 60);
    var s = whole % 60;
    var label = (h > 0 ? pad2(h) + ":" : "") + pad2(m) + ":" + pad2(s);
    return tenths % 10 ? label + "." + (tenths % 10) : label;
  }

  function slotDuration(slot) {
    var d = slot.video.duration;
    return isFinite(d) && d > 0 ? d : 0;
  }

  // A point in tenths, not below 0 and not past a known duration.
  function pointAt(slot, seconds) {
    var value = Math.max(0, Math.round(Number(seconds) * 10) / 10);
    var d = slotDuration(slot);
    return d > 0 ? Math.min(value, d) : value;
  }

  function hasSource(slot) {
    return Boolean(slot.code && slot.video.getAttribute("src"));
  }

  function playable(slot) {
    return hasSource(slot) && slotDuration(slot) > 0;
  }

  function drawIcons() {
    toolbarButtons.forEach(function (node) {
      if (node.firstChild) return;
      var svg = document.createElementNS(SVG_NS, "svg");
      svg.setAttribute("viewBox", "0 0 24 24");
      svg.setAttribute("aria-hidden", "true");
      var path = document.createElementNS(SVG_NS, "path");
      path.setAttribute("d", ICONS[node.id]);
      svg.appendChild(path);
      node.appendChild(svg);
    });
  }

  function sourcedSlots() {
    return slots.filter(hasSource);
  }

  function renderToolbar() {
    var none = !sourcedSlots().length;
    toolbarButtons.forEach(function (node) {
      node.disabled = none;
    });
  }

  // Slots.
  function buildSlot(index) {
    var label = "播放器 " + (index + 1);
    var node = el("article", "mobile-multi-slot is-empty");
    node.setAttribute("data-slot", String(index + 1));
    var frame = el("div", "mobile-multi-frame");
    var video = document.createElement("video");
    video.className = "mobile-multi-video";
    video.muted = true;
    video.defaultMuted = true;
    video.playsInline = true;
    video.preload = "metadata";
    video.setAttribute("muted", "");
    video.setAttribute("playsinline", "");
    video.setAttribute("preload", "metadata");
    video.setAttribute("controlslist", "nodownload noplaybackrate noremoteplayback");
    video.setAttribute("disablepictureinpicture", "");
    video.setAttribute("disableremoteplayback", "");
    var empty = el("span", "mobile-multi-empty", label + " · 空位");
    var remove = D.button("mobile-multi-remove", "×");
    remove.setAttribute("aria-label", "从多视频播放中删除" + label + "的视频");
    remove.title = remove.getAttribute("aria-label");
    var panel = el("div", "mobile-multi-ab");
    panel.setAttribute("role", "group");
    panel.setAttribute("aria-label", label + " A-B 循环");
    var aButton = D.button("mobile-multi-ab-button", "A --:--");
    var bButton = D.button("mobile-multi-ab-button", "B --:--");
    var clearButton = D.button("mobile-multi-ab-button is-clear", "清除");
    var status = el("p", "mobile-multi-ab-status hidden", "视频元数据加载后即可设置 A-B 循环。");
    [aButton, bButton, clearButton, status].forEach(function (child) {
      panel.appendChild(child);
    });
    frame.appendChild(video);
    frame.appendChild(empty);
    frame.appendChild(remove);
    node.appendChild(frame);
    node.appendChild(panel);
    slotsNode.appendChild(node);
    var slot = {
      index: index,
      label: label,
      node: node,
      video: video,
      remove: remove,
      panel: panel,
      aButton: aButton,
      bButton: bButton,
      clearButton: clearButton,
      status: status,
      code: "",
      fileName: "",
      ab: null,
      hideTimer: 0,
      shown: false,
    };
    bindSlot(slot);
    return slot;
  }

  function clearHideTimer(slot) {
    if (slot.hideTimer) window.clearTimeout(slot.hideTimer);
    slot.hideTimer = 0;
  }

  function setControlsShown(slot, shown) {
    slot.shown = shown;
    slot.node.classList.toggle("is-controls-hidden", !shown);
    slot.video.controls = shown;
  }

  function focusInControls(slot) {
    var active = document.activeElement;
    return Boolean(active) && (slot.panel.contains(active) || active === slot.remove);
  }

  // Shown now; while the video plays they go again after a while, unless a
  // control of the slot has the focus.
  function showControls(slot) {
    clearHideTimer(slot);
    if (!hasSource(slot)) return;
    setControlsShown(slot, true);
    if (!slot.video.paused && !slot.video.ended) scheduleHide(slot);
  }

  function scheduleHide(slot) {
    clearHideTimer(slot);
    slot.hideTimer = window.setTimeout(function () {
      slot.hideTimer = 0;
      if (focusInControls(slot)) {
        scheduleHide(slot);
        return;
      }
      if (slot.video.paused || slot.video.ended) return;
      setControlsShown(slot, false);
    }, CONTROLS_HIDE_MS);
  }

  function hideControls(slot) {
    clearHideTimer(slot);
    setControlsShown(slot, false);
  }

  function emptySlot(slot) {
    slot.code = "";
    slot.fileName = "";
    slot.ab = null;
    hideControls(slot);
    slot.video.pause();
    slot.video.removeAttribute("src");
    slot.video.removeAttribute("poster");
    slot.video.removeAttribute("title");
    slot.video.setAttribute("aria-label", slot.label);
    slot.video.load();
    slot.node.classList.add("is-empty");
    slot.node.classList.remove("is-loading");
    renderAb(slot);
  }

  function showLoading(slot, code) {
    emptySlot(slot);
    slot.node.classList.add("is-loading");
    slot.video.setAttribute("aria-label", "正在加载视频 " + code);
  }

  function showVideo(slot, code, video) {
    slot.code = code;
    slot.fileName = text(video.fileName);
    slot.node.classList.remove("is-empty", "is-loading");
    var name = slot.fileName || code || slot.label;
    slot.video.setAttribute("aria-label", name);
    slot.video.title = name;
    var poster = safeLocal(stamp(text(video.coverThumbnailUrl), text(video.updatedAt)));
    if (poster) slot.video.setAttribute("poster", poster);
    var source = safeLocal(shared.buildAuthorizedVideoSourceURL("/api/videos/source?code=" + encodeURIComponent(code)));
    slot.video.muted = true;
    slot.video.setAttribute("src", source);
    slot.video.load();
    showControls(slot);
    renderAb(slot);
  }

  // Only addresses of this origin reach src.
  function safeLocal(value) {
    var raw = text(value);
    if (!raw) return "";
    try {
      var url = new URL(raw, window.location.href);
      return url.origin === window.location.origin ? url.pathname + url.search + url.hash : "";
    } catch (err) {
      return "";
    }
  }

  function stamp(value, version) {
    if (!text(value) || !text(version)) return text(value);
    try {
      var url = new URL(value, window.location.origin);
      url.searchParams.set("v", version);
      return url.pathname + url.search + url.hash;
    } catch (err) {
      return shared.appendVersion(value, version);
    }
  }

  function onVideoError(slot) {
    if (!slot.code || !slot.video.getAttribute("src")) return;
    var name = slot.fileName || slot.code;
    emptySlot(slot);
    renderToolbar();
    setFeedback(slot.label + " 加载失败：" + name, true);
  }

  // A-B loop of one slot.
  function abState(slot) {
    if (!hasSource(slot)) return "empty";
    if (!slot.ab || !playable(slot)) return "idle";
    return slot.ab.enabled ? "enabled" : "partial";
  }

  function renderAb(slot) {
    var ab = slot.ab;
    var canPlay = playable(slot);
    var now = slot.video.currentTime;
    var start = ab ? ab.start : null;
    var end = ab ? ab.end : null;
    slot.aButton.textContent = "A " + formatTenths(start);
    if (end !== null) slot.bButton.textContent = "B " + formatTenths(end);
    else if (start !== null && now > start) slot.bButton.textContent = "B +" + formatTenths(now - start);
    else slot.bButton.textContent = "B --:--";
    slot.aButton.disabled = !canPlay;
    slot.bButton.disabled = !canPlay || start === null;
    slot.clearButton.disabled = !ab;
    slot.panel.setAttribute("data-state", abState(slot));
    slot.status.classList.toggle("hidden", !(hasSource(slot) && !(slotDuration(slot) > 0)));
  }

  function tidyAb(slot) {
    var ab = slot.ab;
    if (!ab) return;
    if (ab.end !== null && ab.start !== null && ab.end <= ab.start) ab.end = null;
    if (ab.start === null && ab.end === null) slot.ab = null;
    else ab.enabled = ab.start !== null && ab.end !== null;
  }

  function setPointA(slot) {
    if (!playable(slot)) {
      setFeedback("当前播放器还没有加载完成，暂时不能设置 A 点。", true);
      return;
    }
    var a = pointAt(slot, slot.video.currentTime);
    slot.ab = { start: a, end: slot.ab ? slot.ab.end : null, enabled: false };
    tidyAb(slot);
    setFeedback("已为" + slot.label + "设置 A 点：" + formatTenths(a) + "。");
    renderAb(slot);
    showControls(slot);
  }

  function setPointB(slot) {
    if (!playable(slot)) {
      setFeedback("当前播放器还没有加载完成，暂时不能设置 B 点。", true);
      return;
    }
    if (!slot.ab || slot.ab.start === null) {
      setFeedback("请先设置 A 点，再设置 B 点。", true);
      return;
    }
    var b = pointAt(slot, slot.video.currentTime);
    if (b <= slot.ab.start) {
      setFeedback("B 点必须在 A 点之后。", true);
      return;
    }
    slot.ab.end = b;
    slot.ab.enabled = true;
    setFeedback("已为" + slot.label + "设置 A-B 循环：" + formatTenths(slot.ab.start) + " -> " + formatTenths(b) + "。");
    renderAb(slot);
    showControls(slot);
  }

  function clearAb(slot) {
    slot.ab = null;
    setFeedback("已清除" + slot.label + "的 A-B 循环。");
    renderAb(slot);
    showControls(slot);
  }

  // Back to A when the time left the loop; a paused or ended video plays on.
  function keepInLoop(slot, restart) {
    var ab = slot.ab;
    if (!ab || !ab.enabled) return;
    var t = slot.video.currentTime;
    if (t >= ab.start && t < ab.end && !slot.video.ended) return;
    var wasStopped = slot.video.paused || slot.video.ended;
    slot.video.currentTime = ab.start;
    if (restart && wasStopped) playQuietly(slot.video);
  }

  function playQuietly(video) {
    var started = video.play();
    if (started && typeof started.catch === "function") started.catch(function () {});
  }

  function removeSlotVideo(slot) {
    queue[slot.index] = "";
    shared.saveStoredCodeList(libraryPath, queue, QUEUE_OPTIONS);
    emptySlot(slot);
    renderToolbar();
    setFeedback("已从多视频播放中删除" + slot.label + "的视频。");
  }

  function bindSlot(slot) {
    var v = slot.video;
    ["pointerdown", "touchstart"].forEach(function (type) {
      slot.node.addEventListener(type, function () {
        showControls(slot);
      }, { passive: true });
    });
    slot.node.addEventListener("pointermove", function (event) {
      if (event.pointerType === "mouse") showControls(slot);
    });
    v.addEventListener("seeking", function () {
      showControls(slot);
    });
    v.addEventListener("play", function () {
      keepInLoop(slot, false);
      if (slot.shown) scheduleHide(slot);
    });
    v.addEventListener("pause", function () {
      clearHideTimer(slot);
      renderAb(slot);
    });
    v.addEventListener("timeupdate", function () {
      keepInLoop(slot, true);
      renderAb(slot);
    });
    v.addEventListener("seeked", function () {
      keepInLoop(slot, false);
      renderAb(slot);
    });
    v.addEventListener("ended", function () {
      keepInLoop(slot, true);
    });
    ["loadedmetadata", "durationchange"].forEach(function (type) {
      v.addEventListener(type, function () {
        renderAb(slot);
      });
    });
    v.addEventListener("emptied", function () {
      if (!v.getAttribute("src")) hideControls(slot);
    });
    v.addEventListener("error", function () {
      onVideoError(slot);
    });
    [slot.panel, slot.remove].forEach(function (node) {
      node.addEventListener("focusin", function () {
        showControls(slot);
      });
      node.addEventListener("focusout", function () {
        window.requestAnimationFrame(function () {
          if (!focusInControls(slot)) showControls(slot);
        });
      });
    });
    slot.aButton.addEventListener("click", function () {
      setPointA(slot);
    });
    slot.bButton.addEventListener("click", function () {
      setPointB(slot);
    });
    slot.clearButton.addEventListener("click", function () {
      clearAb(slot);
    });
    slot.remove.addEventListener("click", function (event) {
      event.preventDefault();
      event.stopPropagation();
      removeSlotVideo(slot);
    });
  }

  // Toolbar.
  function playAll() {
    var targets = sourcedSlots();
    if (!targets.length) {
      setFeedback("当前还没有可播放的视频。", true);
      return Promise.resolve();
    }
    return Promise.all(targets.map(function (slot) {
      try {
        return Promise.resolve(slot.video.play()).then(function () {
          return true;
        }, function () {
          return false;
        });
      } catch (err) {
        return Promise.resolve(false);
      }
    })).then(function (started) {
      var refused = started.filter(function (ok) {
        return !ok;
      }).length;
      if (refused) setFeedback("已尝试播放 " + targets.length + " 个播放器，其中 " + refused + " 个需要手动点击播放。", true);
      else setFeedback("已开始播放 " + targets.length + " 个播放器。");
    });
  }

  function eachSourced(emptyText, action, doneText) {
    var targets = sourcedSlots();
    if (!targets.length) {
      setFeedback(emptyText, true);
      return;
    }
    targets.forEach(action);
    setFeedback(doneText.replace("<n>", String(targets.length)));
  }

  function stepAll(delta) {
    return function (slot) {
      var v = slot.video;
      var now = v.currentTime || 0;
      var d = slotDuration(slot) || now + STEP_SECONDS;
      v.currentTime = Math.min(d, Math.max(0, now + delta));
    };
  }

  function bindToolbar() {
    byId("multiPlayAllButton").addEventListener("click", playAll);
    byId("multiPauseAllButton").addEventListener("click", function () {
      eachSourced("当前还没有可暂停的视频。", function (slot) {
        slot.video.pause();
      }, "已暂停 <n> 个播放器。");
    });
    byId("multiRestartButton").addEventListener("click", function () {
      eachSourced("当前还没有可重新开始的视频。", function (slot) {
        slot.video.currentTime = 0;
        playQuietly(slot.video);
      }, "已重新开始 <n> 个播放器。");
    });
    byId("multiBackAllButton").addEventListener("click", function () {
      eachSourced("当前还没有可快退的视频。", stepAll(-STEP_SECONDS), "已将 <n> 个播放器全部快退 5 秒。");
    });
    byId("multiForwardAllButton").addEventListener("click", function () {
      eachSourced("当前还没有可快进的视频。", stepAll(STEP_SECONDS), "已将 <n> 个播放器全部快进 5 秒。");
    });
  }

  // Loading.
  function setTitle() {
    var name = libraryPath ? D.lastSegment(libraryPath) || "当前视频库" : "";
    document.title = name ? "Selvane Mobile / " + name + " · 多视频播放" : "Selvane Mobile / 多视频播放";
    libraryNameNode.textContent = name;
  }

  function fetchDetail(code) {
    return J.getJSON("/api/videos/detail?code=" + encodeURIComponent(code) + "&includePersons=0").then(
      function (data) {
        return data && data.video ? data.video : null;
      },
      function () {
        return null;
      }
    );
  }

  function loadMultiPlayerPage() {
    var id = ++loadId;
    drawIcons();
    toolbarButtons.forEach(function (node) {
      node.disabled = true;
    });
    libraryPath = text(new URLSearchParams(window.location.search).get("libraryPath"));
    queue = libraryPath ? shared.loadStoredCodeList(libraryPath, QUEUE_OPTIONS) : ["", "", "", ""];
    setTitle();
    if (!libraryPath) {
      slots.forEach(emptySlot);
      setFeedback("缺少当前视频库，暂时无法恢复多视频播放。", true);
      return Promise.resolve();
    }
    var queued = queue.filter(Boolean).length;
    if (!queued) {
      slots.forEach(emptySlot);
      setFeedback("当前视频库还没有加入多视频播放的视频。", true);
      return Promise.resolve();
    }
    slots.forEach(function (slot) {
      if (queue[slot.index]) showLoading(slot, queue[slot.index]);
      else emptySlot(slot);
    });
    return Promise.all(queue.map(function (code) {
      return code ? fetchDetail(code) : Promise.resolve(null);
    })).then(function (videos) {
      if (id !== loadId) return;
      var shown = 0;
      slots.forEach(function (slot) {
        var code = queue[slot.index];
        if (code && videos[slot.index]) {
          showVideo(slot, code, videos[slot.index]);
          shown += 1;
        } else if (code) {
          emptySlot(slot);
        }
      });
      renderToolbar();
      if (!shown) setFeedback("当前视频库没有可恢复的多视频播放内容。", true);
      else if (shown < queued) setFeedback("已恢复 " + shown + " 个播放器，仍有 " + (queued - shown) + " 个视频暂时不可用。", true);
    });
  }

  function load() {
    loadMultiPlayerPage().catch(function (err) {
      setFeedback(text(err && err.message) || "加载多视频播放页失败。", true);
    });
  }

  for (var i = 0; i < SLOT_COUNT; i += 1) slots.push(buildSlot(i));
  bindToolbar();
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) load();
  });
  load();
})();
