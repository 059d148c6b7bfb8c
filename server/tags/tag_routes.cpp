/*
 * HTTP handlers for a library's tag groups and tags, and for putting tags on videos. Each action
 * decodes its body through readAction, reads only its own keys with readKeys and key, and trims
 * the text fields. It then refuses missing values, with ids of 0 or less standing for absent, and
 * checks ownership with owned, in a fixed order per route. Only then does it call a store
 * function, on the app's database handle from pool or on a connection leased from a RequestScope,
 * and reply through done. Every early return has already written the reply.
 */
#include "tags/tag_routes.hpp"

#include <fmt/format.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "store/db.hpp"
#include "store/tag_store.hpp"
#include "store/video_tags.hpp"

namespace selvane::tags {

namespace {

// Hands out the app's database handle as a raw pointer that stays owned by app. When app.db is
// null, the result is an error carrying the text "sql: database is closed".
Result<store::Db*> pool(app::App& app) {
    if (!app.db) return fail("sql: database is closed");
    return app.db.get();
}

// The body of an action: false once a reply is written. A body of
// null is an empty request; read(fields) decodes the route's keys only, so
// keys of other routes are ignored whatever their type.
template <class Read>
bool readAction(http::Request& r, http::ResponseWriter& w, Read&& read) {
    // When readJSONBody fails it has already replied, so the caller only returns. A null body
    // becomes an empty object, so every key reads as absent and the handler's defaults, 0 and
    // empty, drive its refusals.
    auto body = http::readJSONBody(r, w);
    if (!body) return false;
    if (body->is_null()) *body = json::object();
    // Failures to view the body as fields and failures to read a key are both sent as 400 under
    // the "invalid JSON" wrapper.
    auto fields = JsonFields::of(*body);
    if (!fields) {
        http::writeError(w, 400, wrap("invalid JSON", fields.error()));
        return false;
    }
    if (Status s = read(*fields); !s) {
        http::writeError(w, 400, wrap("invalid JSON", s.error()));
        return false;
    }
    return true;
}

// Reads each key in turn; the first wrong type ends it.
template <class... Pairs>
Status readKeys(const JsonFields& f, Pairs&&... pairs) {
    // The fold calls one for each pair from left to right; once s holds an error, later gets are
    // skipped, so the error names the earliest bad key.
    Status s = ok();
    auto one = [&](auto& pair) {
        if (s) s = f.get(pair.first, *pair.second);
    };
    (one(pairs), ...);
    return s;
}

// Pairs a key name with the address of the handler's local variable. The pointer is written
// through by readKeys while that local is still in scope.
template <class T>
std::pair<const char*, T*> key(const char* name, T& out) {
    return {name, &out};
}

// An ownership answer: true when owned; otherwise the 400 refusal, or 500
// when the look-up itself failed.
bool owned(const Result<bool>& answer, http::ResponseWriter& w, std::string_view refusal) {
    // Every path that returns false has written the reply, so callers return at once.
    if (!answer) {
        http::writeError(w, 500, answer.error());
        return false;
    }
    if (!*answer) {
        http::writeErrorMessage(w, 400, refusal);
        return false;
    }
    return true;
}

// Plain 400 with the given text, used for missing or out-of-range request values.
void refuse(http::ResponseWriter& w, std::string_view text) { http::writeErrorMessage(w, 400, text); }

// Success reply: a JSON object holding only "message", sent with the given status.
void done(http::ResponseWriter& w, int status, std::string message) {
    json::object o;
    o["message"] = std::move(message);
    http::writeJSON(w, status, o);
}

// Route-specific refusal texts. The first four go to owned as the 400 message when ownership
// fails; the last two are for empty names.
constexpr const char* kNoLibrary = "没有找到对应的视频库";
constexpr const char* kNoGroup = "没有找到对应的标签分组";
constexpr const char* kNoTag = "没有找到对应的标签";
constexpr const char* kNoVideo = "没有找到对应的视频";
constexpr const char* kNoGroupName = "请先输入标签分组名称";
constexpr const char* kNoTagName = "请先输入标签名称";

}  // namespace

// GET-style state read that needs no body. With no selected library, no connection is leased,
// tagGroups is an empty array and selectedLibraryPath is left out, while libraries is always sent.
void handleTagsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto choice = scope.selectedStateLibrary();
    if (!choice) return http::writeError(w, 500, choice.error());
    const std::string& selected = choice->selected;

    std::vector<store::tagGroupRecord> groups;
    if (!selected.empty()) {
        auto c = scope.lease();
        if (!c) return http::writeError(w, 500, c.error());
        auto listed = store::listTagGroups(*c, selected);
        if (!listed) return http::writeError(w, 500, listed.error());
        groups = std::move(*listed);
    }

