// The player's entry list: the panel "视频列表" rebuilds the list of the
// page the player was opened from out of the player context "ctx", marks the
// video that plays, pages through it and opens another entry in place
// (without reloading the page). The same context gives the way back, the
// home link of the navigation. Only the newest request's reply is shown.
"use strict";

var PLAYER_CONTEXT = window.SelvanePlayerContext;
var INTERNAL_CONTEXT_KEYS = ["__playerCodes", "__playerPage"];
var ENTRY_MODES = [
  { mode: "grid", label: "缩略图模式" },
  { mode: "single", label: "单图模式" },
  { mode: "minimal", label: "极简模式" },
];
var ENTRY_SOURCE_LABELS = {
  library: "来源页视频列表",
  "library-thumbnails": "来源页缩略图列表",
  "duplicate-videos": "来源页重复分组",
  history: "来源页播放历史",
  "liked-videos": "来源页点赞视频",
  folders: "来源页文件夹结果",
  categories: "来源页分类结果",
  "category-detail": "来源页分类详情",
  assets: "来源页资源列表",
  subtitles: "来源页字幕任务",
  "playback-cache": "来源页 360p",
  "person-faces": "来源页人物样本",
  "multi-player-picker": "来源页选片器",
  "multi-player": "来源页多视频槽位",
};
var VIDEO_PREVIEW_PATTERN = /\.(mp4|webm|mov|m4v)(\?.*)?$/i;

var playerEntryListMode = "";
var playerEntryListModeChosen = false;
var playerEntryListRequestId = 0;
var playerEntryListAbort = null;

function normalizeEntryMode(mode) {
  var value = textOf(mode).toLowerCase();
  return value === "single" || value === "minimal" ? value : "grid";
}

var firstParam = window.SelvanePlayerContext.firstParam;
var copyParams = window.SelvanePlayerContext.copyParams;

function publicParams(params) {
  var out = copyParams(params);
  INTERNAL_CONTEXT_KEYS.forEach(function (key) {
    delete out[key];
  });
  return out;
}

// The source decides the route to ask; an unknown source falls back on the
// route it was opened from.
function resolveEntrySource(context) {
  var source = textOf(context && context.source);
  var route = textOf(context && context.route) || "/";
  var params = (context && context.params) || {};
  if (source === "library" || route === "/" || route === "/hidden-libraries.html") return "library";
  if (ENTRY_SOURCE_LABELS[source]) return source;
  switch (route) {
    case "/library-thumbnails.html":
      return "library-thumbnails";
    case "/duplicate-videos.html":
      return "duplicate-videos";
    case "/history.html":
      return "history";
    case "/liked-videos.html":
      return "liked-videos";
    case "/folders.html":
      return "folders";
    case "/categories.html":
      return firstParam(params, "detailCategory") || firstParam(params, "category") ? "category-detail" : "categories";
    case "/assets.html":
      return "assets";
    case "/subtitles.html":
      return "subtitles";
    case "/playback-cache.html":
      return "playback-cache";
    case "/persons.html":
      return "person-faces";
    case "/multi-player.html":
      return firstParam(params, "pickerSlot") ? "multi-player-picker" : "multi-player";
    default:
      return "";
  }
}

function entryPageKey(context) {
  var source = textOf(context && context.source);
  var route = textOf(context && context.route);
  if (source === "category-detail") return "detailPage";
  if (source === "person-faces") return "facePage";
  if (source === "multi-player-picker") return "pickerPage";
  if (source === "liked-videos" || route === "/liked-videos.html") return "page";
  if (["/", "/hidden-libraries.html", "/history.html", "/library-thumbnails.html", "/categories.html"].indexOf(route) >= 0) return "page";
  return "__playerPage";
}

function pageFromValue(value) {
  var n = Number(value);
  return isFinite(n) && n > 0 ? Math.floor(n) : 1;
}

function requestedEntryPage(context) {
  return pageFromValue(firstParam(context.params, entryPageKey(context)));
}

function withEntryPage(context, page) {
  var key = entryPageKey(context);
  var params = copyParams(context.params);
  delete params.__playerPage;
  if (page > 1) params[key] = String(page);
  else delete params[key];
  return { v: 1, source: context.source, route: context.route, params: params };
}

function entryQuery(params, extra) {
  var query = PLAYER_CONTEXT.appendParams(new URLSearchParams(), publicParams(params));
  Object.keys(extra || {}).forEach(function (key) {
    var value = extra[key];
    if (value === undefined || value === null || value === "") query.delete(key);
    else query.set(key, String(value));
  });
  return query;
}

function requestPlayerEntryListJSON(pathname, search, signal) {
  var qs = search instanceof URLSearchParams ? search.toString() : textOf(search).replace(/^\?/, "");
  return fetchJSONOrFail(pathname + (qs ? "?" + qs : ""), { signal: signal }, "加载来源列表失败：");
}

function firstDefined() {
  for (var i = 0; i < arguments.length; i += 1) {
    var v = arguments[i];
    if (v !== undefined && v !== null && v !== "") return v;
  }
  return undefined;
}

function finiteOrNull(value) {
  if (value === undefined || value === null || value === "") return null;
  var n = Number(value);
  return isFinite(n) ? n : null;
}

function cleanTexts(list) {
  return (list || []).map(textOf).filter(function (t) {
    return t !== "";
  });
}

