// Utilities of the phone player: text and number reading, guarded local
// storage, the time text of the page, asset addresses (checked before they
// go into src or href, and stamped with a version), and the JSON requests:
// GETs without caching, POSTs with keepalive, a failure carrying the reply's
// error text.
"use strict";

var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(playerFeedback) : function (message) {
  window.console.error("[mobile player] feedback module missing: " + message);
};

var textOf = playerDom.text;

function finiteNumber(value, fallback) {
  if (value === undefined || value === null || value === "") return fallback;
  var n = Number(value);
  return isFinite(n) ? n : fallback;
}

function finiteOrNull(value) {
  return finiteNumber(value, null);
}

var readStorage = playerShared.readStorage;
var writeStorage = playerShared.writeStorage;
var removeStorage = playerShared.removeStorage;
var twoDigits = window.SelvaneDomBuilders.twoDigits;

// "hh:mm:ss" from one hour on, else "mm:ss"; nothing known reads "00:00".
function formatDuration(seconds) {
  var value = Number(seconds);
  if (seconds === null || seconds === undefined || !isFinite(value) || value <= 0) return "00:00";
  var whole = Math.round(value);
  var h = Math.floor(whole / 3600);
  var m = Math.floor((whole % 3600) / 60);
  var s = whole % 60;
  return (h > 0 ? twoDigits(h) + ":" : "") + twoDigits(m) + ":" + twoDigits(s);
}

// Only addresses of this origin reach src and href; anything else is dropped.
function safeLocalUrl(value) {
  var raw = textOf(value);
  if (!raw) return "";
  var url;
  try {
    url = new URL(raw, window.location.href);
  } catch (err) {
    return "";
  }
  if (url.origin !== window.location.origin) return "";
  return url.pathname + url.search + url.hash;
}

// An asset address with the query value v set to a version text.
function stampAssetUrl(value, version) {
  var safe = safeLocalUrl(value);
  var v = textOf(version);
  if (!safe || !v) return safe;
  var url = new URL(safe, window.location.origin);
  url.searchParams.set("v", v);
  return url.pathname + url.search + url.hash;
}

function failureMessage(err, fallback) {
  return textOf(err && err.message) || fallback;
}

function replyFailure(response, fallbackPrefix) {
  return response
    .json()
    .then(
      function (data) {
        return textOf(data && data.error) || fallbackPrefix + response.status;
      },
      function () {
        return fallbackPrefix + response.status;
      }
    )
    .then(function (message) {
      throw new Error(message);
    });
}

// The player's own requests: an abort signal for replies of an older
// video, keepalive for the heartbeat-time POSTs, and a failure prefix.
function getPlayerJSON(url, options) {
  var opts = options || {};
  return fetch(url, { cache: "no-store", credentials: "same-origin", signal: opts.signal }).then(function (response) {
    if (!response.ok) return replyFailure(response, opts.failurePrefix || "请求失败：");
    return response.json();
  });
}

function postPlayerJSON(url, body, options) {
  var opts = options || {};
  return fetch(url, {
    method: "POST",
    credentials: "same-origin",
    keepalive: true,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: opts.signal,
  }).then(function (response) {
    if (!response.ok) return replyFailure(response, opts.failurePrefix || "请求失败：");
    return response.json();
  });
}

// A multipart upload (the capture PNG); the browser sets the boundary.
function postPlayerForm(url, form) {
  return fetch(url, { method: "POST", credentials: "same-origin", body: form }).then(function (response) {
    if (!response.ok) return replyFailure(response, "请求失败：");
    return response.json();
  });
}

var el = playerDom.el;
var button = playerDom.button;

// A link whose address passed the origin check; none gives a plain span.
function localLink(className, href, content) {
  var safe = safeLocalUrl(href);
  var node = el(safe ? "a" : "span", className, content);
  if (safe) node.setAttribute("href", safe);
  return node;
}

function localImage(className, src, alt) {
  var img = el("img", className);
  img.loading = "lazy";
  img.decoding = "async";
  img.alt = alt || "";
  if (src) img.setAttribute("src", src);
  return img;
}
