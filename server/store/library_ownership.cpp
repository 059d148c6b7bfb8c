// Library ownership and creation: which account owns a root, the overlap
// rule between different owners' roots, and the account names remembered on
// this device for the messages that name another library's owner.
#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "store/library_access.hpp"
#include "store/library_store.hpp"
#include "store/library_store_internal.hpp"
#include "store/row_reader.hpp"
#include "store/settings_store.hpp"

namespace selvane::store {

// These error kinds let callers recognise a path conflict or a missing library by kind instead of
// by text.
const ErrorKind kErrLibraryPathConflict{"library path conflicts with existing library"};
const ErrorKind kErrLibraryNotFound{"library not found"};

// The returned error's text names both paths. It wraps an error of kind kErrLibraryPathConflict,
// whose detail holds the conflict, path, existing path and owner id, so callers can still reach
// them.
Error libraryPathConflictError(LibraryPathConflict conflict) {
    Error base(kErrLibraryPathConflict.name, &kErrLibraryPathConflict);
    std::string text = fmt::format("library path {} conflicts with existing library {}", conflict.path,
                                   conflict.existingPath);
    base.setDetail(std::move(conflict));
    return Error::withCause(std::move(text), std::move(base));
}

// found is false only when no row has the normalised root. The stored id is passed through as is,
// so a row without owner comes back found with an id of 0 or less.
Result<LibraryOwner> lookupLibraryOwnerID(Conn& c, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    auto id = readLibraryColumn<int64_t>(c, path, "user_id", fmt::format("read library owner for {}", path));
    if (!id) return fail(id.error());
    if (!*id) return LibraryOwner{};
    return LibraryOwner{**id, true};
}

// With no row, only a caller without account (id ≤ 0) passes. A caller without account passes for
// any row with a real owner, and everyone else passes only as the exact owner. For owner 5: user 5
// true, user 6 false, user 0 true. An ownerless row is false for every caller.
Result<bool> libraryOwnedByUser(Conn& c, std::string_view root, int64_t userID) {
    auto owner = lookupLibraryOwnerID(c, root);
    if (!owner) return fail(owner.error());
    if (!owner->found) return userID <= 0;
    if (userID <= 0) return owner->userID >= 1;
    return owner->userID >= 1 && owner->userID == userID;
}

Result<std::vector<LibraryRecord>> listLibrariesForUser(Conn& c, int64_t userID) {
    // An id of 0 or less lists every library with no filter.
    if (userID <= 0) return listLibrariesWithFilter(c, "", {});
    return listLibrariesWithFilter(c, "WHERE l.user_id = ?", {SqlArg(userID)});
}

// The first field says whether the row existed before. The caller's own row is accepted. Another
// owner's row reports not found instead of naming the owner. An overlap with another owner's root
// is a conflict, and only after both checks is the row created. For userID 0, an ownerless row
// matches 0 == 0 and is accepted.
PreparedLibrary prepareLibraryForUserWithUsername(Conn& c, std::string_view root, int64_t userID,
                                                  std::string_view username, const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    auto owner = lookupLibraryOwnerID(c, path);
    if (!owner) return {false, owner.error()};
    if (owner->found) {
        if (owner->userID == userID) return {true, std::nullopt};
        return {true, libraryNotFound(path)};
    }
    auto overlap = findOverlappingLibraryPathForOtherUser(c, path, userID);
    if (!overlap) return {false, overlap.error()};
    if (*overlap) {
        return {false, libraryPathConflictError({path, (*overlap)->existingPath, (*overlap)->ownerUserID})};
    }
    // Every outcome from the overlap check on reports false, since no row existed for this root.
    if (auto s = upsertLibraryForUserWithUsername(c, path, userID, username, now); !s) return {false, s.error()};
    return {false, std::nullopt};
}

Status upsertLibraryForUserWithUsername(Conn& c, std::string_view root, int64_t userID, std::string_view username,
                                        const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    std::string t = libraryStamp(now);
    // On an existing root only owner_username and updated_at change. The name changes only when
    // the new one is non-blank; user_id and created_at stay, so this upsert never moves a library
    // to another account.
    auto r = execChanges(c,
                         "INSERT INTO libraries (root_path, user_id, owner_username, created_at, updated_at)"
                         " VALUES (?, ?, ?, ?, ?)"
                         " ON CONFLICT(root_path) DO UPDATE SET"
                         " owner_username = CASE WHEN excluded.owner_username <> '' THEN excluded.owner_username"
                         " ELSE libraries.owner_username END,"
                         " updated_at = excluded.updated_at",
                         {path, SqlArg(userID), trim(username), t, t}, fmt::format("upsert library {}", path));
    if (!r) return fail(r.error());
    return ok();
}

Status touchOwnedLibrary(Conn& c, std::string_view root, const Time& now) {
    std::string path = normalizeLibraryRootPath(root);
    auto owner = lookupLibraryOwnerID(c, path);
    if (!owner) return fail(owner.error());
    // A scan never creates a row: handing the folder to some account (id 1)
    // would give it away. A deleted or ownerless library fails the scan.
    if (!owner->found || owner->userID <= 0) return fail(libraryNotFound(path));
    auto r = execChanges(c, "UPDATE libraries SET updated_at = ? WHERE root_path = ?", {libraryStamp(now), path},
                         fmt::format("touch library {}", path));
    if (!r) return fail(r.error());
    return ok();
}

// Reads the whole cached listing instead of querying by prefix, because nesting is decided by the
// path helpers. The identical root and libraries of userID itself are skipped. Nesting is tested
// both ways, so /a/b meets an existing /a, and /a meets an existing /a/b. The first hit in listing
// order is returned.
Result<std::optional<OverlappingLibrary>> findOverlappingLibraryPathForOtherUser(Conn& c, std::string_view root,
                                                                                 int64_t userID) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty()) return std::optional<OverlappingLibrary>{};
    auto libs = listLibrariesWithFilter(c, "", {});
    if (!libs) return fail(libs.error());
    for (const auto& lib : *libs) {
        std::string existing = normalizeLibraryRootPath(lib.rootPath);
        if (existing.empty() || existing == path || lib.userID == userID) continue;
        auto overlaps = [&](const std::string& other) {
            return isSameOrNestedLibraryPath(other, path) || isSameOrNestedLibraryPath(path, other);
        };
        // Rows stored before roots were resolved may name a link: compare
        // their real folder as well.
        auto real = resolveLibraryRootPath(existing);
        if (overlaps(existing) || (real && overlaps(*real))) {
            return std::optional<OverlappingLibrary>(OverlappingLibrary{existing, lib.userID});
        }
    }
    return std::optional<OverlappingLibrary>{};
}

