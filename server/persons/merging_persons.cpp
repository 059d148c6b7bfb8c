// Merging persons; see merging_persons.hpp.
#include "persons/merging_persons.hpp"

#include <algorithm>
#include <cfloat>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/person_merge.hpp"
#include "persons/person_names.hpp"
#include "persons/person_publish.hpp"
#include "persons/running_checkpoint_lookup.hpp"
#include "store/row_reader.hpp"
#include "store/sqlite_retry.hpp"

namespace selvane::persons {

namespace {

// Reruns the whole operation when SQLite reports busy or locked, passing a limit of 8 and a 250 ms
// interval.
Status retryBusy(const std::function<Status()>& op) {
    return store::retrySQLiteBusyOrLockedWithLimit(8, std::chrono::milliseconds(250), op);
}

// Builds a bound-parameter list for an IN clause; for example, n = 3 gives "?, ?, ?". Every caller
// passes a non-empty source list.
std::string placeholders(size_t n) {
    std::vector<std::string> marks(n, "?");
    return join(marks, ", ");
}

// Snapshot of the target persons row taken before the merge. Its original key, center and covers
// are later passed on to the running checkpoint.
struct TargetRow {
    std::string libraryPath, key, displayName, cover, manualCover, centerText;
    double weight = 0;
};

// Runs inside the caller's transaction. Any failure returns a failing Status, and the caller's
// transaction does not commit.
Status mergePersonsTx(store::Conn& c, int64_t targetID, const std::vector<int64_t>& sources) {
    TargetRow t;
    auto found = store::oneRow(c,
                               "SELECT library_path, person_key, display_name, cover_face_path, "
                               "manual_cover_face_path, embedding_center_json, center_weight FROM persons WHERE id = ?",
                               {targetID}, "read target person", [&](SQLite::Statement& st) {
                                   t.libraryPath = store::colText(st, 0);
                                   t.key = store::colText(st, 1);
                                   t.displayName = store::colText(st, 2);
                                   t.cover = store::colText(st, 3);
                                   t.manualCover = store::colText(st, 4);
                                   t.centerText = store::colText(st, 5);
                                   t.weight = st.getColumn(6).getDouble();
                               });
    if (!found) return fail(found.error());
    if (!*found) return fail(fmt::format("person not found: {}", targetID));
    auto targetCenter = decodeFloatVectorJSON(trim(t.centerText));
    if (!targetCenter) return fail(wrap("decode target person center", targetCenter.error()));

    // The center is folded one source at a time, carrying the accumulated weight forward. Sources
    // are read in id order, so the result does not depend on the order the caller listed them in.
    std::vector<double> merged = *targetCenter;
    double mergedWeight = t.weight;
    PublishedMerge carry;
    size_t seen = 0;
    store::SqlArgs args;
    for (int64_t id : sources) args.emplace_back(id);
    auto s = store::eachRow(
        c,
        "SELECT id, library_path, person_key, embedding_center_json, center_weight FROM persons WHERE id IN (" +
            placeholders(sources.size()) + ") ORDER BY id",
        args, {"query source persons", "scan source person", "iterate source persons"},
        [&](SQLite::Statement& st) -> Status {
            int64_t id = st.getColumn(0).getInt64();
            // A source from another library fails the whole merge, and nothing is changed.
            if (store::colText(st, 1) != t.libraryPath) return fail(std::string("只能合并同一视频库中的人物"));
            auto center = decodeFloatVectorJSON(trim(store::colText(st, 3)));
            if (!center) return fail(wrap(fmt::format("decode source person center {}", id), center.error()));
            std::tie(merged, mergedWeight) =
                mergeEmbeddingCenters(merged, *center, mergedWeight, st.getColumn(4).getDouble());
            std::string key = trim(store::colText(st, 2));
            // Sources with a blank key cannot be matched in the checkpoint, so they are left out
            // of the carry.
            if (!key.empty()) {
                carry.sourceKeys.push_back(key);
                carry.sourceCenters[key] = std::move(*center);
            }
            ++seen;
            return ok();
        });
    if (!s) return s;
    // Source ids are already de-duplicated, so a shortfall means some ids have no row. For
    // example, sources {4, 9} with only 4 present gives seen 1 < 2, and the merge fails.
    if (seen < sources.size()) return fail(std::string("部分待合并人物不存在"));

    std::string in = "(" + placeholders(sources.size()) + ")";
    // The target id binds to the SET parameter first, then the source ids fill the IN list.
    store::SqlArgs moveArgs{targetID};
    moveArgs.insert(moveArgs.end(), args.begin(), args.end());
    // Faces are reassigned before their source persons are deleted, so no face is left pointing at
    // a removed id.
    if (auto n = store::execChanges(c, "UPDATE faces SET person_id = ? WHERE person_id IN " + in, moveArgs,
                                    "move source faces");
        !n)
        return fail(n.error());
    if (auto n = store::execChanges(c, "DELETE FROM persons WHERE id IN " + in, args, "delete source persons"); !n)
        return fail(n.error());
    std::string mergedText = encodeFloatVectorJSON(merged);
    if (auto n = store::execChanges(c, "UPDATE persons SET embedding_center_json = ?, center_weight = ? WHERE id = ?",
                                    {mergedText, mergedWeight, targetID}, "update merged person center");
        !n)
        return fail(n.error());
    // Person stats for the library are refreshed in the same transaction, after the row changes.
    if (auto r = refreshPersonStatsForPersonIDsWithOptions(c, t.libraryPath, {}, false, true); !r) return r;

    carry.libraryPath = trim(t.libraryPath);
    carry.targetKey = trim(t.key);
    // The carry holds the target's pre-merge center, which is used to find the target in the
    // checkpoint, and separately the merged center, which is written back to it.
    carry.targetCenter = std::move(*targetCenter);
    carry.targetDisplayName = t.displayName;
    carry.targetCoverPath = t.cover;
    carry.targetManualCoverPath = t.manualCover;
    carry.mergedCenter = std::move(merged);
    carry.mergedWeight = mergedWeight;
    return mergeRunningPersonsCheckpointTx(c, carry);
}

}  // namespace

// Drops non-positive ids, the target itself and duplicates. For example, target 5 with [5, 3, 3,
// -2, 7] becomes [3, 7]. The immediate transaction takes the write lock at begin, and the whole
// transaction is retried on busy or locked.
Status mergePersons(store::Db& db, int64_t targetID, const std::vector<int64_t>& sourceIDs) {
    std::vector<int64_t> sources;
    std::set<int64_t> seen;
    for (int64_t id : sourceIDs)
        if (id > 0 && id != targetID && seen.insert(id).second) sources.push_back(id);
    if (sources.empty()) return fail(std::string("没有可合并的人物"));
    return retryBusy([&]() -> Status {
        return store::withTx(
            db, Context::background(), store::TxMode::immediate,
            [&](store::Conn& c) { return mergePersonsTx(c, targetID, sources); }, "begin merge persons transaction",
            "commit merge persons");
    });
}

// Mirrors a committed database merge into the latest running checkpoint of the library. It quietly
// succeeds when there is nothing to mirror: no keys, no running checkpoint, or a target that is
// not found in it.
Status mergeRunningPersonsCheckpointTx(store::Conn& tx, const PublishedMerge& m) {
    std::string lib = trim(m.libraryPath), targetKey = trim(m.targetKey);
    std::vector<std::string> sourceKeys;
    for (const auto& k : m.sourceKeys)
        if (!isBlank(k)) sourceKeys.push_back(trim(k));
    if (lib.empty() || targetKey.empty() || sourceKeys.empty()) return ok();
    auto running = loadLatestRunningPersonsCheckpointTx(tx, lib);
    if (!running) return fail(running.error());
    if (!*running) return ok();
    PersonCheckpointRecord rec = std::move((*running)->checkpoint);
    PersonCheckpointState state = normalizePersonCheckpointState(std::move(rec.state));
    // Published keys are matched to checkpoint keys using the key and center, with
    // kCheckpointTwinThreshold.
    std::string target =
        resolveCheckpointPersonKeyByPublishedPerson(targetKey, m.targetCenter, kCheckpointTwinThreshold, state);
    if (target.empty()) return ok();
    for (const auto& key : sourceKeys) {
        auto c = m.sourceCenters.find(key);
        // A source without a stored center is resolved using an empty center.
        std::vector<double> center = c == m.sourceCenters.end() ? std::vector<double>() : c->second;
        std::string source = resolveCheckpointPersonKeyByPublishedPerson(key, center, kCheckpointTwinThreshold, state);
        if (!source.empty() && source != target) {
            // The state is moved in and replaced by the returned state, so each source merge sees
            // the previous ones.
            auto next = mergeCheckpointPersonKeyTx(tx, rec.jobID, target, source, center, std::move(state));
            if (!next) return fail(next.error());
            state = std::move(*next);
        }
        if (!center.empty()) state.mergeRedirects.push_back({center, target});
    }
    if (auto it = state.persons.find(target); it != state.persons.end()) {
        auto& p = it->second;
        if (!isBlank(m.targetDisplayName)) p.displayName = trim(m.targetDisplayName);
        // A manual cover also becomes the crop path.
        if (!isBlank(m.targetManualCoverPath)) {
            p.manualCoverPath = trim(m.targetManualCoverPath);
            p.coverCropPath = p.manualCoverPath;
            // DBL_MAX makes sure no finite coverQuality from a later merge compares greater and
            // replaces it.
            p.coverQuality = DBL_MAX;  // what a manual cover weighs in the checkpoint
        } else if (!isBlank(m.targetCoverPath)) {
            p.coverCropPath = trim(m.targetCoverPath);
        }
        // The center and weight are overwritten with the database's merged values, so the
        // checkpoint agrees with the persons row.
        p.embeddingCenter = m.mergedCenter;
        p.centerWeight = m.mergedWeight;
    }
    rec.state = normalizePersonCheckpointState(std::move(state));
    rec.updatedAt = Time::now();
    return upsertPersonCheckpointTx(&tx, rec);
}

// Temporary ids are negative; zero or a positive id always resolves to "". The search is a linear
// scan over the checkpoint persons.
std::string resolveCheckpointPersonKeyByTemporaryID(int64_t id, const PersonCheckpointState& state) {
    if (id >= 0) return "";
    for (const auto& [k, p] : state.persons)
        if (temporaryPersonID(k) == id) return k;
    return "";
}

// Takes the state by value and returns the merged copy. Empty or equal keys return it unchanged,
// and a missing target is an error.
Result<PersonCheckpointState> mergeCheckpointPersonKeyTx(store::Conn& tx, int64_t jobID, std::string_view targetKey,
                                                         std::string_view sourceKey,
                                                         const std::vector<double>& sourceCenter,
                                                         PersonCheckpointState state) {
    std::string target = trim(targetKey), source = trim(sourceKey);
    if (target.empty() || source.empty() || target == source) return state;
    auto t = state.persons.find(target);
    if (t == state.persons.end()) return fail(std::string("没有找到目标人物"));
    auto s = state.persons.find(source);
    // When the source key is no longer in the state, only the redirect below is added.
    if (s != state.persons.end()) {
        PersonCheckpointPerson& a = t->second;
        const PersonCheckpointPerson& b = s->second;
        a.faceCount += b.faceCount;
        a.qualitySum += b.qualitySum;
        std::tie(a.embeddingCenter, a.centerWeight) =
            mergeEmbeddingCenters(a.embeddingCenter, b.embeddingCenter, a.centerWeight, b.centerWeight);
        // Video codes are merged by trimmed value through a std::set, so the result is
        // de-duplicated and sorted.
        std::set<std::string> codes;
        for (const auto& code : a.videoCodes)
            if (!isBlank(code)) codes.insert(trim(code));
        for (const auto& code : b.videoCodes)
            if (!isBlank(code)) codes.insert(trim(code));
        a.videoCodes.assign(codes.begin(), codes.end());
        // The target keeps its own name and manual cover, and only blank ones are filled from the
        // source.
        if (isBlank(a.displayName)) a.displayName = b.displayName;
        if (isBlank(a.manualCoverPath)) a.manualCoverPath = b.manualCoverPath;
        // Without a manual cover, the target takes the source's crop when it has none or the
        // source's is better. For example, target quality 0.4 against source quality 0.7 takes the
        // source's crop.
        if (isBlank(a.manualCoverPath) && (isBlank(a.coverCropPath) || b.coverQuality > a.coverQuality)) {
            a.coverCropPath = b.coverCropPath;
            a.coverQuality = b.coverQuality;
        }
        state.persons.erase(s);
        // Cached faces of this job that still carry the removed source key are pointed at the
        // target.
        if (auto r = rewritePersonVideoCacheKeysTx(tx, jobID, source, target); !r) return fail(r.error());
    }
    if (!sourceCenter.empty()) state.mergeRedirects.push_back({sourceCenter, target});
    return normalizePersonCheckpointState(std::move(state));
}

Status rewritePersonVideoCacheKeysTx(store::Conn& tx, int64_t jobID, std::string_view fromKey,
                                     std::string_view toKey) {
    std::string from = trim(fromKey), to = trim(toKey);
    // A non-positive job id or unusable keys make this a no-op.
    if (jobID <= 0 || from.empty() || to.empty() || from == to) return ok();
    std::vector<std::pair<int64_t, std::string>> rows;
    // All rows are collected first, so the updates below do not run while this select is still
    // stepping.
    auto s = store::eachRow(tx, "SELECT id, faces_json FROM persons_video_cache WHERE job_id = ? ORDER BY id", {jobID},
                            {fmt::format("query running persons video caches for merge job {}", jobID),
                             fmt::format("scan running persons video cache for merge job {}", jobID),
                             fmt::format("iterate running persons video caches for merge job {}", jobID)},
                            [&](SQLite::Statement& st) -> Status {
                                std::string text = store::colText(st, 1);
                                if (!isBlank(text)) rows.emplace_back(st.getColumn(0).getInt64(), std::move(text));
                                return ok();
                            });
    if (!s) return s;
    std::string now = Time::now().rfc3339Nano();
    for (const auto& [id, text] : rows) {
        auto faces = decodeCachedFaces(text);
        if (!faces)
            return fail(wrap(fmt::format("decode running persons video cache for merge job {}", jobID), faces.error()));
        bool changed = false;
        for (auto& f : *faces) {
            if (trim(f.personKey) != from) continue;
            f.personKey = to;
            changed = true;
        }
        // Only rows where some face changed are written back. All of them share one updated_at
        // value, and face_count is set to the size of the face list.
        if (!changed) continue;
        json::array arr;
        for (const auto& f : *faces) arr.push_back(faceJSON(f));
        auto n = store::execChanges(tx,
                                    "UPDATE persons_video_cache SET faces_json = ?, face_count = ?, updated_at = ? "
                                    "WHERE id = ?",
                                    {jsonText(arr), static_cast<int64_t>(faces->size()), now, id},
                                    fmt::format("update running persons video cache rewrite for merge job {}", jobID));
        if (!n) return fail(n.error());
    }
    return ok();
}

// Merges persons that exist only in the running checkpoint, identified by negative temporary ids.
// The target must be negative, and sources are filtered to distinct negative ids other than the
// target.
Status mergeRunningPersonsByTemporaryIDs(store::Db& db, std::string_view libraryPath, int64_t targetID,
                                         const std::vector<int64_t>& sourceIDs) {
    std::string lib = trim(libraryPath);
    if (lib.empty() || targetID >= 0) return fail(std::string("请选择运行中的目标人物"));
    std::vector<int64_t> sources;
    std::set<int64_t> seen;
    for (int64_t id : sourceIDs)
        if (id < 0 && id != targetID && seen.insert(id).second) sources.push_back(id);
    if (sources.empty()) return fail(std::string("没有可合并的人物"));
    return retryBusy([&]() -> Status {
        return store::withTx(
            db, Context::background(), store::TxMode::immediate,
            [&](store::Conn& c) -> Status {
                auto running = loadLatestRunningPersonsCheckpointTx(c, lib);
                if (!running) return fail(running.error());
                if (!*running) return fail(std::string("没有可合并的运行中人物"));
                PersonCheckpointRecord* rec = &(*running)->checkpoint;
                PersonCheckpointState state = normalizePersonCheckpointState(std::move(rec->state));
                std::string target = resolveCheckpointPersonKeyByTemporaryID(targetID, state);
                if (target.empty()) return fail(std::string("没有找到目标人物"));
                for (int64_t id : sources) {
                    std::string source = resolveCheckpointPersonKeyByTemporaryID(id, state);
                    // An unknown source id fails the whole merge before anything is stored.
                    if (source.empty()) return fail(std::string("合并列表包含不存在的人物"));
                    // The center is copied out before the state is moved into the merge call.
                    std::vector<double> center = state.persons[source].embeddingCenter;
                    auto next = mergeCheckpointPersonKeyTx(c, rec->jobID, target, source, center, std::move(state));
                    if (!next) return fail(next.error());
                    state = std::move(*next);
                }
                // The state was already normalized by each merge step. It is written back through
                // the pointer into the loaded record.
                rec->state = std::move(state);
                rec->updatedAt = Time::now();
                return upsertPersonCheckpointTx(&c, *rec);
            },
            "begin merge running persons transaction", "commit merge running persons");
    });
}

}  // namespace selvane::persons