function buildPlayerEntry(record, overrides) {
  var r = record || {};
  var o = overrides || {};
  var code = textOf(firstDefined(o.videoCode, r.videoCode, r.uniqueCode));
  var start = finiteOrNull(o.startSeconds);
  if (start === null) start = finiteOrNull(r.captureSecond);
  if (start === null) start = finiteOrNull(r.startSecond);
  var thumbs = Array.isArray(o.thumbnailUrls) ? o.thumbnailUrls : Array.isArray(r.thumbnailUrls) ? r.thumbnailUrls : [];
  var preview = textOf(firstDefined(o.previewUrl, r.coverThumbnailUrl, r.thumbnailUrl, thumbs[0], r.cropUrl));
  var quality = textOf(o.quality);
  return {
    id: textOf(firstDefined(o.id, r.id)) || code + ":" + (start === null ? "" : start) + ":" + quality,
    videoCode: code,
    fileName: textOf(firstDefined(o.fileName, r.fileName, r.videoName)) || "未命名视频",
    currentPath: textOf(firstDefined(o.currentPath, r.currentPath)),
    previewUrl: preview,
    previewKind: VIDEO_PREVIEW_PATTERN.test(preview) ? "video" : "image",
    previewVersion: textOf(firstDefined(o.previewVersion, r.updatedAt, r.videoUpdatedAt, r.createdAt, r.finishedAt, r.startedAt)),
    startSeconds: start,
    durationSeconds: finiteNumber(firstDefined(o.durationSeconds, r.durationSeconds), 0),
    coverThumbnailSecond: finiteOrNull(firstDefined(o.coverThumbnailSecond, r.coverThumbnailSecond)),
    thumbnailUrls: thumbs.map(textOf),
    thumbnailCaptureSeconds: Array.isArray(r.thumbnailCaptureSeconds) ? r.thumbnailCaptureSeconds : [],
    quality: quality,
    primaryMeta: cleanTexts(o.primaryMeta),
    secondaryMeta: cleanTexts(o.secondaryMeta),
    badges: cleanTexts(o.badges),
    contextParams: o.contextParams || null,
  };
}

function videoMeta(r) {
  return ["时长 " + formatDuration(r.durationSeconds), "大小 " + formatBytes(r.fileSize), "码率 " + formatBitRate(r.bitRate)];
}

function serverPaging(data, keys, requested, items, defaultSize) {
  var page = pageFromValue(firstDefined(data[keys[0]], requested));
  var size = finiteNumber(firstDefined(data[keys[1]]), 0) || items.length || defaultSize || 20;
  var total = finiteNumber(firstDefined(data[keys[2]]), items.length);
  var totalPages = finiteNumber(firstDefined(data[keys[3]]), 0);
  return { items: items, page: page, pageSize: size, totalCount: total, totalPages: totalPages };
}

function clientPaging(all, requested, size) {
  var totalPages = all.length ? Math.ceil(all.length / size) : 0;
  var page = Math.min(Math.max(1, requested), Math.max(1, totalPages));
  return { items: all.slice((page - 1) * size, page * size), page: page, pageSize: size, totalCount: all.length, totalPages: totalPages };
}

var PAGING_KEYS = ["page", "pageSize", "totalCount", "totalPages"];

