// The data of the phone player's video list: the list context (the page's
// ctx, else one built from the address's source hints), its page, the one
// request per source and the items built from each reply. One list request
// runs at a time: a new load aborts the previous one and drops its answer.
"use strict";

var LIST_INTERNAL_KEYS = ["__playerCodes", "__playerPage"];
var LIST_PAGE_SIZE = 20;

// Labels and route fallbacks, in the order they are tested.
var LIST_SOURCES = [
  { source: "library", routes: ["/", "/hidden-libraries.html"], label: "来源页视频列表" },
  { source: "library-thumbnails", routes: ["/library-thumbnails.html"], label: "来源页缩略图列表" },
  { source: "folders", routes: ["/folders.html"], label: "来源页文件夹结果" },
  { source: "history", routes: ["/history.html"], label: "来源页播放历史" },
  { source: "liked-videos", routes: ["/liked-videos.html", "/m/liked-videos.html"], label: "来源页点赞视频" },
  { source: "subtitles", routes: ["/subtitles.html"], label: "来源页字幕任务" },
  { source: "playback-cache", routes: ["/playback-cache.html"], label: "来源页 360p" },
  { source: "assets", routes: ["/assets.html"], label: "来源页资源列表" },
  { source: "person-faces", routes: ["/persons.html", "/m/persons.html"], label: "来源页人物样本" },
  { source: "category-detail", routes: [], label: "来源页分类详情" },
  { source: "categories", routes: ["/categories.html", "/m/categories.html"], label: "来源页分类结果" },
];

var PAGE_PARAM_SOURCES = ["categories", "liked-videos", "library", "library-thumbnails", "folders"];
var PAGE_PARAM_ROUTES = [
  "/", "/hidden-libraries.html", "/history.html", "/library-thumbnails.html", "/folders.html",
  "/categories.html", "/m/categories.html", "/liked-videos.html", "/m/liked-videos.html",
];

var firstParam = window.SelvanePlayerContext.firstParam;
var copyParams = window.SelvanePlayerContext.copyParams;

function wholePage(value) {
  var n = Number(value);
  return isFinite(n) && n >= 1 ? Math.floor(n) : 1;
}

// A context from the address's hints, for player links without ctx.
function buildContextFromHints(loc, state) {
  var h = loc.hints;
  var params = { libraryPath: textOf(state.video && state.video.libraryPath) || loc.libraryPath };
  if (playerHiddenMode) params.libraryVisibility = "hidden";
  var source = "library";
  var route = playerHiddenMode ? "/hidden-libraries.html" : "/";
  var pageAbove1 = wholePage(h.page) > 1 ? String(wholePage(h.page)) : "";
  switch (h.from) {
    case "history":
      source = "history";
      route = "/history.html";
      break;
    case "likes":
      source = "liked-videos";
      route = "/liked-videos.html";
      if (pageAbove1) params.page = pageAbove1;
      break;
    case "thumbnails":
      source = "library-thumbnails";
      route = "/library-thumbnails.html";
      break;
    case "folders":
      source = "folders";
      route = "/folders.html";
      break;
    case "categories":
    case "category-detail": {
      var category = h.detailCategory || h.category;
      var detail = Boolean(category) || h.from === "category-detail";
      source = detail ? "category-detail" : "categories";
      route = "/categories.html";
      if (h.q) params.q = h.q;
      if (category) params.detailCategory = category;
      if (detail) {
        if (wholePage(h.detailPage) > 1) params.detailPage = String(wholePage(h.detailPage));
      } else if (pageAbove1) {
        params.page = pageAbove1;
      }
      break;
    }
    case "subtitles":
    case "playback-cache":
    case "assets":
      source = h.from;
      route = "/" + h.from + ".html";
      break;
    default:
      break;
  }
  return playerContextModule.createContext({ source: source, route: route, params: params });
}

function listPageKey(context) {
  var source = textOf(context && context.source);
  var route = textOf(context && context.route);
  if (source === "category-detail") return "detailPage";
  if (source === "person-faces") return "facePage";
  if (PAGE_PARAM_SOURCES.indexOf(source) >= 0 || PAGE_PARAM_ROUTES.indexOf(route) >= 0) return "page";
  return "__playerPage";
}

