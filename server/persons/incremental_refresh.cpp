// The incremental persons refresh after a scan: it starts from the library's
// published persons less the faces of the changed and removed videos,
// classifies only the changed videos, publishes each as it goes and at the
// end replaces all the library's person and face rows with the result.
#include <algorithm>
#include <cfloat>
#include <set>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/thumbnail_asset_remover.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/incremental_base.hpp"
#include "persons/person_merge.hpp"
#include "persons/person_publish.hpp"
#include "persons/persons_pipeline.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {

// Rebuilds the library's published persons as running persons keyed "existing_<id>", skipping the
// faces of the excluded videos. The join drops persons whose faces are all excluded. A blank
// library returns an empty base.
Result<IncrementalBase> loadLibraryPersonsIncrementalBase(store::Db& db, std::string_view libraryPath,
                                                          const std::vector<std::string>& excluded) {
    IncrementalBase base;
    std::string lib = std::string(libraryPath);
    if (isBlank(lib)) return base;
    // With no excluded codes, no NOT IN clause is added and every face is loaded.
    std::vector<std::string> codes = compactSortedStrings(excluded);
    std::string sql =
        "SELECT p.id, p.display_name, p.cover_face_path, p.manual_cover_face_path, p.embedding_center_json, "
        "p.center_weight, f.video_unique_code, f.sample_time_seconds, f.face_index, f.crop_path, f.detection_score, "
        "f.quality_score, f.embedding_json, f.bbox_x, f.bbox_y, f.bbox_size FROM persons p JOIN faces f ON "
        "f.person_id = p.id WHERE p.library_path = ?";
    store::SqlArgs args{lib};
    if (!codes.empty()) {
        auto [in, inArgs] = buildStringInClause(" AND f.video_unique_code NOT IN ", codes);
        sql += in;
        args.insert(args.end(), inArgs.begin(), inArgs.end());
    }
    // Sorting by person then face id keeps each person's rows together and gives a fixed face
    // order for the cover tie-break below.
    sql += " ORDER BY p.id ASC, f.id ASC";
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("query incremental persons base for {}", lib), c.error()));
    // Tracks the highest-quality crop of a person other than its stored cover. It is used only
    // when neither the stored cover nor a manual cover is found among the loaded faces.
    struct BestOther {
        std::string path;
        double quality = -1;
        bool set = false;
    };
    std::map<std::string, BestOther> best;
    std::map<std::string, std::set<std::string>> codesOf;
    std::optional<Error> decodeErr;
    auto s = store::eachRow(
        *c, sql, args,
        {fmt::format("query incremental persons base for {}", lib), "scan incremental persons base row",
         "iterate incremental persons base rows"},
        [&](SQLite::Statement& st) -> Status {
            int64_t id = st.getColumn(0).getInt64();
            // The key is derived from the database id, the same form
            // listAffectedPersonKeysByVideoCodes returns, so the two sets line up.
            std::string key = fmt::format("existing_{}", id);
            auto it = base.state.persons.find(key);
            // Person-level fields are filled from the first row of each person, so the centre JSON
            // is decoded once per person.
            if (it == base.state.persons.end()) {
                PersonCheckpointPerson p;
                auto center = decodeFloatVectorJSON(store::colText(st, 4));
                if (!center) return fail(wrap(fmt::format("decode incremental person center {}", id), center.error()));
                p.embeddingCenter = std::move(*center);
                p.centerWeight = st.getColumn(5).getDouble();
                p.displayName = trim(store::colText(st, 1));
                p.coverCropPath = trim(store::colText(st, 2));
                p.manualCoverPath = trim(store::colText(st, 3));
                // -1 marks that the stored cover has not yet been seen among the loaded faces.
                p.coverQuality = -1;
                it = base.state.persons.emplace(key, std::move(p)).first;
            }
            auto& p = it->second;
            std::string code = trim(store::colText(st, 6));
            std::string crop = trim(store::colText(st, 9));
            double quality = st.getColumn(11).getDouble();
            p.faceCount += 1;
            p.qualitySum += quality;
            if (!code.empty()) codesOf[key].insert(code);
            // A manual cover found among the faces becomes the cover with DBL_MAX quality, so
            // nothing later replaces it.
            if (!p.manualCoverPath.empty() && p.manualCoverPath == crop) {
                p.coverCropPath = p.manualCoverPath;
                p.coverQuality = DBL_MAX;
            } else if (crop == p.coverCropPath) {
                p.coverQuality = quality;
            } else {
                auto& b = best[key];
                // The strict comparison keeps the earliest face on ties. For example, qualities
                // 0.8, 0.9, 0.9 pick the first 0.9.
                if (!b.set || b.quality < quality) b = {crop, quality, true};
            }
            AnalyzedFace f;
            f.libraryPath = lib;
            f.videoCode = code;
            f.sampleTimeSeconds = st.getColumn(7).getDouble();
            f.faceIndex = st.getColumn(8).getInt64();
            // The face gets the cleaned path, but the cover comparisons above used the trimmed,
            // uncleaned one.
            f.cropPath = cleanSlashPath(crop);
            f.detectionScore = st.getColumn(10).getDouble();
            f.qualityScore = quality;
            auto emb = decodeFloatVectorJSON(store::colText(st, 12));
            if (!emb) return fail(wrap(fmt::format("decode face embedding for {}/{}", lib, code), emb.error()));
            f.embedding = std::move(*emb);
            f.boundingBoxX = st.getColumn(13).getInt64();
            f.boundingBoxY = st.getColumn(14).getInt64();
            f.boundingBoxSize = st.getColumn(15).getInt64();
            f.personKey = key;
            base.faces.push_back(std::move(f));
            return ok();
        });
    if (!s) return fail(s.error());
    // videoCodes come out sorted and unique from the set. A person with a manual cover never takes
    // the fallback crop, even when that cover's video was excluded.
    for (auto& [key, p] : base.state.persons) {
        p.videoCodes.assign(codesOf[key].begin(), codesOf[key].end());
        if (p.manualCoverPath.empty() && p.coverQuality < 0) {
            auto b = best.find(key);
            if (b != best.end() && b->second.set) {
                p.coverCropPath = b->second.path;
                p.coverQuality = b->second.quality;
            }
        }
    }
    return base;
}

