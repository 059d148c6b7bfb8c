// Manifest, progress file and track files; see subtitle_tracks.hpp.
#include "subtitles/subtitle_tracks.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::subtitles {
namespace {

// Serializes the text as a JSON string literal, quotes and escapes included, so paths and names
// with quotes or backslashes stay valid in the hand-written manifest.
std::string jsonText(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// Shortest text that reads back as the same double; finite values only.
std::string jsonNumber(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "0"; }

// Accepts any JSON number kind as a double; a missing field or a non-number gives 0, so a broken
// segment keeps its place with zero times instead of failing the read.
double number(const json::value* v) {
    if (!v) return 0;
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    return 0;
}

// A double is truncated toward zero, e.g. an index of 2.9 reads as 2; missing or non-numeric
// fields give 0.
int64_t integer(const json::value* v) {
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
    if (v->is_double()) return static_cast<int64_t>(v->as_double());
    return 0;
}

std::string text(const json::value* v) {
    if (!v || !v->is_string()) return "";
    return std::string(v->as_string());
}

// Items that are not objects are skipped; missing start, end or text fields become 0, 0 and "".
std::vector<SubtitleSegment> segmentsOf(const json::object& o, std::string_view key) {
    std::vector<SubtitleSegment> out;
    auto* arr = o.if_contains(key);
    if (!arr || !arr->is_array()) return out;
    for (const auto& item : arr->as_array()) {
        if (!item.is_object()) continue;
        const auto& so = item.as_object();
        out.push_back({number(so.if_contains("start")), number(so.if_contains("end")), text(so.if_contains("text"))});
    }
    return out;
}

}  // namespace

// Model and translation settings are fixed here; only the audio path, FFmpeg path and chunk list
// vary. Example: 650 s gives [0,300], [300,600], [600,650]; exactly 600 s gives two chunks, since
// a start of 600 is not below 600.
SubtitleRuntimeManifest buildSubtitleManifest(std::string_view audioPath, std::string_view ffmpegPath,
                                              double durationSeconds) {
    SubtitleRuntimeManifest m;
    m.audioPath = audioPath;
    m.ffmpegPath = ffmpegPath;
    m.modelName = kSubtitleModelName;
    m.computeType = "int8";
    m.threads = 0;
    m.translationEnToZh = "facebook/nllb-200-distilled-600M";
    m.translationEnToZhFallback = "Helsinki-NLP/opus-mt-en-zh";
    m.translationZhToEn = "facebook/nllb-200-distilled-600M";
    m.translationZhToEnFallback = "Helsinki-NLP/opus-mt-zh-en";
    m.translationMinAvailableGb = 10;
    // Without this, an infinite duration would loop forever (every start is below it) and NaN
    // would give no chunks at all.
    if (!std::isfinite(durationSeconds)) {
        m.chunks.push_back({0, 0, kSubtitleChunkSeconds});
        return m;
    }
    double duration = durationSeconds > 0 ? durationSeconds : kSubtitleChunkSeconds;
    for (int64_t i = 0;; i++) {
        double start = kSubtitleChunkSeconds * static_cast<double>(i);
        if (!(start < duration)) break;
        m.chunks.push_back({i, start, std::min(duration, kSubtitleChunkSeconds * static_cast<double>(i + 1))});
    }
    return m;
}

// Non-finite numbers are written as 0 through jsonNumber, since JSON has no NaN or infinity; an
// empty chunk list is written as "[]" on one line.
std::string subtitleManifestJSON(const SubtitleRuntimeManifest& m) {
    std::string out = "{\n";
    out += fmt::format("  \"audioPath\": {},\n", jsonText(m.audioPath));
    out += fmt::format("  \"ffmpegPath\": {},\n", jsonText(m.ffmpegPath));
    out += fmt::format("  \"modelName\": {},\n", jsonText(m.modelName));
    out += fmt::format("  \"computeType\": {},\n", jsonText(m.computeType));
    out += fmt::format("  \"threads\": {},\n", m.threads);
    out += fmt::format("  \"translationEnToZh\": {},\n", jsonText(m.translationEnToZh));
    out += fmt::format("  \"translationEnToZhFallback\": {},\n", jsonText(m.translationEnToZhFallback));
    out += fmt::format("  \"translationZhToEn\": {},\n", jsonText(m.translationZhToEn));
    out += fmt::format("  \"translationZhToEnFallback\": {},\n", jsonText(m.translationZhToEnFallback));
    out += fmt::format("  \"translationMinAvailableGb\": {},\n", m.translationMinAvailableGb);
    if (m.chunks.empty()) {
        out += "  \"chunks\": []\n}";
        return out;
    }
    out += "  \"chunks\": [\n";
    for (size_t i = 0; i < m.chunks.size(); i++) {
        const auto& c = m.chunks[i];
        // Doubled braces are literal braces in fmt; every chunk but the last gets a trailing
        // comma.
        out += fmt::format("    {{\n      \"index\": {},\n      \"start\": {},\n      \"end\": {}\n    }}{}\n", c.index,
                           jsonNumber(c.start), jsonNumber(c.end), i + 1 < m.chunks.size() ? "," : "");
    }
    out += "  ]\n}";
    return out;
}

Status writeSubtitleManifest(const std::string& path, const SubtitleRuntimeManifest& m) {
    if (auto s = runtimeenv::writeFile(path, subtitleManifestJSON(m), 0644); !s)
        return fail(wrap("write subtitle manifest", s.error()));
    return ok();
}

// Only version, detectedLanguage and chunks are read; other keys are ignored and a missing chunks
// array gives none. The sort is stable, so chunks with the same index and start keep their file
// order.
Result<SubtitleProgressFile> readSubtitleProgress(const std::string& path) {
    auto data = readFile(path);
    if (!data) return fail(wrap("read subtitle progress", data.error()));
    SubtitleProgressFile out;
    boost::system::error_code ec;
    json::value doc = json::parse(*data, ec);
    if (ec) return fail(wrap("parse subtitle progress", Error(ec.message())));
    if (!doc.is_object()) return fail(wrap("parse subtitle progress", Error("progress file is not an object")));
    const auto& o = doc.as_object();
    out.version = integer(o.if_contains("version"));
    out.detectedLanguage = text(o.if_contains("detectedLanguage"));
    if (auto* chunks = o.if_contains("chunks"); chunks && chunks->is_array()) {
        for (const auto& item : chunks->as_array()) {
            if (!item.is_object()) continue;
            const auto& co = item.as_object();
            SubtitleChunkResult c;
            c.index = integer(co.if_contains("index"));
            c.start = number(co.if_contains("start"));
            c.end = number(co.if_contains("end"));
            c.sourceSegments = segmentsOf(co, "sourceSegments");
            c.englishSegments = segmentsOf(co, "englishSegments");
            c.chineseSegments = segmentsOf(co, "chineseSegments");
            out.chunks.push_back(std::move(c));
        }
    }
    std::stable_sort(out.chunks.begin(), out.chunks.end(), [](const auto& a, const auto& b) {
        if (a.index != b.index) return a.index < b.index;
        return a.start < b.start;
    });
    return out;
}

// Duplicate indexes count once: indexes 0, 1, 1, 3 give 3. A read or parse failure gives 0 rather
// than an error.
int64_t completedSubtitleChunkCountFromPath(const std::string& path) {
    auto p = readSubtitleProgress(path);
    if (!p) return 0;
    std::set<int64_t> indexes;
    for (const auto& c : p->chunks) indexes.insert(c.index);
    return static_cast<int64_t>(indexes.size());
}

std::vector<SubtitleSegment> normalizedSubtitleSegments(const std::vector<SubtitleSegment>& segments) {
    std::vector<SubtitleSegment> out;
    for (const auto& s : segments) {
        // Carriage returns are removed before trimming, so CRLF text leaves no stray "\r" in cues.
        std::string t = trim(replaceAll(s.text, "\r", ""));
        if (t.empty()) continue;
        SubtitleSegment n{s.start, s.end, std::move(t)};
        // A start of 5 with an end of 5 or 4 gets an end of 5.8.
        if (!(n.start < n.end)) n.end = n.start + 0.8;
        out.push_back(std::move(n));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.end < b.end;
    });
    return out;
}

