// Video detail and edits. Edits name the video in a JSON body; the checks
// run in one order on every route: body, code, ownership, then the
// route's own rules, so a foreign video is never told apart from a missing
// one.
#include "library/video_detail_routes.hpp"

#include <fmt/format.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "library/library_request.hpp"
#include "persons/video_persons.hpp"
#include "store/library_store.hpp"
#include "store/multi_player_store.hpp"
#include "store/playback_store.hpp"
#include "store/video_store.hpp"
#include "store/video_store_likes.hpp"
#include "store/tag_store.hpp"

namespace selvane::library {
namespace {

using http::writeError;
using http::writeErrorMessage;
using http::writeJSON;

// Every missing, unowned or vanished video answers 404 with this one message, so a caller cannot
// tell a foreign video from an absent one.
constexpr std::string_view kVideoNotFound = "没有找到对应的视频";
constexpr std::string_view kMissingCode = "缺少视频编号";
// The limit is measured by countCodePoints, not bytes: a name of 240 three-byte characters (720
// bytes) passes, and 241 of them fail.
constexpr size_t kMaxVideoNameCodePoints = 240;

// Code points of a text; each byte of an invalid sequence counts as one.
size_t countCodePoints(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte: 1 for ASCII, 2, 3 or 4 for the 110xxxxx, 1110xxxx
        // and 11110xxx patterns, 0 for a continuation byte or 0xF8 and above; for example 0xC3
        // 0xA9 gives 2.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text, or one validUTF8 rejects, falls back to a
        // single byte, so a lone 0xC3 as the last byte counts as one code point and the loop
        // always advances.
        bool valid = len > 0 && i + len <= s.size() && validUTF8(s.substr(i, len));
        i += valid ? len : 1;
        ++n;
    }
    return n;
}

// The JSON body of a POST route with its video code, owned by the request's
// user; nullopt after answering.
struct VideoBody {
    std::string code;
};
// Steps run in a fixed order, each answering and returning nullopt on failure: reading the body
// (capped at kMaxJSONBody), parsing it, decoding videoCode and then the route's own fields,
// checking the trimmed code, and checking ownership. No connection is leased here; callers lease
// one afterwards.
std::optional<VideoBody> readOwnedVideoBody(app::App& app, http::Request& r, http::ResponseWriter& w,
                                            const std::function<Status(const JsonFields&)>& decode) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) {
        writeError(w, 400, wrap("read request body", body.error()));
        return std::nullopt;
    }
    auto doc = parseJSON(*body);
    if (!doc) {
        writeError(w, 400, wrap("invalid JSON", doc.error()));
        return std::nullopt;
    }
    auto fields = JsonFields::of(*doc);
    std::string code;
    // A body that is not a JSON object fails here, and a failed videoCode skips the route's decode
    // callback; decode may also be empty, as in the join route.
    Status decoded = fields ? fields->get("videoCode", code) : Status(fail(fields.error()));
    if (decoded && decode) decoded = decode(*fields);
    if (!decoded) {
        writeError(w, 400, wrap("invalid JSON", decoded.error()));
        return std::nullopt;
    }
    code = trim(code);
    if (code.empty()) {
        writeErrorMessage(w, 400, kMissingCode);
        return std::nullopt;
    }
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) {
        writeError(w, 500, owned.error());
        return std::nullopt;
    }
    if (!*owned) {
        writeErrorMessage(w, 404, kVideoNotFound);
        return std::nullopt;
    }
    return VideoBody{std::move(code)};
}

// A present, unquarantined video of the request's user, by the "code" query
// value; nullopt after answering.
std::optional<store::videoRecord> loadOwnedVideo(app::App& app, http::Request& r, http::ResponseWriter& w,
                                                 store::Conn& c) {
    // Unlike the POST routes, the code comes from the query string and the row is read before
    // ownership, because ownership is judged by the row's libraryPath.
    std::string code = trim(r.query("code"));
    if (code.empty()) {
        writeErrorMessage(w, 400, kMissingCode);
        return std::nullopt;
    }
    auto video = store::getVideoByUniqueCode(c, code);
    if (!video) {
        writeError(w, 500, video.error());
        return std::nullopt;
    }
    if (!*video) {
        writeErrorMessage(w, 404, kVideoNotFound);
        return std::nullopt;
    }
    auto owned = api::RequestScope(app, r).ownsLibrary((*video)->libraryPath);
    if (!owned) {
        writeError(w, 500, owned.error());
        return std::nullopt;
    }
    if (!*owned) {
        writeErrorMessage(w, 404, kVideoNotFound);
        return std::nullopt;
    }
    return std::move(**video);
}

