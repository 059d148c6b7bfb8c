// The mobile liked-videos page: library chips, the two sort buttons, a
// two-column grid of liked videos and page buttons, over the list rules
// shared with the desktop page (liked_video_list.js). The library comes
// from the URL, else the one remembered for the visibility mode; every load
// stores it back and tells the dock.
(function () {
  "use strict";
  var Q = window.SelvaneVideoListQuery;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  if (!Q || !D || !W || !window.SelvaneLikedVideoList) {
    console.error("liked videos: a shared module is missing");
    return;
  }
  var el = D.el;
  var text = D.text;
  var button = D.button;
  var carousel = window.SelvaneMobileThumbnailCarousel;
  var visibility = window.SelvaneLibraryVisibility;
  if (!visibility) return console.error("m/liked-videos.js: SelvaneLibraryVisibility is missing");
  var L = window.SelvaneMobileListPage;
  if (!L) return console.error("m/liked-videos.js: SelvaneMobileListPage is missing");
  var hidden = visibility.isHidden();
  var countFormat = new Intl.NumberFormat("zh-CN");
  var countText = function (n) { return countFormat.format(n); };

  var nodes = {
    count: document.getElementById("likedCount"),
    summary: document.getElementById("likedSummary"),
    sorts: document.getElementById("likedSortBar"),
    feedback: document.getElementById("likedFeedback"),
    grid: document.getElementById("likedGrid"),
    paging: document.getElementById("likedPaging"),
    prev: document.getElementById("likedPrev"),
    next: document.getElementById("likedNext"),
    pagingText: document.getElementById("likedPagingText"),
  };

  var setFeedback = L.feedback(nodes.feedback);

  var list = window.SelvaneLikedVideoList.create({
    hidden: hidden,
    mobile: true,
    initialLibraryPath: visibility.readSelectedLibraryPath(),
    failText: function (status, data) { return text(data && data.error) || "请求失败：" + status; },
  });
  var state = list.state;

  async function run(fallback) {
    try {
      if (!(await list.load())) return;
      visibility.writeSelectedLibraryPath(state.libraryPath);
      L.announceLibrary(state.libraryPath);
      render();
    } catch (err) {
      if (!state.loaded) {
        setFeedback(text(err && err.message) || "点赞视频页加载失败，请稍后重试。", true);
        showEmpty(L.emptyState("点赞视频暂时不可用", "请稍后刷新页面，或稍后再试。"));
        return;
      }
      setFeedback(text(err && err.message) || fallback, true);
    }
  }

  function render() {
    renderChips();
    renderSorts();
    nodes.count.textContent = countText(state.totalCount) + " 个";
    nodes.summary.textContent = state.libraryPath ? list.summaryText(countText) : "";
    renderGrid();
    renderPaging();
  }

  function renderChips() {
    L.renderLibraryChips({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      emptyDescription: { visible: "先在桌面端添加视频库，移动点赞页会自动出现内容。", hidden: "先在桌面端把视频库设为隐藏，移动点赞页就会自动出现。" },
      onSelect: function (path) {
        state.libraryPath = text(path);
        state.page = 1;
        return run("切换视频库失败。");
      },
      onSettingsChanged: function (path) {
        state.libraryPath = path;
        return run("加载点赞视频失败。");
      },
    });
  }

  function renderSorts() {
    nodes.sorts.textContent = "";
    list.SORTS.forEach(function (s) {
      var active = state.sort === s[0];
      var b = button("mobile-sort-button" + (active ? " is-active" : ""), list.sortLabel(s[0], s[1]));
      b.setAttribute("data-sort", s[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        list.chooseSort(s[0]);
        run("更新点赞视频排序失败。");
      });
      nodes.sorts.appendChild(b);
    });
  }

  function showEmpty(box) {
    if (carousel) carousel.stopAll();
    nodes.grid.textContent = "";
    nodes.grid.appendChild(box);
    nodes.paging.classList.add("hidden");
  }

  function renderGrid() {
    if (!state.libraryPath) {
      showEmpty(L.noLibraryState({
        visible: "先在桌面端添加视频库，再回到移动端点赞页查看内容。",
        hidden: "先在桌面端把视频库设为隐藏，然后到移动端继续浏览点赞视频。",
      }));
      return;
    }
    if (!state.entries.length) {
      showEmpty(L.emptyState("当前库还没有点赞视频", "去播放器页点个赞后，这里会自动显示。"));
      return;
    }
    if (carousel) carousel.stopAll();
    nodes.grid.textContent = "";
    state.entries.forEach(function (entry) { nodes.grid.appendChild(card(entry)); });
  }

  function card(entry) {
    var version = list.version(entry);
    var link = el("a", "mobile-video-card liked-card");
    link.href = list.playerUrl(entry, 0);
    link.setAttribute("data-code", text(entry.uniqueCode));
    var frame = el("div", "media-frame");
    var urls = carousel ? carousel.getThumbnailUrls(entry) : [];
    var picture = text(entry.coverThumbnailUrl) || text(entry.thumbnailUrl) || text(urls[0]);
    if (picture) {
      var img = el("img");
      img.src = Q.versioned(picture, version);
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "media-placeholder", "Liked"));
    }
    frame.appendChild(el("span", "mobile-video-badge", Q.formatDuration(entry.durationSeconds)));
    var rotates = carousel && picture && urls.length > 1;
    if (rotates) {
      var holder = el("div");
      holder.innerHTML = carousel.renderToggle(true);
      if (holder.firstChild) frame.appendChild(holder.firstChild);
    }
    link.appendChild(frame);
    var body = el("div", "mobile-video-body");
    body.appendChild(el("strong", "mobile-video-title", text(entry.fileName) || "未命名视频"));
    body.appendChild(el("span", "mobile-video-subtitle muted", "最后点赞 " + W.formatDate(entry.likedAt)));
    var tags = el("div", "mobile-card-tags");
    tags.append(el("span", "mobile-card-tag liked-count", "点赞 " + countText(Number(entry.likeCount) || 0)),
      el("span", "mobile-card-tag", Q.formatSize(entry.fileSize)), el("span", "mobile-card-tag", Q.formatBitRate(entry.bitRate)));
    body.appendChild(tags);
    link.appendChild(body);
    if (rotates) {
      carousel.bindCard(link, { key: carousel.buildKey(entry), urls: urls.map(function (u) { return Q.versioned(u, version); }),
        initialUrl: Q.versioned(picture, version) });
    }
    return link;
  }

  function renderPaging() {
    if (!list.showsPaging()) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    nodes.prev.disabled = !list.canGo(state.page - 1);
    nodes.next.disabled = !list.canGo(state.page + 1);
    nodes.pagingText.textContent = list.pagingText(countText);
  }

  nodes.prev.addEventListener("click", function () {
    if (!list.canGo(state.page - 1)) return;
    state.page -= 1;
    run("加载点赞视频失败。");
  });
  nodes.next.addEventListener("click", function () {
    if (!list.canGo(state.page + 1)) return;
    state.page += 1;
    run("加载点赞视频失败。");
  });
  document.addEventListener("visibilitychange", function () {
    if (document.hidden && carousel) carousel.stopAll();
  });

  renderSorts();
  run("加载点赞视频失败。");
})();