std::string formatSubtitleTimestamp(char separator, double seconds) {
    if (!(seconds > 0)) seconds = 0;
    auto totalMillis = static_cast<int64_t>(seconds * 1000 + 0.5);
    int64_t hours = totalMillis / 3600000;
    int64_t minutes = totalMillis / 60000 % 60;
    int64_t secs = totalMillis / 1000 % 60;
    int64_t millis = totalMillis % 1000;
    return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", hours, minutes, secs, separator, millis);
}

namespace {

// Cues are numbered from 1 in the order given and each ends with a blank line; segments are not
// re-sorted here.
std::string cueBlocks(const std::vector<SubtitleSegment>& segments, char separator) {
    std::string out;
    for (size_t i = 0; i < segments.size(); i++) {
        const auto& s = segments[i];
        // Readers take any line holding "-->" for a timing line, so an arrow
        // in the text would split the cue.
        out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, formatSubtitleTimestamp(separator, s.start),
                           formatSubtitleTimestamp(separator, s.end), replaceAll(s.text, "-->", "→"));
    }
    return out;
}

}  // namespace

// WebVTT needs the header line and '.' before the milliseconds; SRT has no header and uses ','.
std::string buildWebVTT(const std::vector<SubtitleSegment>& segments) { return "WEBVTT\n\n" + cueBlocks(segments, '.'); }

