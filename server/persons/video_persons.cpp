// Persons of a video; see video_persons.hpp.
#include "persons/video_persons.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/person_merge.hpp"
#include "persons/person_rows.hpp"
#include "persons/running_checkpoint_lookup.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {

namespace {

// Any minimum below 2 becomes 1. For example, 0 or -5 gives 1, while 3 stays 3.
int64_t effectiveMinimum(int64_t minFaceCount) { return minFaceCount < 2 ? 1 : minFaceCount; }

}  // namespace

json::value VideoPersonPreviewRecord::toJSON() const {
    json::object o;
    o["personId"] = personID;
    o["label"] = label;
    o["videoCount"] = videoCount;
    // Empty URLs and a zero sample time are left out of the JSON, not sent as empty values.
    if (!faceURL.empty()) o["faceUrl"] = faceURL;
    if (!coverFaceURL.empty()) o["coverFaceUrl"] = coverFaceURL;
    if (sampleTimeSeconds != 0) o["sampleTimeSeconds"] = sampleTimeSeconds;
    o["faceCountInVideo"] = faceCountInVideo;
    return o;
}

Result<std::vector<VideoPersonPreviewRecord>> listStoredVideoPersons(store::Conn& c, std::string_view libraryPath,
                                                                     std::string_view videoCode,
                                                                     int64_t minFaceCount) {
    std::vector<VideoPersonPreviewRecord> out;
    if (isBlank(libraryPath) || isBlank(videoCode)) return out;
    // For each person in this video, the CTE ranks that person's faces there by quality, then
    // detection score, then id, and keeps the best one (rn = 1); n is the person's face count in
    // the video. Persons below the minimum of overall faces are excluded in SQL.
    auto s = store::eachRow(
        c,
        "WITH ranked AS (SELECT f.person_id, f.crop_path, f.sample_time_seconds, "
        "ROW_NUMBER() OVER (PARTITION BY f.person_id ORDER BY f.quality_score DESC, f.detection_score DESC, "
        "f.id ASC) AS rn, COUNT(*) OVER (PARTITION BY f.person_id) AS n "
        "FROM faces f WHERE f.library_path = ? AND f.video_unique_code = ? AND f.person_id > 0) "
        "SELECT p.id, p.display_name, p.auto_label, p.video_count, p.cover_face_path, r.crop_path, "
        "r.sample_time_seconds, r.n, p.face_count, p.avg_quality FROM ranked r JOIN persons p ON p.id = r.person_id "
        "WHERE r.rn = 1 AND p.face_count >= ? ORDER BY r.n DESC, p.face_count DESC, p.video_count DESC, p.id DESC",
        {std::string(libraryPath), trim(videoCode), effectiveMinimum(minFaceCount)},
        {"query video persons", "scan video persons row", "iterate video persons rows"},
        [&](SQLite::Statement& st) -> Status {
            int64_t faces = st.getColumn(8).getInt64();
            int64_t videos = st.getColumn(3).getInt64();
            // Persons flagged as mixed by their overall counts and average quality are skipped in
            // code, since the flag is not computed in SQL.
            if (shouldFlagMixedPerson(faces, videos, st.getColumn(9).getDouble())) return ok();
            VideoPersonPreviewRecord p;
            p.personID = st.getColumn(0).getInt64();
            p.label = trim(store::colText(st, 1));
            // The label falls back from the display name to the auto label, then to a formatted
            // label carrying the person id.
            if (p.label.empty()) p.label = trim(store::colText(st, 2));
            if (p.label.empty()) p.label = fmt::format("人物 #{}", p.personID);
            p.videoCount = videos;
            // faceURL is the best crop in this video, while coverFaceURL is the person's overall
            // cover.
            p.faceURL = thumbnailURLForRelativePath(store::colText(st, 5));
            p.coverFaceURL = thumbnailURLForRelativePath(store::colText(st, 4));
            p.sampleTimeSeconds = st.getColumn(6).getDouble();
            p.faceCountInVideo = st.getColumn(7).getInt64();
            out.push_back(std::move(p));
            return ok();
        });
    if (!s) return fail(s.error());
    return out;
}

