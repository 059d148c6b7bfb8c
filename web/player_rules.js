// Rules the desktop and the phone player share, so that both report the
// same watched time, treat the same saved assets as duplicates and make
// the same files: the played-seconds measure of the heartbeats, the
// whole-second buckets of captures, GIFs and clips (the server answers 409
// by the same buckets), the GIF and clip length limits, and the file name
// of an uploaded capture.
(function () {
  "use strict";
  if (window.SelvanePlayerRules) return;

  var MAX_GIF_DURATION_SECONDS = 8;
  var MAX_CLIP_DURATION_SECONDS = 60;

  function finite(value, fallback) {
    var n = Number(value);
    return isFinite(n) ? n : fallback;
  }

  // Seconds played between two observations {wall (ms), position (s)}: the
  // position's advance, but never more than the wall time could have played
  // at the rate plus one second, so a forward seek counts only the plausible
  // playing time and a backward seek counts nothing.
  function measurePlayedSeconds(last, now, rate) {
    if (!last || !now) return 0;
    var wall = Math.max(0, (finite(now.wall, 0) - finite(last.wall, 0)) / 1000);
    var moved = Math.max(0, finite(now.position, 0) - finite(last.position, 0));
    var r = Number(rate);
    r = isFinite(r) && r > 0 ? r : 1;
    return Math.min(moved, Math.max(1, wall * r + 1));
  }

  // A time's whole-second bucket; non-positive and non-finite times are 0.
  function secondBucket(seconds) {
    var n = Number(seconds);
    return isFinite(n) && n > 0 ? Math.round(n) : 0;
  }

  function sameSecondBucket(a, b) {
    return secondBucket(a) === secondBucket(b);
  }

  // GIFs and clips are the same range when both ends share their buckets.
  function sameRangeBuckets(startA, endA, startB, endB) {
    return sameSecondBucket(startA, startB) && sameSecondBucket(endA, endB);
  }

  // A capture's second: the time rounded to the millisecond.
  function captureSecond(seconds) {
    return Math.round(finite(seconds, 0) * 1000) / 1000;
  }

  // A range a GIF (limit 8) or a clip (limit 60) can be made of.
  function rangeWithinLimit(start, end, limit) {
    var a = Number(start);
    var b = Number(end);
    if (!isFinite(a) || !isFinite(b) || !(b > a)) return false;
    return b - a <= limit;
  }

  function pad(n, width) {
    var text = String(n);
    while (text.length < width) text = "0" + text;
    return text;
  }

  // The name part of a capture file: the video's name (else its code)
  // without its last extension, with the characters file systems refuse
  // and control characters replaced by "_".
  function captureFileBaseName(fileName, code) {
    var name = String(fileName === undefined || fileName === null ? "" : fileName).trim() || String(code || "").trim();
    var dot = name.lastIndexOf(".");
    if (dot > 0 && !/[\\/]/.test(name.slice(dot))) name = name.slice(0, dot);
    name = name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, "_").replace(/\s+/g, " ").trim();
    return name || "selvane-capture";
  }

  // "<name>-<hh-mm-ss-mmm>-<yyyymmdd-hhmmss>.png" for a capture at `seconds`
  // taken at the local time `now`.
  function captureUploadFileName(fileName, code, seconds, now) {
    var ms = Math.max(0, Math.round(captureSecond(seconds) * 1000));
    var position = [
      pad(Math.floor(ms / 3600000), 2),
      pad(Math.floor((ms % 3600000) / 60000), 2),
      pad(Math.floor((ms % 60000) / 1000), 2),
      pad(ms % 1000, 3),
    ].join("-");
    var at = now instanceof Date ? now : new Date();
    var stamp =
      pad(at.getFullYear(), 4) + pad(at.getMonth() + 1, 2) + pad(at.getDate(), 2) + "-" +
      pad(at.getHours(), 2) + pad(at.getMinutes(), 2) + pad(at.getSeconds(), 2);
    return captureFileBaseName(fileName, code) + "-" + position + "-" + stamp + ".png";
  }

  window.SelvanePlayerRules = Object.freeze({
    MAX_GIF_DURATION_SECONDS: MAX_GIF_DURATION_SECONDS,
    MAX_CLIP_DURATION_SECONDS: MAX_CLIP_DURATION_SECONDS,
    measurePlayedSeconds: measurePlayedSeconds,
    secondBucket: secondBucket,
    sameSecondBucket: sameSecondBucket,
    sameRangeBuckets: sameRangeBuckets,
    captureSecond: captureSecond,
    rangeWithinLimit: rangeWithinLimit,
    captureFileBaseName: captureFileBaseName,
    captureUploadFileName: captureUploadFileName,
  });
})();