// One fetcher per source: each returns the page's entries and paging.
var ENTRY_FETCHERS = {
  library: function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/library", entryQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      var videos = Array.isArray(data.videos) ? data.videos : [];
      var order = textOf(firstParam(ctx.params, "__playerCodes")).split(",").map(textOf).filter(Boolean);
      if (order.length) {
        var listed = [];
        order.forEach(function (code) {
          videos.forEach(function (v) {
            if (textOf(v.uniqueCode) === code && listed.indexOf(v) < 0) listed.push(v);
          });
        });
        videos = listed.concat(videos.filter(function (v) {
          return listed.indexOf(v) < 0;
        }));
      }
      var items = videos.map(function (v) {
        return buildPlayerEntry(v, { primaryMeta: videoMeta(v) });
      });
      return serverPaging(data, ["videoPage", "videoPageSize", "videoTotalCount", "videoTotalPages"], page, items);
    });
  },
  "library-thumbnails": function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/library/thumbnails/state", entryQuery(ctx.params), signal).then(function (data) {
      var items = (Array.isArray(data.thumbnails) ? data.thumbnails : []).map(function (t) {
        return buildPlayerEntry(t, {
          previewUrl: textOf(t.thumbnailUrl || t.url),
          startSeconds: t.captureSecond,
          primaryMeta: ["缩略图 #" + (t.thumbnailSlot || 1), "跳转 " + formatDuration(t.captureSecond), "时长 " + formatDuration(t.durationSeconds)],
        });
      });
      return serverPaging(data, ["thumbnailPage", "thumbnailPageSize", "thumbnailTotalCount", "thumbnailTotalPages"], page, items, 100);
    });
  },
  history: function (ctx, page, signal) {
    var date = firstParam(ctx.params, "date");
    var route = date ? "/api/history/daily/videos" : "/api/history/state";
    return requestPlayerEntryListJSON(route, entryQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      var records = Array.isArray(date ? data.videos : data.entries) ? (date ? data.videos : data.entries) : [];
      var items = records.map(function (r) {
        var primary = date
          ? ["当天播放 " + formatDuration(r.totalPlayedSeconds), "首次播放 " + formatDate(r.firstPlayedAt), "最后播放 " + formatDate(r.lastPlayedAt)]
          : ["总播放 " + formatDuration(r.totalPlayedSeconds), "最近播放 " + formatDate(r.lastPlayedAt), "停留 " + formatDuration(r.lastPositionSeconds)];
        return buildPlayerEntry(r, { previewUrl: textOf(r.thumbnailUrl) || undefined, primaryMeta: primary, secondaryMeta: videoMeta(r) });
      });
      var paging = serverPaging(data, PAGING_KEYS, page, items);
      paging.labelSuffix = date ? "（" + date + "）" : "";
      paging.hasDate = Boolean(date);
      return paging;
    });
  },
  "liked-videos": function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/liked-videos/state", entryQuery(ctx.params, { page: page, pageSize: 20 }), signal).then(function (data) {
      var items = (Array.isArray(data.entries) ? data.entries : []).map(function (r) {
        return buildPlayerEntry(r, {
          previewUrl: textOf(r.thumbnailUrl) || undefined,
          primaryMeta: ["点赞 " + finiteNumber(r.likeCount, 0) + " 次", "最后点赞 " + formatDate(r.likedAt), "时长 " + formatDuration(r.durationSeconds)],
          secondaryMeta: ["大小 " + formatBytes(r.fileSize), "码率 " + formatBitRate(r.bitRate)],
        });
      });
      return serverPaging(data, PAGING_KEYS, page, items);
    });
  },
  folders: function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/library/folders/videos", entryQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      var items = (Array.isArray(data.videos) ? data.videos : []).map(function (v) {
        return buildPlayerEntry(v, { primaryMeta: videoMeta(v) });
      });
      return serverPaging(data, PAGING_KEYS, page, items);
    });
  },
  "duplicate-videos": function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/duplicate-videos/state", entryQuery(ctx.params), signal).then(function (data) {
      var all = [];
      (Array.isArray(data.groups) ? data.groups : []).forEach(function (group, gi) {
        var files = Array.isArray(group.files) ? group.files : [];
        files.forEach(function (f, fi) {
          if (!textOf(f.uniqueCode)) return;
          var thumbs = Array.isArray(f.thumbnailUrls) ? f.thumbnailUrls : [];
          all.push(buildPlayerEntry(f, {
            currentPath: textOf(f.filePath),
            previewUrl: textOf(f.coverThumbnailUrl) || textOf(thumbs[0]) || undefined,
            primaryMeta: ["重复组 " + (gi + 1), "组内 " + files.length + " 个文件", f.durationSeconds > 0 ? "时长 " + formatDuration(f.durationSeconds) : "", "大小 " + formatBytes(f.fileSize)],
            secondaryMeta: [f.bitRate > 0 ? "码率 " + formatBitRate(f.bitRate) : "", "修改时间 " + formatDate(f.modTime), f.sampleMode === "full" ? "指纹模式 全量" : "指纹模式 10 段取样"],
            badges: ["组内第 " + (fi + 1) + " 个"],
          }));
        });
      });
      return clientPaging(all, page, 20);
    });
  },
  categories: function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/categories/state", entryQuery(ctx.params), signal).then(function (data) {
      var items = (Array.isArray(data.videos) ? data.videos : []).map(function (v) {
        var label = textOf(v.categoryLabel);
        return buildPlayerEntry(v, {
          primaryMeta: ["分类 " + (label || "未命名"), "时长 " + formatDuration(v.durationSeconds), "大小 " + formatBytes(v.fileSize)],
          secondaryMeta: ["码率 " + formatBitRate(v.bitRate)],
          badges: [label ? "当前分类页：" + label : ""],
        });
      });
      return serverPaging(data, ["categoryPage", "categoryPageSize", "categoryTotalCount", "categoryTotalPages"], page, items);
    });
  },
  "category-detail": function (ctx, page, signal) {
    var category = firstParam(ctx.params, "detailCategory") || firstParam(ctx.params, "category");
    var query = new URLSearchParams();
    ["libraryPath", "libraryVisibility"].forEach(function (key) {
      var value = firstParam(ctx.params, key);
      if (value) query.set(key, value);
    });
    query.set("category", category);
    query.set("page", String(page));
    return requestPlayerEntryListJSON("/api/categories/videos", query, signal).then(function (data) {
      var replyLabel = textOf(data.categoryLabel);
      var items = (Array.isArray(data.videos) ? data.videos : []).map(function (v) {
        return buildPlayerEntry(v, {
          primaryMeta: ["分类 " + (replyLabel || textOf(v.categoryLabel) || "未命名"), "时长 " + formatDuration(v.durationSeconds), "大小 " + formatBytes(v.fileSize)],
          secondaryMeta: ["码率 " + formatBitRate(v.bitRate)],
          badges: [replyLabel ? "分类详情：" + replyLabel : ""],
        });
      });
      var paging = serverPaging(data, ["categoryPage", "categoryPageSize", "categoryTotalCount", "categoryTotalPages"], page, items);
      paging.paramsPatch = { detailCategory: category, category: null };
      return paging;
    });
  },
  assets: function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/assets/state", entryQuery(ctx.params), signal).then(function (data) {
      var type = textOf(data.assetType) || firstParam(ctx.params, "kind") || "capture";
      var urlStart = finiteOrNull(new URLSearchParams(window.location.search).get("t"));
      var chosen = [];
      var byCode = {};
      (Array.isArray(data.assets) ? data.assets : []).forEach(function (a) {
        var code = textOf(a.videoCode || a.uniqueCode || (a.video && a.video.uniqueCode));
        if (!code) return;
        var start = finiteOrNull(type === "capture" ? a.captureSecond : a.startSecond);
        var matchesPlaying = code === currentVideoCode && urlStart !== null && start !== null && Math.abs(start - urlStart) < 0.01;
        if (byCode[code] === undefined) {
          byCode[code] = chosen.length;
          chosen.push(a);
        } else if (matchesPlaying) {
          chosen[byCode[code]] = a;
        }
      });
      var badge = type === "capture" ? "截图" : type === "gif" ? "GIF" : "短视频";
      var all = chosen.map(function (a) {
        var v = a.video || {};
        var start = type === "capture" ? a.captureSecond : a.startSecond;
        var thumbs = Array.isArray(v.thumbnailUrls) ? v.thumbnailUrls : [];
        var preview = type === "clip" ? textOf(v.coverThumbnailUrl) || textOf(thumbs[0]) : textOf(a.previewUrl) || textOf(a.url);
        return buildPlayerEntry(Object.assign({}, v, a), {
          videoCode: textOf(a.videoCode || v.uniqueCode),
          fileName: textOf(v.fileName || a.fileName || a.videoName) || undefined,
          previewUrl: preview || undefined,
          startSeconds: start,
          durationSeconds: v.durationSeconds,
          primaryMeta: [type === "capture" ? "截图 " + formatDuration(a.captureSecond) : "片段 " + formatDuration(a.startSecond) + " - " + formatDuration(a.endSecond), "保存于 " + formatDate(a.createdAt)],
          secondaryMeta: [v.durationSeconds > 0 ? "时长 " + formatDuration(v.durationSeconds) : "", a.width > 0 && a.height > 0 ? "尺寸 " + a.width + " × " + a.height : ""],
          badges: [badge],
        });
      });
      return clientPaging(all, page, 20);
    });
  },
  subtitles: function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/subtitles/state", entryQuery(ctx.params), signal).then(function (data) {
      var all = [];
      (data.runningJobs || []).forEach(function (j) {
        all.push(buildPlayerEntry(j, {
          previewUrl: textOf(j.thumbnailUrl) || undefined,
          primaryMeta: ["运行中", "进度 " + finiteNumber(j.progressCurrent, 0) + "/" + finiteNumber(j.progressTotal, 0), "开始 " + formatDate(j.startedAt)],
          secondaryMeta: [j.model ? "模型 " + j.model : "", textOf(j.message) || "后台正在生成字幕"],
          badges: ["运行中"],
        }));
      });
      (data.completedJobs || []).forEach(function (j) {
        all.push(buildPlayerEntry(j, {
          previewUrl: textOf(j.thumbnailUrl) || undefined,
          primaryMeta: ["已完成", "字幕轨 " + finiteNumber(j.trackCount, 0) + " 条", "完成 " + formatDate(j.finishedAt || j.updatedAt)],
          secondaryMeta: [j.detectedLanguage ? "原文 " + j.detectedLanguage : "", textOf(j.message) || "字幕已生成完成"],
          badges: ["已完成"],
        }));
      });
      (data.failedJobs || []).forEach(function (j) {
        all.push(buildPlayerEntry(j, {
          previewUrl: textOf(j.thumbnailUrl) || undefined,
          primaryMeta: ["失败", "最近更新 " + formatDate(j.updatedAt)],
          secondaryMeta: [j.detectedLanguage || j.language ? "原文 " + (j.detectedLanguage || j.language) : "", textOf(j.error) || textOf(j.message) || "字幕生成失败"],
          badges: ["失败"],
        }));
      });
      return clientPaging(all, page, 20);
    });
  },
  "playback-cache": function (ctx, page, signal) {
    return requestPlayerEntryListJSON("/api/playback-cache/state", entryQuery(ctx.params), signal).then(function (data) {
      var all = [];
      function add(j, primary, secondary) {
        all.push(buildPlayerEntry(j, { quality: "low", primaryMeta: primary, secondaryMeta: secondary, badges: ["360p"] }));
      }
      (data.runningJobs || []).forEach(function (j) {
        add(j, ["生成中", "进度 " + finiteNumber(j.progressCurrent, 0) + "/" + finiteNumber(j.progressTotal, 0), "开始 " + formatDate(j.startedAt)],
          ["原视频 " + formatDuration(j.durationSeconds), textOf(j.message) || "后台正在生成 360p"]);
      });
      (data.readyJobs || []).forEach(function (j) {
        add(j, ["已就绪", "缓存大小 " + formatBytes(j.fileSize), "完成 " + formatDate(j.finishedAt)],
          ["原始大小 " + formatBytes(j.sourceFileSize), "原视频 " + formatDuration(j.durationSeconds)]);
      });
      (data.failedJobs || []).forEach(function (j) {
        add(j, ["失败", "最近更新 " + formatDate(j.updatedAt)], [textOf(j.error) || "生成 360p 失败", "原视频 " + formatDuration(j.durationSeconds)]);
      });
      return clientPaging(all, page, 20);
    });
  },
  "person-faces": function (ctx, page, signal) {
    var query = new URLSearchParams();
    query.set("libraryPath", firstParam(ctx.params, "libraryPath"));
    query.set("personId", firstParam(ctx.params, "personId"));
    query.set("page", String(page));
    query.set("pageSize", "12");
    return requestPlayerEntryListJSON("/api/persons/detail", query, signal).then(function (data) {
      var personLabel = textOf(data.person && data.person.label);
      var faces = Array.isArray(data.faces) ? data.faces : [];
      var groups = {};
      faces.forEach(function (f) {
        var key = textOf(f.videoCode) || textOf(f.sourcePath) || textOf(f.videoName);
        (groups[key] = groups[key] || []).push(f);
      });
      Object.keys(groups).forEach(function (key) {
        groups[key].sort(function (a, b) {
          var sa = finiteOrNull(a.sampleTimeSeconds);
          var sb = finiteOrNull(b.sampleTimeSeconds);
          if (sa !== sb) {
            if (sa === null) return 1;
            if (sb === null) return -1;
            return sa - sb;
          }
          return finiteNumber(b.qualityScore, 0) - finiteNumber(a.qualityScore, 0);
        });
      });
      var videos = Array.isArray(data.videos) ? data.videos : [];
      return Promise.all(videos.map(function (v) {
        var code = textOf(v.videoCode || v.uniqueCode);
        if (!code) return Promise.resolve(null);
        if (code === currentVideoCode && currentVideo) return Promise.resolve(currentVideo);
        return requestPlayerEntryListJSON("/api/videos/detail", "code=" + encodeURIComponent(code), signal).then(function (d) {
          return d.video || null;
        });
      })).then(function (details) {
        var items = videos.map(function (v, i) {
          var detail = details[i] || {};
          var code = textOf(v.videoCode || v.uniqueCode);
          var group = groups[code] || groups[textOf(v.sourcePath)] || groups[textOf(v.videoName)] || [];
          var best = group.slice().sort(function (a, b) {
            return finiteNumber(b.qualityScore, 0) - finiteNumber(a.qualityScore, 0);
          })[0];
          var thumbs = Array.isArray(detail.thumbnailUrls) ? detail.thumbnailUrls : [];
          var first = group[0];
          var firstSecond = first ? finiteOrNull(first.sampleTimeSeconds) : null;
          var merged = Object.assign({}, v, detail);
          return buildPlayerEntry(merged, {
            videoCode: code,
            previewUrl: textOf(detail.coverThumbnailUrl) || textOf(v.thumbnailUrl) || textOf(thumbs[0]) || textOf(best && best.cropUrl) || undefined,
            startSeconds: firstSecond !== null && firstSecond >= 0 ? Math.round(firstSecond * 100) / 100 : undefined,
            primaryMeta: ["共 " + finiteNumber(v.faceCount, group.length) + " 张头像", "最高质量 " + finiteNumber(best && best.qualityScore, 0).toFixed(2), "首个抽帧 " + formatDuration(firstSecond)],
            secondaryMeta: [
              merged.durationSeconds > 0 ? "时长 " + formatDuration(merged.durationSeconds) : "",
              merged.fileSize > 0 ? "大小 " + formatBytes(merged.fileSize) : "",
              merged.bitRate > 0 ? "码率 " + formatBitRate(merged.bitRate) : "",
            ],
            badges: [personLabel ? "人物：" + personLabel : "人物视频"],
          });
        });
        var paging = serverPaging(data, ["videoPage", "videoPageSize", "videoTotalCount", "videoTotalPages"], page, items, 12);
        if (!(finiteNumber(data.videoTotalPages, 0) > 0)) paging.totalPages = paging.pageSize > 0 ? Math.ceil(paging.totalCount / paging.pageSize) : 0;
        return paging;
      });
    });
  },
  "multi-player-picker": function (ctx, page, signal) {
    var query = new URLSearchParams();
    ["libraryPath", "libraryVisibility"].forEach(function (key) {
      var value = firstParam(ctx.params, key);
      if (value) query.set(key, value);
    });
    var q = firstParam(ctx.params, "pickerQ");
    if (q) query.set("q", q);
    var tagIds = ctx.params.pickerTagId;
    (Array.isArray(tagIds) ? tagIds : tagIds ? [tagIds] : []).forEach(function (id) {
      query.append("tagId", id);
    });
    if (page > 1) query.set("page", String(page));
    var slot = firstParam(ctx.params, "pickerSlot");
    return requestPlayerEntryListJSON("/api/library", query, signal).then(function (data) {
      var items = (Array.isArray(data.videos) ? data.videos : []).map(function (v) {
        return buildPlayerEntry(v, { primaryMeta: videoMeta(v), badges: [slot ? "槽位：" + slot : "选片器"] });
      });
      return serverPaging(data, ["videoPage", "videoPageSize", "videoTotalCount", "videoTotalPages"], page, items);
    });
  },
  "multi-player": function (ctx, page, signal) {
    var slots = ["top", "right", "left", "bottom"]
      .map(function (slot) {
        return { slot: slot, code: firstParam(ctx.params, slot) };
      })
      .filter(function (s) {
        return textOf(s.code);
      });
    return Promise.all(slots.map(function (s) {
      if (s.code === currentVideoCode && currentVideo) return Promise.resolve(currentVideo);
      return requestPlayerEntryListJSON("/api/videos/detail", "code=" + encodeURIComponent(s.code), signal).then(function (d) {
        return d.video || null;
      });
    })).then(function (videos) {
      var all = [];
      videos.forEach(function (v, i) {
        if (!v) return;
        all.push(buildPlayerEntry(v, { primaryMeta: videoMeta(v), badges: ["槽位：" + slots[i].slot] }));
      });
      return clientPaging(all, page, 4);
    });
  },
};