function requestedListPage(context) {
  return wholePage(firstParam(context && context.params, listPageKey(context)));
}

function withListPage(context, page) {
  var params = copyParams(context.params);
  var key = listPageKey(context);
  delete params.__playerPage;
  if (page > 1) params[key] = String(page);
  else delete params[key];
  return { v: 1, source: context.source, route: context.route, params: params };
}

function hasCategoryKey(context) {
  return Boolean(firstParam(context.params, "detailCategory") || firstParam(context.params, "category"));
}

// The source of a context: by its name first, then by its route.
function resolveListSource(context) {
  var source = textOf(context && context.source);
  var route = textOf(context && context.route);
  var named = findListSource(source) ? source : "";
  if (named === "category-detail") return named;
  var categoryPage = named ? named === "categories" : ["/categories.html", "/m/categories.html"].indexOf(route) >= 0;
  if (categoryPage && hasCategoryKey(context)) return "category-detail";
  if (named) return named;
  for (var i = 0; i < LIST_SOURCES.length; i += 1) {
    if (LIST_SOURCES[i].routes.indexOf(route) >= 0) return LIST_SOURCES[i].source;
  }
  return "";
}

function findListSource(name) {
  for (var i = 0; i < LIST_SOURCES.length; i += 1) {
    if (LIST_SOURCES[i].source === name) return LIST_SOURCES[i];
  }
  return null;
}

function listLabel(source) {
  var entry = findListSource(source);
  return entry ? entry.label : "来源页列表";
}

function listQuery(params, extra) {
  var own = copyParams(params);
  LIST_INTERNAL_KEYS.forEach(function (key) {
    delete own[key];
  });
  var query = playerContextModule.appendParams(new URLSearchParams(), own);
  if (playerHiddenMode) query.set("libraryVisibility", "hidden");
  Object.keys(extra || {}).forEach(function (key) {
    var value = extra[key];
    if (value === undefined || value === null || value === "") query.delete(key);
    else query.set(key, String(value));
  });
  return query;
}

function requestListJSON(pathname, query, signal) {
  var qs = query.toString();
  return getPlayerJSON(pathname + (qs ? "?" + qs : ""), { signal: signal, failurePrefix: "加载来源列表失败：" });
}

// Texts of the list's meta lines.
function formatListBytes(value) {
  var n = Number(value);
  if (!isFinite(n) || !(n > 0)) return "0 B";
  var units = ["B", "KB", "MB", "GB", "TB"];
  var unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  var decimals = unit === 0 || n >= 100 ? 0 : n >= 10 ? 1 : 2;
  return n.toFixed(decimals) + " " + units[unit];
}

var listDateFormat = new Intl.DateTimeFormat("zh-CN", { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: false });

function formatListDate(value) {
  if (!textOf(value)) return "未知时间";
  var date = new Date(value);
  return isNaN(date.getTime()) ? "未知时间" : listDateFormat.format(date);
}

function formatListBitRate(value) {
  return playerShared.formatBitRate(value);
}

function cleanTexts(list) {
  return (list || []).map(textOf).filter(Boolean);
}

function firstGiven() {
  for (var i = 0; i < arguments.length; i += 1) {
    var v = arguments[i];
    if (v !== undefined && v !== null && textOf(v) !== "") return v;
  }
  return undefined;
}

// One list item from a reply record; o carries the source's own fields.
function buildListItem(r, o) {
  var record = r || {};
  var own = o || {};
  var thumbs = Array.isArray(record.thumbnailUrls) ? record.thumbnailUrls.map(textOf) : [];
  var start = finiteOrNull(own.startSeconds);
  if (start === null) start = finiteOrNull(record.captureSecond);
  if (start === null) start = finiteOrNull(record.startSecond);
  return {
    id: textOf(firstGiven(record.id, record.uniqueCode, record.videoCode)),
    videoCode: textOf(firstGiven(own.videoCode, record.videoCode, record.uniqueCode)),
    fileName: textOf(firstGiven(own.fileName, record.fileName)) || "未命名视频",
    currentPath: textOf(record.currentPath),
    previewUrl: textOf(firstGiven(own.previewUrl, record.coverThumbnailUrl, record.thumbnailUrl, thumbs[0])),
    previewVersion: textOf(firstGiven(record.updatedAt, record.createdAt, record.finishedAt)),
    startSeconds: start,
    durationSeconds: finiteNumber(firstGiven(own.durationSeconds, record.durationSeconds), 0),
    coverThumbnailSecond: finiteOrNull(record.coverThumbnailSecond),
    thumbnailUrls: thumbs,
    thumbnailCaptureSeconds: Array.isArray(record.thumbnailCaptureSeconds) ? record.thumbnailCaptureSeconds : [],
    quality: textOf(own.quality),
    primaryMeta: cleanTexts(own.primaryMeta),
    secondaryMeta: cleanTexts(own.secondaryMeta),
    contextParams: own.contextParams || null,
  };
}

