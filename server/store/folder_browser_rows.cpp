/*
 * Loads a library's present video files joined with their video's duration, bit rate and update
 * time, as one flat list in a fixed order that the folder tree is built from. One query runs, and
 * each row is copied field by field into an entry.
 */
#include "store/folder_browser_rows.hpp"

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

Result<std::vector<FolderBrowserVideoEntry>> listFolderBrowserVideoEntries(Conn& c, std::string_view libraryPath) {
    std::vector<FolderBrowserVideoEntry> out;
    std::string root = trim(libraryPath);
    // The root is only trimmed, not normalised, so it has to equal library_path as stored. A blank
    // root returns the empty list without touching the database.
    if (root.empty()) return out;
    std::string sql = appendVideoQuarantineExclusion(
        "SELECT f.video_unique_code, f.file_name, f.current_path, f.library_path, f.file_size,"
        " v.duration_seconds, v.bit_rate, v.updated_at"
        " FROM video_files f JOIN videos v ON v.unique_code = f.video_unique_code"
        " WHERE f.missing = 0 AND f.library_path = ?",
        "v");
    // f.id comes last so that two rows with the same path and file name, ignoring case, still have
    // a fixed order between listings.
    sql += " ORDER BY f.current_path COLLATE NOCASE ASC, f.file_name COLLATE NOCASE ASC, f.id ASC";
    RowContexts ctx{"query folder browser videos", "scan folder browser video row", "iterate folder browser videos"};
    auto s = eachRow(c, sql, SqlArgs{root}, ctx, [&](SQLite::Statement& st) -> Status {
        FolderBrowserVideoEntry e;
        e.uniqueCode = st.getColumn(0).getString();
        e.fileName = st.getColumn(1).getString();
        e.currentPath = st.getColumn(2).getString();
        e.libraryPath = st.getColumn(3).getString();
        e.fileSize = st.getColumn(4).getInt64();
        e.durationSeconds = st.getColumn(5).getDouble();
        e.bitRate = st.getColumn(6).getInt64();
        e.updatedAt = Time::parseOrZero(st.getColumn(7).getString());
        out.push_back(std::move(e));
        return ok();
    });
    // Entries pushed before a failing row are dropped: the caller gets only the error.
    if (!s) return fail(s.error());
    return out;
}

}  // namespace selvane::store
