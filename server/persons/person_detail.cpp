// Person faces, videos and the published detail; see person_detail.hpp.
#include "persons/person_detail.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persons/face_dirs.hpp"
#include "store/row_reader.hpp"
#include "store/video_code_reads.hpp"

namespace selvane::persons {

namespace {

// The person's faces ranked within each video; `{}` narrows the faces.
constexpr const char* kRankedFaces =
    "SELECT f.id, f.video_unique_code, f.crop_path, f.sample_time_seconds, f.detection_score, f.quality_score, "
    "f.updated_at, ROW_NUMBER() OVER (PARTITION BY f.video_unique_code ORDER BY f.quality_score DESC, "
    "f.detection_score DESC, f.id ASC) AS rn FROM faces f WHERE f.person_id = ?{}";

// Wraps kRankedFaces, with narrow spliced into its WHERE, as a subquery. It joins the video by
// code and keeps rn <= 10, so each video gives its 10 best faces, then orders all rows by quality,
// detection score and id. args holds the person id followed by narrow's parameters in placeholder
// order.
Result<std::vector<PersonFaceRecord>> readRankedFaces(store::Conn& c, const std::string& narrow,
                                                      const store::SqlArgs& args, const store::RowContexts& ctx) {
    // narrow becomes SQL text, so callers put only placeholders in it and the values in args.
    std::string sql = fmt::format(
        "SELECT r.id, r.video_unique_code, r.crop_path, r.sample_time_seconds, r.detection_score, r.quality_score, "
        "r.updated_at, COALESCE(v.file_name, ''), COALESCE(v.current_path, '') FROM ({}) r{} WHERE r.rn <= {} "
        "ORDER BY r.quality_score DESC, r.detection_score DESC, r.id ASC",
        fmt::format(fmt::runtime(kRankedFaces), narrow), store::leftJoinVideoByCode("v", "r.video_unique_code"),
        kPersonFacesPerVideo);
    std::vector<PersonFaceRecord> out;
    auto s = store::eachRow(c, sql, args, ctx, [&](SQLite::Statement& st) -> Status {
        PersonFaceRecord f;
        f.id = st.getColumn(0).getInt64();
        f.videoCode = store::colText(st, 1);
        f.cropURL = thumbnailURLForRelativePath(store::colText(st, 2));
        f.sampleTimeSeconds = st.getColumn(3).getDouble();
        // The slot is the sample time truncated toward zero: 12.8 s gives slot 12.
        f.thumbnailSlot = static_cast<int64_t>(std::trunc(f.sampleTimeSeconds));
        f.detectionScore = st.getColumn(4).getDouble();
        f.qualityScore = st.getColumn(5).getDouble();
        f.updatedAt = Time::parseOrZero(store::colText(st, 6));
        f.videoName = store::colText(st, 7);
        f.currentPath = store::colText(st, 8);
        out.push_back(std::move(f));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

// Within one video, faces go by sample time, earliest first. Equal times fall back to the quality
// order, so the sort has no ties between distinct ids.
bool faceBeforeInVideo(const PersonFaceRecord& a, const PersonFaceRecord& b) {
    if (a.sampleTimeSeconds != b.sampleTimeSeconds) return a.sampleTimeSeconds < b.sampleTimeSeconds;
    return comparePersonFacesByQuality(a, b);
}

}  // namespace

json::value PersonFaceRecord::toJSON() const {
    json::object o;
    o["id"] = id;
    o["cropUrl"] = cropURL;
    o["videoCode"] = videoCode;
    o["videoName"] = videoName;
    o["currentPath"] = currentPath;
    o["thumbnailSlot"] = thumbnailSlot;
    // sampleTimeSeconds is left out when zero, while thumbnailSlot is always sent.
    putOmitZero(o, "sampleTimeSeconds", sampleTimeSeconds);
    o["detectionScore"] = detectionScore;
    o["qualityScore"] = qualityScore;
    o["updatedAt"] = timeJSON(updatedAt);
    return o;
}

json::value PersonVideoRecord::toJSON() const {
    json::object o;
    o["uniqueCode"] = uniqueCode;
    o["fileName"] = fileName;
    o["currentPath"] = currentPath;
    // thumbnailUrl is omitted when empty, and bestQuality never leaves the server.
    putOmitEmpty(o, "thumbnailUrl", thumbnailURL);
    o["faceCount"] = faceCount;
    json::array urls;
    for (const auto& u : faceURLs) urls.emplace_back(u);
    o["faceUrls"] = std::move(urls);
    return o;
}

bool comparePersonFacesByQuality(const PersonFaceRecord& a, const PersonFaceRecord& b) {
    if (a.qualityScore != b.qualityScore) return a.qualityScore > b.qualityScore;
    if (a.detectionScore != b.detectionScore) return a.detectionScore > b.detectionScore;
    // The id is the last tie-break, so two different faces never compare equal.
    return a.id < b.id;
}

// A limit of zero or below still sorts, but keeps every face.
void trimPersonFacesByQuality(std::vector<PersonFaceRecord>& faces, int64_t limit) {
    std::stable_sort(faces.begin(), faces.end(), comparePersonFacesByQuality);
    if (limit > 0 && static_cast<size_t>(limit) < faces.size()) faces.resize(static_cast<size_t>(limit));
}

// Sorting is deferred until the vector passes limit + min(limit, 32). With limit 10, the 21st face
// triggers a cut back to 10; with limit 100, the 133rd does. Between cuts the vector is unsorted.
void appendBoundedPersonFace(std::vector<PersonFaceRecord>& faces, int64_t limit, PersonFaceRecord face) {
    // A limit of zero or below drops every face.
    if (limit <= 0) return;
    faces.push_back(std::move(face));
    if (static_cast<int64_t>(faces.size()) > limit + std::min<int64_t>(limit, 32))
        trimPersonFacesByQuality(faces, limit);
}

Result<std::vector<PersonFaceRecord>> listPersonFaces(store::Conn& c, int64_t personID) {
    return readRankedFaces(c, "", {personID},
                           {"query person faces", "scan person face row", "iterate person face rows"});
}

Result<std::vector<PersonFaceRecord>> listPersonFacesForVideoCodes(store::Conn& c, int64_t personID,
                                                                   const std::vector<std::string>& codes) {
    std::vector<std::string> list;
    for (const auto& code : codes) {
        std::string t = trim(code);
        // Only adjacent repeats are skipped, so ["a","a","b","a"] gives a, b, a. A repeat inside
        // IN() does not change the rows.
        if (t.empty() || (!list.empty() && list.back() == t)) continue;
        list.push_back(std::move(t));
    }
    // This is checked after trimming, so a list of blanks never produces the invalid "IN ()".
    if (list.empty() || personID <= 0) return std::vector<PersonFaceRecord>{};
    std::string marks;
    store::SqlArgs args{personID};
    for (const auto& code : list) {
        // There is one placeholder per code, and the codes follow the person id in args in the
        // same order.
        marks += marks.empty() ? "?" : ", ?";
        args.emplace_back(code);
    }
    return readRankedFaces(c, fmt::format(" AND f.video_unique_code IN ({})", marks), args,
                           {"query person faces by video codes", "scan person face page row",
                            "iterate person face page rows"});
}

Result<PersonVideosPage> listPersonVideosPage(store::Conn& c, int64_t personID, int64_t limit, int64_t offset) {
    PersonVideosPage page;
    // The distinct-video count is read before the page, so videoTotal is filled even when the page
    // is empty or limit is below 1. A negative offset is clamped to 0 below.
    if (personID <= 0) return page;
    auto total = store::oneInt64(c, "SELECT COUNT(DISTINCT video_unique_code) FROM faces WHERE person_id = ?",
                                 {personID}, "count person videos");
    if (!total) return fail(total.error());
    page.videoTotal = *total;
    if (page.videoTotal == 0 || limit <= 0) return page;

    // Each video of the page with its ranks 1..10, in page order then rank.
    std::string sql = fmt::format(
        "WITH ranked AS (SELECT f.video_unique_code AS code, f.crop_path, f.quality_score, "
        "ROW_NUMBER() OVER (PARTITION BY f.video_unique_code ORDER BY f.quality_score DESC, f.detection_score DESC, "
        "f.id ASC) AS rn, COUNT(*) OVER (PARTITION BY f.video_unique_code) AS cnt FROM faces f WHERE f.person_id = ?), "
        "page AS (SELECT r.code, r.cnt, r.quality_score AS best_quality, COALESCE(v.file_name, '') AS file_name, "
        "COALESCE(v.current_path, '') AS current_path, "
        "ROW_NUMBER() OVER (ORDER BY r.cnt DESC, r.quality_score DESC, lower(COALESCE(v.file_name, '')) ASC, "
        "r.code ASC) AS pos FROM ranked r{} WHERE r.rn = 1 "
        "ORDER BY pos LIMIT ? OFFSET ?) "
        "SELECT p.code, p.cnt, p.best_quality, p.file_name, p.current_path, r.crop_path, r.rn FROM page p "
        "JOIN ranked r ON r.code = p.code AND r.rn <= {} ORDER BY p.pos, r.rn",
        store::leftJoinVideoByCode("v", "r.code"), kPersonFacesPerVideo);
    // Rows arrive by page position, then rank, so all rows of one video are contiguous and a
    // change of code starts a new record.
    auto s = store::eachRow(
        c, sql, {personID, limit, std::max<int64_t>(offset, 0)},
        {"query person videos page", "scan person videos page", "iterate person videos page"},
        [&](SQLite::Statement& st) -> Status {
            std::string code = store::colText(st, 0);
            // The count and best quality are taken from the video's first row. faceSum adds each
            // video's full face count, not just the 10 crops loaded.
            if (page.videos.empty() || page.videos.back().uniqueCode != code) {
                PersonVideoRecord v;
                v.uniqueCode = code;
                v.faceCount = st.getColumn(1).getInt64();
                v.bestQuality = st.getColumn(2).getDouble();
                v.fileName = store::colText(st, 3);
                v.currentPath = store::colText(st, 4);
                page.faceSum += v.faceCount;
                page.videos.push_back(std::move(v));
            }
            auto& v = page.videos.back();
            std::string url = thumbnailURLForRelativePath(store::colText(st, 5));
            // Rank 1 is the video's best face and gives its thumbnail, even when that crop's URL
            // is empty.
            if (st.getColumn(6).getInt64() == 1) v.thumbnailURL = url;
            // The join keeps ranks up to 10, so faceURLs holds at most 10 entries, and empty URLs
            // are skipped.
            if (!url.empty()) v.faceURLs.push_back(std::move(url));
            return ok();
        });
    if (!s) return fail(s.error());
    return page;
}

// Groups faces by trimmed code in first-seen order and skips blank codes. A later face replaces
// the thumbnail only when its quality is strictly higher, so ties keep the earlier crop. faceCount
// counts every face, but faceURLs keeps only the first 10 non-empty crops in input order.
std::vector<PersonVideoRecord> buildPersonVideoRecordsFromFaces(const std::vector<PersonFaceRecord>& faces) {
    std::vector<PersonVideoRecord> videos;
    std::map<std::string, size_t> index;
    for (const auto& f : faces) {
        std::string code = trim(f.videoCode);
        if (code.empty()) continue;
        auto [it, added] = index.emplace(code, videos.size());
        if (added) {
            PersonVideoRecord v;
            v.uniqueCode = code;
            v.fileName = trim(f.videoName);
            v.currentPath = trim(f.currentPath);
            v.thumbnailURL = f.cropURL;
            v.bestQuality = f.qualityScore;
            videos.push_back(std::move(v));
        } else {
            auto& v = videos[it->second];
            if (v.thumbnailURL.empty() || f.qualityScore > v.bestQuality) {
                v.thumbnailURL = f.cropURL;
                v.bestQuality = f.qualityScore;
            }
        }
        auto& v = videos[it->second];
        ++v.faceCount;
        if (!f.cropURL.empty() && static_cast<int64_t>(v.faceURLs.size()) < kPersonFacesPerVideo)
            v.faceURLs.push_back(f.cropURL);
    }
    // Unlike listPersonVideosPage, there is no code tie-break here. Videos with equal count,
    // quality and lowercased name keep their first-seen order.
    std::stable_sort(videos.begin(), videos.end(), [](const PersonVideoRecord& a, const PersonVideoRecord& b) {
        if (a.faceCount != b.faceCount) return a.faceCount > b.faceCount;
        if (a.bestQuality != b.bestQuality) return a.bestQuality > b.bestQuality;
        return toLower(a.fileName) < toLower(b.fileName);
    });
    return videos;
}

// The output follows the order of videos, with each video's faces sorted by sample time. Faces
// whose code matches no video are dropped. If either input is empty, faces come back unchanged.
std::vector<PersonFaceRecord> orderPersonFacesByVideoRecords(const std::vector<PersonFaceRecord>& faces,
                                                             const std::vector<PersonVideoRecord>& videos) {
    if (faces.empty() || videos.empty()) return faces;
    std::map<std::string, std::vector<PersonFaceRecord>> byCode;
    for (const auto& f : faces) byCode[trim(f.videoCode)].push_back(f);
    std::vector<PersonFaceRecord> out;
    out.reserve(faces.size());
    for (const auto& v : videos) {
        auto it = byCode.find(trim(v.uniqueCode));
        if (it == byCode.end()) continue;
        std::stable_sort(it->second.begin(), it->second.end(), faceBeforeInVideo);
        for (auto& f : it->second) out.push_back(std::move(f));
        // Erasing the entry means a code listed twice in videos does not emit its faces twice.
        byCode.erase(it);
    }
    return out;
}

Result<PersonDetail> loadPublishedPersonDetail(store::Conn& c, int64_t personID, bool includeFaces, int64_t page,
                                               int64_t pageSize) {
    auto person = getPerson(c, personID);
    if (!person) return fail(person.error());
    PersonDetail d;
    d.person = std::move(*person);
    // Pages 1, 0 and negative all mean the first page, and p counts from zero. Page 3 with size 20
    // gives offset 40.
    int64_t p = page < 2 ? 0 : page - 1;
    if (!includeFaces) {
        // A page size below 1 yields only the totals, because listPersonVideosPage returns no rows
        // for that limit. The max keeps the offset from going negative.
        auto videos = listPersonVideosPage(c, personID, pageSize, p * std::max<int64_t>(pageSize, 0));
        if (!videos) return fail(videos.error());
        d.videos = std::move(videos->videos);
        d.faceTotal = videos->faceSum;
        d.videoTotal = videos->videoTotal;
        return d;
    }
    // With a page size below 1, every face is returned (up to 10 per video), videoTotal comes from
    // grouping those faces, and d.videos stays empty.
    if (pageSize < 1) {
        auto faces = listPersonFaces(c, personID);
        if (!faces) return fail(faces.error());
        d.faceTotal = static_cast<int64_t>(faces->size());
        d.videoTotal = static_cast<int64_t>(buildPersonVideoRecordsFromFaces(*faces).size());
        d.faces = std::move(*faces);
        return d;
    }
    auto videos = listPersonVideosPage(c, personID, pageSize, p * pageSize);
    if (!videos) return fail(videos.error());
    std::vector<std::string> codes;
    for (const auto& v : videos->videos)
        if (!isBlank(v.uniqueCode)) codes.push_back(v.uniqueCode);
    // Only the faces of this page's videos are read, then ordered video by video and by time.
    auto faces = listPersonFacesForVideoCodes(c, personID, codes);
    if (!faces) return fail(faces.error());
    d.faces = orderPersonFacesByVideoRecords(*faces, videos->videos);
    d.videos = std::move(videos->videos);
    // faceTotal sums the face counts of this page's videos only, not the person's whole face
    // count.
    d.faceTotal = videos->faceSum;
    d.videoTotal = videos->videoTotal;
    return d;
}

json::value personDetailJSON(const PersonDetail& d, int64_t videoPage, int64_t videoPageSize) {
    json::object o;
    o["person"] = d.person.toJSON();
    if (d.faces) {
        json::array faces;
        for (const auto& f : *d.faces) faces.push_back(f.toJSON());
        o["faces"] = std::move(faces);
    } else {
        // A null value tells "faces not asked for" apart from an empty array of faces.
        o["faces"] = nullptr;
    }
    json::array videos;
    for (const auto& v : d.videos) videos.push_back(v.toJSON());
    o["videos"] = std::move(videos);
    int64_t totalPages = 0;
    // This is ceiling division: 45 videos at 20 per page give 3 pages. Without a page size or any
    // videos, the count stays 0 and is omitted.
    if (videoPageSize > 0 && d.videoTotal > 0) totalPages = (d.videoTotal + videoPageSize - 1) / videoPageSize;
    putOmitZero(o, "faceTotalCount", d.faceTotal);
    putOmitZero(o, "videoTotalCount", d.videoTotal);
    putOmitZero(o, "videoPage", videoPage);
    putOmitZero(o, "videoPageSize", videoPageSize);
    putOmitZero(o, "videoTotalPages", totalPages);
    return o;
}

}  // namespace selvane::persons
