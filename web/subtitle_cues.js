// Reading a WebVTT or SRT track as timed lines for the subtitle pages:
// header, note, style and region blocks are skipped, markup tags and
// position codes are dropped and entities decoded into plain text, which
// the pages only ever put into textContent. A file without any cue is read
// as its plain lines.
(function () {
  "use strict";
  if (window.SelvaneSubtitleCues) return;

  var SKIPPED_BLOCK = /^(WEBVTT|NOTE|STYLE|REGION)/i;
  var NAMED_ENTITIES = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'", nbsp: "\u00a0" };

  function decodeEntities(value) {
    return value.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, function (whole, name) {
      if (name.charAt(0) === "#") {
        var code = name.charAt(1).toLowerCase() === "x" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
      }
      var lower = name.toLowerCase();
      return Object.prototype.hasOwnProperty.call(NAMED_ENTITIES, lower) ? NAMED_ENTITIES[lower] : whole;
    });
  }

  function cleanLine(line) {
    var stripped = line.replace(/<[^>]*>/g, " ").replace(/\{\\an\d\}/g, " ").replace(/\s+/g, " ").trim();
    return decodeEntities(stripped).trim();
  }

  // "hh:mm:ss.mmm" (or with a comma) to seconds; anything else is NaN.
  function parseTime(value) {
    var parts = String(value || "").replace(",", ".").split(":");
    if (parts.length !== 3) return NaN;
    if (!parts.every(function (p) { return /^\d+(\.\d+)?$/.test(p); })) return NaN;
    return Number(parts[0]) * 3600 + Number(parts[1]) * 60 + Number(parts[2]);
  }

  function firstWord(value) {
    return value.trim().split(/\s+/)[0] || "";
  }

  // Returns {cues: [{start, end, text}], plainText}.
  function parse(content) {
    var normalized = String(content || "").replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n").trim();
    var cues = [];
    normalized.split(/\n{2,}/).forEach(function (block) {
      var lines = block.split("\n").map(function (l) { return l.trim(); }).filter(Boolean);
      if (!lines.length) return;
      if (SKIPPED_BLOCK.test(lines[0]) || lines[0].indexOf("X-TIMESTAMP-MAP=") === 0) return;
      var timing = lines.findIndex(function (l) { return l.indexOf("-->") >= 0; });
      if (timing < 0) return;
      var sides = lines[timing].split("-->");
      var start = parseTime(firstWord(sides[0]));
      var end = parseTime(firstWord(sides[1] || ""));
      var texts = lines.slice(timing + 1).filter(function (l) { return l.indexOf("-->") < 0; }).map(cleanLine).filter(Boolean);
      if (!texts.length || !isFinite(start) || !isFinite(end)) return;
      cues.push({ start: start, end: end, text: texts.join("\n") });
    });
    var plainText = cues.length ? "" : normalized.split("\n").map(cleanLine).filter(Boolean).join("\n");
    return { cues: cues, plainText: plainText };
  }

  function two(n) {
    return String(n).padStart(2, "0");
  }

  // "00:01:05" or, with milliseconds, "00:01:05.250".
  function formatTime(seconds) {
    var totalMs = Math.max(0, Math.round(Number(seconds) * 1000)) || 0;
    var ms = totalMs % 1000;
    var whole = Math.floor(totalMs / 1000);
    var label = two(Math.floor(whole / 3600)) + ":" + two(Math.floor((whole % 3600) / 60)) + ":" + two(whole % 60);
    return ms > 0 ? label + "." + String(ms).padStart(3, "0") : label;
  }

  var KIND_ORDER = { source: 0, english: 1, chinese: 2 };

  // Source, English, Chinese, then any other kind, each keeping its place.
  function sortTracks(tracks) {
    return (Array.isArray(tracks) ? tracks : []).map(function (track, index) { return { track: track, index: index }; })
      .sort(function (a, b) {
        var ka = Object.prototype.hasOwnProperty.call(KIND_ORDER, a.track.kind) ? KIND_ORDER[a.track.kind] : 3;
        var kb = Object.prototype.hasOwnProperty.call(KIND_ORDER, b.track.kind) ? KIND_ORDER[b.track.kind] : 3;
        return ka - kb || a.index - b.index;
      })
      .map(function (item) { return item.track; });
  }

  window.SelvaneSubtitleCues = Object.freeze({ parse: parse, parseTime: parseTime, formatTime: formatTime, sortTracks: sortTracks });
})();