Result<json::array> listVideoPersonsJSON(app::App& app, const store::videoRecord& video, int64_t minFaceCount) {
    // Persons are resolved against the thumbnails directory with the given minFaceCount, and each
    // person's toJSON becomes one array element in the order returned.
    auto persons =
        persons::listVideoPersons(*app.db, app.paths.thumbnails, video.libraryPath, video.uniqueCode, minFaceCount);
    if (!persons) return fail(persons.error());
    json::array out;
    for (const auto& p : *persons) out.push_back(p.toJSON());
    return out;
}

// A video that is still present and not quarantined.
Result<bool> videoExists(store::Conn& c, std::string_view code) {
    // POST routes call this on their leased connection after the ownership check, so a row no
    // longer returned here gives 404 before any edit.
    auto video = store::getVideoByUniqueCode(c, code);
    if (!video) return fail(video.error());
    return video->has_value();
}

}  // namespace

bool includeVideoPersons(const http::Request& r) {
    // The first key with a non-blank value decides, case-insensitively: includePersons=no turns
    // persons off even with includeVideoPersons=1, a blank includePersons defers to the second
    // key, and any other value such as "maybe" keeps them on.
    for (auto key : {"includePersons", "includeVideoPersons"}) {
        std::string v = toLower(trim(r.query(key)));
        if (v.empty()) continue;
        return !(v == "0" || v == "no" || v == "off" || v == "false");
    }
    return true;
}

// Ownership is settled by loadOwnedVideo before any other query; any later store error answers 500
// and nothing partial is written.
void handleVideoDetail(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto video = loadOwnedVideo(app, r, w, *c);
    if (!video) return;
    auto libraries = store::listLibrariesForUser(*c, api::RequestScope(app, r).userID());
    if (!libraries) return writeError(w, 500, libraries.error());
    auto groups = store::listTagGroups(*c, video->libraryPath);
    if (!groups) return writeError(w, 500, groups.error());
    json::array tagGroups;
    for (const auto& g : *groups) tagGroups.push_back(g.toJSON());
    auto likes = store::getVideoLikeCount(*c, video->uniqueCode);
    if (!likes) return writeError(w, 500, likes.error());
    auto history = store::getPlaybackHistorySummary(*c, video->uniqueCode);
    if (!history) return writeError(w, 500, history.error());
    json::array persons;
    if (includeVideoPersons(r)) {
        auto listed = listVideoPersonsJSON(app, *video, parsePositiveInt(r.query("minFaceCount"), 1));
        if (!listed) return writeError(w, 500, listed.error());
        persons = std::move(*listed);
    }

    json::object o;
    o["video"] = video->toJSON();
    // Matched by exact root; when no listed library has the video's path the "library" key is left
    // out.
    for (const auto& l : *libraries) {
        if (l.rootPath == video->libraryPath) {
            o["library"] = l.toJSON();
            break;
        }
    }
    // Empty lists and an absent history are left out of the record, while likeCount is always
    // present.
    if (!tagGroups.empty()) o["visibleTagGroups"] = std::move(tagGroups);
    o["likeCount"] = *likes;
    if (*history) o["playbackHistory"] = (*history)->toJSON();
    if (!persons.empty()) o["videoPersons"] = std::move(persons);
    writeJSON(w, 200, o);
}

// Unlike the detail route, this ignores includeVideoPersons and always sends videoPersons, as an
// empty array when no person qualifies.
void handleVideoPersons(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto video = loadOwnedVideo(app, r, w, *c);
    if (!video) return;
    json::object o;
    o["videoCode"] = video->uniqueCode;
    auto persons = listVideoPersonsJSON(app, *video, parsePositiveInt(r.query("minFaceCount"), 1));
    if (!persons) return writeError(w, 500, persons.error());
    o["videoPersons"] = std::move(*persons);
    writeJSON(w, 200, o);
}

