// Column lists and row scanners shared by the stores that list videos (the
// video, playback, multi-player and like stores), so every page reads a
// video's columns in the same order.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "store/db.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"
#include "store/video_records.hpp"

namespace selvane::store {

// The eight summary columns (unique code .. updated at, in the order of
// VideoSummaryFields) starting at column first.
inline void scanVideoSummaryFields(SQLite::Statement& st, int first, VideoSummaryFields& v) {
    v.uniqueCode = colText(st, first);
    v.fileName = colText(st, first + 1);
    v.currentPath = colText(st, first + 2);
    v.libraryPath = colText(st, first + 3);
    v.fileSize = st.getColumn(first + 4).getInt64();
    v.durationSeconds = st.getColumn(first + 5).getDouble();
    v.bitRate = st.getColumn(first + 6).getInt64();
    v.updatedAt = Time::parseOrZero(colText(st, first + 7));
}
constexpr const char* kVideoSummaryColumns =
    "v.unique_code, v.file_name, v.current_path, v.library_path, v.file_size, v.duration_seconds, v.bit_rate, "
    "v.updated_at";

// " FROM <table> <alias> JOIN videos v ... WHERE ..." of the per-video
// activity pages (playback history, multi-player history, likes): present
// videos only, of one library when libraryPath is not blank, with the slot 1
// thumbnail joined as t when asked.
inline std::string presentVideoActivityFrom(std::string_view table, std::string_view alias,
                                            std::string_view libraryPath, SqlArgs& args,
                                            bool withSlot1Thumbnail = false) {
    std::string sql = appendVideoQuarantineExclusion(
        fmt::format(" FROM {0} {1} JOIN videos v ON v.unique_code = {1}.video_unique_code{2} WHERE v.missing = 0",
                    table, alias,
                    withSlot1Thumbnail ? " LEFT JOIN thumbnails t ON t.video_id = v.id AND t.slot = 1" : ""),
        "v");
    std::string lib = trim(libraryPath);
    if (!lib.empty()) {
        sql += " AND v.library_path = ?";
        args.emplace_back(lib);
    }
    return sql;
}

// Row fields of a videoRecord from videoColumnsSelect().
void scanVideoRow(SQLite::Statement& st, videoRecord& v);
const char* videoColumnsSelect();
// The column of videoColumnsSelect() that holds the row id.
constexpr int kVideoColumnsRowID = 10;
// Thumbnails, cover and tags of a page of records, one query each.
Status completeVideoPage(Conn& c, std::vector<videoRecord>& videos);

// Chunks of an IN list, small enough for SQLite's variable limit.
constexpr size_t kInChunk = 500;

}  // namespace selvane::store