// The stored roots are passed as stored, not normalised, with the normalised root. A blank root
// returns an empty list without reading the libraries.
Result<std::vector<std::string>> listNestedLibraryPaths(Conn& c, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty()) return std::vector<std::string>{};
    auto libs = listLibrariesWithFilter(c, "", {});
    if (!libs) return fail(libs.error());
    std::vector<std::string> roots;
    roots.reserve(libs->size());
    for (const auto& lib : *libs) roots.push_back(lib.rootPath);
    return compactNestedLibraryPaths(path, roots);
}

namespace {

// The app setting that remembers an account's name on this device.
std::string knownUsernameKey(int64_t userID) { return fmt::format("known_username.user.{}", userID); }

}  // namespace

// No account or a blank name does nothing. The setting is written only when the trimmed stored
// name differs, so an unchanged name writes nothing.
Status rememberKnownUsername(Db& db, int64_t userID, std::string_view username, const Time& now) {
    std::string name = trim(username);
    if (userID <= 0 || name.empty()) return ok();
    auto ctx = fmt::format("remember known username for user {}", userID);
    auto c = db.conn();
    if (!c) return fail(wrap(ctx, c.error()));
    auto stored = loadAppSetting(*c, knownUsernameKey(userID));
    if (!stored) return fail(wrap(ctx, stored.error()));
    if (trim(*stored) == name) return ok();
    if (auto s = upsertAppSetting(*c, knownUsernameKey(userID), name, now); !s) return fail(wrap(ctx, s.error()));
    return ok();
}

