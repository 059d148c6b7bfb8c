// The mobile category page: the library chips, the rebuild button with the
// task's status, two columns of category cards and a bottom sheet that
// pages through one category's videos. State, loads and the URL live in
// category_pages.js; the library comes from the URL, else the one
// remembered for the visibility mode. Labels, names and paths go in as text.
(function () {
  "use strict";
  var text = window.SelvaneDomBuilders.text;
  var byId = window.SelvaneDomBuilders.byId;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  var Q = window.SelvaneVideoListQuery;
  if (!D || !W || !Q || !window.SelvaneCategoryPages) {
    console.error("[m/categories] a shared module is missing");
    return;
  }
  var el = D.el;
  var bar = window.SelvaneMobileLibraryBar;
  var hidden = text(new URLSearchParams(window.location.search).get("libraryVisibility")).toLowerCase() === "hidden" ||
    document.body.getAttribute("data-library-visibility") === "hidden";
  if (hidden) document.body.setAttribute("data-library-visibility", "hidden");
  var countFormat = new Intl.NumberFormat("zh-CN");
  var modalState = window.SelvaneModalState;

  var nodes = {
    count: byId("categoryCount"),
    summary: byId("categorySummary"),
    searchForm: byId("categorySearchForm"),
    searchInput: byId("categorySearchInput"),
    reset: byId("categorySearchReset"),
    rebuild: byId("categoryRebuildButton"),
    status: byId("categoryStatus"),
    statusTitle: byId("categoryStatusTitle"),
    statusMeta: byId("categoryStatusMeta"),
    statusMessage: byId("categoryStatusMessage"),
    progress: byId("categoryProgress"),
    progressFill: byId("categoryProgressFill"),
    progressText: byId("categoryProgressText"),
    feedback: byId("categoryFeedback"),
    grid: byId("categoryGrid"),
    paging: byId("categoryPaging"),
    prev: byId("categoryPrev"),
    next: byId("categoryNext"),
    pagingText: byId("categoryPagingText"),
    sheet: byId("categorySheet"),
    sheetTitle: byId("categorySheetTitle"),
    sheetList: byId("categorySheetList"),
    sheetPaging: byId("categorySheetPaging"),
    sheetPrev: byId("categorySheetPrev"),
    sheetNext: byId("categorySheetNext"),
    sheetPagingText: byId("categorySheetPagingText"),
  };

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(nodes.feedback, message, isError);
    else nodes.feedback.textContent = message || "";
  }

  function storedPath() {
    try {
      return text(window.localStorage.getItem(window.SelvaneLibraryVisibility.selectedLibraryKey(hidden ? "hidden" : "visible")));
    } catch (err) {
      return "";
    }
  }

  function remember(path) {
    try {
      if (path) window.localStorage.setItem(window.SelvaneLibraryVisibility.selectedLibraryKey(hidden ? "hidden" : "visible"), path);
      else window.localStorage.removeItem(window.SelvaneLibraryVisibility.selectedLibraryKey(hidden ? "hidden" : "visible"));
    } catch (err) {
      // Storage is optional.
    }
  }

  var pages = window.SelvaneCategoryPages.create({
    mobile: true,
    hidden: hidden,
    initialLibraryPath: storedPath,
    onLoadStart: function () { setFeedback(""); },
    render: render,
    showDetail: showDetail,
    hideDetail: function () {
      setSheet(false);
      markActiveCard();
    },
    renderDetail: renderDetail,
    onDetailGone: function () { setFeedback("该分类不存在或已失效，请重新选择。", true); },
    onDetailError: function (message) {
      showSheetEmpty("加载分类详情失败。", "");
      setFeedback(message || "加载分类详情失败。", true);
    },
    onError: function (message, loaded) {
      setFeedback(message || "视频分组页加载失败，请稍后重试。", true);
      if (!loaded) {
        nodes.grid.textContent = "";
        nodes.grid.appendChild(emptyState("视频分组暂时不可用", "请稍后刷新页面，或稍后再试。"));
        nodes.paging.classList.add("hidden");
        if (state.detail) pages.closeDetail();
      }
    },
    afterUrl: function (s) {
      window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: s.libraryPath } }));
    },
  });
  var state = pages.state;

  function setSheet(visible) {
    if (modalState) modalState.setVisible(nodes.sheet, visible);
    else {
      nodes.sheet.classList.toggle("hidden", !visible);
      nodes.sheet.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  function emptyState(title, description, links) {
    var box = el("div", "mobile-empty-state");
    box.appendChild(el("strong", "", title));
    if (description) box.appendChild(el("p", "muted", description));
    if (links) {
      var row = el("div", "mobile-empty-links");
      links.forEach(function (l) {
        var a = el("a", "ghost-button", l[0]);
        a.href = l[1];
        row.appendChild(a);
      });
      box.appendChild(row);
    }
    return box;
  }

  function libraryName() {
    return W.getLibraryDisplayName(pages.selectedLibrary() || state.libraryPath);
  }

  function render() {
    if (state.loaded) remember(state.libraryPath);
    renderChips();
    nodes.searchInput.value = state.q;
    nodes.searchInput.disabled = !state.libraryPath;
    nodes.reset.disabled = !state.q;
    nodes.count.textContent = countFormat.format(state.totalCount) + " 个";
    renderRebuild();
    renderStatus();
    nodes.summary.textContent = summaryText();
    renderGrid();
    renderPaging();
  }

  function renderRebuild() {
    var running = pages.isRebuilding();
    nodes.rebuild.disabled = !state.libraryPath || running;
    nodes.rebuild.textContent = running ? "正在重建..." : "重建分类";
    nodes.rebuild.classList.toggle("is-loading", running);
    nodes.rebuild.setAttribute("aria-busy", running ? "true" : "false");
    var readiness = pages.titleReadiness();
    if (!readiness.ready && readiness.message) nodes.rebuild.title = readiness.message;
    else nodes.rebuild.removeAttribute("title");
  }

  function renderStatus() {
    var panel = pages.statusPanel(" · ");
    nodes.status.classList.toggle("hidden", !panel);
    if (!panel) return;
    nodes.status.classList.toggle("is-running", panel.running);
    nodes.status.classList.toggle("is-failed", panel.failed);
    nodes.statusTitle.textContent = panel.title;
    nodes.statusMeta.textContent = panel.meta;
    nodes.statusMessage.textContent = panel.message;
    nodes.progress.classList.toggle("hidden", !panel.showBar);
    nodes.progressText.classList.toggle("hidden", !panel.showBar);
    nodes.progressFill.style.width = (panel.known ? panel.percent : 18) + "%";
    nodes.progressText.textContent = panel.known ? panel.percent + "%" : "正在处理";
    if (panel.known) nodes.progress.setAttribute("aria-valuenow", String(panel.percent));
    else nodes.progress.removeAttribute("aria-valuenow");
  }

  function summaryText() {
    if (!state.libraryPath) {
      return hidden ? "先在桌面端选择一个隐藏视频库，移动端这里就会展示视频分组。" : "先选择一个视频库，移动端这里就会展示视频分组。";
    }
    var name = libraryName();
    var out;
    if (!state.categories.length) {
      if (state.q) out = "没有找到与“" + state.q + "”匹配的视频分组。";
      else if (pages.isRebuilding()) out = name + " 正在后台生成视频分组，完成后会自动刷新。";
      else out = name + " 还没有可用的视频分组。";
    } else if (state.q) {
      out = name + " 中与“" + state.q + "”匹配 " + countFormat.format(state.totalCount) + " 个分组，当前第 " + state.page + " / " +
        Math.max(1, state.totalPages) + " 页。";
    } else {
      out = name + " 当前共有 " + countFormat.format(state.totalCount) + " 个分组，点击任意分组可查看该分组下的全部视频。";
    }
    var readiness = pages.titleReadiness();
    if (!readiness.ready) out += " 当前语义分组状态：" + readiness.message;
    return out;
  }

  function renderGrid() {
    nodes.grid.textContent = "";
    if (!state.libraryPath) {
      nodes.grid.appendChild(emptyState(hidden ? "还没有隐藏视频库" : "还没有视频库",
        hidden ? "先在桌面端把视频库设为隐藏，然后到移动端继续浏览分组。" : "先在桌面端添加视频库，再回到移动端视频分组页查看内容。",
        [["回到首页", hidden ? "./hidden-libraries.html" : "./"],
          ["去添加视频库", bar ? bar.buildAddLibraryPageUrl({ libraryVisibilityMode: hidden ? "hidden" : "visible" }) : "./add-library.html"]]));
      return;
    }
    if (!state.categories.length) {
      if (state.q) nodes.grid.appendChild(emptyState("没有匹配到分类", "换一个关键词再试试。"));
      else if (pages.isRebuilding()) nodes.grid.appendChild(emptyState("正在生成视频分组", "后台任务进行中，稍后会自动刷新。"));
      else nodes.grid.appendChild(emptyState("还没有分类结果", "点击“重建分类”后，分组结果会出现在这里。"));
      return;
    }
    state.categories.forEach(function (category) { nodes.grid.appendChild(categoryCard(category)); });
    markActiveCard();
  }

  function categoryCard(category) {
    var key = text(category.key);
    var preview = state.videos.find(function (v) { return text(v.categoryKey) === key; });
    var card = D.button("mobile-video-card mobile-category-card");
    card.setAttribute("data-category-key", key);
    var frame = el("span", "media-frame");
    var picture = preview ? text(preview.coverThumbnailUrl) || text((Array.isArray(preview.thumbnailUrls) ? preview.thumbnailUrls : [])[0]) : "";
    if (picture) {
      var img = el("img");
      img.src = picture;
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "media-placeholder", "Category"));
    }
    var overlay = el("span", "mobile-category-overlay");
    overlay.append(el("strong", "mobile-category-label", text(category.label) || "未命名分类"),
      el("span", "mobile-category-count", countFormat.format(Number(category.count) || 0) + " 个视频"));
    frame.appendChild(overlay);
    card.appendChild(frame);
    card.addEventListener("click", function () { pages.openDetail(category); });
    return card;
  }

  function markActiveCard() {
    var open = state.detail ? state.detail.key : "";
    nodes.grid.querySelectorAll(".mobile-category-card").forEach(function (card) {
      card.classList.toggle("is-active", Boolean(open) && card.getAttribute("data-category-key") === open);
    });
  }

  function renderPaging() {
    if (!state.libraryPath || state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    nodes.prev.disabled = state.page <= 1;
    nodes.next.disabled = state.page >= state.totalPages;
    nodes.pagingText.textContent = "第 " + state.page + " / " + state.totalPages + " 页 · 共 " + countFormat.format(state.totalCount) + " 个分类";
  }

  function renderChips() {
    if (!bar) return;
    bar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: hidden ? "先在桌面端把视频库设为隐藏，移动分组页就会自动出现。" : "先在桌面端添加视频库，移动分组页会自动出现内容。",
      showEmptyState: true,
      onSelect: function (path) {
        if (!text(path)) return;
        closeDetail();
        pages.selectLibrary(path, "切换视频库失败。");
      },
      onLibrarySettingsChanged: function (change) {
        closeDetail();
        var path = change && change.action === "delete" && text(change.path) === state.libraryPath ? "" : state.libraryPath;
        return pages.selectLibrary(path, "切换视频库失败。");
      },
    });
  }

  function closeDetail() {
    if (state.detail) pages.closeDetail();
  }

  function showSheetEmpty(title, description) {
    nodes.sheetList.textContent = "";
    nodes.sheetList.appendChild(emptyState(title, description));
    nodes.sheetPaging.classList.add("hidden");
  }

  function showDetail() {
    nodes.sheetTitle.textContent = state.detail.label || "未命名分类";
    showSheetEmpty("正在加载分类详情", "请稍候，详情视频列表会自动显示。");
    markActiveCard();
    setSheet(true);
  }

  function renderDetail() {
    var detail = state.detail;
    if (!modalState || !modalState.isVisible(nodes.sheet)) setSheet(true);
    nodes.sheetTitle.textContent = detail.label || "未命名分类";
    markActiveCard();
    nodes.sheetList.textContent = "";
    if (!detail.videos.length) {
      showSheetEmpty("当前分类下还没有视频", "可以返回上方分组列表查看其他分类。");
      return;
    }
    detail.videos.forEach(function (video) { nodes.sheetList.appendChild(videoCard(video)); });
    if (detail.totalCount <= detail.pageSize || detail.totalPages <= 1) {
      nodes.sheetPaging.classList.add("hidden");
      return;
    }
    nodes.sheetPaging.classList.remove("hidden");
    nodes.sheetPrev.disabled = detail.page <= 1;
    nodes.sheetNext.disabled = detail.page >= detail.totalPages;
    nodes.sheetPagingText.textContent = "第 " + detail.page + " / " + detail.totalPages + " 页 · 共 " + countFormat.format(detail.totalCount) + " 个视频";
  }

  function videoCard(video) {
    var link = el("a", "mobile-category-video");
    link.href = pages.playerUrl(video);
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.setAttribute("data-code", text(video.uniqueCode));
    var library = W.getLibraryDisplayName(text(video.libraryPath) || state.libraryPath);
    var updated = text(video.updatedAt) ? W.formatDate(video.updatedAt) : "未知";
    link.append(el("strong", "mobile-video-title", text(video.fileName) || "未命名视频"),
      el("span", "mobile-video-subtitle muted", library + " · 内容更新 " + updated),
      el("span", "mobile-video-meta muted", [Q.formatDuration(video.durationSeconds, "时长未知"), W.formatBytes(video.fileSize),
        W.formatBitRate(video.bitRate)].join(" · ")),
      el("span", "mobile-video-meta muted mobile-category-path", text(video.currentPath)));
    return link;
  }

  byId("categorySheetClose").addEventListener("click", closeDetail);
  byId("categorySheetBackdrop").addEventListener("click", closeDetail);
  window.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && state.detail) closeDetail();
  });
  nodes.sheetPrev.addEventListener("click", function () { pages.detailPage(-1); });
  nodes.sheetNext.addEventListener("click", function () { pages.detailPage(1); });
  nodes.prev.addEventListener("click", function () {
    closeDetail();
    pages.goPage(-1, "切换分类分页失败。");
  });
  nodes.next.addEventListener("click", function () {
    closeDetail();
    pages.goPage(1, "切换分类分页失败。");
  });
  function applySearch() {
    closeDetail();
    pages.search(nodes.searchInput.value, "搜索分类失败。");
  }
  nodes.searchForm.addEventListener("submit", function (event) {
    event.preventDefault();
    applySearch();
  });
  nodes.searchInput.addEventListener("search", applySearch);
  nodes.reset.addEventListener("click", function () {
    if (!state.q) return;
    closeDetail();
    pages.search("", "重置分类搜索失败。");
  });

  nodes.rebuild.addEventListener("click", async function () {
    if (!state.libraryPath) {
      setFeedback("请先选择视频库。");
      return;
    }
    setFeedback("");
    var message = "";
    try {
      message = await pages.rebuild();
      renderRebuild();
    } catch (err) {
      await pages.reload("视频分组页加载失败，请稍后重试。");
      setFeedback(text(err && err.message) || "重建视频分组失败。", true);
      return;
    }
    await pages.reload("视频分组页加载失败，请稍后重试。");
    setFeedback(message);
  });

  nodes.reset.disabled = true;
  nodes.rebuild.disabled = true;
  nodes.paging.classList.add("hidden");
  pages.start("视频分组页加载失败，请稍后重试。");
})();
