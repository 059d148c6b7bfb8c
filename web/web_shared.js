// General operations the player pages share: key labels, dates, sizes and
// bit rates for display, version queries, addresses under the central
// service's relay prefix, library names, the session token, the
// per-library code lists kept in local storage and guarded local storage.
(function () {
  "use strict";
  if (window.SelvaneWebShared) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneWebShared: SelvaneDomBuilders is missing");
  var text = D.text;

  var TOKEN_KEY = "selvane.sessionToken";
  var SOURCE_PATH = "/api/videos/source";

  // The player's default key per shortcut action; the full player, the
  // multi-player and the floating player each answer a subset of them.
  var PLAYER_SHORTCUT_DEFAULTS = Object.freeze({
    playPause: "Space", restartPlayback: "R", seekBackwardShort: "Left", seekForwardShort: "Right",
    seekBackwardLong: "D", seekForwardLong: "F", volumeUp: "Up", volumeDown: "Down", muteToggle: "M",
    fullscreenToggle: "E", capture: "T", abLoopSetStart: "A", abLoopSetEnd: "B", abLoopClear: "C",
  });

  // The defaults of the given actions, as a new map.
  function defaultShortcutKeys(actions) {
    var map = {};
    actions.forEach(function (action) {
      map[action] = PLAYER_SHORTCUT_DEFAULTS[action];
    });
    return map;
  }

  function normalizeShortcutKeyLabel(value) {
    if (value === " ") return "Space";
    var key = text(value);
    if (!key) return "";
    var lower = key.toLowerCase();
    var named = {
      space: "Space", spacebar: "Space", left: "Left", arrowleft: "Left", right: "Right", arrowright: "Right",
      up: "Up", arrowup: "Up", down: "Down", arrowdown: "Down",
    };
    if (Object.prototype.hasOwnProperty.call(named, lower)) return named[lower];
    if (/^[a-z]$/i.test(key)) return key.toUpperCase();
    if (/^[0-9]$/.test(key)) return key;
    return "";
  }

  var dateFormat = new Intl.DateTimeFormat("zh-CN", {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
  });

  function formatDate(value) {
    if (value === undefined || value === null || text(value) === "") return "未知时间";
    var date = value instanceof Date ? value : new Date(value);
    if (isNaN(date.getTime())) return "未知时间";
    return dateFormat.format(date);
  }

  function formatBytes(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "0 B";
    if (n < 1024) return Math.round(n) + " B";
    var units = ["KB", "MB", "GB"];
    var scaled = n / 1024;
    var unit = 0;
    while (unit < units.length - 1 && scaled >= 1024) {
      scaled /= 1024;
      unit += 1;
    }
    return (scaled < 10 ? scaled.toFixed(1) : Math.round(scaled).toFixed(0)) + " " + units[unit];
  }

  function formatBitRate(value) {
    var n = Number(value);
    if (!isFinite(n) || !(n > 0)) return "码率未知";
    if (n >= 1000000) {
      var mbps = n / 1000000;
      return (mbps < 10 ? mbps.toFixed(2) : mbps.toFixed(1)) + " Mbps";
    }
    return Math.round(n / 1000) + " Kbps";
  }

  function appendVersion(url, version) {
    var u = text(url);
    if (!u) return "";
    var v = text(version);
    if (!v) return u;
    return u + (u.indexOf("?") >= 0 ? "&" : "?") + "v=" + encodeURIComponent(v);
  }

  // Only addresses of this server go into src and href: a path from its
  // root, never "//host" or "/\host"; anything else gives "".
  function localUrl(value) {
    var raw = text(value);
    return raw.charAt(0) === "/" && raw.charAt(1) !== "/" && raw.charAt(1) !== "\\" ? raw : "";
  }

  function pathQueryHash(url) {
    return url.pathname + url.search + url.hash;
  }

  function resolveProxiedAssetURL(value) {
    var raw = text(value);
    if (!raw) return "";
    var pagePath = window.location.pathname;
    if (pagePath.indexOf("/e/") !== 0) return raw;
    var segments = pagePath.split("/");
    var prefix = "/" + segments[1] + "/" + (segments[2] || "");
    var url;
    try {
      url = new URL(raw, window.location.origin);
    } catch (err) {
      return raw;
    }
    if (url.origin !== window.location.origin) return raw;
    if (url.pathname.indexOf(prefix + "/") === 0) return pathQueryHash(url);
    return prefix + pathQueryHash(url);
  }

  function getLibraryDisplayName(library) {
    if (library && typeof library === "object") {
      var display = text(library.displayName);
      if (display) return display;
      return getLibraryDisplayName(text(library.rootPath));
    }
    return D.lastSegment(library) || "未命名视频库";
  }

  function getStoredSessionToken(storageKey) {
    return text(readStorage(storageKey || TOKEN_KEY));
  }

  function storeSessionToken(token, storageKey) {
    var value = text(token);
    if (value) writeStorage(storageKey || TOKEN_KEY, value);
    else removeStorage(storageKey || TOKEN_KEY);
    return value;
  }

  function primeSessionToken(options) {
    var opts = options || {};
    var key = opts.storageKey || TOKEN_KEY;
    var stored = getStoredSessionToken(key);
    if (stored) return Promise.resolve(stored);
    return fetch(opts.endpoint || "/api/session", { cache: "no-store", credentials: "same-origin" })
      .then(function (response) {
        if (!response.ok) return "";
        return response.json().then(function (data) {
          return storeSessionToken(data && data.sessionToken, key);
        });
      })
      .catch(function () {
        return "";
      });
  }

  function buildAuthorizedVideoSourceURL(value, options) {
    var opts = options || {};
    var raw = text(value);
    if (!raw) return "";
    var url;
    try {
      url = new URL(raw, window.location.origin);
    } catch (err) {
      return raw;
    }
    if (url.origin !== window.location.origin || url.pathname !== (opts.sourcePath || SOURCE_PATH)) return raw;
    var token = getStoredSessionToken(opts.storageKey || TOKEN_KEY);
    if (!url.searchParams.has("sessionToken") && token) url.searchParams.set("sessionToken", token);
    return pathQueryHash(url);
  }

  function normalizeStoredCodeList(codes, options) {
    var opts = options || {};
    var list = Array.isArray(codes) ? codes : [];
    var out = [];
    // Blank entries are empty slots and keep their place; with `unique` a
    // code seen before is dropped.
    list.forEach(function (entry) {
      var code = text(entry);
      if (!opts.unique || !code || out.indexOf(code) < 0) out.push(code);
    });
    var limit = Number(opts.limit);
    if (limit > 0) {
      while (out.length < limit) out.push("");
      out = out.slice(0, limit);
    }
    return out;
  }

  function buildStoredCodeListKey(prefix, libraryPath) {
    return String(prefix || "") + text(libraryPath);
  }

  function loadStoredCodeList(libraryPath, options) {
    var opts = options || {};
    if (!text(libraryPath)) return normalizeStoredCodeList([], opts);
    var raw = readStorage(buildStoredCodeListKey(opts.prefix, libraryPath));
    try {
      return normalizeStoredCodeList(raw ? JSON.parse(raw) : [], opts);
    } catch (err) {
      return normalizeStoredCodeList([], opts);
    }
  }

  function saveStoredCodeList(libraryPath, codes, options) {
    var opts = options || {};
    if (!text(libraryPath)) return;
    var list = normalizeStoredCodeList(codes, opts);
    var key = buildStoredCodeListKey(opts.prefix, libraryPath);
    if (list.some(function (c) { return c !== ""; })) writeStorage(key, JSON.stringify(list));
    else removeStorage(key);
  }

  // Local storage that may be refused (private mode, full quota): a refused
  // read gives null and a refused write only loses the memory.
  function readStorage(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (err) {
      return null;
    }
  }

  function writeStorage(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (err) {
      // Storage is optional: only the memory is lost.
    }
  }

  function removeStorage(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (err) {
      // Storage is optional.
    }
  }

  window.SelvaneWebShared = Object.freeze({
    PLAYER_SHORTCUT_DEFAULTS: PLAYER_SHORTCUT_DEFAULTS,
    defaultShortcutKeys: defaultShortcutKeys,
    normalizeShortcutKeyLabel: normalizeShortcutKeyLabel,
    formatDate: formatDate,
    formatBytes: formatBytes,
    formatBitRate: formatBitRate,
    appendVersion: appendVersion,
    localUrl: localUrl,
    resolveProxiedAssetURL: resolveProxiedAssetURL,
    getLibraryDisplayName: getLibraryDisplayName,
    getStoredSessionToken: getStoredSessionToken,
    storeSessionToken: storeSessionToken,
    primeSessionToken: primeSessionToken,
    buildAuthorizedVideoSourceURL: buildAuthorizedVideoSourceURL,
    normalizeStoredCodeList: normalizeStoredCodeList,
    buildStoredCodeListKey: buildStoredCodeListKey,
    loadStoredCodeList: loadStoredCodeList,
    saveStoredCodeList: saveStoredCodeList,
    readStorage: readStorage,
    writeStorage: writeStorage,
    removeStorage: removeStorage,
  });
})();