Result<std::string> lookupKnownUsername(Db& db, int64_t userID) {
    // An id of 0 or less gives "" without opening a connection.
    if (userID <= 0) return std::string();
    auto ctx = fmt::format("lookup known username for user {}", userID);
    auto c = db.conn();
    if (!c) return fail(wrap(ctx, c.error()));
    auto stored = loadAppSetting(*c, knownUsernameKey(userID));
    if (!stored) return fail(wrap(ctx, stored.error()));
    return trim(*stored);
}

// The count and the update share kCondition, so the update touches exactly the rows the count saw:
// this account's rows whose trimmed name differs, with NULL read as ''.
Status syncLibraryOwnerUsernameForUser(Db& db, int64_t userID, std::string_view username) {
    std::string name = trim(username);
    if (userID <= 0 || name.empty()) return ok();
    auto ctx = fmt::format("sync library owner username for user {}", userID);
    auto c = db.conn();
    if (!c) return fail(wrap(ctx, c.error()));
    static constexpr const char* kCondition = " WHERE user_id = ? AND TRIM(COALESCE(owner_username, '')) <> ?";
    // Counted first so an account whose rows already carry the name writes nothing.
    auto stale = oneInt64(*c, std::string("SELECT COUNT(*) FROM libraries") + kCondition, {SqlArg(userID), name}, ctx);
    if (!stale) return fail(stale.error());
    if (*stale == 0) return ok();
    auto r = execChanges(*c, std::string("UPDATE libraries SET owner_username = ?") + kCondition,
                         {name, SqlArg(userID), name}, ctx);
    if (!r) return fail(r.error());
    return ok();
}

// A blank root, a missing row and a NULL column all give "".
Result<std::string> lookupLibraryOwnerUsername(Db& db, std::string_view root) {
    std::string path = normalizeLibraryRootPath(root);
    if (path.empty()) return std::string();
    auto ctx = fmt::format("read library owner username for {}", path);
    auto c = db.conn();
    if (!c) return fail(wrap(ctx, c.error()));
    auto name = readLibraryColumn<std::string>(*c, path, "owner_username", ctx);
    if (!name) return fail(name.error());
    return trim(name->value_or(""));
}

// The library's own stored name comes first. When it is empty or cannot be read, the name
// remembered for the account is used, and an error there gives "".
std::string resolveLibraryOwnerUsername(Db& db, std::string_view root, int64_t ownerUserID) {
    if (auto stored = lookupLibraryOwnerUsername(db, root); stored && !stored->empty()) return *stored;
    auto known = lookupKnownUsername(db, ownerUserID);
    if (!known) return "";
    return trim(*known);
}

// An owner id of 0 or less gets the shared access-denied text. Otherwise one text names the owner
// when a name resolves, and another text is used when none is remembered on this device.
std::string otherLibraryOwnerMessage(Db& db, std::string_view root, int64_t ownerUserID) {
    if (ownerUserID <= 0) return std::string(kLibraryAccessDeniedMessage);
    std::string name = resolveLibraryOwnerUsername(db, root, ownerUserID);
    if (name.empty()) return "此视频库已经被其他用户创建，当前设备暂未记录其用户名";
    return fmt::format("此视频库已经被其他用户 {} 创建", name);
}

// A blank path gives a text without path, chosen only by whether the owner id is positive. With a
// path, an id of 0 or less names only the path. Otherwise the path goes with the resolved owner
// name, or with the other-user wording when no name is known.
std::string overlappingLibraryOwnerMessage(Db& db, int64_t ownerUserID, std::string_view existingPath) {
    std::string path = trim(existingPath);
    if (path.empty()) {
        if (ownerUserID <= 0) return "该目录与已有视频库存在包含关系，不能重复创建";
        return "该目录与其他用户的视频库存在包含关系，不能重复创建";
    }
    if (ownerUserID <= 0) return fmt::format("该目录与已有视频库{} 存在包含关系，不能重复创建", path);
    std::string name = resolveLibraryOwnerUsername(db, path, ownerUserID);
    if (name.empty()) return fmt::format("该目录与其他用户的视频库{} 存在包含关系，不能重复创建", path);
    return fmt::format("该目录与 {} 的视频库{} 存在包含关系，不能重复创建", name, path);
}

}  // namespace selvane::store