function videoMeta(v) {
  return ["时长 " + formatDuration(v.durationSeconds), "大小 " + formatListBytes(v.fileSize), "码率 " + formatListBitRate(v.bitRate)];
}

function serverPaging(data, keys, requested, items, defaultSize) {
  var size = finiteNumber(data[keys[1]], 0) || defaultSize || items.length || LIST_PAGE_SIZE;
  var total = finiteNumber(data[keys[2]], items.length);
  var pages = finiteNumber(data[keys[3]], 0);
  return { items: items, page: wholePage(firstGiven(data[keys[0]], requested)), pageSize: size, totalCount: total, totalPages: pages };
}

function localPaging(all, requested) {
  var pages = all.length ? Math.ceil(all.length / LIST_PAGE_SIZE) : 0;
  var page = Math.min(Math.max(1, requested), Math.max(1, pages));
  return {
    items: all.slice((page - 1) * LIST_PAGE_SIZE, page * LIST_PAGE_SIZE),
    page: page, pageSize: LIST_PAGE_SIZE, totalCount: all.length, totalPages: pages,
  };
}

var PLAIN_PAGING = ["page", "pageSize", "totalCount", "totalPages"];
var CATEGORY_PAGING = ["categoryPage", "categoryPageSize", "categoryTotalCount", "categoryTotalPages"];

function orderByCodes(videos, codesParam) {
  var order = textOf(codesParam).split(",").map(textOf).filter(Boolean);
  if (!order.length) return videos;
  var first = [];
  order.forEach(function (code) {
    videos.forEach(function (v) {
      if (textOf(v.uniqueCode) === code && first.indexOf(v) < 0) first.push(v);
    });
  });
  return first.concat(videos.filter(function (v) {
    return first.indexOf(v) < 0;
  }));
}

// One item per video: the first of its records, except that the playing
// video's record at the requested start second takes its place.
function onePerVideo(records, codeOf, secondOf) {
  var chosen = [];
  var slotOf = {};
  records.forEach(function (record) {
    var code = codeOf(record);
    if (!code) return;
    var second = finiteOrNull(secondOf(record));
    var playing = code === playerState.code && second !== null && Math.abs(second - playerState.startSecond) < 0.01;
    if (slotOf[code] === undefined) {
      slotOf[code] = chosen.length;
      chosen.push(record);
    } else if (playing) {
      chosen[slotOf[code]] = record;
    }
  });
  return chosen;
}

