// The desktop assets page: the stills, GIFs or clips saved from the players
// for the selected library, 60 a page, newest first. A card opens the
// player at the asset's second in a new tab, downloads or deletes the asset,
// and a still opens the image player. A deletion updates the shown page in
// place. Names and paths are user data and go in as text.
(function () {
  "use strict";
  var A = window.SelvaneAssetList;
  var D = window.SelvaneDomBuilders;
  var W = window.SelvaneWebShared;
  if (!A || !D || !W || !window.SelvaneLibrarySidebar) {
    console.error("assets: a shared module is missing");
    return;
  }
  var el = D.el;
  var text = D.text;
  var button = D.button;
  var visibility = window.SelvaneLibraryVisibility;
  var hidden = Boolean(visibility) && visibility.getMode() === "hidden";
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(document.getElementById("assetFeedback")) : function () {};
  var nodes = {
    heading: document.getElementById("assetHeading"),
    lead: document.getElementById("assetLead"),
    kinds: document.getElementById("assetKindBar"),
    label: document.getElementById("assetSectionLabel"),
    count: document.getElementById("assetCount"),
    summary: document.getElementById("assetSummary"),
    grid: document.getElementById("assetGrid"),
    paging: document.getElementById("assetPaging"),
  };
  var LEADS = {
    capture: "按视频库浏览已保存的播放器截图，点击卡片即可跳转到对应视频和时间点。",
    gif: "按视频库浏览已生成的 GIF 片段，默认静止展示，鼠标悬停时再播放。",
    clip: "按视频库浏览已生成的短视频片段，默认停在首帧，鼠标悬停时再播放。",
  };

  var start = new URLSearchParams(window.location.search);
  var state = {
    libraryPath: text(start.get("libraryPath")),
    kind: A.normalizeKind(start.get("kind")),
    page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
    pageSize: A.DEFAULT_PAGE_SIZE,
    totalCount: 0,
    totalPages: 0,
    libraries: [],
    assets: [],
  };
  var loadSeq = 0;

  function view() {
    return { hidden: hidden, libraryPath: state.libraryPath, kind: state.kind, page: state.page };
  }

  function writeUrl() {
    var next = A.assetsPageUrl(window.location.pathname, view()) + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
  }

  async function load() {
    var seq = ++loadSeq;
    var page = await A.fetchPage(view(), function (status) { return "加载失败：" + status; });
    if (seq !== loadSeq) return;
    state.libraries = page.libraries;
    state.libraryPath = page.libraryPath;
    state.kind = page.kind;
    state.page = page.page;
    state.pageSize = page.pageSize;
    state.totalCount = page.totalCount;
    state.totalPages = page.totalPages;
    state.assets = page.assets;
    writeUrl();
    render();
  }

  async function reload(fallback) {
    try {
      await load();
      return true;
    } catch (err) {
      setFeedback(text(err && err.message) || fallback, true);
      return false;
    }
  }

  function label() {
    return A.kindLabel(state.kind);
  }

  function render() {
    sidebar.render(state.libraries);
    renderHead();
    renderGrid();
    renderPaging();
  }

  function renderHead() {
    var l = label();
    document.title = l + " · 资源浏览";
    nodes.heading.textContent = l;
    nodes.lead.textContent = LEADS[state.kind];
    renderKinds();
    var library = state.libraries.find(function (x) { return x.rootPath === state.libraryPath; });
    nodes.label.textContent = state.libraryPath ? W.getLibraryDisplayName(library || state.libraryPath) + " 的" + l : l;
    nodes.count.textContent = String(state.totalCount);
    if (!state.libraryPath) nodes.summary.textContent = "请选择一个视频库查看资源。";
    else {
      nodes.summary.textContent = "当前视频库共有 " + state.totalCount + " 个" + l + "，本页显示 " + state.assets.length +
        " 个；点击卡片会在新页面打开播放器并跳到对应时间点，点击右上角圆形叉号可删除。";
    }
  }

  function renderKinds() {
    nodes.kinds.textContent = "";
    A.KINDS.forEach(function (k) {
      var active = state.kind === k[0];
      var b = button("mode-button" + (active ? " active" : ""), k[1]);
      b.setAttribute("data-kind", k[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        if (state.kind === k[0]) return;
        state.kind = k[0];
        state.page = 1;
        reload("加载失败。");
      });
      nodes.kinds.appendChild(b);
    });
  }

  function renderGrid() {
    nodes.grid.textContent = "";
    if (!state.libraryPath) {
      nodes.grid.appendChild(el("p", "video-list-empty muted", "请选择一个视频库查看资源。"));
      return;
    }
    if (!state.assets.length) {
      nodes.grid.appendChild(el("p", "video-list-empty muted", "当前视频库还没有保存" + label() + "。"));
      return;
    }
    var stills = state.assets.length;
    state.assets.forEach(function (asset, index) { nodes.grid.appendChild(card(asset, index, stills)); });
  }

  function playerUrl(asset) {
    return A.playerUrl(asset, view(), { route: "/assets.html" });
  }

  function playerLink(className, asset, content) {
    var a = el("a", className, content);
    a.href = playerUrl(asset);
    a.target = "_blank";
    a.rel = "noopener";
    return a;
  }

  function image(src) {
    var img = el("img");
    img.alt = "";
    img.loading = "lazy";
    img.src = src;
    return img;
  }

  function media(asset, cardNode) {
    var frame = playerLink("asset-media", asset);
    frame.setAttribute("aria-label", "播放 " + (text(asset.fileName) || "未命名视频"));
    if (state.kind === "clip") {
      var video = el("video", "asset-clip");
      video.muted = true;
      video.loop = true;
      video.preload = "metadata";
      video.playsInline = true;
      video.disablePictureInPicture = true;
      video.setAttribute("controlsList", "nodownload noplaybackrate");
      video.src = A.versioned(asset.url, asset);
      cardNode.addEventListener("mouseenter", function () {
        video.currentTime = 0;
        var playing = video.play();
        if (playing && playing.catch) playing.catch(function () {});
      });
      cardNode.addEventListener("mouseleave", function () {
        video.pause();
        video.currentTime = 0;
      });
      frame.appendChild(video);
    } else if (state.kind === "gif") {
      var gif = A.versioned(asset.url, asset);
      var still = A.gifPreviewUrl(asset);
      var previewFailed = false;
      var img = image(still || gif);
      // Without its still the GIF itself is shown, hovered or not.
      img.addEventListener("error", function () {
        if (previewFailed || img.getAttribute("src") === gif) return;
        previewFailed = true;
        img.src = gif;
      });
      cardNode.addEventListener("mouseenter", function () { if (img.getAttribute("src") !== gif) img.src = gif; });
      cardNode.addEventListener("mouseleave", function () { if (!previewFailed && still) img.src = still; });
      frame.appendChild(img);
    } else {
      frame.appendChild(image(A.versioned(text(asset.previewUrl) || text(asset.url), asset)));
    }
    frame.appendChild(el("span", "asset-badge", label()));
    var time = el("span", "asset-time", A.timeLabel(asset, state.kind));
    if (state.kind === "clip") time.textContent += " · " + A.lengthLabel(asset);
    frame.appendChild(time);
    return frame;
  }

  function imagePlayerUrl(asset, index, count) {
    var v = view();
    return A.imagePlayerUrl(asset, index, v,
      { page: state.page, pageSize: state.pageSize, totalPages: state.totalPages, pageCount: count },
      { imagePlayer: "/image-player.html", player: playerUrl(asset),
        back: A.assetsPageUrl("/assets.html", { hidden: hidden, libraryPath: state.libraryPath, kind: "capture", page: state.page }) });
  }

  function card(asset, index, count) {
    var node = el("article", "asset-card");
    node.setAttribute("data-code", text(asset.videoCode));
    node.setAttribute("data-url", text(asset.url));
    var top = el("div", "asset-media-wrap");
    top.appendChild(media(asset, node));
    var remove = button("asset-delete", "×");
    remove.setAttribute("aria-label", "删除" + label());
    remove.title = "删除" + label();
    remove.addEventListener("click", function () { removeAsset(asset, remove); });
    top.appendChild(remove);
    node.appendChild(top);
    var actions = el("div", "asset-actions");
    if (state.kind === "capture") {
      var preview = el("a", "ghost-button asset-preview", "预览");
      preview.href = imagePlayerUrl(asset, index, count);
      actions.appendChild(preview);
    }
    var download = el("a", "ghost-button asset-download", "下载");
    download.href = A.versioned(asset.url, asset);
    download.setAttribute("download", "");
    download.title = "下载" + label();
    actions.appendChild(download);
    node.appendChild(actions);
    node.appendChild(playerLink("asset-title", asset, text(asset.fileName) || "未命名视频"));
    var facts = el("div", "video-card-meta asset-facts");
    facts.append(el("span", "", "保存于 " + W.formatDate(asset.createdAt)),
      el("span", "", "跳转到 " + A.duration(A.seekSecond(asset, state.kind))));
    node.appendChild(facts);
    return node;
  }

  function confirmDelete(asset) {
    var l = label();
    var time = A.timeLabel(asset, state.kind);
    var bracket = time ? "（" + time + "）" : "";
    var options = {
      title: "确认删除" + l,
      lead: "确认删除这个" + l + bracket + "吗？",
      body: l + "删除后无法恢复。再次确认删除" + l + bracket + "？",
      name: l + "时间点 " + time,
      confirmLabel: "继续删除",
      cancelLabel: "我再想想",
      tone: "danger",
    };
    if (window.SelvaneConfirmDialog) return window.SelvaneConfirmDialog.show(options);
    console.error("assets: confirm_dialog.js is missing");
    return Promise.resolve(false);
  }

  async function removeAsset(asset, control) {
    if (control.disabled) return;
    var l = label();
    var kind = state.kind;
    if (!(await confirmDelete(asset))) return;
    if (!text(asset.videoCode) || !text(asset.url)) {
      setFeedback("当前资源缺少删除所需信息。", true);
      return;
    }
    control.disabled = true;
    try {
      await A.deleteAsset(asset.videoCode, kind, asset.url);
    } catch (err) {
      control.disabled = false;
      setFeedback(text(err && err.message) || "删除" + l + "失败。", true);
      return;
    }
    if (kind !== state.kind) return;
    var steppedBack = A.removeFromPage(state, asset);
    writeUrl();
    renderHead();
    renderGrid();
    renderPaging();
    setFeedback("已删除" + l + "：" + A.timeLabel(asset, kind));
    // The page it stepped back to has assets that were never shown.
    if (steppedBack && state.totalCount > 0) {
      try {
        await load();
      } catch (err) {
        setFeedback(text(err && err.message) || "加载失败。", true);
      }
    }
  }

  function renderPaging() {
    nodes.paging.textContent = "";
    if (!state.libraryPath || state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    var prev = button("ghost-button", "上一页");
    var next = button("ghost-button", "下一页");
    prev.disabled = state.page <= 1;
    next.disabled = state.page >= state.totalPages;
    prev.addEventListener("click", function () { goPage(state.page - 1, "加载上一页失败。"); });
    next.addEventListener("click", function () { goPage(state.page + 1, "加载下一页失败。"); });
    nodes.paging.append(prev,
      el("span", "paging-text", "第 " + state.page + " 页 / 共 " + state.totalPages + " 页 · 共 " + state.totalCount + " 个" + label()), next);
  }

  async function goPage(page, fallback) {
    if (page < 1 || page > state.totalPages) return;
    state.page = page;
    if ((await reload(fallback)) && window.SelvaneSharedNavBase) window.SelvaneSharedNavBase.scrollToListTop(nodes.grid);
  }

  function selectLibrary(path) {
    state.libraryPath = text(path);
    state.page = 1;
    return reload("加载失败。");
  }

  var sidebarHeading = document.querySelector(".library-sidebar h2");
  if (hidden && sidebarHeading) sidebarHeading.textContent = "隐藏库";
  var sidebar = window.SelvaneLibrarySidebar.create({
    listNode: document.getElementById("libraryList"),
    countNode: document.getElementById("libraryCount"),
    getSelectedLibraryPath: function () { return state.libraryPath; },
    onSelectLibrary: function (library) { return selectLibrary(library.rootPath); },
    reloadState: function (path) {
      if (path !== undefined && text(path) !== state.libraryPath) return selectLibrary(path);
      return reload("加载失败。");
    },
    setFeedback: setFeedback,
    getEmptyMessage: function () { return hidden ? "还没有隐藏的视频库。" : "还没有视频库。"; },
  });

  renderHead();
  load().catch(function (err) {
    var message = text(err && err.message) || "资源页面加载失败。";
    nodes.grid.textContent = "";
    nodes.grid.appendChild(el("p", "video-list-empty muted", message));
    setFeedback(message, true);
  });
})();
