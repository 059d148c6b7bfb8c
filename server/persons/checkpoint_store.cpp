// Checkpoint and video cache rows; see checkpoint_store.hpp.
#include "persons/checkpoint_store.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/compact_strings.hpp"
#include "store/row_reader.hpp"
#include "store/sqlite_retry.hpp"

namespace selvane::persons {

namespace {

// The limit and pause given to the busy/locked retry helper for each whole write below. A retried
// write runs its lambda again from the start, so each write opens its connection and transaction
// inside the lambda.
constexpr int kBusyAttempts = 8;
constexpr std::chrono::milliseconds kBusyPause{250};
// Codes per IN query in listPersonVideoPreviewCachesByVideoCodes. Each query binds one job id plus
// at most 400 codes, so 1000 codes run as three queries of 400, 400 and 200.
constexpr size_t kPreviewChunk = 400;
// Each row of persons_job_checkpoint_videos carries one of these roles. loadVideoRows skips a row
// whose role is neither.
constexpr std::string_view kRoleTarget = "target";
constexpr std::string_view kRoleProcessed = "processed";

Status retryBusy(const std::function<Status()>& op) {
    return store::retrySQLiteBusyOrLockedWithLimit(kBusyAttempts, kBusyPause, op);
}

// The video rows of a checkpoint: the target list in its order and the
// processed codes by byte order.
struct VideoRows {
    // Read in ORDER BY position, which writeTargetRows sets to each video's index in the list, so
    // the saved order comes back.
    std::vector<FaceClassificationVideoInput> targets;
    // addProcessedRows writes no position, so these rows are ordered by video_code.
    std::vector<std::string> processed;
};

// Reads both roles in one query. The first failing row ends the read with that error.
Result<VideoRows> loadVideoRows(store::Conn& c, int64_t jobID) {
    VideoRows out;
    auto rows = store::eachRow(
        c,
        "SELECT role, video_code, video_name, current_path, duration_seconds FROM persons_job_checkpoint_videos "
        "WHERE job_id = ? ORDER BY role, position, video_code",
        {jobID}, store::RowContexts::same(fmt::format("load persons checkpoint {}", jobID)),
        [&](SQLite::Statement& st) -> Status {
            // Compared against the role texts exactly: no trimming and no case folding.
            std::string role = store::colText(st, 0);
            if (role == kRoleProcessed) out.processed.push_back(store::colText(st, 1));
            else if (role == kRoleTarget)
                out.targets.push_back({store::colText(st, 1), store::colText(st, 2), store::colText(st, 3),
                                       st.getColumn(4).getDouble()});
            return ok();
        });
    if (!rows) return fail(rows.error());
    return out;
}

// Reads the checkpoint row and decodes its texts, then lays the person rows and video rows over
// them, then normalises the state. No row gives an empty optional, not an error.
Result<std::optional<PersonCheckpointRecord>> loadFrom(store::Conn& c, int64_t jobID) {
    std::optional<PersonCheckpointRecord> rec;
    // The texts are kept outside the row callback and decoded only after the query is done. A
    // decode error is then returned as the load's own error.
    std::string processed, state, updated;
    auto found = store::oneRow(c,
                               "SELECT job_id, library_path, task_mode, work_relative_dir, processed_videos_json, "
                               "persons_state_json, updated_at, revision FROM persons_job_checkpoints WHERE job_id = ?",
                               {jobID}, fmt::format("load persons checkpoint {}", jobID), [&](SQLite::Statement& st) {
                                   PersonCheckpointRecord r;
                                   r.jobID = st.getColumn(0).getInt64();
                                   r.libraryPath = store::colText(st, 1);
                                   r.taskMode = store::colText(st, 2);
                                   r.workRelativeDir = store::colText(st, 3);
                                   processed = store::colText(st, 4);
                                   state = store::colText(st, 5);
                                   updated = store::colText(st, 6);
                                   r.revision = st.getColumn(7).getInt64();
                                   rec = std::move(r);
                               });
    if (!found) return fail(found.error());
    // A missing row is "no checkpoint", so callers can start fresh.
    if (!*found) return std::optional<PersonCheckpointRecord>();
    // An empty text leaves the default, which is the empty list.
    if (!processed.empty()) {
        auto p = decodeStringArray(processed);
        if (!p) return fail(wrap(fmt::format("decode persons checkpoint processed videos {}", jobID), p.error()));
        rec->processedVideos = std::move(*p);
    }
    if (!state.empty()) {
        auto s = decodePersonCheckpointState(state);
        if (!s) return fail(wrap(fmt::format("decode persons checkpoint state {}", jobID), s.error()));
        rec->state = std::move(*s);
    }
    // Persons and video lists kept in rows stand for (and after a job's save
    // replace) those of the texts, which hold them as whole saves and
    // earlier versions wrote them.
    rec->keptApart =
        rec->state.persons.empty() && rec->processedVideos.empty() && rec->state.targetVideos.empty();
    // The pairs are collected first and decoded after the statement ends. A person row replaces
    // the person of the same key from the text.
    std::vector<std::pair<std::string, std::string>> apart;
    auto rows = store::eachRow(c, "SELECT person_key, person_json FROM persons_job_checkpoint_persons WHERE job_id = ?",
                               {jobID}, store::RowContexts::same(fmt::format("load persons checkpoint {}", jobID)),
                               [&](SQLite::Statement& st) -> Status {
                                   apart.emplace_back(store::colText(st, 0), store::colText(st, 1));
                                   return ok();
                               });
    if (!rows) return fail(rows.error());
    for (auto& [key, text] : apart) {
        auto p = decodePersonCheckpointPerson(text);
        if (!p) return fail(wrap(fmt::format("decode persons checkpoint state {}", jobID), p.error()));
        rec->state.persons[key] = std::move(*p);
    }
    auto videos = loadVideoRows(c, jobID);
    if (!videos) return fail(videos.error());
    // The number of processed rows alone. saveProgressOn compares against it to tell whether only
    // codes added since need inserting.
    rec->storedProcessedCount = static_cast<int64_t>(videos->processed.size());
    // With no text list, the rows are taken as they are. Otherwise both are merged, sorted and
    // compacted. Example: text [b,a] and rows [a,c] give [b,a,a,c], sorted [a,a,b,c], then
    // [a,b,c].
    if (rec->processedVideos.empty()) {
        rec->processedVideos = std::move(videos->processed);
    } else if (!videos->processed.empty()) {
        auto& list = rec->processedVideos;
        list.insert(list.end(), videos->processed.begin(), videos->processed.end());
        std::sort(list.begin(), list.end());
        list = compactSortedStrings(list);
    }
    // A target list in the text wins; the rows only fill an empty one.
    if (rec->state.targetVideos.empty()) rec->state.targetVideos = videos->targets;
    // A snapshot of the rows' targets only. saveProgressOn compares the live list against it to
    // skip rewriting target rows.
    rec->storedTargets = std::make_shared<const std::vector<FaceClassificationVideoInput>>(std::move(videos->targets));
    rec->state = normalizePersonCheckpointState(std::move(rec->state));
    // An empty updated_at leaves the default time. Anything else must parse as RFC 3339, or the
    // whole load fails.
    if (!updated.empty()) {
        auto t = Time::parse(updated);
        if (!t) return fail(wrap(fmt::format("parse persons checkpoint updated_at {}", jobID),
                                 Error(fmt::format("cannot parse {:?} as RFC 3339", updated))));
        rec->updatedAt = *t;
    }
    return rec;
}

// Writes the checkpoint row with the given texts and raises its revision;
// returns the new revision.
Result<int64_t> writeRow(store::Conn& c, const PersonCheckpointRecord& rec, int64_t processedCount,
                         const std::string& processedJSON, const std::string& stateText) {
    // An insert starts the revision at 1, and each later write of the same job adds 1. For
    // example, the first save gives 1 and the next gives 2. The value is read back on the same
    // connection, so it is the one this write set.
    std::string context = fmt::format("upsert persons checkpoint {}", rec.jobID);
    auto n = store::execChanges(
        c,
        "INSERT INTO persons_job_checkpoints (job_id, library_path, task_mode, work_relative_dir, "
        "processed_video_count, processed_videos_json, persons_state_json, updated_at, revision) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1) "
        "ON CONFLICT(job_id) DO UPDATE SET library_path = excluded.library_path, task_mode = excluded.task_mode, "
        "work_relative_dir = excluded.work_relative_dir, processed_video_count = excluded.processed_video_count, "
        "processed_videos_json = excluded.processed_videos_json, persons_state_json = excluded.persons_state_json, "
        "updated_at = excluded.updated_at, revision = persons_job_checkpoints.revision + 1",
        {rec.jobID, rec.libraryPath, rec.taskMode, rec.workRelativeDir, processedCount, processedJSON, stateText,
         rec.updatedAt.rfc3339Nano()},
        context);
    if (!n) return fail(n.error());
    return store::oneInt64(c, "SELECT revision FROM persons_job_checkpoints WHERE job_id = ?", {rec.jobID}, context);
}

// The processed list sorted, without blanks and repeats.
std::vector<std::string> compactProcessed(const std::vector<std::string>& list) {
    // A list that is already sorted is compacted without a copy. Otherwise a sorted copy is
    // compacted. Either way the result is sorted, with blanks and repeats dropped.
    if (std::is_sorted(list.begin(), list.end())) return compactSortedStrings(list);
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    return compactSortedStrings(sorted);
}

// Removes every person row and the video rows of both roles. After this, only the main row's texts
// describe the job.
Status clearApartRows(store::Conn& c, int64_t jobID) {
    for (const char* sql : {"DELETE FROM persons_job_checkpoint_persons WHERE job_id = ?",
                            "DELETE FROM persons_job_checkpoint_videos WHERE job_id = ?"}) {
        auto n = store::execChanges(c, sql, {jobID}, fmt::format("upsert persons checkpoint {}", jobID));
        if (!n) return fail(n.error());
    }
    return ok();
}

// The whole state and both video lists in the row's texts, as every reader
// of the texts expects; the rows kept apart go.
Status upsertOn(store::Conn& c, const PersonCheckpointRecord& rec) {
    // Everything goes into the texts: persons and targets through stateJSON, and the processed
    // list as a string list. The rows are cleared first, so a later load finds nothing to lay over
    // them. rec.revision is not changed here.
    PersonCheckpointState state = normalizePersonCheckpointState(rec.state);
    if (auto s = clearApartRows(c, rec.jobID); !s) return s;
    std::vector<std::string> processed = compactProcessed(rec.processedVideos);
    auto r = writeRow(c, rec, static_cast<int64_t>(processed.size()), encodeStringList(processed),
                      jsonText(stateJSON(state)));
    if (!r) return fail(r.error());
    return ok();
}

// Writes one person's row, then takes back what a load would read from it,
// so the job goes on with exactly the values a resumed run starts from.
Status writePersonRow(SQLite::Statement& st, store::Conn& c, int64_t jobID, const std::string& key,
                      PersonCheckpointPerson& p) {
    // The same prepared statement serves every person. reset after exec lets the next person bind
    // into it.
    std::string text = jsonText(checkpointPersonJSON(p));
    try {
        st.bind(1, jobID);
        st.bind(2, key);
        st.bind(3, text);
        st.exec();
        st.reset();
    } catch (const SQLite::Exception& e) {
        return fail(wrap(fmt::format("upsert persons checkpoint {}", jobID), store::statementError(c, e)));
    }
    // The in-memory person is replaced by the decoded text, so memory and a later load agree.
    auto back = decodePersonCheckpointPerson(text);
    if (!back) return fail(wrap(fmt::format("decode persons checkpoint state {}", jobID), back.error()));
    p = std::move(*back);
    return ok();
}

// The state's text without its persons and target videos, which are kept
// in rows: what stateJSON writes for the rest.
std::string stateTextOfTheRest(const PersonCheckpointRecord& rec) {
    // Only nextPersonIndex, mergeRedirects and removedVideoCodes are copied, so persons and
    // targets stay empty. Together with the "[]" processed text, a load of this row finds
    // keptApart true.
    PersonCheckpointState rest;
    rest.nextPersonIndex = rec.state.nextPersonIndex;
    rest.mergeRedirects = rec.state.mergeRedirects;
    rest.removedVideoCodes = rec.state.removedVideoCodes;
    return jsonText(stateJSON(normalizePersonCheckpointState(std::move(rest))));
}

// Deletes the old target rows and writes each video at position = its index. For example, [x,y] is
// stored as x at 0 and y at 1.
Status writeTargetRows(store::Conn& c, int64_t jobID, const std::vector<FaceClassificationVideoInput>& targets) {
    std::string context = fmt::format("upsert persons checkpoint {}", jobID);
    auto n = store::execChanges(c, "DELETE FROM persons_job_checkpoint_videos WHERE job_id = ? AND role = ?",
                                {jobID, std::string(kRoleTarget)}, context);
    if (!n) return fail(n.error());
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto& v = targets[i];
        auto w = store::execChanges(c,
                                    "INSERT INTO persons_job_checkpoint_videos (job_id, role, video_code, position, "
                                    "video_name, current_path, duration_seconds) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                    {jobID, std::string(kRoleTarget), v.videoCode, static_cast<int64_t>(i),
                                     v.videoName, v.currentPath, v.durationSeconds},
                                    context);
        if (!w) return fail(w.error());
    }
    return ok();
}

