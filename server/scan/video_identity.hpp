// A video is known by its content, not its path: a sampled SHA-256 of the
// file (size plus at most five 64 KiB blocks, so huge files cost the same as
// small ones), a stable id scoped to the library, and the unique code that
// names the video outside the database. Also the scan's incremental
// decision over the library's stored videos: unchanged (path, size and
// modification time agree, no read at all), known content, or new.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/scanner_store.hpp"

namespace selvane::scan {

inline constexpr int64_t kFingerprintBlockSize = 65536;

// Ascending, distinct offsets of the sampled blocks.
std::vector<int64_t> sampleOffsets(int64_t size);

struct VideoFingerprint {
    std::string fingerprint;  // 64 lower-case hex digits
    int64_t size = 0;
    Time fileCreatedAt;  // normalised with the modification time
    Time modTime;        // UTC
};
// Errors: "open video: ", "stat video: ", "seek video sample: ",
// "read video sample: " followed by the cause.
Result<VideoFingerprint> fingerprintVideo(const std::string& path);

// SHA-256 of "library:<root>\ncontent:<fingerprint>"; the trimmed fingerprint
// when either is blank.
std::string libraryScopedStableID(std::string_view rootPath, std::string_view fingerprint);
// "VID-" and the first 12 characters of the stable id in upper case.
std::string uniqueCodeForStableID(std::string_view stableID);

enum class ScanDecision { Unchanged = 0, KnownContent = 1, NewOrChanged = 2 };
struct IncrementalDecision {
    ScanDecision decision = ScanDecision::NewOrChanged;
    store::ScanVideoPtr video;  // none for NewOrChanged
};
// A blank stable id never answers known content.
IncrementalDecision decideIncrementalScan(const store::LibraryScanVideoIndex& index, const std::string& path,
                                          int64_t size, const Time& modTime, std::string_view stableID);

// Known content found at another path leaves the video at its stored path
// when that file still exists and the found copy is not newer.
bool shouldPreserveStableVideoPath(const store::ScanLibraryVideoRecord* rec, std::string_view foundPath,
                                   const Time& foundCreatedAt);

// Puts the record under path (dropping its old path) and its stable id.
void rememberScanVideo(store::LibraryScanVideoIndex& index, const store::ScanVideoPtr& rec, const std::string& path);

}  // namespace selvane::scan
