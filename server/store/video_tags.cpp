/*
 * Changes which tags a video carries and copies tag groups between libraries. Every query goes
 * through the store's row helpers, so SQLite failures come back as Error values carrying the
 * formatted context. Assigning and clearing first resolve the video's library through
 * presentVideoLibrary, then the tag's or group's library, and refuse when the two differ. The copy
 * does all its reads and writes inside one immediate transaction.
 */
#include "store/video_tags.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/owner_lookups.hpp"
#include "store/row_reader.hpp"
#include "store/task_job_store.hpp"
#include "store/video_query.hpp"
#include "store/tag_positions.hpp"

namespace selvane::store {

using store::Conn;

namespace {

// The library of the present video; "video not found: <code>" without one.
Result<std::string> presentVideoLibrary(Conn& c, std::string_view videoCode) {
    // The result nests an optional in a Result. An outer failure is a database error, and an empty
    // inner value means no such video, which gets its own message.
    auto path = store::lookupVideoLibraryPath(c, videoCode);
    if (!path) return fail(path.error());
    if (!*path) return fail(fmt::format("video not found: {}", videoCode));
    return std::move(**path);
}

}  // namespace

Result<std::string> copyTagGroupToLibrary(store::Db& db, int64_t groupID, std::string_view targetPath,
                                          const Time& now) {
    // The target is trimmed before the empty check and before every later use, so " lib " and
    // "lib" name the same library.
    std::string target = trim(targetPath);
    if (groupID <= 0) return fail("tag group id is required");
    if (target.empty()) return fail("target library path is required");
    auto c = db.conn();
    if (!c) return fail(c.error());
    // Library existence is checked on the plain connection before the transaction begins, so an
    // unknown target fails without opening one.
    auto exists = store::libraryExists(*c, target);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(fmt::format("library not found: {}", target));

    std::string stamp = now.rfc3339Nano();
    return store::withTx(
        *c, store::TxMode::immediate,
        [&](Conn& tx) -> Result<std::string> {
            std::string source, name;
            auto found = store::oneRow(tx, "SELECT library_path, name FROM tag_groups WHERE id = ?", {groupID},
                                       fmt::format("read tag group {}", groupID), [&](SQLite::Statement& st) {
                                           source = store::colText(st, 0);
                                           name = store::colText(st, 1);
                                       });
            if (!found) return fail(found.error());
            if (!*found) return fail(fmt::format("tag group not found: {}", groupID));
            // Copying a group onto its own library is refused here, before any row is written.
            if (source == target) return fail(fmt::format("tag group {} already belongs to library {}", groupID, target));

            // Names are collected in display order, with ties on sort_index broken by id, so the
            // copy keeps the order the source shows.
            std::vector<std::string> tagNames;
            auto read = store::eachRow(tx, "SELECT name FROM tags WHERE group_id = ? ORDER BY sort_index ASC, id ASC",
                                       {groupID},
                                       {fmt::format("query tags for group {}", groupID),
                                        fmt::format("scan tag for group {}", groupID),
                                        fmt::format("iterate tags for group {}", groupID)},
                                       [&](SQLite::Statement& st) -> Status {
                                           tagNames.push_back(store::colText(st, 0));
                                           return ok();
                                       });
            if (!read) return fail(read.error());

            // The copy goes after the target's existing groups. Under the immediate transaction,
            // no other connection can write between this read and the insert.
            auto next = nextSortIndex(tx, "tag_groups", "library_path", target,
                                      fmt::format("next tag group sort index for {}", target));
            if (!next) return fail(next.error());
            auto inserted = store::execChanges(
                tx, "INSERT INTO tag_groups (library_path, name, sort_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {target, name, *next, stamp, stamp}, fmt::format("copy tag group {} to {}", name, target));
            if (!inserted) return fail(inserted.error());
            // The id must be read right after the group insert, because each tag insert below
            // replaces the connection's last insert row id.
            auto copyID = store::sqlGuard(fmt::format("read copied tag group id for {} in {}", name, target),
                                          [&] { return static_cast<int64_t>(tx.sql().getLastInsertRowid()); });
            if (!copyID) return fail(copyID.error());

            // Positions restart at 1 whatever the source indexes were; source tags at sort_index
            // 2, 5 and 9 become 1, 2 and 3.
            int64_t position = 0;
            for (const auto& tagName : tagNames) {
                auto tag = store::execChanges(
                    tx, "INSERT INTO tags (group_id, name, sort_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                    {*copyID, tagName, ++position, stamp, stamp},
                    fmt::format("copy tag {} into group {}", tagName, *copyID));
                if (!tag) return fail(tag.error());
            }
            return name;
        },
        "begin copy tag group transaction", fmt::format("commit copy tag group {} to {}", groupID, target));
}

Status assignVideoTag(Conn& c, std::string_view videoCode, int64_t tagID, const Time& now) {
    int64_t groupID = 0;
    std::string tagLibrary;
    // The inner join yields both the group, needed for the conflict key below, and the group's
    // library. A tag whose group row is absent gives no row and counts as not found.
    auto found = store::oneRow(c, "SELECT t.group_id, g.library_path FROM tags t JOIN tag_groups g ON g.id = t.group_id "
                                  "WHERE t.id = ?",
                               {tagID}, fmt::format("read tag group for {}", tagID), [&](SQLite::Statement& st) {
                                   groupID = st.getColumn(0).getInt64();
                                   tagLibrary = store::colText(st, 1);
                               });
    if (!found) return fail(found.error());
    if (!*found) return fail(fmt::format("tag not found: {}", tagID));
    auto videoLibrary = presentVideoLibrary(c, videoCode);
    if (!videoLibrary) return fail(videoLibrary.error());
    if (tagLibrary != *videoLibrary)
        return fail(fmt::format("tag {} does not belong to video library {}", tagID, *videoLibrary));

    std::string stamp = now.rfc3339Nano();
    // The conflict target is the pair (video, group), so a second assign in the same group swaps
    // tag_id and updated_at in place. SQLite accepts this clause only if a unique index covers
    // exactly those columns.
    auto s = store::execChanges(
        c,
        "INSERT INTO video_tags (video_unique_code, group_id, tag_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(video_unique_code, group_id) DO UPDATE SET tag_id = excluded.tag_id, updated_at = excluded.updated_at",
        {std::string(videoCode), groupID, tagID, stamp, stamp}, fmt::format("assign tag {} to video {}", tagID, videoCode));
    if (!s) return fail(s.error());
    return ok();
}

Status clearVideoTag(Conn& c, std::string_view videoCode, int64_t groupID) {
    // The video is checked before the group, so a call naming both a missing video and a missing
    // group reports the video.
    auto videoLibrary = presentVideoLibrary(c, videoCode);
    if (!videoLibrary) return fail(videoLibrary.error());
    auto groupLibrary = store::lookupTagGroupLibraryPath(c, groupID);
    if (!groupLibrary) return fail(groupLibrary.error());
    if (!*groupLibrary) return fail(fmt::format("tag group not found: {}", groupID));
    if (**groupLibrary != *videoLibrary)
        return fail(fmt::format("tag group {} does not belong to video library {}", groupID, *videoLibrary));
    // The changed-row count is dropped, so deleting nothing still returns ok.
    auto s = store::execChanges(c, "DELETE FROM video_tags WHERE video_unique_code = ? AND group_id = ?",
                                {std::string(videoCode), groupID},
                                fmt::format("clear tag group {} for video {}", groupID, videoCode));
    if (!s) return fail(s.error());
    return ok();
}

Result<bool> presentVideoExists(Conn& c, std::string_view videoCode) {
    // The query text, with the quarantine exclusion appended, is built on the first call and
    // reused by every later call.
    static const std::string sql = store::appendVideoQuarantineExclusion(
        "SELECT 1 FROM videos WHERE unique_code = ? AND missing = 0", "videos");
    // Only the bound code is trimmed; the error context shows it as given. The empty callback
    // leaves oneRow's found flag as the whole answer.
    return store::oneRow(c, sql, {trim(videoCode)}, fmt::format("check video {} exists", videoCode),
                         [](SQLite::Statement&) {});
}

}  // namespace selvane::store