// One insert per code. OR IGNORE turns an insert the table rejects into a no-op instead of failing
// the transaction.
Status addProcessedRows(store::Conn& c, int64_t jobID, const std::vector<std::string>& codes) {
    for (const auto& code : codes) {
        auto n = store::execChanges(
            c, "INSERT OR IGNORE INTO persons_job_checkpoint_videos (job_id, role, video_code) VALUES (?, ?, ?)",
            {jobID, std::string(kRoleProcessed), code}, fmt::format("upsert persons checkpoint {}", jobID));
        if (!n) return fail(n.error());
    }
    return ok();
}

// What a progress save leaves in the rows, taken into the record once its
// transaction commits (a retried transaction starts again from the record).
struct ProgressSaved {
    // The revision writeRow returned, stored in rec.revision after commit.
    int64_t revision = 0;
    // The target list now in the rows. It is shared so that an unchanged list is not copied.
    std::shared_ptr<const std::vector<FaceClassificationVideoInput>> targets;
    // The length of the processed list written, which becomes rec.storedProcessedCount.
    int64_t processedCount = 0;
};

// The rest of the state in the row's text, and the rows of persons and
// videos: all of them unless the stored row is the one rec was read at or
// saved as, with its persons and lists apart; then only the persons named in
// changed (written, or deleted when rec no longer has them), the videos
// marked processed since, and the targets when their list changed.
Result<ProgressSaved> saveProgressOn(store::Conn& c, PersonCheckpointRecord& rec, const std::set<std::string>& changed,
                                     RunningCentres* centres) {
    // Runs inside the caller's immediate transaction. rec's processed list and persons may be
    // rewritten in memory here, but its revision and snapshots change only after commit.
    std::string context = fmt::format("upsert persons checkpoint {}", rec.jobID);
    // An empty optional means the job has no row yet.
    auto stored = store::oneValue<int64_t>(c, "SELECT revision FROM persons_job_checkpoints WHERE job_id = ?",
                                           {rec.jobID}, context);
    if (!stored) return fail(stored.error());
    // The incremental path needs three things: a row exists, nobody saved since rec's revision,
    // and rec's persons live in rows. For example, rec read at revision 7 with stored 7 writes
    // only changes; stored 8 from another writer forces a full rewrite.
    bool onlyChanged = *stored && **stored == rec.revision && rec.keptApart;
    ProgressSaved saved;
    std::vector<std::string> keys;
    if (onlyChanged) {
        // A changed key still in the state is queued for writing. A key gone from the state has
        // its row deleted.
        for (const auto& k : changed) {
            if (rec.state.persons.count(k)) {
                keys.push_back(k);
                continue;
            }
            auto n = store::execChanges(c, "DELETE FROM persons_job_checkpoint_persons WHERE job_id = ? AND person_key = ?",
                                        {rec.jobID, k}, context);
            if (!n) return fail(n.error());
        }
    } else {
        // Full path: every person and video row is removed, and every person is written again.
        if (auto s = clearApartRows(c, rec.jobID); !s) return fail(s.error());
        for (const auto& [k, _] : rec.state.persons) keys.push_back(k);
    }
    // A list grown or shrunk other than through addProcessedVideo is written whole.
    bool onlyNewProcessed =
        onlyChanged && rec.storedTargets &&
        rec.processedVideos.size() == static_cast<size_t>(rec.storedProcessedCount) + rec.unsavedProcessed.size();
    // Taken back as a load reads it, so the next saves can count on it.
    if (!onlyNewProcessed) rec.processedVideos = compactProcessed(rec.processedVideos);
    // Unchanged targets reuse the stored snapshot and skip the target rows. Otherwise the list is
    // normalised and written.
    bool sameTargets = onlyChanged && rec.storedTargets && *rec.storedTargets == rec.state.targetVideos;
    saved.targets = sameTargets ? rec.storedTargets
                                : std::make_shared<const std::vector<FaceClassificationVideoInput>>(
                                      normalizeFaceClassificationVideoInputs(rec.state.targetVideos));
    saved.processedCount = static_cast<int64_t>(rec.processedVideos.size());
    // The row first: the rows beside it name it.
    auto revision = writeRow(c, rec, saved.processedCount, "[]", stateTextOfTheRest(rec));
    if (!revision) return fail(revision.error());
    saved.revision = *revision;
    // Old processed rows are deleted before the full list goes in, so codes that were removed
    // disappear.
    if (onlyNewProcessed) {
        if (auto a = addProcessedRows(c, rec.jobID, rec.unsavedProcessed); !a) return fail(a.error());
    } else {
        auto n = store::execChanges(c, "DELETE FROM persons_job_checkpoint_videos WHERE job_id = ? AND role = ?",
                                    {rec.jobID, std::string(kRoleProcessed)}, context);
        if (!n) return fail(n.error());
        if (auto a = addProcessedRows(c, rec.jobID, rec.processedVideos); !a) return fail(a.error());
    }
    if (!sameTargets) {
        if (auto s = writeTargetRows(c, rec.jobID, *saved.targets); !s) return fail(s.error());
    }
    // Prepared once for all queued keys. at() cannot miss, because keys holds only persons present
    // in the state.
    if (!keys.empty()) {
        std::unique_ptr<SQLite::Statement> st;
        try {
            st = std::make_unique<SQLite::Statement>(
                c.sql(), "INSERT INTO persons_job_checkpoint_persons (job_id, person_key, person_json) VALUES (?, ?, ?) "
                         "ON CONFLICT(job_id, person_key) DO UPDATE SET person_json = excluded.person_json");
        } catch (const SQLite::Exception& e) {
            return fail(wrap(context, store::statementError(c, e)));
        }
        for (const auto& k : keys)
            if (auto s = writePersonRow(*st, c, rec.jobID, k, rec.state.persons.at(k)); !s) return fail(s.error());
    }
    // The centres follow only the changed persons when the stored persons were known. After a full
    // rewrite they are cleared.
    if (centres) {
        if (onlyChanged) centres->follow(rec.state, changed);
        else centres->clear();
    }
    return saved;
}

