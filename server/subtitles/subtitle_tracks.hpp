// The files of a subtitle job besides the audio: the chunk manifest the
// transcription script works through, the progress file it leaves (read back
// here), and the WebVTT and SRT tracks made from that file. The script cuts
// 300-second chunks from the whole audio, so an interrupted job loses at most
// the chunk in progress; the progress file is the only record of finished
// chunks and is never deleted here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "subtitles/subtitle_job_store.hpp"

namespace selvane::subtitles {

inline constexpr double kSubtitleChunkSeconds = 300;

struct SubtitleRuntimeChunk {
    int64_t index = 0;
    double start = 0;
    double end = 0;
};

struct SubtitleRuntimeManifest {
    std::string audioPath;
    std::string ffmpegPath;
    std::string modelName;
    std::string computeType;
    int64_t threads = 0;
    std::string translationEnToZh;
    std::string translationEnToZhFallback;
    std::string translationZhToEn;
    std::string translationZhToEnFallback;
    int64_t translationMinAvailableGb = 0;
    std::vector<SubtitleRuntimeChunk> chunks;
};

struct SubtitleSegment {
    double start = 0;
    double end = 0;
    std::string text;
};

struct SubtitleChunkResult {
    int64_t index = 0;
    double start = 0;
    double end = 0;
    std::vector<SubtitleSegment> sourceSegments;
    std::vector<SubtitleSegment> englishSegments;
    std::vector<SubtitleSegment> chineseSegments;
};

struct SubtitleProgressFile {
    int64_t version = 0;
    std::string detectedLanguage;
    std::vector<SubtitleChunkResult> chunks;  // by index, then start
};

// 300-second chunks over the duration; a duration not above 0 counts as 300,
// one that is not finite gives the single chunk [0, 300].
SubtitleRuntimeManifest buildSubtitleManifest(std::string_view audioPath, std::string_view ffmpegPath,
                                              double durationSeconds);
// JSON with two-space indentation, mode 0644. "write subtitle manifest: <cause>".
std::string subtitleManifestJSON(const SubtitleRuntimeManifest& m);
Status writeSubtitleManifest(const std::string& path, const SubtitleRuntimeManifest& m);

// "read subtitle progress: <cause>", "parse subtitle progress: <cause>".
Result<SubtitleProgressFile> readSubtitleProgress(const std::string& path);
// Distinct finished chunk indexes; 0 for a missing or broken file.
int64_t completedSubtitleChunkCountFromPath(const std::string& path);

// Texts without carriage returns, trimmed, empty ones dropped; an end not
// after the start becomes start + 0.8 s; sorted stably by start, then end.
std::vector<SubtitleSegment> normalizedSubtitleSegments(const std::vector<SubtitleSegment>& segments);
// "HH:MM:SS<sep>mmm"; negative seconds are 0, hours are not capped.
std::string formatSubtitleTimestamp(char separator, double seconds);
// Numbered cues; a "-->" inside a cue's text is written "→" so that no reader
// takes the line for a timing line.
std::string buildWebVTT(const std::vector<SubtitleSegment>& segments);
std::string buildSRT(const std::vector<SubtitleSegment>& segments);

// Writes "<dir>/<base of vttPath>" then "<dir>/<base of srtPath>".
// "write subtitle vtt: <cause>", "write subtitle srt: <cause>".
Status writeSubtitlePair(const std::string& baseDir, std::string_view vttPath, std::string_view srtPath,
                         const std::vector<SubtitleSegment>& segments);
// The six relative paths, "" for kinds without segments; all "" on failure.
Result<SubtitleTrackPaths> writeSubtitleTracks(const std::string& baseDir, std::string_view stableID,
                                               const std::vector<SubtitleChunkResult>& chunks);

}  // namespace selvane::subtitles
