// Name category rows; see name_category_store.hpp.
#include "tags/name_category_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "core/text.hpp"
#include "store/row_reader.hpp"
#include "store/video_code_reads.hpp"
#include "store/video_query.hpp"
#include "store/video_store.hpp"

namespace selvane::tags {

namespace {

// Columns 0 to 7 of every stored-member query, in the order readVideoColumns reads them. Changing
// this list means changing that reader and the category key and label indexes 8 and 9 used by the
// callers.
constexpr const char* kVideoColumns =
    "v.unique_code, v.file_name, v.current_path, v.library_path, v.file_size, v.duration_seconds, v.bit_rate, "
    "v.updated_at";

// Copies columns 0 to 7, positionally, into a record and leaves the thumbnails, cover and category
// fields empty for the caller. The text in column 7 goes through Time::parseOrZero, so its result
// is what a row's updatedAt becomes.
CategoryVideoRecord readVideoColumns(SQLite::Statement& st) {
    CategoryVideoRecord r;
    r.uniqueCode = st.getColumn(0).getString();
    r.fileName = st.getColumn(1).getString();
    r.currentPath = st.getColumn(2).getString();
    r.libraryPath = st.getColumn(3).getString();
    r.fileSize = st.getColumn(4).getInt64();
    r.durationSeconds = st.getColumn(5).getDouble();
    r.bitRate = st.getColumn(6).getInt64();
    r.updatedAt = Time::parseOrZero(st.getColumn(7).getString());
    return r;
}

// The members of the library's category (of all its categories for a blank
// key) whose videos are present.
std::string storedMembersQuery(bool oneKey) {
    // COALESCE turns a null category key or label into an empty string. Callers bind the library
    // path first, then the key only when oneKey adds the second placeholder. Requiring
    // v.library_path to equal c.library_path and v.missing = 0 is what hides members whose video
    // moved away or went missing since the rebuild.
    std::string sql = fmt::format(
        "SELECT {}, COALESCE(c.category_key, ''), COALESCE(c.label, '') FROM video_name_category_members m "
        "JOIN video_name_categories c ON c.id = m.category_id{} "
        "WHERE c.library_path = ?{} AND v.library_path = c.library_path AND v.missing = 0",
        kVideoColumns, store::joinVideoByCode("v", "m.video_unique_code"), oneKey ? " AND c.category_key = ?" : "");
    // The quarantine exclusion is added before ORDER BY, and ORDER BY comes last so callers can
    // append LIMIT. v.id breaks ties between equal file names so pages do not overlap.
    return store::appendVideoQuarantineExclusion(std::move(sql), "v") +
           " ORDER BY v.file_name COLLATE NOCASE ASC, v.id ASC";
}

// Fills one record's thumbnail list and cover URL; either look-up failing returns its error with
// the record half filled. The cover's relative path has backslashes turned into slashes, so
// "a\b.jpg" becomes "/thumbnails/a/b.jpg". With no cover, coverThumbnailUrl stays empty and toJSON
// leaves it out.
Status completeThumbnails(store::Conn& c, CategoryVideoRecord& r) {
    auto thumbs = store::listThumbnails(c, r.uniqueCode);
    if (!thumbs) return fail(thumbs.error());
    r.thumbnailUrls = std::move(*thumbs);
    auto cover = store::loadCoverThumbnailData(c, r.uniqueCode);
    if (!cover) return fail(cover.error());
    if (cover->found) r.coverThumbnailUrl = "/thumbnails/" + replaceAll(cover->relativePath, "\\", "/");
    return ok();
}

}  // namespace

// coverThumbnailUrl and thumbnailUrls are left out when empty, while categoryKey and categoryLabel
// are always written, even as empty strings.
json::value CategoryVideoRecord::toJSON() const {
    json::object o;
    o["uniqueCode"] = uniqueCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    o["libraryPath"] = libraryPath;
    o["fileSize"] = fileSize;
    o["durationSeconds"] = durationSeconds;
    o["bitRate"] = bitRate;
    o["updatedAt"] = timeJSON(updatedAt);
    putOmitEmpty(o, "coverThumbnailUrl", coverThumbnailUrl);
    if (!thumbnailUrls.empty()) o["thumbnailUrls"] = stringList(thumbnailUrls);
    o["categoryKey"] = categoryKey;
    o["categoryLabel"] = categoryLabel;
    return o;
}

// Reads the rows through listPresentVideosByName, which is given the three error contexts for
// query, scan and iteration. It then moves each row's fields into a record and classifies it here;
// the stored category tables are not read.
Result<std::vector<CategoryVideoRecord>> listVideosByNameCategory(store::Conn& c, std::string_view libraryPath) {
    std::vector<CategoryVideoRecord> out;
    if (isBlank(libraryPath)) return out;
    auto videos = store::listPresentVideosByName(c, libraryPath,
                                                 {fmt::format("query category videos for {}", libraryPath),
                                                  "scan category video row", "iterate category video rows"});
    if (!videos) return fail(videos.error());
    out.reserve(videos->size());
    for (auto& v : *videos) {
        CategoryVideoRecord r;
        r.uniqueCode = std::move(v.uniqueCode);
        r.fileName = std::move(v.fileName);
        r.currentPath = std::move(v.currentPath);
        r.libraryPath = std::move(v.libraryPath);
        r.fileSize = v.fileSize;
        r.durationSeconds = v.durationSeconds;
        r.bitRate = v.bitRate;
        r.updatedAt = v.updatedAt;
        // classifyVideoNameCategory returns a key and label pair, unpacked straight into the
        // record.
        std::tie(r.categoryKey, r.categoryLabel) = classifyVideoNameCategory(r.fileName, r.currentPath, r.libraryPath);
        out.push_back(std::move(r));
    }
    return out;
}

// The path is copied into a std::string because the lambda and the error texts use it after the
// string_view's source could be gone. The stamp is formatted once so every category and member row
// of this rebuild carries the same created_at and updated_at.
Status replaceLibraryVideoNameCategories(store::Conn& conn, std::string_view libraryPath,
                                         const std::vector<VideoNameCategoryGroup>& groups, const Time& now) {
    std::string path(libraryPath);
    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        conn, store::TxMode::immediate,
        [&](store::Conn& c) -> Status {
            // The library's old categories are deleted before any insert, so a rebuild that keeps
            // a key does not meet its previous row.
            auto del = store::sqlGuard(fmt::format("delete name categories for {}", path), [&] {
                SQLite::Statement st(c.sql(), "DELETE FROM video_name_categories WHERE library_path = ?");
                st.bind(1, path);
                st.exec();
            });
            if (!del) return fail(del.error());
            for (const auto& g : groups) {
                // video_count stores the group's code count as of this rebuild. The readers below
                // filter to present videos, so the number of videos they return can later be
                // smaller.
                auto id = store::sqlGuard(fmt::format("insert name category {} for {}", g.categoryKey, path), [&] {
                    SQLite::Statement st(c.sql(),
                                         "INSERT INTO video_name_categories (library_path, category_key, label, "
                                         "video_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
                    st.bind(1, path);
                    st.bind(2, g.categoryKey);
                    st.bind(3, g.label);
                    st.bind(4, static_cast<int64_t>(g.videoCodes.size()));
                    st.bind(5, stamp);
                    st.bind(6, stamp);
                    st.exec();
                    // The new category id comes from the last insert row id on this connection and
                    // is needed to bind each member row. A value of 0 or less is refused below.
                    return c.sql().getLastInsertRowid();
                });
                if (!id) return fail(id.error());
                if (*id <= 0) return fail(wrap(fmt::format("read inserted name category id for {}", g.categoryKey),
                                               Error("no row id")));
                // Each member row points at the id just inserted. A failed insert returns from the
                // lambda, and withTx does not commit.
                for (const auto& code : g.videoCodes) {
                    auto member = store::sqlGuard(
                        fmt::format("insert name category member {} -> {}", g.categoryKey, code), [&] {
                            SQLite::Statement st(c.sql(),
                                                 "INSERT INTO video_name_category_members (category_id, "
                                                 "video_unique_code, created_at, updated_at) VALUES (?, ?, ?, ?)");
                            st.bind(1, *id);
                            st.bind(2, code);
                            st.bind(3, stamp);
                            st.bind(4, stamp);
                            st.exec();
                        });
                    if (!member) return fail(member.error());
                }
            }
            return ok();
        },
        "begin replace name categories transaction", fmt::format("commit replace name categories for {}", path));
}

// The count of deleted rows from execChanges is dropped, so a library with no categories still
// succeeds.
Status deleteLibraryNameCategories(store::Conn& tx, const std::string& libraryPath) {
    auto n = store::execChanges(tx, "DELETE FROM video_name_categories WHERE library_path = ?", {libraryPath},
                                fmt::format("delete video name categories for {}", libraryPath));
    if (!n) return fail(n.error());
    return ok();
}

// A blank path returns an empty list without a query. Ties on count and on folded label fall to
// category_key, which keeps the order fixed between calls.
Result<std::vector<VideoNameCategoryRecord>> listStoredVideoNameCategories(store::Conn& c,
                                                                          std::string_view libraryPath) {
    std::vector<VideoNameCategoryRecord> out;
    if (isBlank(libraryPath)) return out;
    std::string path(libraryPath);
    auto s = store::eachRow(
        c,
        "SELECT category_key, label, video_count FROM video_name_categories WHERE library_path = ? "
        "ORDER BY video_count DESC, label COLLATE NOCASE ASC, category_key ASC",
        {path},
        {fmt::format("query stored name categories for {}", path),
         fmt::format("scan stored name category row for {}", path),
         fmt::format("iterate stored name categories for {}", path)},
        [&](SQLite::Statement& st) -> Status {
            // Brace order (key, label, count) follows the field order of VideoNameCategoryRecord.
            out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64()});
            return ok();
        });
    if (!s) return fail(s.error());
    return out;
}

