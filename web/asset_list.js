// What the assets pages (desktop and phone) and the image player share:
// the three kinds and their labels, the derived values of an asset (seek
// second, time label, length, version), the page request to
// /api/assets/state, the in-place removal after a deletion, and the
// addresses of the player, the assets page and the image player, and the
// parts of an asset card both assets pages draw. Every address is built with
// URLSearchParams, so no value can add a key.
(function () {
  "use strict";
  if (window.SelvaneAssetList) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneAssetList: SelvaneDomBuilders is missing");
  var text = D.text;
  if (!window.SelvanePlayerContext) {
    console.error("assets: player_context.js must load first");
    return;
  }
  var PC = window.SelvanePlayerContext;
  var KINDS = [["capture", "截图"], ["gif", "GIF"], ["clip", "短视频"]];
  var DEFAULT_PAGE_SIZE = 60;

  function normalizeKind(value) {
    var k = text(value).toLowerCase();
    return k === "gif" || k === "clip" ? k : "capture";
  }

  function kindLabel(kind) {
    var found = KINDS.find(function (k) { return k[0] === normalizeKind(kind); });
    return found[1];
  }

  var number = D.number;

  var pad = D.twoDigits;

  function duration(seconds) {
    var n = number(seconds);
    if (!(n > 0)) return "00:00";
    var total = Math.round(n);
    var h = Math.floor(total / 3600);
    var m = Math.floor((total % 3600) / 60);
    var s = total % 60;
    return h > 0 ? [pad(h), pad(m), pad(s)].join(":") : pad(m) + ":" + pad(s);
  }

  function seekSecond(asset, kind) {
    var n = normalizeKind(kind) === "capture" ? number(asset.captureSecond) : number(asset.startSecond);
    return n > 0 ? n : 0;
  }

  function timeLabel(asset, kind) {
    if (normalizeKind(kind) === "capture") return duration(asset.captureSecond);
    return duration(asset.startSecond) + " - " + duration(asset.endSecond);
  }

  function lengthSeconds(asset) {
    var d = number(asset.durationSeconds);
    if (d > 0) return d;
    var span = number(asset.endSecond) - number(asset.startSecond);
    return span > 0 ? span : 0;
  }

  function lengthLabel(asset) {
    return Math.round(lengthSeconds(asset)) + "秒";
  }

  function version(asset) {
    return text(asset.createdAt) || text(asset.videoUpdatedAt);
  }

  function versioned(url, asset) {
    var u = text(url);
    if (!u) return "";
    var v = version(asset);
    return v ? u + (u.indexOf("?") >= 0 ? "&" : "?") + "v=" + encodeURIComponent(v) : u;
  }

  function withoutQuery(url) {
    return text(url).split("#")[0].split("?")[0];
  }

  // A GIF's still preview sits beside it with ".jpg" for ".gif".
  function gifPreviewUrl(asset) {
    var base = withoutQuery(asset.url);
    if (!base) return "";
    return versioned(base.replace(/\.gif$/i, ".jpg"), asset);
  }

  // The assets page address; mobile pages keep "capture" out of the query.
  function assetsPageUrl(path, view) {
    var query = new URLSearchParams();
    if (view.hidden && !view.mobileForm) query.set("libraryVisibility", "hidden");
    if (view.libraryPath) query.set("libraryPath", view.libraryPath);
    var kind = normalizeKind(view.kind);
    if (!view.mobileForm || kind !== "capture") query.set("kind", kind);
    if (view.page > 1) query.set("page", String(view.page));
    if (view.hidden && view.mobileForm) query.set("libraryVisibility", "hidden");
    var search = query.toString();
    return path + (search ? "?" + search : "");
  }

  function contextParams(view) {
    var params = { kind: normalizeKind(view.kind) };
    if (view.hidden) params.libraryVisibility = "hidden";
    if (view.libraryPath) params.libraryPath = view.libraryPath;
    if (view.page > 1) params.page = view.page;
    return params;
  }

  // The player at the asset's second with the way back to `route`.
  // view: hidden, libraryPath, kind, page; opts: route, alwaysStart, from.
  function playerUrl(asset, view, opts) {
    var o = opts || {};
    var second = seekSecond(asset, view.kind);
    var url = PC.buildPlayerUrl({
      videoCode: asset.videoCode,
      startSeconds: o.alwaysStart || second > 0 ? second : undefined,
      context: { source: "assets", route: o.route || "/assets.html",
        params: contextParams({ hidden: view.hidden, libraryPath: text(asset.libraryPath) || view.libraryPath, kind: view.kind, page: view.page }) },
    });
    if (!o.from) return url;
    // The image player's form: code, t, from, ctx.
    var parsed = new URL(url, window.location.origin);
    var ctx = parsed.searchParams.get("ctx");
    parsed.searchParams.delete("ctx");
    parsed.searchParams.delete("quality");
    parsed.searchParams.set("from", o.from);
    if (ctx) parsed.searchParams.set("ctx", ctx);
    return parsed.pathname + parsed.search;
  }

  // The image player address of a still. page: the still's page record
  // {page, pageSize, totalPages, pageCount}; paths: imagePlayer, player
  // (the video address, already built), back (the assets address).
  function imagePlayerUrl(asset, index, view, page, paths) {
    var query = new URLSearchParams();
    if (view.hidden) query.set("libraryVisibility", "hidden");
    query.set("src", versioned(text(asset.url) || text(asset.previewUrl), asset));
    query.set("title", text(asset.fileName) || "截图");
    query.set("time", timeLabel(asset, "capture"));
    query.set("download", versioned(asset.url, asset));
    query.set("videoCode", text(asset.videoCode));
    query.set("assetUrl", text(asset.url));
    query.set("video", paths.player);
    query.set("back", paths.back);
    query.set("libraryPath", text(asset.libraryPath) || view.libraryPath);
    query.set("page", String(page.page));
    query.set("pageSize", String(page.pageSize));
    query.set("totalPages", String(page.totalPages));
    query.set("pageCount", String(page.pageCount));
    query.set("index", String(index));
    query.set("kind", "capture");
    return paths.imagePlayer + "?" + query.toString();
  }

  // One page of a library's assets. Resolves {page, pageSize, totalCount,
  // totalPages, assets, libraryPath, libraries, kind}; a failed reply throws
  // with failText(status, data).
  async function fetchPage(view, failText) {
    var query = new URLSearchParams();
    if (view.hidden) query.set("libraryVisibility", "hidden");
    if (view.libraryPath) query.set("libraryPath", view.libraryPath);
    query.set("kind", normalizeKind(view.kind));
    if (view.page > 1) query.set("page", String(view.page));
    var response = await fetch("/api/assets/state?" + query.toString(), { cache: "no-store" });
    var data = await response.json().catch(function () { return {}; });
    if (!response.ok) throw new Error(failText ? failText(response.status, data) : "请求失败：" + response.status);
    return {
      libraryPath: text(data.selectedLibraryPath),
      libraries: Array.isArray(data.libraries) ? data.libraries : [],
      kind: normalizeKind(data.assetType || view.kind),
      page: Math.max(1, Math.floor(number(data.assetPage)) || 1),
      pageSize: number(data.assetPageSize) > 0 ? number(data.assetPageSize) : DEFAULT_PAGE_SIZE,
      totalCount: Math.max(0, number(data.assetTotalCount)),
      totalPages: Math.max(0, number(data.assetTotalPages)),
      assets: Array.isArray(data.assets) ? data.assets : [],
    };
  }

  async function deleteAsset(videoCode, kind, url) {
    var response = await fetch("/api/videos/asset/delete", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ videoCode: videoCode, assetType: normalizeKind(kind), url: url }),
    });
    var data = await response.json().catch(function () { return {}; });
    if (!response.ok) throw new Error(text(data.error) || "请求失败：" + response.status);
    return data;
  }

  // The shown page after `asset` was deleted: every copy of it leaves the
  // list, the total drops by one and the page steps back when it is gone.
  // Returns true when the page number moved.
  function removeFromPage(state, asset) {
    var code = text(asset.videoCode);
    var base = withoutQuery(asset.url);
    state.assets = state.assets.filter(function (a) {
      return !(text(a.videoCode) === code && withoutQuery(a.url) === base);
    });
    state.totalCount = Math.max(0, state.totalCount - 1);
    state.totalPages = Math.ceil(state.totalCount / (state.pageSize || DEFAULT_PAGE_SIZE));
    if (state.page > Math.max(1, state.totalPages)) {
      state.page = Math.max(1, state.totalPages);
      return true;
    }
    return false;
  }

  // The deletion of a shown asset, once the page's own confirmation said
  // yes, with the page updated in place. `page`: state, control (the delete
  // button, off while the request runs), confirm(), setFeedback, redraw(),
  // reload() (the page it stepped back to, whose assets were never shown).
  async function deleteShown(page, asset) {
    var state = page.state;
    var control = page.control;
    if (control.disabled) return;
    var kind = state.kind;
    var l = kindLabel(kind);
    if (!(await page.confirm())) return;
    if (!text(asset.videoCode) || !text(asset.url)) {
      page.setFeedback("当前资源缺少删除所需信息。", true);
      return;
    }
    control.disabled = true;
    try {
      await deleteAsset(asset.videoCode, kind, asset.url);
    } catch (err) {
      control.disabled = false;
      page.setFeedback(text(err && err.message) || "删除" + l + "失败。", true);
      return;
    }
    if (kind !== state.kind) return;
    var steppedBack = removeFromPage(state, asset);
    page.redraw();
    page.setFeedback("已删除" + l + "：" + timeLabel(asset, kind));
    if (steppedBack && state.totalCount > 0) await page.reload();
  }

  // A clip plays muted in a loop, without download or speed controls.
  function clipVideo(asset) {
    var video = D.el("video", "asset-clip");
    video.muted = true;
    video.loop = true;
    video.preload = "metadata";
    video.playsInline = true;
    video.disablePictureInPicture = true;
    video.setAttribute("controlsList", "nodownload noplaybackrate");
    video.src = versioned(asset.url, asset);
    return video;
  }

  function lazyImage(src) {
    var img = D.el("img");
    img.alt = "";
    img.loading = "lazy";
    img.src = src;
    return img;
  }

  // The kind buttons in `node`; `classes`: [button class, class of the
  // active one]. Another kind shows its first page through `reload()`.
  function renderKindBar(node, state, classes, reload) {
    node.textContent = "";
    KINDS.forEach(function (k) {
      var active = state.kind === k[0];
      var b = D.button(classes[0] + (active ? " " + classes[1] : ""), k[1]);
      b.setAttribute("data-kind", k[0]);
      b.setAttribute("aria-pressed", active ? "true" : "false");
      b.addEventListener("click", function () {
        if (state.kind === k[0]) return;
        state.kind = k[0];
        state.page = 1;
        reload();
      });
      node.appendChild(b);
    });
  }

  function deleteButton(kind, onClick) {
    var remove = D.button("asset-delete", "×");
    remove.setAttribute("aria-label", "删除" + kindLabel(kind));
    remove.title = "删除" + kindLabel(kind);
    remove.addEventListener("click", function () { onClick(remove); });
    return remove;
  }

  function downloadLink(asset, kind) {
    var download = D.el("a", "ghost-button asset-download", "下载");
    download.href = versioned(asset.url, asset);
    download.setAttribute("download", "");
    download.title = "下载" + kindLabel(kind);
    return download;
  }

  window.SelvaneAssetList = Object.freeze({
    KINDS: KINDS,
    DEFAULT_PAGE_SIZE: DEFAULT_PAGE_SIZE,
    normalizeKind: normalizeKind,
    kindLabel: kindLabel,
    duration: duration,
    seekSecond: seekSecond,
    timeLabel: timeLabel,
    lengthSeconds: lengthSeconds,
    lengthLabel: lengthLabel,
    version: version,
    versioned: versioned,
    withoutQuery: withoutQuery,
    gifPreviewUrl: gifPreviewUrl,
    assetsPageUrl: assetsPageUrl,
    playerUrl: playerUrl,
    imagePlayerUrl: imagePlayerUrl,
    fetchPage: fetchPage,
    deleteAsset: deleteAsset,
    removeFromPage: removeFromPage,
    deleteShown: deleteShown,
    clipVideo: clipVideo,
    lazyImage: lazyImage,
    renderKindBar: renderKindBar,
    deleteButton: deleteButton,
    downloadLink: downloadLink,
  });
})();