var ENTRY_EMPTY_TEXTS = {
  library: "当前来源页没有可展示的视频。",
  folders: "当前来源页没有可展示的视频。",
  "library-thumbnails": "当前来源页没有可展示的缩略图。",
  history: "当前来源页还没有播放历史。",
  "liked-videos": "当前来源页还没有点赞视频。",
  "duplicate-videos": "当前来源页还没有可展示的重复视频。",
  categories: "当前来源页分类下没有可展示的视频。",
  "category-detail": "当前分类详情没有可展示的视频。",
  assets: "当前来源页还没有可展示的资源。",
  subtitles: "当前来源页还没有字幕任务。",
  "playback-cache": "当前来源页还没有 360p 任务。",
  "person-faces": "当前人物还没有可跳转的视频。",
  "multi-player-picker": "当前选片器没有可展示的视频。",
  "multi-player": "当前多视频播放还没有可展示的槽位视频。",
};

function entryEmptyText(source, ctx, result) {
  if (source === "folders" && firstParam(ctx.params, "q")) return "没有找到与“" + firstParam(ctx.params, "q") + "”匹配的视频。";
  if (source === "history" && result && result.hasDate) return "这一天还没有播放历史。";
  return ENTRY_EMPTY_TEXTS[source] || "当前来源页没有可展示的视频列表。";
}