// Faces and times are kept as text during the scan and decoded afterwards. `what` is placed before
// "caches" in messages. For example, "preview " gives "query persons video preview caches for job
// 5".
Result<std::vector<PersonVideoCacheRecord>> readCaches(store::Conn& c, const std::string& sql,
                                                       const store::SqlArgs& args, int64_t jobID,
                                                       std::string_view what) {
    std::vector<PersonVideoCacheRecord> out;
    std::vector<std::pair<std::string, std::string>> raw;
    auto s = store::eachRow(c, sql, args,
                            {fmt::format("query persons video {}caches for job {}", what, jobID),
                             fmt::format("scan persons video {}cache row for job {}", what, jobID),
                             fmt::format("iterate persons video {}caches for job {}", what, jobID)},
                            [&](SQLite::Statement& st) -> Status {
                                PersonVideoCacheRecord r;
                                r.jobID = st.getColumn(0).getInt64();
                                r.libraryPath = store::colText(st, 1);
                                r.taskMode = store::colText(st, 2);
                                r.videoCode = store::colText(st, 3);
                                raw.emplace_back(store::colText(st, 4), store::colText(st, 5));
                                out.push_back(std::move(r));
                                return ok();
                            });
    if (!s) return fail(s.error());
    for (size_t i = 0; i < out.size(); ++i) {
        // An empty faces text leaves the default faces, and an empty time leaves the default time.
        // Any other text that fails to decode fails the whole read.
        if (!raw[i].first.empty()) {
            auto f = decodeCachedFaces(raw[i].first);
            if (!f)
                return fail(wrap(fmt::format("decode persons video {}cache faces for {}", what, out[i].videoCode),
                                 f.error()));
            out[i].faces = std::move(*f);
        }
        if (!raw[i].second.empty()) {
            auto t = Time::parse(raw[i].second);
            if (!t)
                return fail(wrap(fmt::format("parse persons video {}cache updated_at for {}", what, out[i].videoCode),
                                 Error("cannot parse time " + raw[i].second)));
            out[i].updatedAt = *t;
        }
    }
    return out;
}

