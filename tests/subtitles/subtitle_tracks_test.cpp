// Chunking of the manifest, timestamps, segment order and the track files
// made from a progress file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "support/test_util.hpp"
#include "subtitles/subtitle_tracks.hpp"

namespace selvane::subtitles {
namespace {

// Each duration is cut into 300-second chunks, the last clipped to the duration: 650 gives 0-300,
// 300-600, 600-650, while 600 gives exactly two and no empty third. 12.5 gives one short chunk,
// and zero, negative, NaN or infinite durations all fall back to one full 0-300 chunk.
TEST(SubtitleManifest, ChunksOfThreeHundredSeconds) {
    struct Case {
        double duration;
        std::vector<std::pair<double, double>> chunks;
    };
    // NaN only ever appears as an input; the expected bounds are exact numbers, so EXPECT_EQ can
    // compare them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& k : std::vector<Case>{{650, {{0, 300}, {300, 600}, {600, 650}}},
                                           {600, {{0, 300}, {300, 600}}},
                                           {12.5, {{0, 12.5}}},
                                           {0, {{0, 300}}},
                                           {-4, {{0, 300}}},
                                           {nan, {{0, 300}}},
                                           {INFINITY, {{0, 300}}}}) {
        auto m = buildSubtitleManifest("/a.wav", "/ff", k.duration);
        ASSERT_EQ(m.chunks.size(), k.chunks.size()) << k.duration;
        for (size_t i = 0; i < k.chunks.size(); i++) {
            // Chunk indexes are zero-based and follow chunk order.
            EXPECT_EQ(m.chunks[i].index, static_cast<int64_t>(i));
            EXPECT_EQ(m.chunks[i].start, k.chunks[i].first) << k.duration;
            EXPECT_EQ(m.chunks[i].end, k.chunks[i].second) << k.duration;
        }
    }
}

TEST(SubtitleManifest, WrittenJsonReadsBackWithTheFixedModels) {
    // The quotes in the audio path check that the JSON writer escapes strings so they read back
    // unchanged; the model fields are the same whatever the arguments.
    auto m = buildSubtitleManifest("/d/\"a\".wav", "/usr/bin/ffmpeg", 650);
    auto parsed = parseJSON(subtitleManifestJSON(m));
    ASSERT_TRUE(parsed);
    auto& o = parsed->as_object();
    EXPECT_EQ(o.at("audioPath").as_string(), "/d/\"a\".wav");
    EXPECT_EQ(o.at("modelName").as_string(), "medium");
    EXPECT_EQ(o.at("computeType").as_string(), "int8");
    EXPECT_EQ(o.at("translationEnToZh").as_string(), "facebook/nllb-200-distilled-600M");
    EXPECT_EQ(o.at("translationZhToEnFallback").as_string(), "Helsinki-NLP/opus-mt-zh-en");
    EXPECT_EQ(o.at("translationMinAvailableGb").as_int64(), 10);
    ASSERT_EQ(o.at("chunks").as_array().size(), 3u);
    // to_number<double> accepts whichever numeric form the writer used for 650.
    EXPECT_EQ(o.at("chunks").as_array()[2].as_object().at("end").to_number<double>(), 650);
}

// 3725.25 s is 1 h 2 min 5.25 s; 0.0005 comes out as 1 ms, so it is rounded rather than cut; -3 is
// clamped to zero; the caller picks the separator (',' for SRT); 360000 s is 100 hours, and the
// hour field grows past two digits.
TEST(SubtitleTimestamps, RoundedToMillisecondsAndNeverNegative) {
    struct Case {
        double seconds;
        char sep;
        std::string text;
    };
    for (const auto& k : std::vector<Case>{{3725.25, '.', "01:02:05.250"},
                                           {0.0005, '.', "00:00:00.001"},
                                           {-3, '.', "00:00:00.000"},
                                           {1.5, ',', "00:00:01,500"},
                                           {360000, '.', "100:00:00.000"}}) {
        EXPECT_EQ(formatSubtitleTimestamp(k.sep, k.seconds), k.text) << k.seconds;
    }
}

TEST(SubtitleSegments, EmptyTextsDroppedShortOnesStretchedAndOrderStable) {
    // The blank " \r " text is dropped once spaces and carriage returns are trimmed. "first" and
    // "second" both start at 2, and "first" (ending at 3) is placed ahead of "second" (ending at
    // 4) although it came later.
    auto out = normalizedSubtitleSegments({{5, 6, "late"},
                                           {2, 4, "second\r"},
                                           {2, 3, " first "},
                                           {3, 3, "flash"},
                                           {1, 2, " \r "}});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].text, "first");
    EXPECT_EQ(out[1].text, "second");
    EXPECT_EQ(out[2].text, "flash");
    // The zero-length "flash" at 3 is stretched to end 0.8 s later; the end is computed, so it is
    // compared with a floating tolerance.
    EXPECT_DOUBLE_EQ(out[2].end, 3.8);
    EXPECT_EQ(out[3].text, "late");
}

TEST(SubtitleText, WebVTTAndSRTCues) {
    std::vector<SubtitleSegment> s{{1.5, 3, "你好"}, {4, 5.25, "two"}};
    // WebVTT opens with a "WEBVTT" line and uses '.', SRT has no header and uses ','; both number
    // cues from 1, end each cue with a blank line, and pass UTF-8 text through untouched.
    EXPECT_EQ(buildWebVTT(s),
              "WEBVTT\n\n1\n00:00:01.500 --> 00:00:03.000\n你好\n\n2\n00:00:04.000 --> 00:00:05.250\ntwo\n\n");
    EXPECT_EQ(buildSRT(s), "1\n00:00:01,500 --> 00:00:03,000\n你好\n\n2\n00:00:04,000 --> 00:00:05,250\ntwo\n\n");
}