var LIST_FETCHERS = {
  library: function (ctx, page, signal) {
    return requestListJSON("/api/library", listQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      var videos = orderByCodes(Array.isArray(data.videos) ? data.videos : [], firstParam(ctx.params, "__playerCodes"));
      var items = videos.map(function (v) {
        return buildListItem(v, { primaryMeta: videoMeta(v) });
      });
      return serverPaging(data, ["videoPage", "videoPageSize", "videoTotalCount", "videoTotalPages"], page, items);
    });
  },
  "library-thumbnails": function (ctx, page, signal) {
    return requestListJSON("/api/library/thumbnails/state", listQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      var thumbs = onePerVideo(Array.isArray(data.thumbnails) ? data.thumbnails : [], function (t) {
        return textOf(t.uniqueCode || t.videoCode);
      }, function (t) {
        return t.captureSecond;
      });
      var items = thumbs.map(function (t) {
        return buildListItem(t, {
          previewUrl: textOf(t.thumbnailUrl),
          startSeconds: t.captureSecond,
          primaryMeta: ["缩略图 #" + (finiteNumber(t.thumbnailSlot, 0) || 1), "跳转 " + formatDuration(t.captureSecond), "时长 " + formatDuration(t.durationSeconds)],
        });
      });
      return {
        items: items, page: wholePage(firstGiven(data.thumbnailPage, page)), pageSize: items.length, totalCount: items.length,
        totalPages: finiteNumber(data.thumbnailTotalPages, 0), summaryTail: "已按视频去重，本页 " + items.length + " 条。",
      };
    });
  },
  folders: function (ctx, page, signal) {
    var query = listQuery(ctx.params, { page: page > 1 ? page : "" });
    query.delete("treeMode");
    return requestListJSON("/api/library/folders/videos", query, signal).then(function (data) {
      var items = (Array.isArray(data.videos) ? data.videos : []).map(function (v) {
        return buildListItem(v, { primaryMeta: videoMeta(v) });
      });
      return serverPaging(data, PLAIN_PAGING, page, items);
    });
  },
  "category-detail": function (ctx, page, signal) {
    var query = new URLSearchParams();
    ["libraryPath", "libraryVisibility"].forEach(function (key) {
      if (firstParam(ctx.params, key)) query.set(key, firstParam(ctx.params, key));
    });
    if (playerHiddenMode) query.set("libraryVisibility", "hidden");
    query.set("category", firstParam(ctx.params, "detailCategory") || firstParam(ctx.params, "category"));
    query.set("page", String(page));
    return requestListJSON("/api/categories/videos", query, signal).then(function (data) {
      var paging = categoryItems(data, page, textOf(data.categoryLabel));
      paging.paramsPatch = { detailCategory: query.get("category"), category: null };
      return paging;
    });
  },
  categories: function (ctx, page, signal) {
    return requestListJSON("/api/categories/state", listQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      return categoryItems(data, page, "");
    });
  },
  history: function (ctx, page, signal) {
    var date = firstParam(ctx.params, "date");
    var route = date ? "/api/history/daily/videos" : "/api/history/state";
    return requestListJSON(route, listQuery(ctx.params, { page: page > 1 ? page : "" }), signal).then(function (data) {
      var records = (date ? data.videos : data.entries) || [];
      var items = records.map(function (r) {
        var primary = date
          ? ["当天播放 " + formatDuration(r.totalPlayedSeconds), "首次播放 " + formatListDate(r.firstPlayedAt), "最后播放 " + formatListDate(r.lastPlayedAt)]
          : ["总播放 " + formatDuration(r.totalPlayedSeconds), "最近播放 " + formatListDate(r.lastPlayedAt), "停留 " + formatDuration(r.lastPositionSeconds)];
        return buildListItem(r, { previewUrl: textOf(r.thumbnailUrl), primaryMeta: primary, secondaryMeta: videoMeta(r) });
      });
      var paging = serverPaging(data, PLAIN_PAGING, page, items);
      if (date) {
        paging.labelSuffix = "（" + date + "）";
        paging.emptyText = "这一天还没有播放历史。";
      }
      return paging;
    });
  },
  "liked-videos": function (ctx, page, signal) {
    return requestListJSON("/api/liked-videos/state", listQuery(ctx.params, { page: page, pageSize: 20 }), signal).then(function (data) {
      var items = (Array.isArray(data.entries) ? data.entries : []).map(function (r) {
        return buildListItem(r, {
          previewUrl: textOf(r.thumbnailUrl),
          primaryMeta: ["点赞 " + finiteNumber(r.likeCount, 0) + " 次", "最后点赞 " + formatListDate(r.likedAt), "时长 " + formatDuration(r.durationSeconds)],
          secondaryMeta: ["大小 " + formatListBytes(r.fileSize), "码率 " + formatListBitRate(r.bitRate)],
        });
      });
      return serverPaging(data, PLAIN_PAGING, page, items);
    });
  },
  assets: function (ctx, page, signal) {
    return requestListJSON("/api/assets/state", listQuery(ctx.params), signal).then(function (data) {
      var type = textOf(data.assetType) || firstParam(ctx.params, "kind") || "capture";
      var startOf = function (a) {
        return type === "capture" ? a.captureSecond : a.startSecond;
      };
      var assets = onePerVideo(Array.isArray(data.assets) ? data.assets : [], function (a) {
        return textOf(a.videoCode || a.uniqueCode);
      }, startOf);
      var all = assets.map(function (a) {
        return buildListItem(Object.assign({}, a, { updatedAt: a.videoUpdatedAt }), {
          previewUrl: type === "clip" ? "" : textOf(a.previewUrl) || textOf(a.url),
          startSeconds: startOf(a),
          primaryMeta: [
            type === "capture" ? "截图 " + formatDuration(a.captureSecond) : "片段 " + formatDuration(a.startSecond) + " - " + formatDuration(a.endSecond),
            "保存于 " + formatListDate(a.createdAt),
          ],
          secondaryMeta: [
            a.durationSeconds > 0 ? "时长 " + formatDuration(a.durationSeconds) : "",
            a.width > 0 && a.height > 0 ? "尺寸 " + a.width + " × " + a.height : "",
          ],
        });
      });
      return localPaging(all, page);
    });
  },
  subtitles: function (ctx, page, signal) {
    return requestListJSON("/api/subtitles/state", listQuery(ctx.params), signal).then(function (data) {
      var all = [];
      (data.runningJobs || []).forEach(function (j) {
        all.push(buildListItem(j, {
          previewUrl: textOf(j.thumbnailUrl),
          primaryMeta: ["运行中", "进度 " + finiteNumber(j.progressCurrent, 0) + "/" + finiteNumber(j.progressTotal, 0), "开始 " + formatListDate(j.startedAt)],
          secondaryMeta: [textOf(j.model) ? "模型 " + textOf(j.model) : "", textOf(j.message) || "后台正在生成字幕"],
        }));
      });
      (data.completedJobs || []).forEach(function (j) {
        all.push(buildListItem(j, {
          previewUrl: textOf(j.thumbnailUrl),
          primaryMeta: ["已完成", "字幕轨 " + finiteNumber(j.trackCount, 0) + " 条", "完成 " + formatListDate(j.finishedAt || j.updatedAt)],
          secondaryMeta: [textOf(j.detectedLanguage) ? "原文 " + textOf(j.detectedLanguage) : "", textOf(j.message) || "字幕已生成完成"],
        }));
      });
      (data.failedJobs || []).forEach(function (j) {
        var language = textOf(j.detectedLanguage || j.language);
        all.push(buildListItem(j, {
          previewUrl: textOf(j.thumbnailUrl),
          primaryMeta: ["失败", "最近更新 " + formatListDate(j.updatedAt)],
          secondaryMeta: [language ? "原文 " + language : "", textOf(j.error) || textOf(j.message) || "字幕生成失败"],
        }));
      });
      return localPaging(all, page);
    });
  },
  "playback-cache": function (ctx, page, signal) {
    return requestListJSON("/api/playback-cache/state", listQuery(ctx.params), signal).then(function (data) {
      var all = [];
      function add(j, primary, secondary) {
        all.push(buildListItem(j, { previewUrl: textOf(j.thumbnailUrl), quality: "low", primaryMeta: primary, secondaryMeta: secondary }));
      }
      (data.runningJobs || []).forEach(function (j) {
        add(j, ["生成中", "进度 " + finiteNumber(j.progressCurrent, 0) + "/" + finiteNumber(j.progressTotal, 0), "开始 " + formatListDate(j.startedAt)],
          ["原视频 " + formatDuration(j.durationSeconds), textOf(j.message) || "后台正在生成 360p"]);
      });
      (data.readyJobs || []).forEach(function (j) {
        add(j, ["已就绪", "缓存大小 " + formatListBytes(j.fileSize), "完成 " + formatListDate(j.finishedAt)],
          ["原始大小 " + formatListBytes(j.sourceFileSize), "原视频 " + formatDuration(j.durationSeconds)]);
      });
      (data.failedJobs || []).forEach(function (j) {
        add(j, ["失败", "最近更新 " + formatListDate(j.updatedAt)], [textOf(j.error) || "生成 360p 失败", "原视频 " + formatDuration(j.durationSeconds)]);
      });
      return localPaging(all, page);
    });
  },
  "person-faces": function (ctx, page, signal) {
    var query = new URLSearchParams();
    query.set("libraryPath", firstParam(ctx.params, "libraryPath"));
    if (playerHiddenMode || firstParam(ctx.params, "libraryVisibility")) query.set("libraryVisibility", playerHiddenMode ? "hidden" : firstParam(ctx.params, "libraryVisibility"));
    query.set("personId", firstParam(ctx.params, "personId"));
    query.set("page", String(page));
    query.set("pageSize", "12");
    return requestListJSON("/api/persons/detail", query, signal).then(function (data) {
      return personFaceItems(data, page, signal);
    });
  },
};