// Returns the "existing_<id>" key of each person with at least one face in the given videos. Blank
// or empty input returns an empty set without querying.
Result<std::set<std::string>> listAffectedPersonKeysByVideoCodes(store::Db& db, std::string_view libraryPath,
                                                                 const std::vector<std::string>& codes) {
    std::set<std::string> out;
    std::string lib(libraryPath);
    std::vector<std::string> list = compactSortedStrings(codes);
    if (isBlank(lib) || list.empty()) return out;
    auto [in, inArgs] = buildStringInClause(" AND f.video_unique_code IN ", list);
    store::SqlArgs args{lib};
    args.insert(args.end(), inArgs.begin(), inArgs.end());
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("query affected persons for {}", lib), c.error()));
    auto s = store::eachRow(*c,
                            "SELECT DISTINCT p.id FROM persons p JOIN faces f ON f.person_id = p.id WHERE "
                            "p.library_path = ? AND p.id > 0" + in,
                            args,
                            {fmt::format("query affected persons for {}", lib), "scan affected person",
                             fmt::format("iterate affected persons for {}", lib)},
                            [&](SQLite::Statement& st) -> Status {
                                out.insert(fmt::format("existing_{}", st.getColumn(0).getInt64()));
                                return ok();
                            });
    if (!s) return fail(s.error());
    return out;
}

// Returns the cleaned crop paths of the library's faces in the given videos, with blanks dropped,
// sorted and without duplicates. Empty input skips the query.
Result<std::vector<std::string>> listLibraryFaceCropPathsByVideoCodes(store::Db& db, std::string_view libraryPath,
                                                                      const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    std::string lib(libraryPath);
    std::vector<std::string> list = compactSortedStrings(codes);
    if (isBlank(lib) || list.empty()) return out;
    auto [in, inArgs] = buildStringInClause(" AND video_unique_code IN ", list);
    store::SqlArgs args{lib};
    args.insert(args.end(), inArgs.begin(), inArgs.end());
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("query face crop paths for {}", lib), c.error()));
    auto s = store::eachRow(*c, "SELECT crop_path FROM faces WHERE library_path = ?" + in, args,
                            {fmt::format("query face crop paths for {}", lib), "scan face crop path",
                             "iterate face crop paths"},
                            [&](SQLite::Statement& st) -> Status {
                                std::string p = trim(store::colText(st, 0));
                                if (!p.empty()) out.push_back(cleanSlashPath(p));
                                return ok();
                            });
    if (!s) return fail(s.error());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Sets each listed person's centre to the mean of its faces' embeddings, with the face count as