// Ends with a space so that each WHERE clause can be appended directly.
constexpr const char* kCacheColumns =
    "SELECT job_id, library_path, task_mode, video_unique_code, faces_json, updated_at FROM persons_video_cache ";

}  // namespace

// Each value is written with eight decimals and the values are joined by commas. For example,
// {0.5, -1} gives "0.50000000,-1.00000000". Centres that differ only past the eighth decimal share
// a key.
std::string encodePersonCenterKey(const std::vector<double>& center) {
    std::vector<std::string> parts;
    parts.reserve(center.size());
    for (double d : center) parts.push_back(fmt::format("{:.8f}", d));
    return join(parts, ",");
}

namespace {

// True when trimming leaves s as it is. A printable ASCII character at each
// end is no space, which settles most texts without decoding them.
bool trimmed(const std::string& s) {
    // Bytes 0x21 to 0x7e at both ends settle the answer at once. Any other end byte, including a
    // UTF-8 byte, falls back to trimView. An empty text counts as trimmed.
    auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
    if (s.empty() || (printable(s.front()) && printable(s.back()))) return true;
    return trimView(s).size() == s.size();
}

// True when normalising would leave the list as it is; checked without
// copying, as a running job's list stays normalised from video to video.
bool videoInputsNormalized(const std::vector<FaceClassificationVideoInput>& videos) {
    // The views point into the videos' own codes, which outlive this call. An empty code, an
    // untrimmed field or a repeated code makes the list not normalised.
    std::unordered_set<std::string_view> seen;
    seen.reserve(videos.size());
    for (const auto& v : videos) {
        if (v.videoCode.empty() || !trimmed(v.videoCode) || !trimmed(v.videoName) || !trimmed(v.currentPath) ||
            !seen.insert(v.videoCode).second)
            return false;
    }
    return true;
}

}  // namespace