function loadPlayerEntryList(pageOverride) {
  var base = playerEntryContext;
  if (playerEntryListAbort) playerEntryListAbort.abort();
  playerEntryListAbort = null;
  var requestId = ++playerEntryListRequestId;
  if (!base) {
    playerEntryListState = {
      route: "/", source: "unknown", contextParams: {}, items: [], page: 1, pageSize: 0, totalCount: 0, totalPages: 0,
      summary: "当前链接没有来源页上下文。", emptyText: "这个播放器链接没有携带来源列表信息。",
    };
    renderPlayerEntryList(playerEntryListState);
    return Promise.resolve();
  }
  var override = Number(pageOverride);
  var page = isFinite(override) && override > 0 ? Math.floor(override) : requestedEntryPage(base);
  var ctx = withEntryPage(base, page);
  playerEntryContext = ctx;
  var source = resolveEntrySource(ctx);
  var label = ENTRY_SOURCE_LABELS[source] || "来源页列表";
  var state = {
    route: ctx.route || "/", source: ctx.source || "unknown", contextParams: ctx.params, items: [], page: page, pageSize: 0,
    totalCount: 0, totalPages: 0, summary: label + "正在加载。", emptyText: "正在加载来源页视频列表...",
  };
  playerEntryListState = state;
  renderPlayerEntryList(state);
  if (!source) {
    state.summary = label + "加载失败。";
    state.emptyText = "当前来源页暂不支持在播放器内恢复视频列表。";
    renderPlayerEntryList(state);
    return Promise.resolve();
  }
  var controller = typeof AbortController === "function" ? new AbortController() : null;
  playerEntryListAbort = controller;
  return ENTRY_FETCHERS[source](ctx, page, controller ? controller.signal : undefined)
    .then(function (result) {
      if (requestId !== playerEntryListRequestId) return;
      var params = copyParams(ctx.params);
      Object.keys(result.paramsPatch || {}).forEach(function (key) {
        if (result.paramsPatch[key] === null) delete params[key];
        else params[key] = result.paramsPatch[key];
      });
      var shownLabel = label + (result.labelSuffix || "");
      var next = {
        route: state.route, source: state.source, contextParams: params, items: result.items, page: result.page,
        pageSize: result.pageSize, totalCount: result.totalCount, totalPages: result.totalPages,
        summary: result.totalCount > 0 || result.items.length > 0
          ? shownLabel + "已恢复，共 " + result.totalCount + " 条，本页 " + result.items.length + " 条。"
          : shownLabel + "当前没有可展示的内容。",
        emptyText: entryEmptyText(source, ctx, result),
      };
      playerEntryListState = next;
      renderPlayerEntryList(next);
    })
    .catch(function (err) {
      if (requestId !== playerEntryListRequestId || (err && err.name === "AbortError")) return;
      state.summary = label + "加载失败。";
      state.emptyText = failureMessage(err, "加载来源页视频列表失败。");
      renderPlayerEntryList(state);
    });
}