// its weight. For example, [1,3] and [3,5] give centre [2,4] with weight 2. Listed persons with no
// usable faces keep their old centre.
void recomputePersonCentersFromFaces(PersonCheckpointState* state, const std::set<std::string>& keys,
                                     const std::vector<AnalyzedFace>& faces) {
    if (!state || keys.empty() || faces.empty()) return;
    std::map<std::string, std::pair<std::vector<double>, double>> sums;
    size_t length = 0;
    for (const auto& f : faces) {
        std::string k = trim(f.personKey);
        if (!keys.count(k) || f.embedding.empty()) continue;
        // The length is fixed by the first usable embedding among the listed persons; embeddings
        // of any other length are skipped.
        if (length == 0) length = f.embedding.size();
        if (f.embedding.size() != length) continue;
        auto& [sum, count] = sums[k];
        if (sum.empty()) sum.assign(length, 0);
        for (size_t i = 0; i < length; ++i) sum[i] += f.embedding[i];
        count += 1;
    }
    for (auto& [k, sc] : sums) {
        auto it = state->persons.find(k);
        // Persons absent from the state are left out.
        if (it == state->persons.end() || sc.second <= 0) continue;
        for (auto& v : sc.first) v /= sc.second;
        it->second.embeddingCenter = sc.first;
        it->second.centerWeight = sc.second;
    }
}

// Counts distinct trimmed, non-blank video codes among the faces.
int64_t countUniqueFaceVideoCodes(const std::vector<AnalyzedFace>& faces) {
    std::set<std::string> codes;
    for (const auto& f : faces)
        if (!isBlank(f.videoCode)) codes.insert(trim(f.videoCode));
    return static_cast<int64_t>(codes.size());
}