    json::object o;
    putOmitEmpty(o, "selectedLibraryPath", selected);
    json::array libs;
    for (const auto& lib : choice->libraries) libs.push_back(lib.toJSON());
    o["libraries"] = std::move(libs);
    json::array list;
    for (const auto& g : groups) list.push_back(g.toJSON());
    o["tagGroups"] = std::move(list);
    http::writeJSON(w, 200, o);
}

// Creates a group in a library, replying 201. Ownership is checked before the name, so an empty
// name aimed at an unowned library gets kNoLibrary rather than kNoGroupName. A store refusal such
// as a rejected name is passed on as 400.
void handleTagGroups(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string path, name;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("path", path), key("name", name)); }))
        return;
    path = trim(path);
    name = trim(name);
    if (path.empty()) return refuse(w, "请先选择视频库");
    if (!owned(api::RequestScope(app, r).ownsLibrary(path), w, kNoLibrary)) return;
    if (name.empty()) return refuse(w, kNoGroupName);
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    if (auto s = store::createTagGroup(**db, path, name, Time::now()); !s) return http::writeError(w, 400, s.error());
    done(w, 201, fmt::format("已在当前视频库创建标签分组 {}", name));
}

// Renames a group. A groupId of 0, which is also what an absent key leaves, is refused before any
// look-up. Ownership and the rename each use their own RequestScope, and the rename runs on a
// leased connection.
void handleUpdateTagGroup(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t groupID = 0;
    std::string name;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("groupId", groupID), key("name", name)); }))
        return;
    name = trim(name);
    if (groupID <= 0) return refuse(w, "请选择要修改的标签分组");
    if (!owned(api::RequestScope(app, r).ownsTagGroup(groupID), w, kNoGroup)) return;
    if (name.empty()) return refuse(w, kNoGroupName);
    auto c = api::RequestScope(app, r).lease();
    if (!c) return http::writeError(w, 400, c.error());
    if (auto s = store::renameTagGroup(*c, groupID, name, Time::now()); !s) return http::writeError(w, 400, s.error());
    done(w, 200, fmt::format("已更新标签分组为 {}", name));
}

// Deletes a group; deleteTagGroup returns the deleted group's name, which is put into the success
// message.
void handleDeleteTagGroup(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t groupID = 0;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("groupId", groupID)); })) return;
    if (groupID <= 0) return refuse(w, "请选择要删除的标签分组");
    if (!owned(api::RequestScope(app, r).ownsTagGroup(groupID), w, kNoGroup)) return;
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    auto name = store::deleteTagGroup(**db, groupID, Time::now());
    if (!name) return http::writeError(w, 400, name.error());
    done(w, 200, fmt::format("已删除标签分组 {}", *name));
}

// Saves a group display order for a library. Both the path and a non-empty id list are required,
// and only the library's ownership is looked up here. The ids go to reorderTagGroups as sent, with
// the path.
void handleReorderTagGroups(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string path;
    std::vector<int64_t> groupIDs;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("path", path), key("groupIds", groupIDs)); }))
        return;
    path = trim(path);
    if (path.empty() || groupIDs.empty()) return refuse(w, "请先拖动标签分组后再保存顺序");
    if (!owned(api::RequestScope(app, r).ownsLibrary(path), w, kNoLibrary)) return;
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    if (auto s = store::reorderTagGroups(**db, path, groupIDs, Time::now()); !s) return http::writeError(w, 400, s.error());
    done(w, 200, "已更新标签分组显示顺序");
}

// Copies a group into another library. Checks run as group id, group ownership, target present,
// then target ownership, so the first failing one decides the reply. The message uses the name
// returned by copyTagGroupToLibrary.
void handleCopyTagGroup(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t groupID = 0;
    std::string target;
    if (!readAction(r, w, [&](const JsonFields& f) {
            return readKeys(f, key("groupId", groupID), key("targetPath", target));
        }))
        return;
    target = trim(target);
    if (groupID <= 0) return refuse(w, "请选择要复制的标签分组");
    if (!owned(api::RequestScope(app, r).ownsTagGroup(groupID), w, kNoGroup)) return;
    if (target.empty()) return refuse(w, "请选择目标视频库");
    if (!owned(api::RequestScope(app, r).ownsLibrary(target), w, kNoLibrary)) return;
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    auto name = store::copyTagGroupToLibrary(**db, groupID, target, Time::now());
    if (!name) return http::writeError(w, 400, name.error());
    done(w, 200, fmt::format("已将标签分组 {} 复制到目标视频库", *name));
}