// The cue texts as a track reader sees them: any line holding "-->" opens a
// cue, and the lines after it up to a blank line are its text.
std::vector<std::string> readCueTexts(std::string_view track) {
    std::vector<std::string> cues;
    bool inCue = false;
    for (const auto& line : split(track, "\n")) {
        // The arrow is searched for anywhere in the line, so a cue text holding "-->" would open a
        // false cue here.
        if (line.find("-->") != std::string::npos) {
            cues.emplace_back();
            inCue = true;
        } else if (line.empty()) {
            // A blank line closes the cue; the header and the number lines that follow it are then
            // skipped until the next arrow.
            inCue = false;
        } else if (inCue) {
            // Lines of a multi-line text are joined back with newlines.
            cues.back() += cues.back().empty() ? line : "\n" + line;
        }
    }
    return cues;
}

TEST(SubtitleText, AnArrowInCueTextKeepsTheCueWhole) {
    std::vector<SubtitleSegment> s{{1, 2, "Left --> Right"}, {3, 4, "a-->b--->c"}, {5, 6, "->-- >"}};
    // Each "-->" becomes "→" scanning left to right: in "a-->b--->c" the second arrow leaves its
    // first dash, giving "a→b-→c". "->-- >" holds no exact "-->" and stays as it is.
    std::vector<std::string> want{"Left → Right", "a→b-→c", "->-- >"};
    struct Case {
        const char* format;
        std::string track;
    };
    for (const auto& k : std::vector<Case>{{"WebVTT", buildWebVTT(s)}, {"SRT", buildSRT(s)}}) {
        EXPECT_EQ(readCueTexts(k.track), want) << k.format << ":\n" << k.track;
    }
}

TEST(SubtitleTrackFiles, OnlyKindsWithSegmentsAreWrittenInChunkOrder) {
    selvane::testing::TempDir dir;
    // Chunk 0's source segments arrive out of order, and the English kind has no segments in any
    // chunk.
    std::vector<SubtitleChunkResult> chunks(2);
    chunks[0].index = 0;
    chunks[0].sourceSegments = {{10, 11, "b"}, {1, 2, "a"}};
    chunks[0].chineseSegments = {{1, 2, "甲"}};
    chunks[1].index = 1;
    chunks[1].sourceSegments = {{300, 301, "c"}};
    auto paths = writeSubtitleTracks(dir.path, "stable", chunks);
    ASSERT_TRUE(paths) << paths.error().message();
    // The returned paths carry a "subtitles/stable/" prefix, while the files themselves are read
    // from the folder's root. The empty pair sits where the English tracks go, and no English file
    // is written.
    SubtitleTrackPaths want{"subtitles/stable/source.vtt", "subtitles/stable/source.srt", "", "",
                            "subtitles/stable/chinese.vtt", "subtitles/stable/chinese.srt"};
    EXPECT_EQ(*paths, want);
    EXPECT_FALSE(std::filesystem::exists(dir / "english.vtt"));
    auto vtt = readFile(dir / "source.vtt");
    ASSERT_TRUE(vtt);
    // Segments are sorted within their chunk, and cue numbers keep counting across chunks, so
    // chunk 1's cue is number 3 at 00:05:00.000.
    EXPECT_EQ(*vtt,
              "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\na\n\n2\n00:00:10.000 --> 00:00:11.000\nb\n\n"
              "3\n00:05:00.000 --> 00:05:01.000\nc\n\n");
}

TEST(SubtitleProgressFile, ReadSortsChunksAndCountsDistinctIndexes) {
    selvane::testing::TempDir dir;
    std::string path = dir / "progress.json";
    // A missing progress file counts as no completed chunks.
    EXPECT_EQ(completedSubtitleChunkCountFromPath(path), 0);
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // whole before it is read. Index 1 appears twice, and only its first entry has segments.
    std::ofstream(path) << R"({"version":1,"detectedLanguage":"en","chunks":[
        {"index":1,"start":300,"end":600,"sourceSegments":[{"start":301.5,"end":302,"text":"x"}],
         "englishSegments":[],"chineseSegments":[]},
        {"index":0,"start":0,"end":300,"sourceSegments":[],"englishSegments":[],"chineseSegments":[]},
        {"index":1,"start":300,"end":600,"sourceSegments":[],"englishSegments":[],"chineseSegments":[]}]})";
    auto p = readSubtitleProgress(path);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->detectedLanguage, "en");
    // All three entries are kept and sorted by index. The index-1 entry that came first in the
    // file stays first, which is why chunks[1] has the 301.5 segment; the count gives 2 because it
    // counts distinct indexes.
    ASSERT_EQ(p->chunks.size(), 3u);
    EXPECT_EQ(p->chunks[0].index, 0);
    EXPECT_EQ(p->chunks[1].sourceSegments.at(0).start, 301.5);
    EXPECT_EQ(completedSubtitleChunkCountFromPath(path), 2);
    // Overwrites the file with invalid JSON: the count falls back to 0, and the reader's error
    // carries a fixed prefix.
    std::ofstream(path) << "{broken";
    EXPECT_EQ(completedSubtitleChunkCountFromPath(path), 0);
    EXPECT_TRUE(readSubtitleProgress(path).error().message().starts_with("parse subtitle progress: "));
}

}  // namespace
}  // namespace selvane::subtitles