// Under the lock, this loads or creates the checkpoint. It then classifies each changed video
// outside the lock and merges, caches, saves and publishes it under the lock. The finalize step
// then replaces the library's rows.
Result<PersonsRunCounts> PersonsPipeline::refreshLibraryPersonsIncrementalWithContext(
    const Context& ctx, int64_t jobID, const std::string& libraryPath,
    const std::vector<FaceClassificationVideoInput>& changed0, const std::vector<std::string>& removed0,
    const PersonsProgressFn& progress) {
    auto changed = normalizeFaceClassificationVideoInputs(changed0);
    auto removed = compactSortedStrings(removed0);
    auto lock = checkpointLock(libraryPath);
    PersonCheckpointRecord rec;
    {
        std::lock_guard g(*lock);
        auto loaded = loadPersonCheckpoint(db(), jobID);
        if (!loaded) return fail(loaded.error());
        if (*loaded) {
            rec = std::move(**loaded);
            rec.state = normalizePersonCheckpointState(std::move(rec.state));
            // A loaded checkpoint with empty lists takes them from this call.
            if (rec.state.targetVideos.empty()) rec.state.targetVideos = changed;
            if (rec.state.removedVideoCodes.empty()) rec.state.removedVideoCodes = removed;
        } else {
            // The old faces of both changed and removed videos are left out, so they cannot seed
            // the running persons.
            std::vector<std::string> excluded = faceClassificationVideoCodes(changed);
            excluded.insert(excluded.end(), removed.begin(), removed.end());
            std::sort(excluded.begin(), excluded.end());
            auto base = loadLibraryPersonsIncrementalBase(db(), libraryPath, excluded);
            if (!base) return fail(base.error());
            rec.jobID = jobID;
            rec.libraryPath = libraryPath;
            rec.taskMode = std::string(kTaskModeVideo);
            rec.workRelativeDir = faceLibraryJobRelativeDir(libraryPath, jobID);
            rec.state = std::move(base->state);
            rec.updatedAt = Time::now();
            rec.state.targetVideos = changed;
            rec.state.removedVideoCodes = removed;
            // The fresh checkpoint is saved at once, so a resume reuses the same base rather than
            // reading rows this run has already republished.
            if (auto s = savePersonCheckpointProgress(db(), rec, {}); !s) return fail(s.error());
        }
    }
    // With nothing changed and nothing removed, zero counts are returned without touching the
    // database. Removals alone still go through finalize to drop their faces.
    if (rec.state.targetVideos.empty()) {
        if (rec.state.removedVideoCodes.empty()) return PersonsRunCounts{};
        std::lock_guard g(*lock);
        return finalizeLibraryPersonsIncremental(rec);
    }
    // This check comes after a fresh checkpoint may already have been saved.
    if (!deps_.classifier) return fail("当前未检测到可用的人脸分类 Python 运行时");
    auto targets = normalizeFaceClassificationVideoInputs(rec.state.targetVideos);
    std::set<std::string> processed;
    for (const auto& c : rec.processedVideos)
        if (!isBlank(c)) processed.insert(trim(c));
    Time lastSave = rec.updatedAt;
    // The request is built with no library videos. Every call shares the job folder as its faces
    // folder.
    FaceClassificationRequest request = newFaceClassificationRequest(libraryPath, thumbsDir(), {});
    request.facesRelativeDir = rec.workRelativeDir;
    int64_t n = static_cast<int64_t>(targets.size());
    auto report = [&](int64_t thumbs, const std::string& msg) {
        if (!progress) return;
        int64_t done = static_cast<int64_t>(processed.size());
        progress(done, n, done, thumbs, msg);
    };
    if (processed.empty()) report(0, fmt::format("正在按增量视频更新人脸分类 0/{}", n));
    else report(0, fmt::format("正在恢复增量人脸分类 {}/{}", processed.size(), n));
    // Read once and used below to keep new keys clear of published person_ numbers.
    auto floor = publishedPersonNumberFloor(libraryPath);
    if (!floor) return fail(floor.error());
    RunningCentres centres;  // follows rec.state through the re-reads, merges and saves below
    bool unsettled = true;   // rec.state's next key may not be clear of every person
    for (size_t i = 0; i < targets.size(); ++i) {
        std::string code = trim(targets[i].videoCode);
        // Skips blank codes and codes a resumed checkpoint already lists.
        if (code.empty() || processed.count(code)) continue;
        FaceClassificationRequest one = request;
        one.videos = {targets[i]};
        int64_t done = static_cast<int64_t>(processed.size());
        // Classification runs without the lock; the state is refreshed under it afterwards.
        auto resp = deps_.classifier->classifyLibrary(ctx, one, [&](const FaceClassificationProgress& p) {
            std::string m = trim(p.message);
            report(p.thumbnailImages, m.empty() ? fmt::format("正在处理第 {}/{} 个视频 {}", done + 1, n, code)
                                                : fmt::format("正在处理第 {}/{} 个视频 {} {}", done + 1, n, code, m));
        });
        if (!resp) return fail(resp.error());
        {
            std::lock_guard g(*lock);
            if (auto s = refreshRunningPersonCheckpoint(db(), rec, &centres, &unsettled); !s) return fail(s.error());
            if (unsettled) {
                // Unlike the full rebuild, only the next index is raised here; the targets were
                // already fixed above.
                raiseNextPersonIndex(rec.state, *floor);
                unsettled = false;
            }
            std::set<std::string> changed;
            // The set of touched keys declared just above shadows the changed-video list inside
            // this block.
            auto faces = mergePersonVideoResponse(&rec.state, resp->faces, resp->persons, request.mergeThreshold,
                                                  libraryPath, &changed, &centres);
            if (!faces) return fail(faces.error());
            Time now = Time::now();
            if (auto s = upsertPersonVideoCache(db(), jobID, libraryPath, kTaskModeVideo, code,
                                                analyzedToCachedFaces(*faces), now);
                !s)
                return fail(s.error());
            addProcessedVideo(rec, code);
            processed.insert(code);
            rec.updatedAt = now;
            // Saved after every video: the re-read before the next merge
            // would otherwise drop this video's persons and processed mark.
            if (auto s = savePersonCheckpointProgress(db(), rec, changed, &centres); !s) return fail(s.error());
            lastSave = now;
            // Published with work-folder paths; there is no per-video promotion here, and finalize
            // merges the job folder and rewrites the paths.
            auto rows = buildPersonRecordsFromCheckpointKeys(personKeysFromFaces(*faces), rec.state);
            if (auto s = publishVideo(libraryPath, *faces, rows, code, now); !s) return fail(s.error());
        }
        report(0, fmt::format("正在处理增量视频 {}/{} {}", processed.size(), n, code));
        if (i + 1 == targets.size()) report(0, fmt::format("正在整理增量人脸分类结果 {}/{}", processed.size(), n));
    }
    // The lock is held through finalize, after one last refresh of the saved state.
    std::lock_guard g(*lock);
    if (auto s = refreshRunningPersonCheckpoint(db(), rec); !s) return fail(s.error());
    return finalizeLibraryPersonsIncremental(rec);
}