Result<RunningVideoPersons> listRunningVideoPersons(store::Db& db, const std::string& thumbsDir,
                                                    std::string_view libraryPath, std::string_view videoCode,
                                                    int64_t minFaceCount) {
    RunningVideoPersons out;
    std::string lib(libraryPath), code = trim(videoCode);
    // A blank library or video code gives found = false, so listVideoPersons returns its empty
    // stored list.
    if (isBlank(lib) || code.empty()) return out;
    std::optional<RunningPersonsCheckpoint> running;
    std::map<std::string, std::string> names;
    {
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto loaded = loadLatestRunningPersonsCheckpoint(*c, lib);
        if (!loaded) return fail(loaded.error());
        if (!*loaded) return out;
        running = std::move(*loaded);
        auto published = loadPublishedPersonDisplayNamesByLibrary(*c, lib);
        if (!published) return fail(published.error());
        names = std::move(*published);
    }
    // found is set before the cache check, so a running checkpoint with no faces for this video
    // still reports found with an empty list.
    out.found = true;
    const PersonCheckpointRecord& rec = running->checkpoint;
    // The cache is read under the checkpoint's own jobID, keyed by the trimmed video code.
    auto cache = loadPersonVideoCache(db, rec.jobID, code);
    if (!cache) return fail(cache.error());
    if (!*cache || (*cache)->faces.empty()) return out;
    // Person lookups below use the normalized copy of the state; the checkpoint itself is left
    // unchanged.
    PersonCheckpointState state = normalizePersonCheckpointState(rec.state);

    struct Entry {
        VideoPersonPreviewRecord record;
        double bestQuality = 0;
        int64_t faceCount = 0;
        // videoCodes counts non-blank entries of the person's code list, without removing
        // duplicates.
        size_t videoCodes = 0;
    };
    std::vector<Entry> entries;
    std::map<std::string, size_t> byKey;
    int64_t minimum = effectiveMinimum(minFaceCount);
    for (const auto& face : (*cache)->faces) {
        std::string key = trim(face.personKey);
        auto it = state.persons.find(key);
        // A face with no key, or with a key that the normalized state does not hold, is ignored.
        if (key.empty() || it == state.persons.end()) continue;
        const PersonCheckpointPerson& p = it->second;
        size_t videoCodes = 0;
        for (const auto& v : p.videoCodes) videoCodes += isBlank(v) ? 0 : 1;
        double avg = p.faceCount < 1 ? 0 : p.qualitySum / static_cast<double>(p.faceCount);
        // The minimum and the mixed test are rechecked for every face of the same person; they
        // give the same answer each time, since they read only the person's totals.
        if (p.faceCount < minimum || shouldFlagMixedPerson(p.faceCount, static_cast<int64_t>(videoCodes), avg))
            continue;
        std::string crop = thumbnailURLForRelativePath(repairRunningFaceCropPath(thumbsDir, lib, face.cropPath));
        auto found = byKey.find(key);
        // The first qualifying face of a person creates its entry and becomes its current best
        // face.
        if (found == byKey.end()) {
            Entry e;
            e.record.personID = temporaryPersonID(key);
            std::string label = trim(p.displayName);
            if (label.empty()) {
                auto n = names.find(key);
                if (n != names.end()) label = trim(n->second);
            }
            // The label follows the same order as the full list: the checkpoint name, then the
            // published name, then the auto label.
            e.record.label = label.empty() ? runningPersonAutoLabel(key) : label;
            e.record.videoCount = static_cast<int64_t>(videoCodes);
            e.record.faceURL = crop;
            e.record.sampleTimeSeconds = face.sampleTimeSeconds;
            e.record.coverFaceURL =
                thumbnailURLForRelativePath(repairRunningFaceCropPath(thumbsDir, lib, p.coverCropPath));
            e.record.faceCountInVideo = 1;
            e.bestQuality = face.qualityScore;
            e.faceCount = p.faceCount;
            e.videoCodes = videoCodes;
            byKey[key] = entries.size();
            entries.push_back(std::move(e));
            continue;
        }
        Entry& e = entries[found->second];
        ++e.record.faceCountInVideo;
        // Only a strictly higher quality replaces the best face, so on a tie the earlier face in
        // cache order is kept.
        if (face.qualityScore > e.bestQuality) {
            e.bestQuality = face.qualityScore;
            e.record.faceURL = crop;
            e.record.sampleTimeSeconds = face.sampleTimeSeconds;
        }
    }
    // Orders by faces in this video, then total faces, then video entries, all descending, then
    // temporary id descending (the id closest to -1 first).
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.record.faceCountInVideo != b.record.faceCountInVideo)
            return a.record.faceCountInVideo > b.record.faceCountInVideo;
        if (a.faceCount != b.faceCount) return a.faceCount > b.faceCount;
        if (a.videoCodes != b.videoCodes) return a.videoCodes > b.videoCodes;
        return a.record.personID > b.record.personID;
    });
    for (auto& e : entries) out.persons.push_back(std::move(e.record));
    return out;
}

Result<std::vector<VideoPersonPreviewRecord>> listVideoPersons(store::Db& db, const std::string& thumbsDir,
                                                               std::string_view libraryPath,
                                                               std::string_view videoCode, int64_t minFaceCount) {
    std::vector<VideoPersonPreviewRecord> stored;
    {
        auto c = db.conn();
        if (!c) return fail(wrap("query video persons", c.error()));
        auto listed = listStoredVideoPersons(*c, libraryPath, videoCode, minFaceCount);
        if (!listed) return fail(listed.error());
        stored = std::move(*listed);
    }
    // Published rows take priority; the running checkpoint is consulted only when no stored person
    // qualifies for this video.
    if (!stored.empty()) return stored;
    auto running = listRunningVideoPersons(db, thumbsDir, libraryPath, videoCode, minFaceCount);
    if (!running) return fail(running.error());
    // When a running checkpoint exists its result is returned even if empty; otherwise the empty
    // stored list is returned.
    if (running->found) return std::move(running->persons);
    return stored;
}

}  // namespace selvane::persons