// Creates a tag in a group and replies 201 with a "tag" object. That object's id and sortIndex
// come from the store, and its name is the trimmed name that was sent.
void handleTags(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t groupID = 0;
    std::string name;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("groupId", groupID), key("name", name)); }))
        return;
    name = trim(name);
    if (groupID <= 0) return refuse(w, "请先选择标签分组");
    if (!owned(api::RequestScope(app, r).ownsTagGroup(groupID), w, kNoGroup)) return;
    if (name.empty()) return refuse(w, kNoTagName);
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    auto created = store::createTag(**db, groupID, name, Time::now());
    if (!created) return http::writeError(w, 400, created.error());
    json::object tag;
    tag["groupId"] = groupID;
    tag["id"] = created->id;
    tag["name"] = name;
    tag["sortIndex"] = created->sortIndex;
    json::object o;
    o["message"] = fmt::format("已创建标签 {}", name);
    o["tag"] = std::move(tag);
    http::writeJSON(w, 201, o);
}

// Renames a tag on a leased connection, with the same check order as the group rename: id,
// ownership, then name.
void handleUpdateTag(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t tagID = 0;
    std::string name;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("tagId", tagID), key("name", name)); }))
        return;
    name = trim(name);
    if (tagID <= 0) return refuse(w, "请选择要修改的标签");
    if (!owned(api::RequestScope(app, r).ownsTag(tagID), w, kNoTag)) return;
    if (name.empty()) return refuse(w, kNoTagName);
    auto c = api::RequestScope(app, r).lease();
    if (!c) return http::writeError(w, 400, c.error());
    if (auto s = store::renameTag(*c, tagID, name, Time::now()); !s) return http::writeError(w, 400, s.error());
    done(w, 200, fmt::format("已更新标签为 {}", name));
}

// Deletes a tag and reports the name that deleteTag returns.
void handleDeleteTag(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t tagID = 0;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("tagId", tagID)); })) return;
    if (tagID <= 0) return refuse(w, "请选择要删除的标签");
    if (!owned(api::RequestScope(app, r).ownsTag(tagID), w, kNoTag)) return;
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    auto name = store::deleteTag(**db, tagID, Time::now());
    if (!name) return http::writeError(w, 400, name.error());
    done(w, 200, fmt::format("已删除标签 {}", *name));
}

// Saves a tag order within a group. Each id in the list needs its own ownership look-up, made
// through a new RequestScope, and the first unowned id stops the request with the ordering
// refusal. A repeated id is simply looked up again.
void handleReorderTags(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t groupID = 0;
    std::vector<int64_t> tagIDs;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("groupId", groupID), key("tagIds", tagIDs)); }))
        return;
    if (groupID <= 0 || tagIDs.empty()) return refuse(w, "请先拖动标签后再保存顺序");
    if (!owned(api::RequestScope(app, r).ownsTagGroup(groupID), w, kNoGroup)) return;
    for (int64_t id : tagIDs) {
        if (!owned(api::RequestScope(app, r).ownsTag(id), w, "标签顺序包含无权限标签")) return;
    }
    auto db = pool(app);
    if (!db) return http::writeError(w, 400, db.error());
    if (auto s = store::reorderTags(**db, groupID, tagIDs, Time::now()); !s) return http::writeError(w, 400, s.error());
    done(w, 200, "已更新标签显示顺序");
}

// Puts a tag on a video. The video's ownership is checked before the tag's, so when both fail the
// reply is kNoVideo.
void handleVideoTags(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code;
    int64_t tagID = 0;
    if (!readAction(r, w, [&](const JsonFields& f) { return readKeys(f, key("videoCode", code), key("tagId", tagID)); }))
        return;
    code = trim(code);
    if (code.empty() || tagID <= 0) return refuse(w, "请选择视频和标签");
    if (!owned(api::RequestScope(app, r).ownsVideo(code), w, kNoVideo)) return;
    if (!owned(api::RequestScope(app, r).ownsTag(tagID), w, kNoTag)) return;
    auto c = api::RequestScope(app, r).lease();
    if (!c) return http::writeError(w, 400, c.error());
    if (auto s = store::assignVideoTag(*c, code, tagID, Time::now()); !s) return http::writeError(w, 400, s.error());
    done(w, 200, "已更新视频标签");
}

// Removes a video's tag in one group, keyed by group rather than by tag; clearVideoTag takes no
// timestamp.
void handleClearVideoTag(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string code;
    int64_t groupID = 0;
    if (!readAction(r, w,
                    [&](const JsonFields& f) { return readKeys(f, key("videoCode", code), key("groupId", groupID)); }))
        return;
    code = trim(code);
    if (code.empty() || groupID <= 0) return refuse(w, "请选择要清除的分组标签");
    if (!owned(api::RequestScope(app, r).ownsVideo(code), w, kNoVideo)) return;
    if (!owned(api::RequestScope(app, r).ownsTagGroup(groupID), w, kNoGroup)) return;
    auto c = api::RequestScope(app, r).lease();
    if (!c) return http::writeError(w, 400, c.error());
    if (auto s = store::clearVideoTag(*c, code, groupID); !s) return http::writeError(w, 400, s.error());
    done(w, 200, "已清除该分组标签");
}

}  // namespace selvane::tags
