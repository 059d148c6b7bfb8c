// Drawing of the phone player's video list: the count, the summary, the
// cards in one of three display modes, the pager, and the mode choice,
// which is saved for the library and written into the page's ctx. Card
// links open the player in place (player_navigation.js takes the click).
"use strict";

var LIST_MODES = [
  { mode: "grid", label: "缩略图模式" },
  { mode: "single", label: "单图模式" },
  { mode: "minimal", label: "极简模式" },
];

function normalizeListMode(mode) {
  var value = textOf(mode).toLowerCase();
  return value === "single" || value === "minimal" ? value : "grid";
}

function activeListMode() {
  return normalizeListMode(playerListDisplayMode || (playerState.library && playerState.library.thumbnailMode));
}

function buildMobilePlayerEntryItemUrl(item, state, overrides) {
  var o = overrides || {};
  var start = o.startSeconds !== undefined ? o.startSeconds : item.startSeconds;
  var url = "." + playerContextModule.buildPlayerUrl({
    videoCode: item.videoCode,
    startSeconds: start === null ? undefined : start,
    quality: item.quality,
    context: { source: state.source, route: state.route, params: item.contextParams || state.contextParams },
  });
  return playerHiddenMode ? url + (url.indexOf("?") >= 0 ? "&" : "?") + "libraryVisibility=hidden" : url;
}

function thumbnailStartSecond(item, index) {
  var capture = finiteOrNull(item.thumbnailCaptureSeconds[index]);
  if (capture !== null && capture >= 0) return capture;
  var count = item.thumbnailUrls.length;
  if (item.durationSeconds > 0 && count > 0) return Math.min(item.durationSeconds, (item.durationSeconds / count) * (index + 0.5));
  return undefined;
}

function previewNode(item, href, active) {
  var link = localLink("mobile-entry-preview", href);
  var src = stampAssetUrl(item.previewUrl, item.previewVersion);
  if (src) link.appendChild(localImage("", src, ""));
  else link.appendChild(el("span", "mobile-entry-preview-empty", "暂无预览"));
  if (item.startSeconds !== null) link.appendChild(el("span", "mobile-entry-time", formatDuration(item.startSeconds)));
  if (active) link.appendChild(el("span", "mobile-entry-now", "正在播放"));
  return link;
}

// The thumbnail at the requested second (else the closest) of the active
// card is marked and centred in its row.
function markRequestedThumbnail(row, item) {
  var wanted = playerState.startSecond;
  if (!(wanted > 0)) return;
  var links = Array.prototype.slice.call(row.querySelectorAll("a[data-second]"));
  var best = null;
  var distance = Infinity;
  links.forEach(function (link) {
    var d = Math.abs(Number(link.getAttribute("data-second")) - wanted);
    if (d < distance) {
      best = link;
      distance = d;
    }
  });
  if (!best) return;
  best.classList.add("is-current");
  var centre = function () {
    row.scrollLeft = best.offsetLeft - (row.clientWidth - best.clientWidth) / 2;
  };
  centre();
  window.requestAnimationFrame(centre);
}

function createPlayerEntryCard(item, state, mode) {
  var active = item.videoCode === playerState.code;
  var card = el("article", "mobile-entry-card mobile-entry-" + mode + (active ? " is-active" : ""));
  card.setAttribute("data-video-code", item.videoCode);
  var startForCard = item.coverThumbnailSecond !== null ? item.coverThumbnailSecond : item.startSeconds;
  var cardHref = buildMobilePlayerEntryItemUrl(item, state, { startSeconds: startForCard });
  var thumbs = mode === "grid" ? item.thumbnailUrls.filter(Boolean) : [];
  var body = el("div", "mobile-entry-body");
  var title;
  if (thumbs.length) {
    var row = el("div", "mobile-entry-thumbs");
    item.thumbnailUrls.forEach(function (url, index) {
      if (!url) return;
      var start = thumbnailStartSecond(item, index);
      var link = localLink("mobile-entry-thumb", buildMobilePlayerEntryItemUrl(item, state, { startSeconds: start === undefined ? null : start }));
      link.setAttribute("aria-label", "打开 " + item.fileName + "，从第 " + (index + 1) + " 张缩略图位置开始播放");
      if (start !== undefined) link.setAttribute("data-second", String(start));
      link.appendChild(localImage("", stampAssetUrl(url, item.previewVersion), ""));
      row.appendChild(link);
    });
    card.appendChild(row);
    if (active) markRequestedThumbnail(row, item);
    title = localLink("mobile-entry-title", cardHref, item.fileName);
    body.appendChild(title);
    if (active) body.appendChild(el("span", "mobile-entry-now", "正在播放"));
  } else {
    // Without a thumbnail row the whole card is one link.
    var whole = localLink("mobile-entry-link", cardHref);
    if (mode !== "minimal") whole.appendChild(previewNode(item, null, active));
    whole.appendChild(body);
    body.appendChild(el("span", "mobile-entry-title", item.fileName));
    if (active && mode === "minimal") body.appendChild(el("span", "mobile-entry-now", "正在播放"));
    card.appendChild(whole);
  }
  if (item.primaryMeta.length) body.appendChild(el("p", "mobile-entry-meta", item.primaryMeta.join(" · ")));
  if (mode !== "minimal" && item.secondaryMeta.length) body.appendChild(el("p", "mobile-entry-meta muted", item.secondaryMeta.join(" · ")));
  if (thumbs.length) card.appendChild(body);
  return card;
}