function buildPlayerEntryListItemUrl(item, state, overrides) {
  var o = overrides || {};
  var start = o.startSeconds !== undefined ? o.startSeconds : item.startSeconds;
  return PLAYER_CONTEXT.buildPlayerUrl({
    videoCode: o.videoCode !== undefined ? o.videoCode : item.videoCode,
    startSeconds: start === null ? undefined : start,
    quality: o.quality !== undefined ? o.quality : item.quality,
    context: { source: state.source, route: state.route, params: item.contextParams || state.contextParams },
  });
}

function findActiveEntry(items) {
  var params = new URLSearchParams(window.location.search);
  var urlQuality = textOf(params.get("quality"));
  var urlStart = finiteNumber(params.get("t"), 0);
  var candidates = items.filter(function (item) {
    if (item.videoCode !== currentVideoCode) return false;
    return !(item.quality && urlQuality && item.quality !== urlQuality);
  });
  if (!candidates.length) return null;
  var nearest = null;
  var distance = Infinity;
  candidates.forEach(function (item) {
    if (item.startSeconds === null) return;
    var d = Math.abs(item.startSeconds - urlStart);
    if (d < distance) {
      distance = d;
      nearest = item;
    }
  });
  return nearest && distance < 0.5 ? nearest : candidates[0];
}

function entryPreviewNode(item, href) {
  var link = document.createElement("a");
  link.className = "player-entry-preview";
  link.href = href;
  if (!item.previewUrl) {
    link.appendChild(entryTextNode("span", "player-entry-preview-empty", "暂无预览"));
    return link;
  }
  if (item.previewKind === "video") {
    var video = document.createElement("video");
    video.muted = true;
    video.loop = true;
    video.preload = "metadata";
    video.src = item.previewUrl;
    link.appendChild(video);
  } else {
    var img = document.createElement("img");
    img.loading = "lazy";
    img.alt = "";
    img.src = appendVersion(item.previewUrl, item.previewVersion);
    link.appendChild(img);
  }
  return link;
}