function categoryItems(data, page, replyLabel) {
  var items = (Array.isArray(data.videos) ? data.videos : []).map(function (v) {
    return buildListItem(v, {
      primaryMeta: ["分类 " + (replyLabel || textOf(v.categoryLabel) || "未命名"), "时长 " + formatDuration(v.durationSeconds), "大小 " + formatListBytes(v.fileSize)],
      secondaryMeta: ["码率 " + formatListBitRate(v.bitRate)],
    });
  });
  return serverPaging(data, CATEGORY_PAGING, page, items);
}

function faceGroupKey(face, index) {
  return textOf(face.videoCode) || textOf(face.sourcePath) || textOf(face.videoName) || "#" + index;
}

function compareFaces(a, b) {
  var sa = finiteOrNull(a.sampleTimeSeconds);
  var sb = finiteOrNull(b.sampleTimeSeconds);
  if (sa !== sb) {
    if (sa === null) return 1;
    if (sb === null) return -1;
    return sa - sb;
  }
  return finiteNumber(b.qualityScore, 0) - finiteNumber(a.qualityScore, 0);
}

function personFaceItems(data, page, signal) {
  var groups = {};
  (Array.isArray(data.faces) ? data.faces : []).forEach(function (face, index) {
    var key = faceGroupKey(face, index);
    (groups[key] = groups[key] || []).push(face);
  });
  Object.keys(groups).forEach(function (key) {
    groups[key].sort(compareFaces);
  });
  var videos = Array.isArray(data.videos) ? data.videos : [];
  return Promise.all(videos.map(function (v) {
    var code = textOf(v.videoCode || v.uniqueCode);
    if (!code) return Promise.resolve(null);
    if (code === playerState.code && playerState.video) return Promise.resolve(playerState.video);
    return requestListJSON("/api/videos/detail", new URLSearchParams({ code: code }), signal).then(function (d) {
      return (d && d.video) || null;
    });
  })).then(function (details) {
    var items = videos.map(function (v, i) {
      var detail = details[i] || {};
      var code = textOf(v.videoCode || v.uniqueCode);
      var group = groups[code] || groups[textOf(v.sourcePath)] || groups[textOf(v.videoName)] || [];
      var best = group.reduce(function (top, face) {
        return !top || finiteNumber(face.qualityScore, 0) > finiteNumber(top.qualityScore, 0) ? face : top;
      }, null);
      var first = group[0];
      var firstSecond = first ? finiteOrNull(first.sampleTimeSeconds) : null;
      var merged = Object.assign({}, v, detail);
      var thumbs = Array.isArray(detail.thumbnailUrls) ? detail.thumbnailUrls : [];
      return buildListItem(merged, {
        videoCode: code,
        fileName: textOf(detail.fileName) || textOf(v.fileName) || textOf(first && first.videoName) || "未知视频",
        previewUrl: textOf(detail.coverThumbnailUrl) || textOf(v.thumbnailUrl) || textOf(thumbs[0]) || textOf(best && best.cropUrl),
        startSeconds: firstSecond !== null && firstSecond >= 0 ? Math.round(firstSecond * 100) / 100 : null,
        primaryMeta: ["共 " + group.length + " 张头像", "最高质量 " + finiteNumber(best && best.qualityScore, 0).toFixed(2), "首个抽帧 " + formatDuration(firstSecond)],
        secondaryMeta: [
          merged.durationSeconds > 0 ? "时长 " + formatDuration(merged.durationSeconds) : "",
          merged.fileSize > 0 ? "大小 " + formatListBytes(merged.fileSize) : "",
          merged.bitRate > 0 ? "码率 " + formatListBitRate(merged.bitRate) : "",
        ],
      });
    });
    var paging = serverPaging(data, ["videoPage", "videoPageSize", "videoTotalCount", "videoTotalPages"], page, items, 12);
    if (!(finiteNumber(data.videoTotalPages, 0) > 0)) paging.totalPages = Math.ceil(paging.totalCount / paging.pageSize);
    return paging;
  });
}