function renderListModes() {
  playerListModes.textContent = "";
  var current = activeListMode();
  LIST_MODES.forEach(function (m) {
    var b = button("mobile-player-chip" + (m.mode === current ? " is-active" : ""), m.label);
    b.setAttribute("aria-pressed", m.mode === current ? "true" : "false");
    b.addEventListener("click", function () {
      choosePlayerListMode(m.mode);
    });
    playerListModes.appendChild(b);
  });
}

function renderPlayerEntryList(state) {
  var s = state || {};
  var items = Array.isArray(s.items) ? s.items : [];
  var mode = activeListMode();
  renderListModes();
  playerListCount.textContent = String(finiteNumber(s.totalCount, 0));
  playerListSummary.textContent = s.summary || "当前链接还没有可恢复的视频列表。";
  playerList.textContent = "";
  playerList.className = "mobile-player-list mobile-player-list-" + mode;
  if (!items.length) {
    playerList.appendChild(el("p", "muted mobile-player-empty", s.emptyText || "当前来源页没有可展示的视频列表。"));
  } else {
    items.forEach(function (item) {
      playerList.appendChild(createPlayerEntryCard(item, s, mode));
    });
  }
  renderListPager(s);
}

function renderListPager(state) {
  playerListPager.textContent = "";
  var pages = finiteNumber(state.totalPages, 0);
  playerListPager.classList.toggle("hidden", !(pages > 1));
  if (!(pages > 1)) return;
  var page = finiteNumber(state.page, 1);
  var prev = button("ghost-button", "上一页");
  prev.disabled = page <= 1;
  var next = button("ghost-button", "下一页");
  next.disabled = page >= pages;
  prev.addEventListener("click", function () {
    turnListPage(page - 1);
  });
  next.addEventListener("click", function () {
    turnListPage(page + 1);
  });
  playerListPager.appendChild(prev);
  playerListPager.appendChild(el("span", "muted", "第 " + page + " 页 / 共 " + pages + " 页"));
  playerListPager.appendChild(next);
}

function turnListPage(page) {
  scrollListHeadIntoView();
  loadPlayerEntryList(page, { scrollHead: true });
}

// The head goes to the top of the viewport, below the docked video card.
function scrollListHeadIntoView() {
  var offset = dockMetrics.docked ? dockMetrics.height + 12 : 8;
  var top = playerListSection.getBoundingClientRect().top + window.scrollY - offset;
  window.scrollTo(0, Math.max(0, top));
}

function updateListContextMode(mode) {
  var url = new URL(window.location.href);
  var ctx = playerContextModule.readContextFromSearch(url.searchParams) || playerState.context;
  if (ctx) {
    ctx.params.thumbnailMode = mode;
    var encoded = playerContextModule.encodeContext(ctx);
    if (encoded) {
      url.searchParams.set("ctx", encoded);
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    }
  }
  if (playerState.context) playerState.context.params.thumbnailMode = mode;
  var list = playerState.listState;
  if (list) {
    if (list.contextParams) list.contextParams.thumbnailMode = mode;
    list.items.forEach(function (item) {
      if (item.contextParams) item.contextParams.thumbnailMode = mode;
    });
  }
}

function choosePlayerListMode(mode) {
  var next = normalizeListMode(mode);
  playerListDisplayMode = next;
  playerListModeTaken = true;
  renderPlayerEntryList(playerState.listState);
  var library = playerState.library;
  var root = textOf(library && library.rootPath) || textOf(playerState.video && playerState.video.libraryPath);
  if (library && textOf(library.thumbnailMode) && normalizeListMode(library.thumbnailMode) === next) {
    updateListContextMode(next);
    return Promise.resolve();
  }
  return postPlayerJSON("/api/libraries/thumbnail-mode", { path: root, mode: next })
    .then(function () {
      if (library) library.thumbnailMode = next;
      updateListContextMode(next);
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "保存视频展示模式失败。"), true);
    });
}
