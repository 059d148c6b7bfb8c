// The stored name categories of a library: the reader that classifies the
// present videos for a rebuild, the replace that stores a rebuild's result
// (two tables, replaced whole for a library in one transaction, so readers
// see the old set or the new one, never a mix), and the readers behind the
// category pages. Every reader returns present videos only: not missing,
// not quarantined, in the library. Members whose videos went away since the
// last rebuild stay stored and are hidden here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "tags/video_name_classifier.hpp"

namespace selvane::tags {

struct CategoryVideoRecord {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    Time updatedAt;
    std::string coverThumbnailUrl;
    std::vector<std::string> thumbnailUrls;
    std::string categoryKey;
    std::string categoryLabel;

    json::value toJSON() const;
};

// One category to store; never sent.
struct VideoNameCategoryGroup {
    std::string categoryKey;
    std::string label;
    std::vector<std::string> videoCodes;
};

// The library's present videos by file name (NOCASE) then id, each with
// its classifier key and label; no thumbnails. A blank path lists nothing.
Result<std::vector<CategoryVideoRecord>> listVideosByNameCategory(store::Conn& c, std::string_view libraryPath);
// Replaces the library's categories and members with the groups, all rows
// stamped with now. Any failure (a repeated key, a repeated code, a code
// without a video) rolls back and leaves the previous set.
Status replaceLibraryVideoNameCategories(store::Conn& c, std::string_view libraryPath,
                                         const std::vector<VideoNameCategoryGroup>& groups, const Time& now);
// Deletes the library's categories (their members go with them) on the
// library deletion's transaction; "delete video name categories for
// <library>: <cause>".
Status deleteLibraryNameCategories(store::Conn& tx, const std::string& libraryPath);
// By stored count descending, label (ASCII case folded), key.
Result<std::vector<VideoNameCategoryRecord>> listStoredVideoNameCategories(store::Conn& c,
                                                                          std::string_view libraryPath);
Result<int64_t> countStoredVideosByNameCategory(store::Conn& c, std::string_view libraryPath,
                                                std::string_view categoryKey);
// The category's present videos (every category's for a blank key) with
// thumbnails and cover; cut to limit rows after offset when limit > 0.
Result<std::vector<CategoryVideoRecord>> listVideosByStoredNameCategoryPage(store::Conn& c,
                                                                           std::string_view libraryPath,
                                                                           std::string_view categoryKey,
                                                                           int64_t limit, int64_t offset);
struct FirstCategoryVideo {
    CategoryVideoRecord video;
    bool found = false;
};
Result<FirstCategoryVideo> loadFirstStoredNameCategoryVideo(store::Conn& c, std::string_view libraryPath,
                                                            std::string_view categoryKey);
// The first video of each category in the order given; categories without
// a present video are skipped.
Result<std::vector<CategoryVideoRecord>> listFirstVideosByStoredNameCategories(
    store::Conn& c, std::string_view libraryPath, const std::vector<VideoNameCategoryRecord>& categories);

}  // namespace selvane::tags