function entryTextNode(tag, className, text) {
  var node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

function entryThumbnailStart(item, index) {
  var capture = finiteOrNull(item.thumbnailCaptureSeconds[index]);
  if (capture !== null && capture >= 0) return capture;
  var count = item.thumbnailUrls.length;
  if (item.durationSeconds > 0 && count > 0) {
    return Math.min(item.durationSeconds, (item.durationSeconds / count) * (index + 0.5));
  }
  return undefined;
}

function renderPlayerEntryCard(item, state, mode, active) {
  var card = document.createElement("article");
  card.className = "player-entry-card player-entry-" + mode + (active ? " is-active" : "");
  card.setAttribute("data-video-code", item.videoCode);
  var href = buildPlayerEntryListItemUrl(item, state);
  var gridThumbs = mode === "grid" ? item.thumbnailUrls.filter(Boolean) : [];
  if (mode === "grid" && gridThumbs.length) {
    var grid = document.createElement("div");
    grid.className = "player-entry-thumbs";
    item.thumbnailUrls.forEach(function (url, index) {
      if (!url) return;
      var start = entryThumbnailStart(item, index);
      var link = document.createElement("a");
      link.href = buildPlayerEntryListItemUrl(item, state, { startSeconds: start === undefined ? null : start });
      link.setAttribute("aria-label", "打开 " + item.fileName + "，从第 " + (index + 1) + " 张缩略图位置开始播放");
      var img = document.createElement("img");
      img.loading = "lazy";
      img.alt = "";
      img.src = appendVersion(url, item.previewVersion);
      link.appendChild(img);
      grid.appendChild(link);
    });
    card.appendChild(grid);
  } else if (mode !== "minimal") {
    var previewStart = item.coverThumbnailSecond !== null ? item.coverThumbnailSecond : item.startSeconds;
    card.appendChild(entryPreviewNode(item, buildPlayerEntryListItemUrl(item, state, { startSeconds: previewStart })));
  }
  var body = document.createElement("div");
  body.className = "player-entry-body";
  var title = entryTextNode("a", "player-entry-title", item.fileName);
  title.href = href;
  title.title = item.fileName;
  body.appendChild(title);
  if (item.primaryMeta.length) body.appendChild(entryTextNode("p", "player-entry-meta", item.primaryMeta.join(" · ")));
  if (mode !== "minimal") {
    if (item.secondaryMeta.length) body.appendChild(entryTextNode("p", "player-entry-meta muted", item.secondaryMeta.join(" · ")));
    if (item.currentPath) body.appendChild(entryTextNode("p", "player-entry-path muted", item.currentPath));
  }
  var badges = mode === "minimal" ? [] : (active ? ["当前播放"] : []).concat(item.badges);
  if (badges.length) {
    var row = document.createElement("div");
    row.className = "player-entry-badges";
    badges.forEach(function (b, i) {
      row.appendChild(entryTextNode("span", "player-entry-badge" + (active && i === 0 ? " is-current" : ""), b));
    });
    body.appendChild(row);
  }
  card.appendChild(body);
  return card;
}

function renderPlayerEntryModes() {
  playerEntryModes.textContent = "";
  var mode = normalizeEntryMode(playerEntryListMode);
  ENTRY_MODES.forEach(function (m) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "ghost-button player-entry-mode" + (m.mode === mode ? " is-active" : "");
    b.textContent = m.label;
    b.setAttribute("aria-pressed", m.mode === mode ? "true" : "false");
    b.addEventListener("click", function () {
      savePlayerEntryThumbnailModePreference(m.mode);
    });
    playerEntryModes.appendChild(b);
  });
}

function renderPlayerEntryList(state) {
  var s = state || playerEntryListState || {};
  var items = Array.isArray(s.items) ? s.items : [];
  var mode = normalizeEntryMode(playerEntryListMode);
  playerEntryCount.textContent = String(finiteNumber(s.totalCount, 0));
  playerEntrySummary.textContent = s.summary || "当前链接还没有可恢复的视频列表。";
  playerEntryList.textContent = "";
  playerEntryList.className = "player-entry-list player-entry-list-" + mode;
  if (!items.length) {
    playerEntryList.appendChild(entryTextNode("p", "player-entry-empty muted", s.emptyText || "当前来源页没有可展示的视频列表。"));
  } else {
    var active = findActiveEntry(items);
    items.forEach(function (item) {
      playerEntryList.appendChild(renderPlayerEntryCard(item, s, mode, item === active));
    });
  }
  renderPlayerEntryPagination(s);
}

function renderPlayerEntryPagination(state) {
  playerEntryPagination.textContent = "";
  var totalPages = finiteNumber(state.totalPages, 0);
  if (totalPages <= 1) {
    playerEntryPagination.classList.add("hidden");
    return;
  }
  playerEntryPagination.classList.remove("hidden");
  var page = finiteNumber(state.page, 1);
  [["首页", 1], ["上一页", page - 1], ["下一页", page + 1], ["尾页", totalPages]].forEach(function (pair) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "ghost-button player-entry-page-button";
    b.textContent = pair[0];
    var target = Math.min(totalPages, Math.max(1, pair[1]));
    b.disabled = target === page;
    b.addEventListener("click", function () {
      if (target === page) return;
      loadPlayerEntryList(target).then(function () {
        if (window.SelvaneSharedNav && window.SelvaneSharedNav.scrollToListTop) window.SelvaneSharedNav.scrollToListTop(playerEntryList);
      });
    });
    playerEntryPagination.appendChild(b);
  });
  playerEntryPagination.appendChild(
    entryTextNode("span", "player-entry-page-info muted", "第 " + page + " 页 / 共 " + totalPages + " 页 · 共 " + finiteNumber(state.totalCount, 0) + " 条")
  );
}

