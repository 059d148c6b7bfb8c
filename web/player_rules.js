// Rules the desktop and the phone player share, so that both report the
// same watched time, treat the same saved assets as duplicates and make
// the same files: the played-seconds measure of the heartbeats, the
// whole-second buckets of captures, GIFs and clips (the server answers 409
// by the same buckets), the GIF and clip length limits, the file name of an
// uploaded capture, the order of a video's saved assets, the clip job state,
// the one-vote-per-page rule of likes and the sign of an original whose
// picture the browser cannot show.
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

  function zeroPad(n, width) {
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
      zeroPad(Math.floor(ms / 3600000), 2),
      zeroPad(Math.floor((ms % 3600000) / 60000), 2),
      zeroPad(Math.floor((ms % 60000) / 1000), 2),
      zeroPad(ms % 1000, 3),
    ].join("-");
    var at = now instanceof Date ? now : new Date();
    var stamp =
      zeroPad(at.getFullYear(), 4) + zeroPad(at.getMonth() + 1, 2) + zeroPad(at.getDate(), 2) + "-" +
      zeroPad(at.getHours(), 2) + zeroPad(at.getMinutes(), 2) + zeroPad(at.getSeconds(), 2);
    return captureFileBaseName(fileName, code) + "-" + position + "-" + stamp + ".png";
  }

  function trimmed(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  function isCaptureFrame(frame) {
    return Boolean(frame) && trimmed(frame.kind).toLowerCase() === "capture";
  }

  // A saved capture in the bucket of `seconds`.
  function findCaptureAt(frames, seconds) {
    return (Array.isArray(frames) ? frames : []).filter(function (frame) {
      return isCaptureFrame(frame) && sameSecondBucket(frame.captureSecond, seconds);
    })[0] || null;
  }

  // A saved GIF or clip whose ends share the buckets of start and end.
  function findRange(list, start, end) {
    return (Array.isArray(list) ? list : []).filter(function (item) {
      return item && sameRangeBuckets(item.startSecond, item.endSecond, start, end);
    })[0] || null;
  }

  // A new GIF (limit 8) or clip (limit 60) of start..end can be asked for.
  function rangeReady(start, end, limit, list) {
    if (start === null || end === null || start === undefined || end === undefined) return false;
    return rangeWithinLimit(start, end, limit) && !findRange(list, start, end);
  }

  function compareText(a, b) {
    var ta = trimmed(a);
    var tb = trimmed(b);
    return ta === tb ? 0 : ta < tb ? -1 : 1;
  }

  // Frames with an address, by second, then kind, then slot.
  function sortFrames(frames) {
    return (Array.isArray(frames) ? frames : [])
      .filter(function (f) {
        return f && trimmed(f.url);
      })
      .sort(function (a, b) {
        var d = finite(a.captureSecond, 0) - finite(b.captureSecond, 0);
        if (d !== 0) return d;
        var k = compareText(a.kind, b.kind);
        return k !== 0 ? k : finite(a.slot, 0) - finite(b.slot, 0);
      });
  }

  // GIFs or clips with an address, by start second, then creation text.
  function sortRanges(list) {
    return (Array.isArray(list) ? list : [])
      .filter(function (r) {
        return r && trimmed(r.url);
      })
      .sort(function (a, b) {
        var d = finite(a.startSecond, 0) - finite(b.startSecond, 0);
        return d !== 0 ? d : compareText(a.createdAt, b.createdAt);
      });
  }

  // The clip state of a video as the state route and the clip route give it.
  function normalizeClipState(raw) {
    var data = raw && typeof raw === "object" ? raw : {};
    var job = data.job && typeof data.job === "object" ? data.job : {};
    var total = finite(job.progressTotal, 0);
    return {
      videoCode: trimmed(data.videoCode),
      clip: data.clip && typeof data.clip === "object" && trimmed(data.clip.url) ? data.clip : null,
      job: {
        status: trimmed(job.status).toLowerCase() || "missing",
        message: trimmed(job.message),
        error: trimmed(job.error),
        startSecond: finite(job.startSecond, 0),
        endSecond: finite(job.endSecond, 0),
        durationSeconds: finite(job.durationSeconds, 0),
        progressCurrent: finite(job.progressCurrent, 0),
        progressTotal: total > 0 ? total : 100,
        createdAt: trimmed(job.createdAt),
        startedAt: trimmed(job.startedAt),
        updatedAt: trimmed(job.updatedAt),
        finishedAt: trimmed(job.finishedAt),
      },
    };
  }

  function clipJobActive(state) {
    var status = state && state.job ? state.job.status : "";
    return status === "pending" || status === "running";
  }

  // Some browsers load a file whose video codec they lack without a media
  // error: the metadata arrives, the sound plays and the picture stays 0 x 0.
  // The server's probe (`original`, a playback option) says whether the file
  // has a picture at all.
  function pictureMissing(original, video) {
    if (!original || !(finite(original.width, 0) > 0 || finite(original.height, 0) > 0)) return false;
    return !(video && video.videoWidth > 0 && video.videoHeight > 0);
  }

  // A page adds one vote ("idle" -> "liked" or "disliked") and may take it
  // back once; then it is "locked" until reloaded. A dislike needs a like
  // to take away.
  function voteAllowed(state, like, likeCount) {
    if (like) return state === "idle" || state === "disliked";
    return (state === "idle" || state === "liked") && Number(likeCount) > 0;
  }

  function nextVoteState(state, like) {
    if (like) return state === "disliked" ? "locked" : "liked";
    return state === "liked" ? "locked" : "disliked";
  }

  // A captured frame as a PNG blob, with the players' texts for a canvas the
  // browser will not encode (a picture from another origin taints it).
  function canvasToPngBlob(canvas) {
    return new Promise(function (resolve, reject) {
      try {
        canvas.toBlob(function (blob) {
          if (blob) resolve(blob);
          else reject(new Error("生成截图文件失败。"));
        }, "image/png");
      } catch (err) {
        reject(new Error(err && err.name === "SecurityError" ? "当前视频流不允许直接截图。" : "生成截图文件失败。"));
      }
    });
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
    isCaptureFrame: isCaptureFrame,
    findCaptureAt: findCaptureAt,
    findRange: findRange,
    rangeReady: rangeReady,
    sortFrames: sortFrames,
    sortRanges: sortRanges,
    normalizeClipState: normalizeClipState,
    clipJobActive: clipJobActive,
    voteAllowed: voteAllowed,
    nextVoteState: nextVoteState,
    canvasToPngBlob: canvasToPngBlob,
    pictureMissing: pictureMissing,
  });
})();
