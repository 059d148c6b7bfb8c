// The rules the video list pages share on desktop and phone: sort keys and
// their default directions, the three threshold filters with their option
// tables, tag filters that stay unresolved until the library's tag groups
// are known, the query keys sent to /api/library, and the display formats
// of sizes, bit rates and durations. Pages keep their own state; these are
// plain functions over it, so desktop and mobile read one rule set.
(function () {
  "use strict";
  if (window.SelvaneVideoListQuery) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneVideoListQuery: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneVideoListQuery", ["SelvaneWebShared"])) return;
  var text = D.text;
  var lastSegment = D.lastSegment;

  var SORTS = [
    { key: "added", label: "添加时间" },
    { key: "name", label: "名称" },
    { key: "size", label: "文件大小" },
    { key: "duration", label: "视频时长" },
    { key: "bitrate", label: "码率" },
    { key: "random", label: "随机" },
  ];
  var SORT_KEYS = SORTS.map(function (s) { return s.key; });

  var THRESHOLDS = [
    { key: "fileSize", label: "文件大小", bodyKey: "fileSizeBytes", bodyCompare: "fileSizeCompare",
      replyKey: "videoFileSizeFilter", options: [
        ["104857600", "100M"], ["314572800", "300M"], ["524288000", "500M"],
        ["1073741824", "1G"], ["2147483648", "2G"], ["3221225472", "3G"]] },
    { key: "duration", label: "视频时长", bodyKey: "durationSeconds", bodyCompare: "durationCompare",
      replyKey: "videoDurationFilter", options: [
        ["600", "10分钟"], ["1200", "20分钟"], ["1800", "30分钟"], ["3600", "1小时"], ["7200", "2小时"], ["10800", "3小时"]] },
    { key: "resolution", label: "码率", bodyKey: "resolutionHeight", bodyCompare: "resolutionCompare",
      replyKey: "videoResolutionFilter", options: [
        ["240", "240P"], ["480", "480P"], ["720", "720P"], ["1080", "1080P"], ["1440", "2K"], ["2160", "4K"]] },
  ];

  function normalizeSort(value) {
    var s = text(value).toLowerCase();
    return SORT_KEYS.indexOf(s) >= 0 ? s : "";
  }

  function defaultDirection(sort) {
    return sort === "name" ? "asc" : "desc";
  }

  function normalizeDirection(value, sort) {
    var d = text(value).toLowerCase();
    return d === "asc" || d === "desc" ? d : defaultDirection(sort);
  }

  function newRandomSeed() {
    return Math.floor(Date.now() + Math.random() * 1000000);
  }

  function seedOf(value) {
    var n = Math.floor(Number(value));
    return isFinite(n) && n > 0 ? n : 0;
  }

  // Integers above 0, first occurrence kept.
  function normalizeIds(values) {
    var out = [];
    (Array.isArray(values) ? values : [values]).forEach(function (v) {
      if (v === undefined || v === null || text(v) === "") return;
      var n = Number(v);
      if (!isFinite(n) || Math.floor(n) !== n || n <= 0 || out.indexOf(n) >= 0) return;
      out.push(n);
    });
    return out;
  }

  function emptyThresholds() {
    var out = {};
    THRESHOLDS.forEach(function (t) { out[t.key] = { value: "", compare: "lt" }; });
    return out;
  }

  function knownOption(threshold, value) {
    var v = text(value);
    return threshold.options.some(function (o) { return o[0] === v; }) ? v : "";
  }

  function readThresholds(query) {
    var out = emptyThresholds();
    THRESHOLDS.forEach(function (t) {
      out[t.key].value = knownOption(t, query.get(t.key));
      out[t.key].compare = text(query.get(t.key + "Compare")).toLowerCase() === "gt" ? "gt" : "lt";
    });
    return out;
  }

  function thresholdsFromReply(data) {
    var out = emptyThresholds();
    THRESHOLDS.forEach(function (t) {
      var n = Number(data[t.replyKey]);
      out[t.key].value = n > 0 ? knownOption(t, String(n)) : "";
      out[t.key].compare = text(data[t.replyKey + "Compare"]).toLowerCase() === "gt" ? "gt" : "lt";
    });
    return out;
  }

  function appendThresholds(query, thresholds) {
    THRESHOLDS.forEach(function (t) {
      var f = thresholds[t.key];
      if (!f || !f.value) return;
      query.set(t.key, f.value);
      query.set(t.key + "Compare", f.compare === "gt" ? "gt" : "lt");
    });
    return query;
  }

  function thresholdBody(path, thresholds) {
    var body = { path: path };
    THRESHOLDS.forEach(function (t) {
      var f = thresholds[t.key] || { value: "", compare: "lt" };
      body[t.bodyKey] = f.value ? Number(f.value) : 0;
      body[t.bodyCompare] = f.compare === "gt" ? "gt" : "lt";
    });
    return body;
  }

  function hasThreshold(thresholds) {
    return THRESHOLDS.some(function (t) { return thresholds[t.key] && thresholds[t.key].value; });
  }

  // Tag filters: {groups: [{groupId, tagId, tagged, untagged}], pending: lists|null}.
  function emptyTagFilters() {
    return { groups: [], pending: null };
  }

  function tagFiltersFromLists(tagIds, taggedGroupIds, untaggedGroupIds) {
    var lists = {
      tagIds: normalizeIds(tagIds), taggedGroupIds: normalizeIds(taggedGroupIds), untaggedGroupIds: normalizeIds(untaggedGroupIds),
    };
    var empty = !lists.tagIds.length && !lists.taggedGroupIds.length && !lists.untaggedGroupIds.length;
    return { groups: [], pending: empty ? null : lists };
  }

  function readTagFilters(query) {
    return tagFiltersFromLists(query.getAll("tagId"), query.getAll("taggedGroupId"), query.getAll("untaggedGroupId"));
  }

  function tagFiltersFromReply(data) {
    return tagFiltersFromLists(data.videoTagFilterIds, data.videoTaggedGroupFilterIds, data.videoUntaggedGroupFilterIds);
  }

  function tagLists(filters) {
    if (filters.pending) {
      return { tagIds: filters.pending.tagIds.slice(), taggedGroupIds: filters.pending.taggedGroupIds.slice(),
        untaggedGroupIds: filters.pending.untaggedGroupIds.slice() };
    }
    var out = { tagIds: [], taggedGroupIds: [], untaggedGroupIds: [] };
    filters.groups.forEach(function (g) {
      if (g.tagId > 0) out.tagIds.push(g.tagId);
      else if (g.tagged) out.taggedGroupIds.push(g.groupId);
      else if (g.untagged) out.untaggedGroupIds.push(g.groupId);
    });
    out.tagIds = normalizeIds(out.tagIds);
    out.taggedGroupIds = normalizeIds(out.taggedGroupIds);
    out.untaggedGroupIds = normalizeIds(out.untaggedGroupIds);
    return out;
  }

  function groupEntry(filters, groupId) {
    var found = filters.groups.find(function (g) { return g.groupId === groupId; });
    if (!found) {
      found = { groupId: groupId, tagId: 0, tagged: false, untagged: false };
      filters.groups.push(found);
    }
    return found;
  }

  function groupHasTag(group, tagId) {
    return (Array.isArray(group.tags) ? group.tags : []).some(function (t) { return Number(t.id) === tagId; });
  }

  // Places pending ids into the known groups, then keeps one choice per
  // group: its tag while the tag is still there, else "tagged", else "untagged".
  function resolveTagFilters(filters, tagGroups) {
    var groups = Array.isArray(tagGroups) ? tagGroups : [];
    var byId = {};
    groups.forEach(function (g) { byId[Number(g.id)] = g; });
    if (filters.pending) {
      var pending = filters.pending;
      filters.pending = null;
      pending.tagIds.forEach(function (tagId) {
        var group = groups.find(function (g) { return groupHasTag(g, tagId); });
        if (!group) return;
        var entry = groupEntry(filters, Number(group.id));
        if (!entry.tagId) entry.tagId = tagId;
      });
      pending.taggedGroupIds.forEach(function (id) { if (byId[id]) groupEntry(filters, id).tagged = true; });
      pending.untaggedGroupIds.forEach(function (id) { if (byId[id]) groupEntry(filters, id).untagged = true; });
    }
    filters.groups = filters.groups.filter(function (entry) {
      var group = byId[entry.groupId];
      if (!group) return false;
      if (entry.tagId && groupHasTag(group, entry.tagId)) {
        entry.tagged = entry.untagged = false;
        return true;
      }
      entry.tagId = 0;
      if (entry.tagged) {
        entry.untagged = false;
        return true;
      }
      return entry.untagged;
    });
    return filters;
  }

  // The select value of a group's filter row: "", "tagged", "untagged" or a tag id.
  function tagFilterValue(filters, groupId) {
    var entry = filters.groups.find(function (g) { return g.groupId === groupId; });
    if (!entry) return "";
    if (entry.tagId) return String(entry.tagId);
    if (entry.tagged) return "tagged";
    return entry.untagged ? "untagged" : "";
  }

  function setTagFilter(filters, groupId, value) {
    filters.groups = filters.groups.filter(function (g) { return g.groupId !== groupId; });
    if (!value) return filters;
    var entry = groupEntry(filters, groupId);
    if (value === "tagged") entry.tagged = true;
    else if (value === "untagged") entry.untagged = true;
    else entry.tagId = Number(value) || 0;
    return filters;
  }

  function appendTagFilters(query, filters) {
    var lists = tagLists(filters);
    lists.tagIds.forEach(function (id) { query.append("tagId", String(id)); });
    lists.taggedGroupIds.forEach(function (id) { query.append("taggedGroupId", String(id)); });
    lists.untaggedGroupIds.forEach(function (id) { query.append("untaggedGroupId", String(id)); });
    return query;
  }

  // Sort keys of a query: direction only when it differs from the sort's
  // default (URL form) or always (request form); never with "random".
  function appendSort(query, sort, direction, seed, urlForm) {
    if (!sort) return query;
    if (urlForm && sort === "added" && !(seed > 0)) {
      if (direction && direction !== defaultDirection(sort)) query.set("direction", direction);
      return query;
    }
    query.set("sort", sort);
    if (sort === "random") {
      if (seed > 0) query.set("randomSeed", String(seed));
    } else if (direction && (!urlForm || direction !== defaultDirection(sort))) {
      query.set("direction", direction);
    }
    return query;
  }

  function libraryDisplayName(library) {
    return window.SelvaneWebShared.getLibraryDisplayName(library || "");
  }

  var versioned = window.SelvaneWebShared.appendVersion;

  function formatSize(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit += 1;
    }
    var digits = unit === 0 || n >= 100 ? 0 : n >= 10 ? 1 : 2;
    return n.toFixed(digits) + " " + units[unit];
  }

  function formatBitRate(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "码率未知";
    if (n >= 1000000) return (n / 1000000).toFixed(n >= 10000000 ? 1 : 2) + " Mbps";
    return Math.round(n / 1000) + " Kbps";
  }

  var pad = D.twoDigits;

  function formatDuration(value, unknownText) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return unknownText === undefined ? "00:00" : unknownText;
    var total = Math.round(n);
    var h = Math.floor(total / 3600);
    var m = Math.floor((total % 3600) / 60);
    var s = total % 60;
    return h > 0 ? [pad(h), pad(m), pad(s)].join(":") : pad(m) + ":" + pad(s);
  }

  // The second a thumbnail was taken at: the stored one, else its share of
  // the duration, else none (null).
  function thumbnailSecond(video, index) {
    var stored = Array.isArray(video.thumbnailCaptureSeconds) ? Number(video.thumbnailCaptureSeconds[index]) : NaN;
    if (video.thumbnailCaptureSeconds && isFinite(stored) && stored >= 0 &&
      video.thumbnailCaptureSeconds[index] !== null && video.thumbnailCaptureSeconds[index] !== "") return stored;
    var duration = Number(video.durationSeconds);
    var count = Array.isArray(video.thumbnailUrls) ? video.thumbnailUrls.length : 0;
    if (!(duration > 0) || count < 1) return null;
    return Math.min(duration, Math.max(0, duration / count * (index + 0.5)));
  }

  var SCAN_REFRESH_MS = 3000;

  // Whether a /api/library reply says the selected library's scan runs
  // (a queued one counts); other kinds of task leave the list alone.
  function selectedScanRunning(data) {
    var path = text(data && data.selectedLibraryPath);
    if (!path) return false;
    var statuses = data.libraryStatuses && typeof data.libraryStatuses === "object" ? data.libraryStatuses : {};
    var status = statuses[path] || (data.status && text(data.status.libraryPath) === path ? data.status : null);
    if (!status || !status.running) return false;
    var kind = text(status.taskKind);
    return kind === "" || kind === "scan";
  }

  // The home pages' refresh during a scan: every reply is shown to
  // watch(); while it says the selected library's scan runs, refresh() is
  // called again 3 s later. The refresh that finds the scan ended shows the
  // final list and counts and is the last one.
  function createScanRefresh(refresh) {
    var timer = 0;
    function stop() {
      window.clearTimeout(timer);
      timer = 0;
    }
    function watch(data) {
      stop();
      if (!selectedScanRunning(data)) return;
      timer = window.setTimeout(function () {
        timer = 0;
        refresh();
      }, SCAN_REFRESH_MS);
    }
    return { watch: watch, stop: stop };
  }

  window.SelvaneVideoListQuery = Object.freeze({
    SORTS: SORTS,
    THRESHOLDS: THRESHOLDS,
    normalizeSort: normalizeSort,
    defaultDirection: defaultDirection,
    normalizeDirection: normalizeDirection,
    newRandomSeed: newRandomSeed,
    seedOf: seedOf,
    normalizeIds: normalizeIds,
    emptyThresholds: emptyThresholds,
    readThresholds: readThresholds,
    thresholdsFromReply: thresholdsFromReply,
    appendThresholds: appendThresholds,
    thresholdBody: thresholdBody,
    hasThreshold: hasThreshold,
    emptyTagFilters: emptyTagFilters,
    readTagFilters: readTagFilters,
    tagFiltersFromReply: tagFiltersFromReply,
    tagLists: tagLists,
    resolveTagFilters: resolveTagFilters,
    tagFilterValue: tagFilterValue,
    setTagFilter: setTagFilter,
    appendTagFilters: appendTagFilters,
    appendSort: appendSort,
    lastSegment: lastSegment,
    libraryDisplayName: libraryDisplayName,
    versioned: versioned,
    formatSize: formatSize,
    formatBitRate: formatBitRate,
    formatDuration: formatDuration,
    thumbnailSecond: thumbnailSecond,
    selectedScanRunning: selectedScanRunning,
    createScanRefresh: createScanRefresh,
  });
})();