// Counts the category's present, unquarantined members in the same library by the same filters as
// storedMembersQuery, so it matches the paged list's full length rather than the stored
// video_count. A blank path or key gives 0 with no query.
Result<int64_t> countStoredVideosByNameCategory(store::Conn& c, std::string_view libraryPath,
                                                std::string_view categoryKey) {
    if (isBlank(libraryPath) || isBlank(categoryKey)) return int64_t{0};
    std::string sql = store::appendVideoQuarantineExclusion(
        "SELECT COUNT(*) FROM video_name_category_members m "
        "JOIN video_name_categories c ON c.id = m.category_id" +
            store::joinVideoByCode("v", "m.video_unique_code") +
            " WHERE c.library_path = ? AND c.category_key = ? AND v.library_path = c.library_path AND v.missing = 0",
        "v");
    int64_t n = 0;
    // COUNT(*) yields a row even when nothing matches, so n is set to 0 in that case, not left
    // unread.
    auto found = store::oneRow(c, sql, {std::string(libraryPath), std::string(categoryKey)},
                               fmt::format("count stored category videos for {}/{}", libraryPath, categoryKey),
                               [&](SQLite::Statement& st) { n = st.getColumn(0).getInt64(); });
    if (!found) return fail(found.error());
    return n;
}

// Placeholder order is library path, then the key when one is given, then limit and offset. With
// limit 20 and offset 40 the rows 41 to 60 of the name order come back. A negative offset becomes
// 0, and a limit of 0 or less drops both clauses and returns every row.
Result<std::vector<CategoryVideoRecord>> listVideosByStoredNameCategoryPage(store::Conn& c,
                                                                           std::string_view libraryPath,
                                                                           std::string_view categoryKey,
                                                                           int64_t limit, int64_t offset) {
    std::vector<CategoryVideoRecord> out;
    if (isBlank(libraryPath)) return out;
    bool oneKey = !isBlank(categoryKey);
    std::string sql = storedMembersQuery(oneKey);
    store::SqlArgs args{std::string(libraryPath)};
    if (oneKey) args.emplace_back(std::string(categoryKey));
    if (limit > 0) {
        sql += " LIMIT ? OFFSET ?";
        args.emplace_back(limit);
        args.emplace_back(std::max<int64_t>(offset, 0));
    }
    auto s = store::eachRow(
        c, sql, args,
        {fmt::format("query stored category videos for {}/{}", libraryPath, categoryKey),
         "scan stored category video row",
         fmt::format("iterate stored category videos for {}/{}", libraryPath, categoryKey)},
        [&](SQLite::Statement& st) -> Status {
            // Columns 8 and 9 are the COALESCEd key and label that storedMembersQuery puts after
            // kVideoColumns.
            CategoryVideoRecord r = readVideoColumns(st);
            r.categoryKey = st.getColumn(8).getString();
            r.categoryLabel = st.getColumn(9).getString();
            out.push_back(std::move(r));
            return ok();
        });
    if (!s) return fail(s.error());
    // Thumbnails after the member rows are read: one statement at a time.
    for (auto& r : out) {
        if (auto t = completeThumbnails(c, r); !t) return fail(t.error());
    }
    return out;
}

