// The desktop category page: the library sidebar, the rebuild button with
// the task's status panel, a paged poster wall of the selected library's
// categories and a dialog that pages through one category's videos. State,
// loads and the URL live in category_pages.js; this file draws them.
// Names, labels and paths are user data and go in as text.
(function () {
  "use strict";
  var text = window.SelvaneDomBuilders.text;
  var byId = window.SelvaneDomBuilders.byId;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  var Q = window.SelvaneVideoListQuery;
  if (!D || !W || !Q || !window.SelvaneCategoryPages) {
    console.error("[categories] a shared module is missing");
    return;
  }
  var el = D.el;
  var button = D.button;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = Boolean(visibility && visibility.getMode() === "hidden");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("categoryFeedback")) : function () {};
  var modalState = window.SelvaneModalState;

  var nodes = {
    rebuild: byId("categoryRebuildButton"),
    searchForm: byId("categorySearchForm"),
    searchInput: byId("categorySearchInput"),
    reset: byId("categorySearchReset"),
    status: byId("categoryStatus"),
    statusTitle: byId("categoryStatusTitle"),
    statusMeta: byId("categoryStatusMeta"),
    statusMessage: byId("categoryStatusMessage"),
    progress: byId("categoryProgress"),
    progressFill: byId("categoryProgressFill"),
    progressText: byId("categoryProgressText"),
    label: byId("categorySectionLabel"),
    count: byId("categoryCount"),
    summary: byId("categorySummary"),
    wall: byId("categoryWall"),
    paging: byId("categoryPaging"),
    modal: byId("categoryDetailModal"),
    detailTitle: byId("categoryDetailTitle"),
    detailHint: byId("categoryDetailHint"),
    detailList: byId("categoryDetailList"),
    detailPaging: byId("categoryDetailPaging"),
  };

  var pages = window.SelvaneCategoryPages.create({
    mobile: false,
    hidden: hidden,
    render: render,
    showDetail: showDetail,
    hideDetail: function () { setModal(false); },
    renderDetail: renderDetail,
    onDetailError: function (message) {
      nodes.detailList.textContent = "";
      nodes.detailList.appendChild(el("p", "video-list-empty muted", "加载分类详情失败。"));
      setFeedback(message, true);
    },
    onError: function (message) { setFeedback(message || "加载分类页失败。", true); },
  });
  var state = pages.state;

  function setModal(visible) {
    if (modalState) modalState.setVisible(nodes.modal, visible);
    else {
      nodes.modal.classList.toggle("hidden", !visible);
      nodes.modal.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  function libraryName() {
    return W.getLibraryDisplayName(pages.selectedLibrary() || state.libraryPath);
  }

  function render() {
    sidebar.render(state.libraries);
    nodes.searchInput.value = state.q;
    nodes.reset.disabled = !state.q;
    renderRebuild();
    renderStatus();
    renderWall();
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
    var panel = pages.statusPanel("  |  ");
    nodes.status.classList.toggle("hidden", !panel);
    if (!panel) return;
    nodes.status.classList.toggle("is-running", panel.running);
    nodes.status.classList.toggle("is-failed", panel.failed);
    nodes.statusTitle.textContent = panel.title;
    nodes.statusMeta.textContent = panel.meta;
    nodes.statusMessage.textContent = panel.message;
    nodes.progress.classList.toggle("hidden", !panel.showBar);
    nodes.progressText.classList.toggle("hidden", !panel.showBar);
    nodes.progress.classList.toggle("is-indeterminate", !panel.known);
    if (panel.known) {
      nodes.progressFill.style.width = panel.percent + "%";
      nodes.progressText.textContent = panel.percent + "%";
      nodes.progress.setAttribute("aria-valuenow", String(panel.percent));
    } else {
      nodes.progressFill.style.width = "";
      nodes.progressText.textContent = "正在处理";
      nodes.progress.removeAttribute("aria-valuenow");
    }
  }

  function summaryText() {
    if (!state.libraryPath) return "请选择一个视频库查看视频分组。";
    var out;
    if (!state.categories.length) {
      if (state.q) out = "没有找到与“" + state.q + "”匹配的视频分组。";
      else if (pages.isRebuilding()) out = "正在后台生成视频分组，已有结果会在完成后自动刷新。";
      else out = "当前视频库还没有已保存的视频分组结果，请点击“重建分类”。";
    } else if (state.q) {
      out = "当前搜索“" + state.q + "”匹配 " + state.totalCount + " 个视频分组，当前第 " + state.page + " / " + state.totalPages +
        " 页，每页 " + state.pageSize + " 条。";
    } else {
      out = "当前视频库共有 " + state.totalCount + " 个视频分组，当前第 " + state.page + " / " + state.totalPages + " 页，每页 " +
        state.pageSize + " 条；点击分组卡片可弹窗分页查看该分类下的全部视频。";
    }
    var readiness = pages.titleReadiness();
    if (!readiness.ready) out += " 当前语义分组状态：" + readiness.message;
    return out;
  }

  function renderWall() {
    nodes.label.textContent = state.libraryPath ? libraryName() + " 的视频分组列表" : "视频分组列表";
    nodes.count.textContent = String(state.totalCount);
    nodes.summary.textContent = summaryText();
    nodes.wall.textContent = "";
    if (!state.libraryPath || !state.categories.length) {
      var message = !state.libraryPath ? "请选择一个视频库查看分类结果。" : state.q ? "请尝试更换关键词。"
        : pages.isRebuilding() ? "正在后台生成视频分组，请稍候刷新。" : "当前视频库还没有已保存的分类结果。";
      nodes.wall.appendChild(el("p", "video-list-empty muted", message));
      return;
    }
    state.categories.forEach(function (category) {
      var key = text(category.key);
      var preview = state.videos.find(function (v) { return text(v.categoryKey) === key; });
      nodes.wall.appendChild(preview ? posterCard(category, preview) : plainCard(category));
    });
  }

  function categoryLine(category) {
    return text(category.label) + " · " + (Number(category.count) || 0) + " 条";
  }

  function posterCard(category, video) {
    var card = button("category-card");
    card.setAttribute("data-category-key", text(category.key));
    var frame = el("span", "category-poster");
    var picture = text(video.coverThumbnailUrl) || text((Array.isArray(video.thumbnailUrls) ? video.thumbnailUrls : [])[0]);
    if (picture) {
      var img = el("img");
      img.src = W.appendVersion(picture, text(video.updatedAt));
      img.alt = "";
      img.loading = "lazy";
      frame.appendChild(img);
    } else {
      frame.appendChild(el("span", "category-poster-empty", "暂无海报"));
    }
    frame.appendChild(el("span", "category-poster-label", categoryLine(category)));
    card.appendChild(frame);
    card.addEventListener("click", function () { pages.openDetail(category); });
    return card;
  }

  function plainCard(category) {
    var card = el("div", "category-card is-plain");
    card.setAttribute("data-category-key", text(category.key));
    card.appendChild(el("strong", "", "暂无可展示的视频记录"));
    var open = button("ghost-button category-open", "分类：" + categoryLine(category));
    open.addEventListener("click", function () { pages.openDetail(category); });
    card.append(open, el("p", "muted", "该分类下暂时没有可显示的第一条记录。"));
    return card;
  }

  function pager(node, page, pages_, total, size, unit, go) {
    node.textContent = "";
    if (total <= size || pages_ <= 1) {
      node.classList.add("hidden");
      return;
    }
    node.classList.remove("hidden");
    var prev = button("ghost-button", "上一页");
    var next = button("ghost-button", "下一页");
    prev.disabled = page <= 1;
    next.disabled = page >= pages_;
    prev.addEventListener("click", function () { go(-1); });
    next.addEventListener("click", function () { go(1); });
    node.append(prev, el("span", "paging-text", "第 " + page + " 页 / 共 " + pages_ + " 页  ·  共 " + total + " " + unit), next);
  }

  function renderPaging() {
    pager(nodes.paging, state.page, state.totalPages, state.totalCount, state.pageSize, "个分类", function (delta) {
      pages.goPage(delta, "加载分类页失败。").then(function () {
        if (window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(nodes.wall);
      });
    });
  }

  function showDetail() {
    var detail = state.detail;
    nodes.detailTitle.textContent = detail.label || "分类详情";
    nodes.detailHint.textContent = "分类：" + (detail.label || "未命名") + " · " + detail.count + " 条，正在加载全部视频。";
    nodes.detailList.textContent = "";
    nodes.detailList.appendChild(el("p", "video-list-empty muted", "正在加载分类下的全部视频..."));
    nodes.detailPaging.classList.add("hidden");
    setModal(true);
  }

  function renderDetail() {
    var detail = state.detail;
    nodes.detailTitle.textContent = detail.label || "分类详情";
    nodes.detailHint.textContent = "分类：" + (detail.label || "未命名") + " · " + detail.totalCount + " 条，当前第 " + detail.page +
      " / " + Math.max(1, detail.totalPages) + " 页，每页 " + detail.pageSize + " 条。";
    nodes.detailList.textContent = "";
    if (!detail.videos.length) nodes.detailList.appendChild(el("p", "video-list-empty muted", "当前分类下还没有视频记录。"));
    detail.videos.forEach(function (video) { nodes.detailList.appendChild(videoCard(video)); });
    pager(nodes.detailPaging, detail.page, detail.totalPages, detail.totalCount, detail.pageSize, "个视频", function (delta) {
      pages.detailPage(delta).then(function () { nodes.detailList.parentNode.scrollTop = 0; });
    });
  }

  function videoCard(video) {
    var card = el("article", "video-card category-video-card");
    card.setAttribute("data-code", text(video.uniqueCode));
    var title = el("a", "video-card-title", text(video.fileName) || "未命名视频");
    title.href = pages.playerUrl(video);
    title.target = "_blank";
    title.rel = "noopener noreferrer";
    var head = el("div", "video-card-head");
    head.append(title, el("span", "muted category-video-code", text(video.uniqueCode)));
    var meta = el("div", "video-card-meta");
    var updated = text(video.updatedAt) ? W.formatDate(video.updatedAt) : "未知";
    meta.append(el("span", "", "大小 " + W.formatBytes(video.fileSize)),
      el("span", "", Number(video.durationSeconds) > 0 ? "时长 " + Q.formatDuration(video.durationSeconds) : "时长未知"),
      el("span", "", "码率 " + W.formatBitRate(video.bitRate)), el("span", "", "内容更新 " + updated));
    card.append(head, meta, el("p", "video-card-path muted", text(video.currentPath)));
    return card;
  }

  byId("categoryDetailClose").addEventListener("click", function () { pages.closeDetail(); });
  byId("categoryDetailBackdrop").addEventListener("click", function () { pages.closeDetail(); });

  nodes.rebuild.addEventListener("click", async function () {
    if (!state.libraryPath) {
      setFeedback("请先选择视频库。");
      return;
    }
    setFeedback("");
    try {
      setFeedback(await pages.rebuild());
      renderRebuild();
    } catch (err) {
      setFeedback(text(err && err.message) || "重建视频分组失败。", true);
    }
    await pages.reload("加载分类页失败。");
  });

  nodes.searchForm.addEventListener("submit", function (event) {
    event.preventDefault();
    pages.search(nodes.searchInput.value, "加载分类页失败。");
  });
  nodes.reset.addEventListener("click", function () {
    if (state.q) pages.search("", "加载分类页失败。");
  });

  var sidebarHeading = document.querySelector(".library-sidebar h2");
  if (hidden && sidebarHeading) sidebarHeading.textContent = "隐藏库";
  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: byId("libraryList"),
    countNode: byId("libraryCount"),
    getSelectedLibraryPath: function () { return state.libraryPath; },
    onSelectLibrary: function (library) {
      if (state.detail) pages.closeDetail();
      return pages.selectLibrary(library.rootPath, "加载分类页失败。");
    },
    reloadState: function (path) {
      if (path !== undefined && text(path) !== state.libraryPath) {
        if (state.detail) pages.closeDetail();
        return pages.selectLibrary(path, "加载分类页失败。");
      }
      return pages.reload("加载分类页失败。");
    },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  nodes.reset.disabled = true;
  nodes.rebuild.disabled = true;
  if (state.detail) showDetail();
  pages.start("加载分类页失败。");
})();