function updateEntryContextMode(mode) {
  var url = new URL(window.location.href);
  var ctx = PLAYER_CONTEXT.readContextFromSearch(url.searchParams);
  if (ctx) {
    ctx.params.thumbnailMode = mode;
    url.searchParams.set("ctx", PLAYER_CONTEXT.encodeContext(ctx));
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
  }
  if (playerEntryContext) playerEntryContext.params.thumbnailMode = mode;
  syncBackToListLink();
  if (playerEntryListState) {
    if (playerEntryListState.contextParams) playerEntryListState.contextParams.thumbnailMode = mode;
    playerEntryListState.items.forEach(function (item) {
      if (item.contextParams) item.contextParams.thumbnailMode = mode;
    });
  }
}

function savePlayerEntryThumbnailModePreference(mode) {
  var next = normalizeEntryMode(mode);
  playerEntryListMode = next;
  playerEntryListModeChosen = true;
  renderPlayerEntryModes();
  renderPlayerEntryList(playerEntryListState);
  var root = textOf(currentLibrary && currentLibrary.rootPath);
  if (!root) return Promise.resolve();
  if (normalizeEntryMode(currentLibrary.thumbnailMode) === next && textOf(currentLibrary.thumbnailMode)) {
    updateEntryContextMode(next);
    return Promise.resolve();
  }
  return fetchJSONOrFail(
    "/api/libraries/thumbnail-mode",
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: root, mode: next }) },
    "保存视频展示模式失败："
  )
    .then(function () {
      currentLibrary.thumbnailMode = next;
      updateEntryContextMode(next);
    })
    .catch(function (err) {
      setFeedback(failureMessage(err, "保存视频展示模式失败。"), true);
    });
}

// The mode follows the first video's library until the user picks one.
function adoptEntryListModeFromLibrary(library) {
  if (playerEntryListModeChosen || playerEntryListMode) return;
  playerEntryListMode = normalizeEntryMode(library && library.thumbnailMode);
  renderPlayerEntryModes();
}

function buildBackToListUrl() {
  var params = new URLSearchParams(window.location.search);
  var ctx = PLAYER_CONTEXT.readContextFromSearch(params);
  if (ctx) return PLAYER_CONTEXT.buildRouteUrl({ route: ctx.route, params: publicParams(ctx.params) });
  var from = textOf(params.get("from"));
  ["code", "t", "from"].forEach(function (key) {
    params.delete(key);
  });
  if (isHiddenLibraryPage()) params.set("libraryVisibility", "hidden");
  var qs = params.toString();
  return (from === "assets" ? "/assets.html" : "/") + (qs ? "?" + qs : "");
}

function syncBackToListLink() {
  var href = buildBackToListUrl();
  if (window.SelvaneSharedNav && typeof window.SelvaneSharedNav.setHomeLink === "function") {
    window.SelvaneSharedNav.setHomeLink("backToListLink", { href: href });
  } else {
    var link = byId("backToListLink");
    if (link) link.href = href;
  }
}

function shouldHandleInlinePlayerNavigation(link, event) {
  if (!link || event.defaultPrevented || event.button !== 0) return false;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return false;
  var target = textOf(link.getAttribute("target"));
  if (target && target !== "_self") return false;
  var url;
  try {
    url = new URL(link.href, window.location.href);
  } catch (err) {
    return false;
  }
  return url.origin === window.location.origin && url.pathname === "/player.html";
}

function navigatePlayerPageInPlace(url, options) {
  var opts = options || {};
  var shellRect = (floatingPlayerActive ? playerVideoAnchor : playerVideoShell).getBoundingClientRect();
  var anchor = { top: shellRect.top, scrollY: window.scrollY, floating: floatingPlayerActive };
  var target = new URL(url, window.location.href);
  var next = target.pathname + target.search + target.hash;
  var current = window.location.pathname + window.location.search + window.location.hash;
  if (next !== current) {
    if (opts.push) window.history.pushState(null, "", next);
    else window.history.replaceState(null, "", next);
  }
  function restore() {
    if (anchor.floating && !floatingPlayerActive) setFloatingPlayerActive(true);
    if (anchor.floating || playerVideoShell.classList.contains("is-floating")) {
      window.scrollTo(0, anchor.scrollY);
    } else {
      var delta = playerVideoShell.getBoundingClientRect().top - anchor.top;
      window.scrollTo(0, Math.max(0, window.scrollY + delta));
    }
  }
  return loadPlayer().then(function () {
    restore();
    window.requestAnimationFrame(function () {
      window.requestAnimationFrame(restore);
    });
    window.setTimeout(restore, 80);
    window.setTimeout(restore, 220);
  });
}

function bindPlayerEntryList() {
  playerEntryList.addEventListener("click", function (event) {
    var link = event.target.closest ? event.target.closest("a") : null;
    if (!shouldHandleInlinePlayerNavigation(link, event)) return;
    event.preventDefault();
    navigatePlayerPageInPlace(link.href, { push: false });
  });
}
