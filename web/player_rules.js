// Rules the desktop and the phone player share, so that both report the
// same watched time and treat the same saved assets as duplicates: the
// played-seconds measure of the heartbeats and the whole-second buckets of
// captures, GIFs and clips (the server answers 409 by the same buckets).
(function () {
  "use strict";
  if (window.SelvanePlayerRules) return;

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

  window.SelvanePlayerRules = Object.freeze({
    measurePlayedSeconds: measurePlayedSeconds,
    secondBucket: secondBucket,
    sameSecondBucket: sameSecondBucket,
    sameRangeBuckets: sameRangeBuckets,
    captureSecond: captureSecond,
  });
})();
