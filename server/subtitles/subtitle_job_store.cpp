// The subtitle job row and its views; see subtitle_job_store.hpp.
#include "subtitles/subtitle_job_store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane::subtitles {
namespace {

// Trims first, then turns every backslash into "/", so the result can be used as a URL path.
std::string forwardSlashes(std::string_view p) { return replaceAll(trim(p), "\\", "/"); }



// Example: " subtitles\ab\source.vtt" becomes "/thumbnails/subtitles/ab/source.vtt".
std::string thumbnailsURL(std::string_view relativePath) { return "/thumbnails/" + forwardSlashes(relativePath); }

}  // namespace

std::string subtitleBaseRelativeDir(std::string_view stableID) {
    // Backslashes in the joined result become "/", so stored paths use "/" whatever separator
    // joinPath puts in.
    return replaceAll(joinPath("subtitles", trim(stableID)), "\\", "/");
}

std::string subtitleAudioRelativePath(std::string_view stableID) {
    return replaceAll(joinPath(subtitleBaseRelativeDir(stableID), "audio.wav"), "\\", "/");
}

std::string subtitleManifestRelativePath(std::string_view stableID) {
    return replaceAll(joinPath(subtitleBaseRelativeDir(stableID), "manifest.json"), "\\", "/");
}

std::string subtitleProgressRelativePath(std::string_view stableID) {
    return replaceAll(joinPath(subtitleBaseRelativeDir(stableID), "progress.json"), "\\", "/");
}

std::string subtitleTrackRelativePath(std::string_view stableID, std::string_view kind, std::string_view extension) {
    // Example: stable id "ab", kind "english" and extension "vtt" give "subtitles/ab/english.vtt".
    return replaceAll(joinPath(subtitleBaseRelativeDir(stableID), fmt::format("{}.{}", kind, extension)), "\\", "/");
}

// Examples: "ZH-Hans" gives "zh", " Pt-BR" gives "pt", and "e" stays "e".
std::string normalizedSubtitleLanguage(std::string_view code) {
    std::string c = toLower(trim(code));
    if (c.size() < 2) return c;
    if (startsWith(c, "zh")) return "zh";
    if (startsWith(c, "en")) return "en";
    return c.substr(0, 2);
}

std::string subtitleLanguageLabel(std::string_view code) {
    static const std::pair<const char*, const char*> kLabels[] = {
        {"en", "英语"}, {"zh", "中文"}, {"ja", "日语"}, {"ko", "韩语"},
        {"ru", "俄语"}, {"es", "西班牙语"}, {"fr", "法语"}, {"de", "德语"},
    };
    // The code is normalised first, so "en-US" and "EN" both find English. Empty or unlisted codes
    // get the generic original-text label.
    std::string c = normalizedSubtitleLanguage(code);
    for (auto& [k, label] : kLabels)
        if (c == k) return label;
    return "原文";
}

std::string subtitleSourceTrackLabel(std::string_view code) {
    std::string label = subtitleLanguageLabel(code);
    // An unknown language keeps the plain label instead of empty brackets.
    if (label == "原文") return label;
    return "原文（" + label + "）";
}

std::string subtitleDownloadURL(std::string_view srtPath, std::string_view vttPath) {
    // The SRT file is preferred for download, and the WebVTT path is used when no SRT path is
    // stored.
    if (!isBlank(srtPath)) return thumbnailsURL(srtPath);
    return thumbnailsURL(vttPath);
}

std::vector<SubtitleTrackRecord> buildSubtitleTracks(const SubtitleJobRecord* record) {
    std::vector<SubtitleTrackRecord> out;
    if (!record) return out;
    // Kind holds references into *record, so kinds lives no longer than the record. Only the
    // source track takes its language and label from the detected language; the other two are
    // fixed.
    struct Kind {
        const char* kind;
        std::string language;
        std::string label;
        const std::string& vtt;
        const std::string& srt;
    };
    const Kind kinds[] = {
        {"source", normalizedSubtitleLanguage(record->detectedLanguage),
         subtitleSourceTrackLabel(record->detectedLanguage), record->sourceVTTPath, record->sourceSRTPath},
        {"english", "en", "英文", record->englishVTTPath, record->englishSRTPath},
        {"chinese", "zh", "中文", record->chineseVTTPath, record->chineseSRTPath},
    };
    for (const auto& k : kinds) {
        // A kind with no WebVTT path is left out even when it has an SRT path, because the track
        // URL is the WebVTT file.
        if (isBlank(k.vtt)) continue;
        SubtitleTrackRecord t;
        t.kind = k.kind;
        t.language = k.language;
        t.label = k.label;
        t.url = thumbnailsURL(k.vtt);
        t.downloadURL = subtitleDownloadURL(k.srt, k.vtt);
        t.updatedAt = record->updatedAt;
        out.push_back(std::move(t));
    }
    return out;
}

