// The mobile assets page: library chips, the three kinds, a two-column grid
// of the library's stills, GIFs or clips, 60 a page, each opening the
// mobile player at its second; stills also open the image player. A
// deletion updates the shown page in place. The library comes from the
// URL, else the one remembered for the visibility mode.
(function () {
  "use strict";
  var A = window.SelvaneAssetList;
  var D = window.SelvaneDomBuilders;
  if (!A || !D) {
    console.error("assets: a shared module is missing");
    return;
  }
  var el = D.el;
  var text = D.text;
  var button = D.button;
  var bar = window.SelvaneMobileLibraryBar;
  var start = new URLSearchParams(window.location.search);
  var visibility = window.SelvaneLibraryVisibility;
  if (!visibility) return console.error("m/assets.js: SelvaneLibraryVisibility is missing");
  var hidden = visibility.isHidden();
  var dateFormat = new Intl.DateTimeFormat("zh-CN", {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
  });

  var nodes = {
    heading: document.getElementById("assetHeading"),
    count: document.getElementById("assetCount"),
    kinds: document.getElementById("assetKindBar"),
    feedback: document.getElementById("assetFeedback"),
    grid: document.getElementById("assetGrid"),
    paging: document.getElementById("assetPaging"),
    prev: document.getElementById("assetPrev"),
    next: document.getElementById("assetNext"),
    pagingText: document.getElementById("assetPagingText"),
  };

  function setFeedback(message, isError) {
    if (window.SelvaneFeedback) window.SelvaneFeedback.apply(nodes.feedback, message, isError);
    else nodes.feedback.textContent = message || "";
  }

  function formatDate(value) {
    if (!text(value)) return "未知时间";
    var date = new Date(value);
    return isNaN(date.getTime()) ? "未知时间" : dateFormat.format(date);
  }

  var state = {
    libraryPath: text(start.get("libraryPath")) || visibility.readSelectedLibraryPath(),
    kind: A.normalizeKind(start.get("kind")),
    page: Math.max(1, Math.floor(Number(start.get("page"))) || 1),
    pageSize: A.DEFAULT_PAGE_SIZE,
    totalCount: 0,
    totalPages: 0,
    libraries: [],
    assets: [],
    loaded: false,
  };
  var loadSeq = 0;

  function view() {
    return { hidden: hidden, libraryPath: state.libraryPath, kind: state.kind, page: state.page };
  }

  function writeUrl() {
    var v = view();
    v.mobileForm = true;
    var next = A.assetsPageUrl(window.location.pathname, v) + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: state.libraryPath } }));
  }

  async function load() {
    var seq = ++loadSeq;
    var page = await A.fetchPage(view(), function (status, data) { return text(data && data.error) || "请求失败：" + status; });
    if (seq !== loadSeq) return;
    state.libraries = page.libraries;
    state.libraryPath = page.libraryPath;
    state.kind = page.kind;
    state.page = page.page;
    state.pageSize = page.pageSize;
    state.totalCount = page.totalCount;
    state.totalPages = page.totalPages;
    state.assets = page.assets;
    state.loaded = true;
    visibility.writeSelectedLibraryPath(state.libraryPath);
    writeUrl();
    render();
  }

  async function run(fallback) {
    try {
      await load();
    } catch (err) {
      if (!state.loaded) {
        setFeedback(text(err && err.message) || "资源页加载失败，请稍后重试。", true);
        showEmpty("资源页暂时不可用", "请稍后刷新页面，或稍后再试。");
        nodes.paging.classList.add("hidden");
        return;
      }
      setFeedback(text(err && err.message) || fallback, true);
    }
  }

  function label() {
    return A.kindLabel(state.kind);
  }

  function render() {
    renderHead();
    renderChips();
    renderGrid();
    renderPaging();
  }

  function renderHead() {
    document.title = "Selvane Mobile / " + label();
    nodes.heading.textContent = label();
    nodes.count.textContent = state.totalCount + " 项";
    nodes.kinds.textContent = "";
    A.KINDS.forEach(function (k) {
      var active = state.kind === k[0];
      var b = button("mobile-sort-button" + (active ? " is-active" : ""), k[1]);
      b.setAttribute("data-kind", k[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        if (state.kind === k[0]) return;
        state.kind = k[0];
        state.page = 1;
        run("切换资源类型失败。");
      });
      nodes.kinds.appendChild(b);
    });
  }

  function renderChips() {
    if (!bar) return;
    bar.render({
      libraries: state.libraries,
      selectedLibraryPath: state.libraryPath,
      libraryVisibilityMode: hidden ? "hidden" : "visible",
      emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: hidden ? "先在桌面端把视频库设为隐藏，移动资源页就会自动出现内容。" : "先在桌面端添加视频库，移动资源页会自动出现内容。",
      showEmptyState: true,
      onSelect: function (path) {
        state.libraryPath = text(path);
        state.page = 1;
        return run("切换视频库失败。");
      },
      onLibrarySettingsChanged: function (change) {
        if (change && change.action === "delete" && text(change.path) === state.libraryPath) state.libraryPath = "";
        return run("资源页加载失败，请稍后重试。");
      },
    });
  }

  function showEmpty(title, description, links) {
    nodes.grid.textContent = "";
    var box = el("div", "mobile-empty-state");
    box.append(el("strong", "", title), el("p", "muted", description));
    if (links) {
      var row = el("div", "mobile-empty-links");
      links.forEach(function (l) {
        var a = el("a", "ghost-button", l[0]);
        a.href = l[1];
        row.appendChild(a);
      });
      box.appendChild(row);
    }
    nodes.grid.appendChild(box);
  }

  function renderGrid() {
    if (!state.libraryPath) {
      showEmpty(hidden ? "还没有隐藏视频库" : "还没有视频库",
        hidden ? "先在桌面端把视频库设为隐藏，移动资源页就能浏览截图、GIF 和短视频。" : "先在桌面端添加视频库，移动资源页就能浏览截图、GIF 和短视频。",
        [["回到首页", hidden ? "./hidden-libraries.html" : "./"],
          ["去添加视频库", bar ? bar.buildAddLibraryPageUrl({ libraryVisibilityMode: hidden ? "hidden" : "visible" }) : "./add-library.html"]]);
      return;
    }
    if (!state.assets.length) {
      showEmpty("没有" + label(), "可以在播放器里通过截图、GIF 或短视频按钮生成，再回到这里统一回看。");
      return;
    }
    nodes.grid.textContent = "";
    var count = state.assets.length;
    state.assets.forEach(function (asset, index) { nodes.grid.appendChild(card(asset, index, count)); });
  }

  // The mobile player, relative to this folder, always at the asset's second.
  function playerUrl(asset) {
    return "." + A.playerUrl(asset, view(), { route: "/assets.html", alwaysStart: true });
  }

  function image(src) {
    var img = el("img");
    img.alt = "";
    img.loading = "lazy";
    img.src = src;
    return img;
  }

  function media(asset) {
    var frame = el("div", "media-frame asset-media");
    if (state.kind === "clip") {
      var video = el("video", "asset-clip");
      video.muted = true;
      video.loop = true;
      video.preload = "metadata";
      video.playsInline = true;
      video.disablePictureInPicture = true;
      video.setAttribute("controlsList", "nodownload noplaybackrate");
      video.src = A.versioned(asset.url, asset);
      frame.appendChild(video);
    } else if (state.kind === "gif") {
      var gif = A.versioned(asset.url, asset);
      var img = image(A.gifPreviewUrl(asset) || gif);
      img.addEventListener("error", function () {
        if (img.getAttribute("src") !== gif) img.src = gif;
      });
      frame.appendChild(img);
    } else {
      frame.appendChild(image(A.versioned(text(asset.previewUrl) || text(asset.url), asset)));
    }
    frame.appendChild(el("span", "asset-badge", label()));
    frame.appendChild(el("span", "mobile-video-badge", A.timeLabel(asset, state.kind)));
    return frame;
  }

  function card(asset, index, count) {
    var node = el("article", "mobile-video-card mobile-asset-card");
    node.setAttribute("data-code", text(asset.videoCode));
    node.setAttribute("data-url", text(asset.url));
    var link = el("a", "mobile-asset-link");
    link.href = playerUrl(asset);
    link.appendChild(media(asset));
    var body = el("div", "mobile-video-body");
    body.appendChild(el("strong", "mobile-video-title", text(asset.fileName) || "未命名视频"));
    body.appendChild(el("span", "mobile-video-subtitle muted", "保存于 " + formatDate(asset.createdAt)));
    var tags = el("div", "mobile-card-tags");
    tags.appendChild(el("span", "mobile-card-tag", "跳转 " + A.duration(A.seekSecond(asset, state.kind))));
    if (A.lengthSeconds(asset) > 0) tags.appendChild(el("span", "mobile-card-tag", "时长 " + A.lengthLabel(asset)));
    if (Number(asset.width) > 0 && Number(asset.height) > 0) {
      tags.appendChild(el("span", "mobile-card-tag", "尺寸 " + Number(asset.width) + "×" + Number(asset.height)));
    }
    body.appendChild(tags);
    body.appendChild(el("span", "mobile-video-meta muted", "视频编号 " + (text(asset.videoCode) || "未知")));
    link.appendChild(body);
    node.appendChild(link);
    var remove = button("asset-delete", "×");
    remove.setAttribute("aria-label", "删除" + label());
    remove.title = "删除" + label();
    remove.addEventListener("click", function () { removeAsset(asset, remove); });
    node.appendChild(remove);
    var actions = el("div", "mobile-asset-actions");
    if (state.kind === "capture") {
      var preview = el("a", "ghost-button asset-preview", "预览");
      preview.href = A.imagePlayerUrl(asset, index, view(),
        { page: state.page, pageSize: state.pageSize, totalPages: state.totalPages, pageCount: count },
        { imagePlayer: "./image-player.html", player: "/m" + A.playerUrl(asset, view(), { route: "/assets.html", alwaysStart: true }),
          back: A.assetsPageUrl("/m/assets.html", { hidden: hidden, libraryPath: state.libraryPath, kind: "capture", page: state.page }) });
      actions.appendChild(preview);
    }
    var download = el("a", "ghost-button asset-download", "下载");
    download.href = A.versioned(asset.url, asset);
    download.setAttribute("download", "");
    download.title = "下载" + label();
    actions.appendChild(download);
    node.appendChild(actions);
    return node;
  }

  async function removeAsset(asset, control) {
    if (control.disabled) return;
    var l = label();
    var kind = state.kind;
    var time = A.timeLabel(asset, kind);
    var bracket = time ? "（" + time + "）" : "";
    if (!window.confirm("确定要删除这个" + l + bracket + "吗？")) return;
    if (!window.confirm(l + "删除后无法恢复。再次确认删除" + l + bracket + "？")) return;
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
    setFeedback("已删除" + l + "：" + time);
    // The page it stepped back to has assets that were never shown.
    if (steppedBack && state.totalCount > 0) await run("资源页加载失败，请稍后重试。");
  }

  function renderPaging() {
    if (!state.libraryPath || state.totalCount <= state.pageSize || state.totalPages <= 1) {
      nodes.paging.classList.add("hidden");
      return;
    }
    nodes.paging.classList.remove("hidden");
    nodes.prev.disabled = state.page <= 1;
    nodes.next.disabled = state.page >= state.totalPages;
    nodes.pagingText.textContent = "第 " + state.page + " 页 / 共 " + state.totalPages + " 页 · 共 " + state.totalCount + " 项";
  }

  nodes.prev.addEventListener("click", function () {
    if (state.page <= 1) return;
    state.page -= 1;
    run("加载上一页资源失败。");
  });
  nodes.next.addEventListener("click", function () {
    if (state.page >= state.totalPages) return;
    state.page += 1;
    run("加载下一页资源失败。");
  });

  renderHead();
  run("资源页加载失败，请稍后重试。");
})();