std::string buildSRT(const std::vector<SubtitleSegment>& segments) { return cueBlocks(segments, ','); }

// Only the base names of the given paths are joined to baseDir. The VTT file is written first, so
// an SRT failure leaves the VTT on disk.
Status writeSubtitlePair(const std::string& baseDir, std::string_view vttPath, std::string_view srtPath,
                         const std::vector<SubtitleSegment>& segments) {
    if (auto s = runtimeenv::writeFile(joinPath(baseDir, runtimeenv::baseName(vttPath)), buildWebVTT(segments), 0644);
        !s)
        return fail(wrap("write subtitle vtt", s.error()));
    if (auto s = runtimeenv::writeFile(joinPath(baseDir, runtimeenv::baseName(srtPath)), buildSRT(segments), 0644); !s)
        return fail(wrap("write subtitle srt", s.error()));
    return ok();
}

// Segments are normalized per chunk and appended in chunk order, with no sort across chunks, so
// the output order relies on the chunks arriving sorted, as readSubtitleProgress returns them.
Result<SubtitleTrackPaths> writeSubtitleTracks(const std::string& baseDir, std::string_view stableID,
                                               const std::vector<SubtitleChunkResult>& chunks) {
    std::vector<SubtitleSegment> lists[3];
    for (const auto& c : chunks) {
        const std::vector<SubtitleSegment>* parts[3] = {&c.sourceSegments, &c.englishSegments, &c.chineseSegments};
        for (int k = 0; k < 3; k++) {
            auto normalized = normalizedSubtitleSegments(*parts[k]);
            lists[k].insert(lists[k].end(), normalized.begin(), normalized.end());
        }
    }
    static constexpr const char* kKinds[3] = {"source", "english", "chinese"};
    SubtitleTrackPaths out;
    for (int k = 0; k < 3; k++) {
        // A kind with no segments gets no files and its two slots are left as they were; written
        // kinds fill slots 0 and 1 for source, 2 and 3 for English, 4 and 5 for Chinese. A failure
        // returns after the earlier kinds' files were already written.
        if (lists[k].empty()) continue;
        std::string vtt = subtitleTrackRelativePath(stableID, kKinds[k], "vtt");
        std::string srt = subtitleTrackRelativePath(stableID, kKinds[k], "srt");
        if (auto s = writeSubtitlePair(baseDir, vtt, srt, lists[k]); !s) return fail(s.error());
        out[2 * k] = vtt;
        out[2 * k + 1] = srt;
    }
    return out;
}

}  // namespace selvane::subtitles