// Keys are trimmed, and redirects with a blank key or an empty centre are dropped. A key and
// centre pair already seen is skipped, so the first one is kept and the order is preserved.
std::vector<PersonCheckpointMergeRedirect> normalizePersonMergeRedirects(
    const std::vector<PersonCheckpointMergeRedirect>& redirects) {
    std::vector<PersonCheckpointMergeRedirect> out;
    std::set<std::string> seen;
    for (const auto& r : redirects) {
        std::string key = trim(r.targetKey);
        if (key.empty() || r.sourceCenter.empty()) continue;
        if (!seen.insert(key + "|" + encodePersonCenterKey(r.sourceCenter)).second) continue;
        out.push_back({r.sourceCenter, key});
    }
    return out;
}

// Targets are copied through normalisation only when the check finds something to change.
PersonCheckpointState normalizePersonCheckpointState(PersonCheckpointState s) {
    s.mergeRedirects = normalizePersonMergeRedirects(s.mergeRedirects);
    if (!videoInputsNormalized(s.targetVideos)) s.targetVideos = normalizeFaceClassificationVideoInputs(s.targetVideos);
    s.removedVideoCodes = compactSortedStrings(s.removedVideoCodes);
    return s;
}

// A job id of 0 or less reads as "no checkpoint" without opening a connection.
Result<std::optional<PersonCheckpointRecord>> loadPersonCheckpoint(store::Db& db, int64_t jobID) {
    if (jobID <= 0) return std::optional<PersonCheckpointRecord>();
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("load persons checkpoint {}", jobID), c.error()));
    return loadFrom(*c, jobID);
}

