// The player context "ctx": where the player was opened from, carried in
// the player's address as URL-safe Base64 of a small JSON record, so that
// the player can rebuild its list and its way back. Decoding never throws:
// a damaged value counts as no context.
(function () {
  "use strict";
  if (window.SelvanePlayerContext) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvanePlayerContext: SelvaneDomBuilders is missing");
  var text = D.text;

  var VERSION = 1;
  var CHUNK = 32768;

  function normalizeValue(value) {
    if (value === undefined || value === null) return null;
    if (typeof value === "number") return isFinite(value) ? String(value) : null;
    if (value === true) return "1";
    if (value === false) return "0";
    var s = text(value);
    return s ? s : null;
  }

  function normalizeParams(params) {
    var out = {};
    if (!params || typeof params !== "object") return out;
    Object.keys(params).forEach(function (rawKey) {
      var key = rawKey.trim();
      if (!key) return;
      var value = params[rawKey];
      if (Array.isArray(value)) {
        var items = value.map(normalizeValue).filter(function (v) {
          return v !== null;
        });
        if (items.length) out[key] = items;
        return;
      }
      var single = normalizeValue(value);
      if (single !== null) out[key] = single;
    });
    return out;
  }

  function createContext(options) {
    var opts = options && typeof options === "object" ? options : {};
    var route = text(opts.route) || "/";
    if (route.charAt(0) !== "/") route = "/" + route;
    return { v: VERSION, source: text(opts.source) || "unknown", route: route, params: normalizeParams(opts.params) };
  }

  function encodeContext(context) {
    try {
      var bytes = new TextEncoder().encode(JSON.stringify(createContext(context)));
      var binary = "";
      for (var i = 0; i < bytes.length; i += CHUNK) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
      }
      return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    } catch (err) {
      return "";
    }
  }

  function decodeContext(value) {
    var encoded = text(value);
    if (!encoded) return null;
    try {
      var b64 = encoded.replace(/-/g, "+").replace(/_/g, "/");
      while (b64.length % 4) b64 += "=";
      var binary = atob(b64);
      var bytes = new Uint8Array(binary.length);
      for (var i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
      var parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
      return createContext(parsed);
    } catch (err) {
      return null;
    }
  }

  function toSearchParams(search) {
    if (search instanceof URLSearchParams) return search;
    if (search && typeof search === "object") {
      var query = new URLSearchParams();
      Object.keys(search).forEach(function (key) {
        var v = search[key];
        (Array.isArray(v) ? v : [v]).forEach(function (item) {
          if (item !== undefined && item !== null) query.append(key, String(item));
        });
      });
      return query;
    }
    return new URLSearchParams(String(search === undefined || search === null ? "" : search));
  }

  function readContextFromSearch(search) {
    return decodeContext(toSearchParams(search).get("ctx"));
  }

  function paramsFromSearchParams(search) {
    var out = {};
    toSearchParams(search).forEach(function (value, key) {
      if (!Object.prototype.hasOwnProperty.call(out, key)) out[key] = value;
      else if (Array.isArray(out[key])) out[key].push(value);
      else out[key] = [out[key], value];
    });
    return out;
  }

  function appendParams(query, params) {
    var normalized = normalizeParams(params);
    Object.keys(normalized).forEach(function (key) {
      var value = normalized[key];
      if (Array.isArray(value)) {
        query.delete(key);
        value.forEach(function (item) {
          query.append(key, item);
        });
      } else {
        query.set(key, value);
      }
    });
    return query;
  }

  // The first value of a context param as text ("" for none).
  function firstParam(params, key) {
    var value = params ? params[key] : undefined;
    if (Array.isArray(value)) value = value[0];
    return value === undefined || value === null ? "" : String(value);
  }

  // A copy of context params whose lists can be changed alone.
  function copyParams(params) {
    var out = {};
    Object.keys(params || {}).forEach(function (key) {
      out[key] = Array.isArray(params[key]) ? params[key].slice() : params[key];
    });
    return out;
  }

  function buildRouteUrl(context) {
    var ctx = createContext(context);
    var query = appendParams(new URLSearchParams(), ctx.params).toString();
    return query ? ctx.route + "?" + query : ctx.route;
  }

  function buildPlayerUrl(options) {
    var opts = options && typeof options === "object" ? options : {};
    var query = new URLSearchParams();
    var code = text(opts.videoCode !== undefined ? opts.videoCode : opts.code);
    if (code) query.set("code", code);
    var start = opts.startSeconds;
    if (start !== undefined && start !== null && text(start) !== "") {
      var seconds = Number(start);
      if (isFinite(seconds) && seconds >= 0) query.set("t", String(seconds));
    }
    var quality = text(opts.quality);
    if (quality) query.set("quality", quality);
    var ctx = encodeContext(opts.context);
    if (ctx) query.set("ctx", ctx);
    var qs = query.toString();
    return "/player.html" + (qs ? "?" + qs : "");
  }

  window.SelvanePlayerContext = {
    VERSION: VERSION,
    createContext: createContext,
    encodeContext: encodeContext,
    decodeContext: decodeContext,
    readContextFromSearch: readContextFromSearch,
    buildRouteUrl: buildRouteUrl,
    paramsFromSearchParams: paramsFromSearchParams,
    appendParams: appendParams,
    firstParam: firstParam,
    copyParams: copyParams,
    buildPlayerUrl: buildPlayerUrl,
  };
})();