var LIST_EMPTY_TEXTS = {
  library: "当前来源页没有可展示的视频。",
  "library-thumbnails": "当前来源页没有可展示的缩略图。",
  folders: "当前来源页没有可展示的视频。",
  "category-detail": "当前分类详情没有可展示的视频。",
  categories: "当前来源页分类下没有可展示的视频。",
  history: "当前来源页还没有播放历史。",
  "liked-videos": "当前来源页还没有点赞视频。",
  assets: "当前来源页还没有可展示的资源。",
  subtitles: "当前来源页还没有字幕任务。",
  "playback-cache": "当前来源页还没有 360p 任务。",
  "person-faces": "当前人物还没有可跳转的视频。",
};

function listEmptyText(source, ctx, result) {
  if (result.emptyText) return result.emptyText;
  if (source === "folders" && firstParam(ctx.params, "q")) return "没有找到与“" + firstParam(ctx.params, "q") + "”匹配的视频。";
  return LIST_EMPTY_TEXTS[source];
}

// Loads one page of the list; options.scrollHead scrolls the section's
// head into view once it is drawn (after a pager tap).
function loadPlayerEntryList(pageOverride, options) {
  var opts = options || {};
  var state = playerState;
  var base = state.context;
  var source = resolveListSource(base);
  if (!source) {
    base = buildContextFromHints(readPlayerLocation(window.location.href), state);
    source = resolveListSource(base) || "library";
  }
  var override = Number(pageOverride);
  var page = isFinite(override) && override > 0 ? Math.floor(override) : requestedListPage(base);
  var ctx = withListPage(base, page);
  state.context = ctx;
  var label = listLabel(source);
  // While a page loads the pager stays, so a second tap asks for the next one.
  var previous = state.listState && state.listState.source === ctx.source ? state.listState : null;
  var loading = {
    route: ctx.route, source: ctx.source, contextParams: ctx.params, items: [], page: page, pageSize: 0,
    totalCount: previous ? previous.totalCount : 0, totalPages: previous ? previous.totalPages : 0,
    summary: label + "正在加载。", emptyText: "正在加载来源页视频列表...",
  };
  state.listState = loading;
  renderPlayerEntryList(loading);
  if (playerListAbort) playerListAbort.abort();
  var controller = new AbortController();
  playerListAbort = controller;
  function finish() {
    if (opts.scrollHead) scrollListHeadIntoView();
  }
  return LIST_FETCHERS[source](ctx, page, controller.signal)
    .then(function (result) {
      if (controller.signal.aborted || state !== playerState) return;
      var params = copyParams(ctx.params);
      Object.keys(result.paramsPatch || {}).forEach(function (key) {
        if (result.paramsPatch[key] === null) delete params[key];
        else params[key] = result.paramsPatch[key];
      });
      var shown = label + (result.labelSuffix || "");
      var summary = result.summaryTail
        ? shown + result.summaryTail
        : result.totalCount > 0
          ? shown + "已恢复，共 " + result.totalCount + " 条，本页 " + result.items.length + " 条。"
          : shown + "当前没有可展示的内容。";
      state.context = { v: 1, source: ctx.source, route: ctx.route, params: params };
      state.listState = {
        route: ctx.route, source: ctx.source, contextParams: params, items: result.items, page: result.page,
        pageSize: result.pageSize, totalCount: result.totalCount, totalPages: result.totalPages,
        summary: summary, emptyText: listEmptyText(source, ctx, result),
      };
      renderPlayerEntryList(state.listState);
      finish();
    })
    .catch(function (err) {
      if (controller.signal.aborted || (err && err.name === "AbortError") || state !== playerState) return;
      loading.summary = label + "加载失败。";
      loading.emptyText = failureMessage(err, "加载来源页视频列表失败。");
      renderPlayerEntryList(loading);
      finish();
    });
}