// A null transaction, like an id of 0 or less, gives an empty optional rather than an error.
Result<std::optional<PersonCheckpointRecord>> loadPersonCheckpointTx(store::Conn* tx, int64_t jobID) {
    if (!tx || jobID <= 0) return std::optional<PersonCheckpointRecord>();
    return loadFrom(*tx, jobID);
}

// Each retry opens a new connection and transaction, so a busy database retries the whole write.
Status upsertPersonCheckpoint(store::Db& db, const PersonCheckpointRecord& rec) {
    return retryBusy([&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("upsert persons checkpoint {}", rec.jobID), c.error()));
        return store::withTx(
            *c, [&](store::Conn& tx) { return upsertOn(tx, rec); },
            fmt::format("upsert persons checkpoint {}", rec.jobID), fmt::format("upsert persons checkpoint {}", rec.jobID));
    });
}

// rec takes the new revision and snapshots only after the transaction commits. A failed attempt
// leaves them as they were for the retry.
Status savePersonCheckpointProgress(store::Db& db, PersonCheckpointRecord& rec, const std::set<std::string>& changed,
                                    RunningCentres* centres) {
    return retryBusy([&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("upsert persons checkpoint {}", rec.jobID), c.error()));
        ProgressSaved saved;
        auto s = store::withTx(
            *c, store::TxMode::immediate,
            [&](store::Conn& tx) -> Status {
                auto r = saveProgressOn(tx, rec, changed, centres);
                if (!r) return fail(r.error());
                saved = std::move(*r);
                return ok();
            },
            fmt::format("upsert persons checkpoint {}", rec.jobID), fmt::format("upsert persons checkpoint {}", rec.jobID));
        if (!s) return s;
        rec.revision = saved.revision;
        // The row now keeps persons and lists apart, so the next save can take the incremental
        // path.
        rec.keptApart = true;
        // Taken back as a load reads them, so the next save finds them unchanged.
        if (rec.state.targetVideos != *saved.targets) rec.state.targetVideos = *saved.targets;
        rec.storedTargets = std::move(saved.targets);
        rec.storedProcessedCount = saved.processedCount;
        // These codes are now in the rows. Clearing them keeps the next length check exact.
        rec.unsavedProcessed.clear();
        return ok();
    });
}

Status upsertPersonCheckpointTx(store::Conn* tx, const PersonCheckpointRecord& rec) {
    // A null transaction is an error here, unlike for the load.
    if (!tx) return fail(fmt::format("upsert persons checkpoint {}: nil transaction", rec.jobID));
    return upsertOn(*tx, rec);
}

Status deletePersonCheckpoint(store::Db& db, int64_t jobID) {
    // A job id of 0 or less has no row, so there is nothing to delete.
    if (jobID <= 0) return ok();
    return retryBusy([&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("delete persons checkpoint {}", jobID), c.error()));
        auto n = store::execChanges(*c, "DELETE FROM persons_job_checkpoints WHERE job_id = ?", {jobID},
                                    fmt::format("delete persons checkpoint {}", jobID));
        if (!n) return fail(n.error());
        return ok();
    });
}

// rec comes back unchanged when there is no database, the id is 0 or less, or the row is gone.
// Blank library path, task mode or work directory in the stored row are filled from rec.
Result<PersonCheckpointRecord> reloadRunningPersonCheckpoint(store::Db* db, const PersonCheckpointRecord& rec) {
    if (!db || rec.jobID <= 0) return rec;
    auto loaded = loadPersonCheckpoint(*db, rec.jobID);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return rec;
    PersonCheckpointRecord out = std::move(**loaded);
    if (isBlank(out.libraryPath)) out.libraryPath = rec.libraryPath;
    if (isBlank(out.taskMode)) out.taskMode = rec.taskMode;
    if (isBlank(out.workRelativeDir)) out.workRelativeDir = rec.workRelativeDir;
    out.state = normalizePersonCheckpointState(std::move(out.state));
    return out;
}