// A null record reads as status missing. A stored message always wins; otherwise the message
// follows the status, and an unlisted status gets the not-yet-generated text.
SubtitleJobState buildSubtitleJobState(const SubtitleJobRecord* record) {
    SubtitleJobState s;
    if (!record) {
        s.status = kStatusMissing;
        s.message = "当前视频还没有生成字幕。";
        return s;
    }
    s.status = record->status;
    s.model = record->model;
    s.detectedLanguage = record->detectedLanguage;
    s.error = record->error;
    s.progressCurrent = record->progressCurrent;
    s.progressTotal = record->progressTotal;
    s.createdAt = record->createdAt;
    s.startedAt = record->startedAt;
    s.updatedAt = record->updatedAt;
    s.finishedAt = record->finishedAt;
    if (!isBlank(record->message)) {
        s.message = record->message;
    } else if (record->status == kStatusFailed) {
        s.message = "字幕生成失败，可重试。";
    } else if (record->status == kStatusRunning) {
        s.message = "后台正在生成字幕。";
    } else if (record->status == kStatusCompleted) {
        s.message = "字幕已生成完成。";
    } else {
        s.message = "当前视频还没有生成字幕。";
    }
    return s;
}

bool subtitleJobOutputsExist(std::string_view thumbsDir, const SubtitleJobRecord* record) {
    for (const auto& t : buildSubtitleTracks(record)) {
        // Removes the "/thumbnails/" prefix that thumbnailsURL added, giving the path relative to
        // thumbsDir. One non-empty regular file is enough for true.
        std::string rel = t.url.substr(std::string_view("/thumbnails/").size());
        std::string path = joinPath(thumbsDir, rel);
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
    }
    return false;
}

std::string subtitleJobBaseRelativeDir(const SubtitleJobRecord& r) {
    // Paths are tried in this fixed order, and the first one that is set decides. Example:
    // "subtitles/ab/audio.wav" gives "subtitles/ab", a bare "audio.wav" gives ".", and "/x.wav"
    // gives "/".
    for (const std::string* p : {&r.audioRelativePath, &r.manifestRelativePath, &r.progressRelativePath,
                                 &r.sourceVTTPath, &r.sourceSRTPath, &r.englishVTTPath, &r.englishSRTPath,
                                 &r.chineseVTTPath, &r.chineseSRTPath}) {
        std::string cleaned = cleanPath(forwardSlashes(*p));
        if (isBlank(*p) || cleaned == ".") continue;
        auto slash = cleaned.rfind('/');
        if (slash == std::string::npos) return ".";
        return slash == 0 ? std::string("/") : cleaned.substr(0, slash);
    }
    return "";
}

json::value SubtitleTrackRecord::toJSON() const {
    json::object o;
    o["kind"] = kind;
    o["language"] = language;
    o["label"] = label;
    o["url"] = url;
    // downloadUrl is omitted when empty; url is always written.
    putOmitEmpty(o, "downloadUrl", downloadURL);
    o["updatedAt"] = timeJSON(updatedAt);
    return o;
}

json::value SubtitleJobState::toJSON() const {
    json::object o;
    o["status"] = status;
    putOmitEmpty(o, "model", model);
    putOmitEmpty(o, "detectedLanguage", detectedLanguage);
    o["message"] = message;
    putOmitEmpty(o, "error", error);
    o["progressCurrent"] = progressCurrent;
    o["progressTotal"] = progressTotal;
    o["createdAt"] = timeJSON(createdAt);
    o["startedAt"] = timeJSON(startedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    // finishedAt appears only once set; the other three times are always written.
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    return o;
}

}  // namespace selvane::subtitles