void handleVideoName(app::App& app, http::Request& r, http::ResponseWriter& w) {
    std::string fileName;
    auto body = readOwnedVideoBody(app, r, w, [&](const JsonFields& f) { return f.get("fileName", fileName); });
    if (!body) return;
    // The name's own rules run only after readOwnedVideoBody has confirmed ownership, so a foreign
    // code gets 404 even when its name is invalid.
    fileName = trim(fileName);
    if (fileName.empty()) return writeErrorMessage(w, 400, "视频名称不能为空");
    // The explicit length 3 keeps the NUL byte in the set; without it the literal would stop at
    // the NUL and only the two slashes would be rejected.
    if (fileName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return writeErrorMessage(w, 400, "视频名称不能包含路径分隔符");
    if (countCodePoints(fileName) > kMaxVideoNameCodePoints)
        return writeErrorMessage(w, 400, "视频名称不能超过 240 个字符");
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto updated = store::updateVideoFileName(*c, body->code, fileName, Time::now());
    if (!updated) return writeError(w, 500, updated.error());
    // nullopt from the store means no row was updated, answered with the same 404 as a missing
    // video.
    if (!*updated) return writeErrorMessage(w, 404, kVideoNotFound);
    json::object o;
    o["video"] = (*updated)->toJSON();
    o["likeCount"] = 0;
    writeJSON(w, 200, o);
}

void handleVideoLike(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t delta = 0;
    auto body = readOwnedVideoBody(app, r, w, [&](const JsonFields& f) { return f.get("delta", delta); });
    if (!body) return;
    // A body without delta, or with 0, counts as one like; after this only +1 and -1 pass.
    if (delta == 0) delta = 1;
    if (delta != 1 && delta != -1) return writeErrorMessage(w, 400, "点赞操作无效");
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto exists = videoExists(*c, body->code);
    if (!exists) return writeError(w, 500, exists.error());
    if (!*exists) return writeErrorMessage(w, 404, kVideoNotFound);
    auto count = store::adjustVideoLikeCount(*c, body->code, delta);
    // Lowering a count that is already zero raises kErrLikeBelowZero and answers 409, while any
    // other store failure is 500; on success the store's new count is sent back.
    if (!count) return writeError(w, count.error().is(store::kErrLikeBelowZero) ? 409 : 500, count.error());
    json::object o;
    o["videoCode"] = body->code;
    o["likeCount"] = *count;
    writeJSON(w, 200, o);
}

void handleVideoMultiPlayerJoin(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = readOwnedVideoBody(app, r, w, nullptr);
    if (!body) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto exists = videoExists(*c, body->code);
    if (!exists) return writeError(w, 500, exists.error());
    if (!*exists) return writeErrorMessage(w, 404, kVideoNotFound);
    auto stats = store::recordVideoMultiPlayerJoin(*c, body->code, Time::now());
    if (!stats) return writeError(w, 500, stats.error());
    // The store can still find no row for the code, which gets the same 404.
    if (!*stats) return writeErrorMessage(w, 404, kVideoNotFound);
    json::object o;
    o["videoCode"] = body->code;
    o["joinCount"] = (*stats)->joinCount;
    o["firstJoinedAt"] = (*stats)->firstJoinedAt.rfc3339Nano();
    o["lastJoinedAt"] = (*stats)->lastJoinedAt.rfc3339Nano();
    writeJSON(w, 200, o);
}

void handleVideoCover(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t slot = 0;
    bool useAuto = false;
    auto body = readOwnedVideoBody(app, r, w, [&](const JsonFields& f) -> Status {
        // slot is read first; if it fails, useAuto is not read and the request answers 400.
        if (auto s = f.get("slot", slot); !s) return s;
        return f.get("useAuto", useAuto);
    });
    if (!body) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    // useAuto wins over slot: with it set, any slot value is ignored and the manual choice is
    // cleared. A store rejection of either change answers 400 with the store's error.
    if (useAuto) {
        if (auto s = store::clearVideoManualCoverThumbnailSlot(*c, body->code); !s) return writeError(w, 400, s.error());
    } else {
        // slot starts at 0, so unless the body sets a positive slot the request is refused before
        // the store is touched.
        if (slot <= 0) return writeErrorMessage(w, 400, "请选择有效的缩略图");
        if (auto s = store::setVideoManualCoverThumbnailSlot(*c, body->code, slot); !s)
            return writeError(w, 400, s.error());
    }
    // The row is re-read so the reply shows the slot it now holds, which the message reports in
    // both branches.
    auto video = store::getVideoByUniqueCode(*c, body->code);
    if (!video) return writeError(w, 500, video.error());
    if (!*video) return writeErrorMessage(w, 404, kVideoNotFound);
    json::object o;
    o["message"] = useAuto ? fmt::format("已恢复自动封面，当前使用缩略图 {}", (*video)->coverThumbnailSlot)
                           : fmt::format("已将缩略图 {} 设为封面", (*video)->coverThumbnailSlot);
    o["video"] = (*video)->toJSON();
    writeJSON(w, 200, o);
}

}  // namespace selvane::library