Status refreshRunningPersonCheckpoint(store::Db& db, PersonCheckpointRecord& rec, RunningCentres* centres,
                                      bool* reread) {
    if (rec.jobID <= 0) return ok();
    // A negative revision skips the check and always reloads.
    if (rec.revision >= 0) {
        // Nobody saved the row since rec was read or saved: rec is what a
        // load would give, so no person is read again.
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("load persons checkpoint {}", rec.jobID), c.error()));
        auto stored = store::oneValue<int64_t>(*c, "SELECT revision FROM persons_job_checkpoints WHERE job_id = ?",
                                               {rec.jobID}, fmt::format("load persons checkpoint {}", rec.jobID));
        if (!stored) return fail(stored.error());
        // A missing row or a matching revision keeps rec as it is.
        if (!*stored || **stored == rec.revision) return ok();
    }
    auto loaded = reloadRunningPersonCheckpoint(&db, rec);
    if (!loaded) return fail(loaded.error());
    rec = std::move(*loaded);
    // Persons may differ after a reload, so any running centres are dropped. reread is only ever
    // set to true and never reset here.
    if (centres) centres->clear();
    if (reread) *reread = true;
    return ok();
}

Result<std::optional<scan::PersonCheckpointCounts>> loadPersonCheckpointCountsOf(store::Db& db, int64_t jobID) {
    auto cp = loadPersonCheckpoint(db, jobID);
    if (!cp) return fail(cp.error());
    if (!*cp) return std::optional<scan::PersonCheckpointCounts>();
    // Copied, sorted and compacted so that repeats and blanks do not count. The target count comes
    // from the already normalised state.
    std::vector<std::string> processed = (*cp)->processedVideos;
    std::sort(processed.begin(), processed.end());
    return std::optional<scan::PersonCheckpointCounts>(scan::PersonCheckpointCounts{
        static_cast<int64_t>(compactSortedStrings(processed).size()),
        static_cast<int64_t>((*cp)->state.targetVideos.size())});
}

// In a sorted list the code is placed by binary search, so the list stays sorted; an unsorted list
// is searched linearly. A repeat changes nothing and is not queued. For example, [a,c] plus b
// gives [a,b,c] and unsaved [b], and adding b again does nothing.
void addProcessedVideo(PersonCheckpointRecord& rec, const std::string& code) {
    auto& list = rec.processedVideos;
    if (std::is_sorted(list.begin(), list.end())) {
        auto at = std::lower_bound(list.begin(), list.end(), code);
        if (at != list.end() && *at == code) return;
        list.insert(at, code);
    } else {
        if (std::find(list.begin(), list.end(), code) != list.end()) return;
        list.push_back(code);
    }
    rec.unsavedProcessed.push_back(code);
}

// Save on a pause, on a count of 0 or less, on every 50th video, when there has been no save yet,
// or once 120 s have passed. For example, count 73 with a save 90 s ago gives false; at 121 s, or
// at count 100, it gives true.
bool shouldPersistPersonCheckpoint(int64_t processedCount, const Time& lastSave, const Time& now,
                                   bool pauseRequested) {
    if (pauseRequested || processedCount <= 0 || processedCount % 50 == 0 || lastSave.isZero()) return true;
    return now.sub(lastSave) >= std::chrono::seconds(120);
}

Status upsertPersonVideoCache(store::Db& db, int64_t jobID, std::string_view libraryPath, std::string_view taskMode,
                              std::string_view videoCode, const std::vector<CachedAnalyzedFace>& faces,
                              const Time& at) {
    // The JSON is built once, before the retry loop, so every attempt writes the same text.
    // face_count is stored beside it.
    json::array a;
    a.reserve(faces.size());
    for (const auto& f : faces) a.push_back(faceJSON(f));
    std::string text = jsonText(a);
    std::string code(videoCode);
    return retryBusy([&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("upsert persons video cache for {}", code), c.error()));
        auto n = store::execChanges(
            *c,
            "INSERT INTO persons_video_cache (job_id, library_path, task_mode, video_unique_code, face_count, "
            "faces_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(job_id, video_unique_code) DO UPDATE "
            "SET library_path = excluded.library_path, task_mode = excluded.task_mode, face_count = "
            "excluded.face_count, faces_json = excluded.faces_json, updated_at = excluded.updated_at",
            {jobID, std::string(libraryPath), std::string(taskMode), code, static_cast<int64_t>(faces.size()), text,
             at.rfc3339Nano()},
            fmt::format("upsert persons video cache for {}", code));
        if (!n) return fail(n.error());
        return ok();
    });
}

Result<std::vector<PersonVideoCacheRecord>> listPersonVideoCaches(store::Db& db, int64_t jobID) {
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("query persons video caches for job {}", jobID), c.error()));
    // Ordered by id. An empty `what` gives the plain "caches" messages.
    return readCaches(*c, std::string(kCacheColumns) + "WHERE job_id = ? ORDER BY id ASC", {jobID}, jobID, "");
}