// Returns found = false, with no query, for a blank path or key, and also when no present member
// exists. Otherwise "first" is the member first by file name, then id, because LIMIT 1 is applied
// to storedMembersQuery's ordering.
Result<FirstCategoryVideo> loadFirstStoredNameCategoryVideo(store::Conn& c, std::string_view libraryPath,
                                                            std::string_view categoryKey) {
    FirstCategoryVideo first;
    if (isBlank(libraryPath) || isBlank(categoryKey)) return first;
    auto found = store::oneRow(c, storedMembersQuery(true) + " LIMIT 1",
                               {std::string(libraryPath), std::string(categoryKey)},
                               fmt::format("query first stored category video for {}/{}", libraryPath, categoryKey),
                               [&](SQLite::Statement& st) {
                                   first.video = readVideoColumns(st);
                                   first.video.categoryKey = st.getColumn(8).getString();
                                   first.video.categoryLabel = st.getColumn(9).getString();
                               });
    if (!found) return fail(found.error());
    // *found says whether the query returned a row; without one the record stays default and
    // thumbnails are not loaded.
    if (!*found) return first;
    first.found = true;
    if (auto t = completeThumbnails(c, first.video); !t) return fail(t.error());
    return first;
}

// Runs one first-video query, plus thumbnail look-ups, per category, in the given order. The first
// error returns and discards what was collected so far.
Result<std::vector<CategoryVideoRecord>> listFirstVideosByStoredNameCategories(
    store::Conn& c, std::string_view libraryPath, const std::vector<VideoNameCategoryRecord>& categories) {
    std::vector<CategoryVideoRecord> out;
    if (isBlank(libraryPath) || categories.empty()) return out;
    for (const auto& cat : categories) {
        auto first = loadFirstStoredNameCategoryVideo(c, libraryPath, cat.key);
        if (!first) return fail(first.error());
        if (first->found) out.push_back(std::move(first->video));
    }
    return out;
}

}  // namespace selvane::tags