// The order matters: affected persons and old crops are read from the published rows before they
// are replaced. The base excludes every affected video, and the cached faces of processed videos
// are added back.
Result<PersonsRunCounts> PersonsPipeline::finalizeLibraryPersonsIncremental(const PersonCheckpointRecord& rec0) {
    PersonCheckpointRecord rec = rec0;
    rec.state = normalizePersonCheckpointState(std::move(rec.state));
    const std::string& lib = rec.libraryPath;
    std::vector<std::string> affected = incrementalPersonsAffectedVideoCodes(rec.state);
    auto keys = listAffectedPersonKeysByVideoCodes(db(), lib, affected);
    if (!keys) return fail(keys.error());
    auto base = loadLibraryPersonsIncrementalBase(db(), lib, affected);
    if (!base) return fail(base.error());
    auto oldCrops = listLibraryFaceCropPathsByVideoCodes(db(), lib, affected);
    if (!oldCrops) return fail(oldCrops.error());
    // An empty running state takes the base's persons and next index.
    if (rec.state.persons.empty()) {
        rec.state.persons = base->state.persons;
        rec.state.nextPersonIndex = base->state.nextPersonIndex;
    }
    std::string workDir = isBlank(rec.workRelativeDir) ? faceLibraryJobRelativeDir(lib, rec.jobID) : rec.workRelativeDir;
    std::string currentDir = faceLibraryCurrentRelativeDir(lib);
    std::string work = cleanSlashPath(trim(workDir));
    // Replaces the first occurrence of the work folder with the current folder. For example, with
    // work "w/9" and current "c", "w/9/v1/a.jpg" becomes "c/v1/a.jpg". Paths without it are left
    // as they are.
    auto toCurrent = [&](const std::string& p) {
        std::string c = cleanSlashPath(p);
        auto pos = c.find(work);
        if (!work.empty() && pos != std::string::npos) c.replace(pos, work.size(), currentDir);
        return c;
    };
    // Base faces come from published rows with their stored paths. Cached faces get their paths
    // moved to the current folder.
    std::vector<AnalyzedFace> faces = base->faces;
    auto caches = listPersonVideoCaches(db(), rec.jobID);
    if (!caches) return fail(caches.error());
    for (const auto& cache : *caches) {
        for (auto f : convertCachedFaces2ToAnalyzed(lib, cache.faces)) {
            f.cropPath = toCurrent(f.cropPath);
            faces.push_back(std::move(f));
        }
    }
    // Only persons that had faces in affected videos get new centres, computed from the combined
    // face list.
    recomputePersonCentersFromFaces(&rec.state, *keys, faces);
    auto rows = buildPersonRecordsFromCheckpoint(rec.state);
    for (auto& r : rows) {
        if (!r.coverCropPath.empty()) r.coverCropPath = toCurrent(r.coverCropPath);
        if (!r.manualCoverCropPath.empty()) r.manualCoverCropPath = toCurrent(r.manualCoverCropPath);
    }
    // The job folder is merged into the current folder before rows naming current paths are
    // persisted.
    if (auto s = mergeFaceLibraryJobDir(thumbsDir(), currentDir, workDir); !s) return fail(s.error());
    Time now = Time::now();
    // Replaces all of the library's person and face rows with the combined result.
    if (auto s = persistLibraryPersonsRebuild(db(), lib, faces, rows, now); !s) return fail(s.error());
    // Old crops not named by any kept face are removed. A missing file is ignored and other errors
    // are only logged, so the refresh still succeeds.
    std::set<std::string> kept;
    for (const auto& f : faces) kept.insert(cleanSlashPath(f.cropPath));
    for (const auto& crop : *oldCrops) {
        if (crop.empty() || kept.count(crop)) continue;
        // Paths from rows only ever name files inside the thumbnails folder.
        if (auto s = media::removeThumbnailAsset(thumbsDir(), crop); !s && !s.error().is(kErrNotExist))
            logf("remove old face crop {}: {}", crop, s.error().message());
    }
    (void)deletePersonVideoCachesByJob(db(), rec.jobID);
    (void)deletePersonCheckpoint(db(), rec.jobID);
    // Counts are the distinct video codes among all faces, 0, the face total and the person row
    // total.
    return PersonsRunCounts{countUniqueFaceVideoCodes(faces), 0, static_cast<int64_t>(faces.size()),
                            static_cast<int64_t>(rows.size())};
}

}  // namespace selvane::persons