Result<std::vector<PersonVideoCacheRecord>> listPersonVideoPreviewCachesByVideoCodes(
    store::Db& db, int64_t jobID, const std::vector<std::string>& codes) {
    std::vector<PersonVideoCacheRecord> out;
    // Compacted before the early return, so a list of only blanks runs no query.
    std::vector<std::string> list = compactSortedStrings(codes);
    if (jobID <= 0 || list.empty()) return out;
    auto c = db.conn();
    if (!c) return fail(wrap(fmt::format("query persons video preview caches for job {}", jobID), c.error()));
    for (size_t i = 0; i < list.size(); i += kPreviewChunk) {
        // The slice ends at the list's end for the last chunk.
        std::vector<std::string> chunk(list.begin() + i, list.begin() + std::min(list.size(), i + kPreviewChunk));
        auto [in, args] = buildStringInClause(" AND video_unique_code IN ", chunk);
        // The job id is placed before the codes, matching "job_id = ?" coming first in the SQL.
        args.insert(args.begin(), jobID);
        auto part = readCaches(*c, std::string(kCacheColumns) + "WHERE job_id = ?" + in + " ORDER BY id ASC", args,
                               jobID, "preview ");
        if (!part) return fail(part.error());
        for (auto& r : *part) out.push_back(std::move(r));
    }
    return out;
}

Result<std::optional<PersonVideoCacheRecord>> loadPersonVideoCache(store::Db& db, int64_t jobID,
                                                                   std::string_view code) {
    // The code is trimmed first. A blank code or an id of 0 or less gives an empty optional.
    std::string c0 = trim(code);
    if (jobID <= 0 || c0.empty()) return std::optional<PersonVideoCacheRecord>();
    auto c = db.conn();
    std::string ctx = fmt::format("load persons video cache for job {} video {}", jobID, c0);
    if (!c) return fail(wrap(ctx, c.error()));
    auto rows = readCaches(*c, std::string(kCacheColumns) + "WHERE job_id = ? AND video_unique_code = ? LIMIT 1",
                           {jobID, c0}, jobID, "");
    if (!rows) {
        // Decode and parse failures keep their own words; row failures take the load's.
        const std::string& m = rows.error().message();
        // Decode and parse messages are recognised by these prefixes, which readCaches gives them.
        if (startsWith(m, "decode ") || startsWith(m, "parse ")) return fail(rows.error());
        return fail(wrap(ctx, rows.error()));
    }
    if (rows->empty()) return std::optional<PersonVideoCacheRecord>();
    return std::optional<PersonVideoCacheRecord>(std::move(rows->front()));
}

Status deletePersonVideoCachesByJob(store::Db& db, int64_t jobID) {
    if (jobID <= 0) return ok();
    return retryBusy([&]() -> Status {
        auto c = db.conn();
        if (!c) return fail(wrap(fmt::format("delete persons video caches for job {}", jobID), c.error()));
        auto n = store::execChanges(*c, "DELETE FROM persons_video_cache WHERE job_id = ?", {jobID},
                                    fmt::format("delete persons video caches for job {}", jobID));
        if (!n) return fail(n.error());
        return ok();
    });
}

std::vector<std::string> compactSortedStrings(const std::vector<std::string>& items) {
    return store::compactSortedStrings(items);
}

std::vector<std::string> sortedPersonStateKeys(const std::map<std::string, PersonCheckpointPerson>& persons) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : persons)
        if (!isBlank(k)) keys.push_back(k);
    // Blank keys are skipped.
    return keys;  // std::map orders by bytes already
}

std::vector<std::string> faceClassificationVideoCodes(const std::vector<FaceClassificationVideoInput>& videos) {
    std::vector<std::string> codes;
    // The codes are trimmed, sorted and compacted.
    for (const auto& v : videos) codes.push_back(trim(v.videoCode));
    std::sort(codes.begin(), codes.end());
    return compactSortedStrings(codes);
}

std::vector<std::string> incrementalPersonsAffectedVideoCodes(const PersonCheckpointState& s) {
    std::vector<std::string> codes;
    // The union of target and removed codes, trimmed, sorted and compacted.
    for (const auto& v : s.targetVideos) codes.push_back(trim(v.videoCode));
    for (const auto& c : s.removedVideoCodes) codes.push_back(trim(c));
    std::sort(codes.begin(), codes.end());
    return compactSortedStrings(codes);
}

// Blank strings are trimmed away and skipped. For example, {" a ", "", "b"} gives "<prefix>(?, ?)"
// with args [a, b].
std::pair<std::string, store::SqlArgs> buildStringInClause(std::string_view prefix,
                                                           const std::vector<std::string>& strings) {
    std::string sql(prefix);
    store::SqlArgs args;
    std::vector<std::string> marks;
    for (const auto& s : strings) {
        std::string t = trim(s);
        if (t.empty()) continue;
        marks.push_back("?");
        args.emplace_back(t);
    }
    sql += "(" + join(marks, ", ") + ")";
    return {sql, args};
}

}  // namespace selvane::persons
